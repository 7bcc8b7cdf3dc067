#pragma once
// Safety checks of the deletions that start from something the user picked in
// a result list: an entry of a folder analysis, or a file chosen among the
// large files or the duplicate copies. Each opens the item first (pinning its
// identity and refusing links), validates the path twice, refuses protected
// locations, and deletes through the permanent deletion.
//
// Threading: the caller's thread; no lock. Callers run these inside their
// permanent_delete operation, one item at a time.
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/permanent_delete.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillvane_core::filesystem {

// An entry as the analysis result showed it.
struct AnalysisEntryDeletionRequest {
  std::filesystem::path analysisRoot;
  std::filesystem::path entryPath;
  std::uint64_t expectedBytes = 0;
  std::uint64_t expectedFileCount = 0;
  bool expectedDirectory = false;
};

struct AnalysisEntryDeletionResult {
  std::filesystem::path canonicalPath;
  std::filesystem::path entryPath;
  std::uint64_t releasedBytes = 0;
  std::uint64_t affectedItemCount = 0;
};

// A file with the size and modification time the user saw.
struct PermanentDeleteCandidate {
  std::string path;
  std::uint64_t expectedBytes = 0;
  std::optional<std::uint64_t> expectedModifiedAtMs;
  // The time as the program's own scan read it; when given it is compared
  // instead of the milliseconds, which do not exist before 1970.
  std::optional<ModifiedTime> expectedModifiedTime;
};

struct RequestedFileDeletionResult {
  std::filesystem::path canonicalPath;
  std::uint64_t releasedBytes = 0; // the size read when the file was opened
};

// Test seam: called after every check has passed, just before the deletion.
struct DeletionCheckHooks {
  std::function<void(const std::filesystem::path& path)> before_delete;
  PermanentDeleteHooks deletion;
};

// A direct child of the analysed folder, of the kind it was shown as, outside
// every protected location and not an ancestor of one.
PermanentDeleteResult<AnalysisEntryDeletionResult>
validate_analysis_entry_for_deletion(const AnalysisEntryDeletionRequest& request,
                                     const DeletionCheckHooks& hooks = {});

// A regular file whose size and modification time are still those listed.
PermanentDeleteResult<RequestedFileDeletionResult>
delete_requested_file_permanently(const PermanentDeleteCandidate& candidate,
                                  const DeletionCheckHooks& hooks = {});

// Compares the metadata captured at the open with the candidate.
PermanentDeleteResult<void>
check_requested_file_unchanged(const DeletionTarget& target,
                               const PermanentDeleteCandidate& candidate);

} // namespace quillvane_core::filesystem
