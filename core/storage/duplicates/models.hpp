#pragma once
// The records of a duplicate scan: the candidates it hashes, the groups it
// finds, the result and its pages, the batches streamed while it runs and the
// diagnostics of its summary line; with the orders and group builders that
// every stage shares.
//
// Threading: plain values and pure functions; any thread.
#include "core/storage/large_files/models.hpp"
#include "platform/support/blake3.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillvane_core::storage::duplicates {

using large_files::PermanentDeleteBatchResult;
using large_files::PermanentDeleteFailure;
using quillvane_platform::support::Digest;

inline constexpr std::string_view kSamplePlan = "head-middle-tail-16k";
inline constexpr std::string_view kWalkStrategy = "generic_recursive_read_dir";
inline constexpr std::size_t kFirstAnswerGroupLimit = 40;
inline constexpr std::size_t kPageGroupLimit = 100;

// What a later check compares to tell that a file was rewritten: the
// modification time and the status-change time, both to the nanosecond. A
// write that puts the old modification time back still moves the change time.
struct WriteStamp {
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;
  std::uint32_t changed_nanoseconds = 0;

  friend bool operator==(const WriteStamp&, const WriteStamp&) = default;
};

using filesystem::FileIdentity;

struct DuplicateCandidate {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::optional<WriteStamp> last_write;
  std::optional<std::uint64_t> modified_at_ms;
  std::optional<FileIdentity> identity;
  std::uint64_t root_position = 0;
};

// Milliseconds since the Unix epoch, none before it.
std::optional<std::uint64_t> stamp_modified_ms(const WriteStamp& stamp);

enum class DuplicateEntryKind : std::uint8_t { File = 0, Directory = 1 };

// "file", "directory".
std::string_view duplicate_entry_kind_word(DuplicateEntryKind kind);

struct DuplicateFileEntry {
  std::string name;
  std::string path;
  std::string parentPath;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> modifiedAtMs;
  // Not answered: the path's own bytes. `path` shows a name that is not UTF-8
  // with U+FFFD, so two entries can show the same text; a request names an
  // entry only when it equals these bytes.
  std::string nativePath;
  // Not answered: the modification time as the scan read it, which the
  // deletion compares (the milliseconds do not exist before 1970).
  filesystem::ModifiedTime modifiedTime;
  // Not answered: a file's status-change time as the scan read it (the rest of
  // its write stamp), which the deletion compares too.
  std::optional<filesystem::ModifiedTime> changedTime;

  friend bool operator==(const DuplicateFileEntry&, const DuplicateFileEntry&) = default;
};

struct DuplicateFileGroup {
  std::string id;
  std::string hash;
  DuplicateEntryKind kind = DuplicateEntryKind::File;
  std::uint64_t bytesPerFile = 0;
  std::uint64_t fileCountPerEntry = 1;
  std::uint64_t reclaimableBytes = 0;
  std::vector<DuplicateFileEntry> entries;

  friend bool operator==(const DuplicateFileGroup&, const DuplicateFileGroup&) = default;
};

struct DuplicateFileScanResult {
  std::uint64_t scanId = 0;
  std::vector<std::string> roots;
  std::uint64_t scannedAtMs = 0;
  std::uint64_t scannedFileCount = 0;
  std::uint64_t skippedCount = 0;
  std::uint64_t duplicateFileCount = 0;
  std::uint64_t totalDuplicateBytes = 0;
  std::uint64_t reclaimableBytes = 0;
  std::uint64_t totalGroupCount = 0;
  std::uint64_t returnedGroupCount = 0;
  bool truncated = false;
  std::vector<DuplicateFileGroup> groups;

  friend bool operator==(const DuplicateFileScanResult&, const DuplicateFileScanResult&) = default;
};

struct DuplicateFileGroupPage {
  std::uint64_t scanId = 0;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> nextOffset;
  std::uint64_t totalCount = 0;
  std::vector<DuplicateFileGroup> groups;

  friend bool operator==(const DuplicateFileGroupPage&, const DuplicateFileGroupPage&) = default;
};

