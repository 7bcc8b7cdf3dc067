#pragma once
// Identical folders. Two folders are identical when they hold the same files,
// by size and content, in the same tree of subfolders; names play no part. A
// folder's content is captured as one signature per entry (a file's size and
// content hash, a subfolder's summary), sorted and hashed into one digest.
//
// After hashing, the scan finds folders made only of duplicate files, files
// them by an order-independent fingerprint, walks only folders whose
// fingerprint another folder shares (listings and metadata, never contents),
// reports sets of identical folders as groups of kind directory, and takes the
// entries those folders cover out of the file groups. Before a folder copy is
// deleted, verification walks it again and re-reads every file.
//
// Threading: the caller's thread (the scan or the deletion); no state. Only the
// cancellation flag is shared, and only read.
#include "core/shared/operation.hpp"
#include "core/storage/duplicates/models.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quillvane_core::storage::duplicates {

inline constexpr std::size_t kDirectoryDepthLimit = 20;
inline constexpr std::string_view kDirectoryChanged =
    "the directory contents changed after scanning";
inline constexpr std::string_view kDirectoryUnsupported =
    "the directory contains an unsupported or inaccessible item";

struct MemberFile {
  std::string hash;
  std::uint64_t size = 0;
};
using MemberFileIndex = std::unordered_map<std::string, MemberFile>;

struct DirectoryContentSummary {
  Digest digest{};
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  friend bool operator==(const DirectoryContentSummary&, const DirectoryContentSummary&) = default;
};

struct WalkUnsupported {};
struct WalkFailed {
  std::string text;
};
using WalkOutcome = std::variant<DirectoryContentSummary, WalkUnsupported, WalkFailed>;

DirectoryContentSummary directory_content_digest(std::vector<std::string> signatures,
                                                 std::uint64_t bytes, std::uint64_t file_count);
std::string file_signature(std::uint64_t size, std::string_view hash_text);
std::string folder_signature(const DirectoryContentSummary& summary);

std::expected<void, std::string> verify_directory_unchanged(const std::filesystem::path& folder,
                                                            std::string_view expected_hash,
                                                            std::uint64_t expected_bytes,
                                                            std::uint64_t expected_file_count,
                                                            const shared::CancellationToken& token);

struct DirectoryAggregation {
  std::vector<DuplicateFileGroup> groups;
  std::uint64_t directory_candidates = 0;
  std::uint64_t directory_groups = 0;
  std::uint64_t aggregated_file_entries = 0;
};

std::expected<DirectoryAggregation, std::string>
aggregate_identical_directories(const std::vector<std::filesystem::path>& roots,
                                std::vector<DuplicateFileGroup> file_groups,
                                const shared::CancellationToken& token);

} // namespace quillvane_core::storage::duplicates
