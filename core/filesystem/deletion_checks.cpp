/*
 * Performs the two deletions that start from a user's pick: an entry of an analysed folder, or one
 * requested file. Each opens the target first, compares what was opened with what the listing
 * recorded, resolves the path with validate_existing_path, refuses protected locations, and
 * resolves again, requiring the same result. Only then does it call the before_delete hook and
 * move the opened target into delete_target_permanently. The order matters: the identity and
 * metadata checks read the object that was opened, not a later lookup of the path.
 */
#include "core/filesystem/deletion_checks.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_validation.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/support/path_text.hpp"

#include <utility>

namespace quillvane_core::filesystem {
namespace {

namespace fs = std::filesystem;
using quillvane_platform::contracts::ProtectionLevel;
using quillvane_platform::support::paths_equal;

// Every refusal has zero counts, false and an empty optional in its remaining fields. Only the
// protected-item case sets a reason afterwards.
PermanentDeleteError refusal(std::string message) {
  return PermanentDeleteError{std::move(message), 0, 0, false, std::nullopt};
}

fs::path system_root() {
  return fs::path(quillvane_platform::contracts::system_drive());
}

// An absent expected identity always passes; otherwise both the device and the inode must equal
// the recorded volume and index.
bool same_identity(const DeletionTarget& target, const std::optional<FileIdentity>& expected) {
  return !expected || (target.device() == expected->volume && target.inode() == expected->index);
}

} // namespace

PermanentDeleteResult<AnalysisEntryDeletionResult>
validate_analysis_entry_for_deletion(const AnalysisEntryDeletionRequest& request,
                                     const DeletionCheckHooks& hooks) {
  // The root is resolved before the entry, so a vanished analysis folder is reported with its own
  // message.
  auto root = validate_existing_path(request.analysisRoot);
  if (!root) {
    return std::unexpected(
        refusal("failed to access the current analysis directory: " + root.error().message));
  }
  // Opening comes before path validation, so every later metadata check reads the object that will
  // actually be deleted.
  auto target = open_deletion_target(request.entryPath);
  if (!target) return std::unexpected(std::move(target.error()));
  auto first = validate_existing_path(request.entryPath);
  if (!first)
    return std::unexpected(
        refusal("failed to access the requested item: " + first.error().message));
  // The resolved parent must equal the resolved root. A missing filename, or a parent equal to the
  // path itself as for "/", is refused.
  const fs::path parent = first->parent_path();
  if (!first->has_filename() || parent.empty() || paths_equal(parent, *first) ||
      !paths_equal(parent, *root)) {
    return std::unexpected(
        refusal("only direct children of the current analysis directory can be processed"));
  }
  // The kind is checked before the identity, so a file swapped for a folder reports a type change.
  if (target->metadata().is_directory != request.expectedDirectory) {
    return std::unexpected(refusal("the item type changed after scanning"));
  }
  // Another item moved to the path (a look-alike renamed over it, a file
  // replaced) is not the one the user chose.
  if (!same_identity(*target, request.expectedIdentity) ||
      (!request.expectedDirectory && target->metadata().size != request.expectedBytes)) {
    return std::unexpected(refusal("the item changed after scanning"));
  }
  // A protected location, or a folder that holds one, is never deleted from
  // the analysis page ("/", "/usr", "/home" and the like).
  if (quillvane_platform::contracts::is_protected_or_ancestor(*first, system_root(),
                                                              ProtectionLevel::Core)) {
    // The reason lets callers tell a protected refusal apart from the others. This uses the
    // Core-level check, which also covers ancestors of protected locations.
    PermanentDeleteError error =
        refusal("QuillVane cannot process a protected system or application item");
    error.reason = shared::CoreErrorReason::ProtectedItem;
    return std::unexpected(std::move(error));
  }
  // A second resolution that differs from the first means the path moved or was relinked during
  // the checks.
  auto second = validate_existing_path(request.entryPath);
  if (!second) return std::unexpected(refusal(second.error().message));
  if (!paths_equal(*first, *second)) {
    return std::unexpected(refusal("the item changed during safety validation"));
  }
  // The hook runs only after every check has passed.
  if (hooks.before_delete) hooks.before_delete(request.entryPath);
  // Ownership of the opened target passes to the deletion, together with the expected byte and
  // file counts.
  auto deleted = delete_target_permanently(std::move(*target), request.expectedBytes,
                                           request.expectedFileCount, hooks.deletion);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // The released byte and item counts come from the deletion, not from the request.
  return AnalysisEntryDeletionResult{*first, request.entryPath, deleted->releasedBytes,
                                     deleted->affectedItemCount};
}

namespace {
// Compares the metadata captured at the open with the candidate.
PermanentDeleteResult<void>
check_requested_file_unchanged(const DeletionTarget& target,
                               const PermanentDeleteCandidate& candidate) {
  // Links, mount points and special files never become targets.
  if (target.metadata().is_directory) {
    // Directories are refused; only files go on to the size and time checks.
    return std::unexpected(refusal("only regular files can be permanently deleted"));
  }
  // Copies the modification time into a fresh record so that modified_at_ms can compute the
  // milliseconds from it.
  EntryMetadata metadata;
  metadata.size = target.metadata().size;
  metadata.modified_seconds = target.metadata().modified_seconds;
  metadata.modified_nanoseconds = target.metadata().modified_nanoseconds;
  // The size and identity are compared first, for every candidate.
  if (target.metadata().size != candidate.expectedBytes ||
      !same_identity(target, candidate.expectedIdentity)) {
    return std::unexpected(refusal("the file changed after scanning"));
  }
  // The status-change time is compared only when the candidate carries one.
  if (candidate.expectedChangedTime &&
      *candidate.expectedChangedTime !=
          ModifiedTime{target.metadata().changed_seconds, target.metadata().changed_nanoseconds}) {
    return std::unexpected(refusal("the file changed after scanning"));
  }
  // An exact time, when present, decides on its own, and the milliseconds are not consulted.
  if (candidate.expectedModifiedTime) {
    const ModifiedTime now{metadata.modified_seconds, metadata.modified_nanoseconds};
    if (now != *candidate.expectedModifiedTime) {
      return std::unexpected(refusal("the file changed after scanning"));
    }
    return {};
  }
  // Otherwise both sides need milliseconds, and they must match. A candidate with no time at all,
  // or a file dated before 1970 (where modified_at_ms is empty), is refused.
  const auto modified = modified_at_ms(metadata);
  if (!candidate.expectedModifiedAtMs || !modified ||
      *modified != *candidate.expectedModifiedAtMs) {
    return std::unexpected(refusal("the file changed after scanning"));
  }
  return {};
}
} // namespace

PermanentDeleteResult<RequestedFileDeletionResult>
delete_requested_file_permanently(const PermanentDeleteCandidate& candidate,
                                  const DeletionCheckHooks& hooks) {
  // Open, then the unchanged check, then path resolution, mirroring the analysis path.
  auto target = open_deletion_target(candidate.path);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto unchanged = check_requested_file_unchanged(*target, candidate); !unchanged) {
    return std::unexpected(std::move(unchanged.error()));
  }
  auto first = validate_existing_path(candidate.path);
  if (!first)
    return std::unexpected(
        refusal("failed to access the requested file: " + first.error().message));
  // Files use the System-level classification of the path itself, not the Core-level ancestor
  // check used for analysis entries.
  if (quillvane_platform::contracts::classify_protected_path(*first, system_root(),
                                                             ProtectionLevel::System)) {
    return std::unexpected(
        refusal("QuillVane cannot process a protected system or application file"));
  }
  auto second = validate_existing_path(candidate.path);
  if (!second) return std::unexpected(refusal(second.error().message));
  if (!paths_equal(*first, *second)) {
    return std::unexpected(refusal("the file changed during safety validation"));
  }
  // The size is read before the target is moved away and is reported as the released bytes.
  const std::uint64_t size = target->metadata().size;
  if (hooks.before_delete) hooks.before_delete(candidate.path);
  auto deleted =
      delete_target_permanently(std::move(*target), candidate.expectedBytes, 1, hooks.deletion);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return RequestedFileDeletionResult{*first, size};
}

} // namespace quillvane_core::filesystem