struct DuplicateFileGroupBatch {
  std::uint64_t operationId = 0;
  std::uint64_t sequence = 0;
  std::vector<DuplicateFileGroup> groups;
  std::uint64_t foundGroupCount = 0;
  std::uint64_t foundFileCount = 0;
  std::uint64_t foundTotalBytes = 0;
  std::uint64_t foundReclaimableBytes = 0;
  std::uint64_t elapsedMs = 0;

  friend bool operator==(const DuplicateFileGroupBatch&, const DuplicateFileGroupBatch&) = default;
};

// The identity (device, inode) of each entry (by its own bytes) as the scan saw it; kept
// beside the result so that a deletion can tell that a copy left in place is
// still the one the scan found.
using EntryIdentities = std::unordered_map<std::string, FileIdentity>;

// A copy of a group that stays when the others are deleted.
struct KeptCopy {
  std::string path;
  std::uint64_t bytes = 0;
  std::optional<FileIdentity> identity;
};

// One checked copy to delete, in session order.
struct DuplicateDeletionRequest {
  std::optional<std::uint64_t> expected_modified_at_ms;
  // The time as the scan read it; compared instead of the milliseconds.
  filesystem::ModifiedTime expected_modified_time;
  std::string path;
  std::uint64_t expected_bytes = 0;
  std::string group_hash;
  std::filesystem::path scan_root;
  std::uint64_t entry_file_count = 1;
  DuplicateEntryKind kind = DuplicateEntryKind::File;
  // The position of the group in the stored result, and its copies not selected.
  std::size_t group_index = 0;
  std::vector<KeptCopy> kept_copies;
  // The copy itself as the scan saw it: its identity, and for a file its
  // status-change time. A copy swapped for another item of the same size and
  // times is not the one that was compared.
  std::optional<FileIdentity> identity;
  std::optional<filesystem::ModifiedTime> changed_time;
};

struct DuplicateScanDiagnostics {
  std::optional<std::uint64_t> first_stream_group_ms;
  std::string candidate_strategy{kWalkStrategy};
  std::string sample_plan{kSamplePlan};
  std::uint64_t enumeration_ms = 0, group_identity_ms = 0, sample_hash_ms = 0, full_hash_ms = 0,
                result_sort_ms = 0, directory_aggregation_ms = 0, directory_candidates = 0,
                directory_groups = 0, aggregated_file_entries = 0, size_candidates = 0,
                aliases_filtered = 0, identity_unavailable = 0, sample_candidates = 0,
                sample_bytes = 0, full_candidates = 0, full_bytes = 0, sample_workers = 0,
                sample_peak_in_flight = 0, full_workers = 0, full_peak_in_flight = 0,
                hash_queue_capacity = 0, cache_snapshot_found = 0, cache_candidate_matches = 0,
                sample_cache_hits = 0, full_cache_hits = 0, cache_load_ms = 0,
                cache_validation_ms = 0, cache_fallbacks = 0, cache_write_entries = 0,
                cache_write_ms = 0, stream_batches = 0, streamed_groups = 0;
};

// ------------------------------------------------------------------ orders

// The normal components of a path text one by one ("/" and "." skipped),
// without building a list: candidate paths are compared and searched millions
// of times in one scan.
class PathComponentCursor {
public:
  explicit PathComponentCursor(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next();

private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// Path order: component by component (the root first), each name by its bytes;
// a path that is a proper prefix of another sorts first. Negative, 0, positive.
int compare_paths(const std::filesystem::path& a, const std::filesystem::path& b);
// The number of components, the root counting as one.
std::size_t path_component_count(const std::filesystem::path& path);

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

// Final order: reclaimable bytes descending, then hash text ascending bytewise.
void sort_result_groups(std::vector<DuplicateFileGroup>& groups);

// ------------------------------------------------------------------ groups

// A file group of the candidates at `positions` (at least two), entries in
// path order; none for fewer than two.
std::optional<DuplicateFileGroup>
build_file_group(const std::vector<DuplicateCandidate>& candidates, std::uint64_t size,
                 const Digest& digest, std::vector<std::size_t> positions);

// Sets the totals, group counts and truncation of the result from `groups`.
void apply_result_totals(DuplicateFileScanResult& result,
                         const std::vector<DuplicateFileGroup>& groups);

} // namespace quillvane_core::storage::duplicates
