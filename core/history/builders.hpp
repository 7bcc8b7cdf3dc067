#pragma once
// Builders of history records: every count, byte total and outcome is derived
// from the details in one fixed way, so that a record always agrees with its
// details and passes the history service's checks.
#include "core/history/models.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quillvane_core::history {

// Most items a file-cleanup record lists.
inline constexpr std::size_t kFileDetailItemCap = 200;

enum class FileCleanupKind : std::uint8_t { LargeFiles, Duplicates };

// What a file deletion did: the paths it removed and the paths that failed or
// were refused, as the caller selected them.
struct FileDeletionSummary {
  std::vector<std::string> removedPaths;
  std::vector<std::string> failedPaths;
  std::uint64_t releasedBytes = 0;
};

// A "deepCleanup" record whose totals and outcome come from the details.
OperationRecord build_deep_cleanup_record(std::string operation_id, std::uint64_t started_at_ms,
                                          std::uint64_t finished_at_ms, bool dry_run,
                                          DeepCleanupOperationDetails details);

// A complete large-file or duplicate record. An item is "deleted" only when
// its path is among the removed paths; every other selected path (failed,
// refused, or not reported at all) is "failed", so nothing is ever recorded as
// deleted that was not.
OperationRecord build_file_cleanup_details(std::string operation_id, FileCleanupKind kind,
                                           std::uint64_t started_at_ms,
                                           std::uint64_t finished_at_ms,
                                           std::vector<std::string> selected_paths,
                                           std::uint64_t expected_bytes,
                                           FileDeletionSummary summary);

} // namespace quillvane_core::history
