#pragma once
// The process-wide, in-memory index of recently scanned folder trees: at most
// two cached roots, each reused while its volume's change journal shows no
// change since the token taken before its scan. Nothing is written to disk.
//
// Threading: every function may be called from any thread. One lock guards the
// whole cache and is held only for map work; the journal validation and the
// directory listing of the analysis read run with it released. A failure that
// escapes while the lock is held leaves the cache unusable ("the analysis cache
// is unavailable") for the rest of the process.
//
// Keys: see models.hpp. The folder records are one DirectoryTree for every
// cached root (directory_tree.hpp): "above" questions walk its parent links and
// removing a subtree visits only that subtree. The large-file records are a
// hash map by key with an ordered view of the keys, so a subtree's keys form
// one range.
#include "core/shared/operation.hpp"
#include "core/storage/analysis/models.hpp"
#include "core/storage/index/models.hpp"
#include "core/storage/large_files/models.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillvane_core::storage::index {

using quillvane_core::shared::OperationKind;
using ChangeValidationStatus = quillvane_platform::contracts::ChangeValidationStatus;
using CancellationCheck = std::function<bool()>;
// The journal's verdict on a root's token, or a failure text. The default is the
// platform contract's `validate_change_token`.
using ChangeTokenValidator = std::function<std::expected<ChangeValidationStatus, std::string>(
    const std::filesystem::path& root, const FilesystemChangeToken& token,
    const CancellationCheck& cancelled)>;

inline constexpr std::size_t kIndexRootLimit = 2;
inline constexpr std::string_view kIndexCacheUnavailable = "the analysis cache is unavailable";

// false: the caller reads its answer from the index; true: it must scan.
std::expected<bool, std::string> validate_index_for_path(const std::filesystem::path& path,
                                                         OperationKind kind,
                                                         const CancellationCheck& cancelled);
std::expected<bool, std::string> validate_index_for_path(const std::filesystem::path& path,
                                                         OperationKind kind,
                                                         const CancellationCheck& cancelled,
                                                         const ChangeTokenValidator& validator);

std::expected<void, std::string> store_scan_in_index(const std::filesystem::path& root,
                                                     RootTotals totals, ScanIndex index,
                                                     OperationKind kind, bool refresh);

// Takes a deleted item out of every cached tree. Never fails.
void apply_deletions_to_index(const std::filesystem::path& path, std::uint64_t bytes,
                              std::uint64_t file_count, bool is_directory);

std::expected<void, std::string> forget_index_root(const std::filesystem::path& root);
std::expected<void, std::string> touch_index_root(const std::filesystem::path& path);
std::expected<void, std::string> reset_index_cache();

// The analysis answer of a folder: none when the index holds no record of it.
std::expected<std::optional<analysis::AnalysisScanResult>, std::string>
read_analysis_from_index(const std::filesystem::path& folder);
// The large-file answer of a folder. A scan that has just run passes its own
// totals: its answer carries its own time and skipped count, and needs no folder
// record (a large-file scan merged into an analysis tree may cover a folder that
// tree holds no record of).
std::expected<large_files::LargeFileScanResult, std::string>
read_large_files_from_index(const std::filesystem::path& folder, std::uint64_t minimum_bytes,
                            bool cache_reused, std::optional<RootTotals> own = std::nullopt);

// What the cache holds, for tests and benchmarks.
struct IndexCacheSnapshot {
  std::vector<std::string> recency; // least recently used first
  std::vector<std::pair<std::string, OperationKind>> roots;
  std::size_t directoryCount = 0;
  std::size_t largeFileCount = 0;
};
std::expected<IndexCacheSnapshot, std::string> index_cache_snapshot();
std::expected<std::optional<DirectoryIndexRecord>, std::string>
cached_directory_record(const std::filesystem::path& path);
std::expected<std::optional<LargeFileIndexRecord>, std::string>
cached_large_file_record(const std::filesystem::path& path);

} // namespace quillvane_core::storage::index
