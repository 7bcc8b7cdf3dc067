/*
 * Maps six fixed rule ids to platform disk-cleanup kinds and plugs them into the cleanup registry.
 * A preview asks a DiskCleanupSource to scan every kind in the cleaner table, resolves each
 * returned measurement back to a cleaner by its kind number, and turns it into a summary line. An
 * execution finds the cleaner by rule id and checks the guard's cancellation token. It then either
 * rescans that one kind for a dry run, or asks the source to execute it and translates the
 * platform status into an action result. The default source gives each execution a new trash
 * remover, which keeps up to four trash folders open and removes each item relative to its held
 * folder.
 */
#include "core/cleanup/cleaners/windows_system.hpp"

#include "core/filesystem/path_validation.hpp"
#include "core/filesystem/permanent_delete.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/support/logging.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace quillvane_core::cleanup::cleaners::windows_system {

namespace contracts = quillvane_platform::contracts;
using contracts::WindowsDiskCleanupAvailability;
using contracts::WindowsDiskCleanupStatus;
using quillvane_platform::logging::LogLine;

namespace {

// Built on first use and shared by every later call; initialization of a function-local static is
// thread-safe in C++11 and later.
const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::cleanup::cleaners::windows_system");
  return kLogger;
}

// Shared by the cleaner table and windows_system_cleaner_action_kind, so the one id that maps to
// Delete is the same text in both places.
constexpr std::string_view kRecycleBinId = "special.windows-recycle-bin";

// Every kind except the Recycle Bin and update cleanup is marked recommended;
// windows_system_cleaner_summary copies this into recommendedSelected.
bool recommended(WindowsDiskCleanupKind kind) {
  return kind != WindowsDiskCleanupKind::RecycleBin &&
         kind != WindowsDiskCleanupKind::UpdateCleanup;
}

// Linear search of the static table, so the returned pointer stays valid for the program's
// lifetime; an unknown id gives nullptr.
const WindowsSystemCleaner* find_cleaner(std::string_view rule_id) {
  for (const auto& cleaner : windows_system_cleaners())
    if (cleaner.rule_id == rule_id) return &cleaner;
  return nullptr;
}

// Every kind in table order, so a single preview scan covers all cleaners.
std::vector<WindowsDiskCleanupKind> all_kinds() {
  std::vector<WindowsDiskCleanupKind> kinds;
  for (const auto& cleaner : windows_system_cleaners())
    kinds.push_back(cleaner.kind);
  return kinds;
}

// The action kind comes from the id alone: the Recycle Bin id gives Delete, and any other id,
// known or not, gives Command.
CleanupActionResult result_of(std::string_view rule_id, CleanupActionStatus status,
                              std::optional<CleanupReasonCode> reason) {
  CleanupActionResult r;
  r.ruleId = std::string(rule_id);
  r.actionKind = windows_system_cleaner_action_kind(rule_id);
  r.status = status;
  r.reasonCode = reason;
  return r;
}

// Completed keeps no reason code. Partial and VerificationFailed both become Partial, with
// different reasons. Failed stays Failed, and Cancelled becomes Blocked. The byte and item counts
// are copied after the switch, so even a cancelled or failed emptying reports what it had already
// freed.
CleanupActionResult from_outcome(std::string_view rule_id,
                                 const WindowsDiskCleanupExecution& outcome) {
  CleanupActionResult r;
  switch (outcome.status) {
  case WindowsDiskCleanupStatus::Completed:
    r = result_of(rule_id, CleanupActionStatus::Completed, std::nullopt);
    break;
  case WindowsDiskCleanupStatus::Partial:
    r = result_of(rule_id, CleanupActionStatus::Partial, CleanupReasonCode::ItemsSkipped);
    break;
  case WindowsDiskCleanupStatus::VerificationFailed:
    r = result_of(rule_id, CleanupActionStatus::Partial, CleanupReasonCode::VerificationFailed);
    break;
  case WindowsDiskCleanupStatus::Failed:
    r = result_of(rule_id, CleanupActionStatus::Failed, CleanupReasonCode::ExecutionFailed);
    break;
  case WindowsDiskCleanupStatus::Cancelled:
    r = result_of(rule_id, CleanupActionStatus::Blocked, CleanupReasonCode::Cancelled);
    break;
  }
  r.bytesExpected = outcome.expected_bytes;
  r.releasedBytes = outcome.released_bytes;
  r.affectedItemCount = outcome.affected_item_count;
  r.failedItemCount = outcome.failed_item_count;
  return r;
}

} // namespace

// The only list of cleaners: lookups by id and by kind number, the preview's kind list and the
// group descriptors all iterate it.
const std::vector<WindowsSystemCleaner>& windows_system_cleaners() {
  static const std::vector<WindowsSystemCleaner> kCleaners = {
      {kRecycleBinId, WindowsDiskCleanupKind::RecycleBin},
      {"special.windows-system-logs", WindowsDiskCleanupKind::SystemLogs},
      {"special.windows-internet-cache", WindowsDiskCleanupKind::InternetCache},
      {"special.windows-delivery-optimization", WindowsDiskCleanupKind::DeliveryOptimization},
      {"special.windows-defender-cache", WindowsDiskCleanupKind::DefenderCache},
      {"special.windows-update-cleanup", WindowsDiskCleanupKind::UpdateCleanup},
  };
  return kCleaners;
}

bool is_windows_system_cleaner_id(std::string_view rule_id) {
  return find_cleaner(rule_id) != nullptr;
}

// Matches on the enum's underlying value, so a measurement carrying a kind that is absent from the
// table yields nullopt rather than some other cleaner.
std::optional<WindowsSystemCleaner> windows_system_cleaner_of_kind(std::uint64_t kind_number) {
  for (const auto& cleaner : windows_system_cleaners())
    if (static_cast<std::uint64_t>(cleaner.kind) == kind_number) return cleaner;
  return std::nullopt;
}

// Compares the id text only, so an unknown id also gets Command.
CleanupActionKind windows_system_cleaner_action_kind(std::string_view rule_id) {
  return rule_id == kRecycleBinId ? CleanupActionKind::Delete : CleanupActionKind::Command;
}

// Static default source whose three callbacks forward to the platform contract. The execute
// callback builds a new remover on each call, so folders held during one emptying are never reused
// by the next.
const DiskCleanupSource& host_disk_cleanup_source() {
  static const DiskCleanupSource kSource{
      [](const auto& kinds, const auto& probe) {
        return contracts::scan_disk_cleanup(kinds, probe);
      },
      [](const auto& kinds, const auto& probe) {
        return contracts::scan_disk_cleanup_fresh(kinds, probe);
      },
      [](WindowsDiskCleanupKind kind, const DiskCleanupProbe& probe) {
        // One remover per emptying: it holds the trash folders until the end.
        return contracts::execute_disk_cleanup(kind, probe, trash_item_remover());
      },
  };
  return kSource;
}

// Risk is always Recoverable and nothing is selected by default. Availability alone decides
// whether the line is available and selectable.
CleanupRuleSummary windows_system_cleaner_summary(const WindowsSystemCleaner& cleaner,
                                                  const WindowsDiskCleanupScan& measurement) {
  CleanupRuleSummary s;
  s.ruleId = std::string(cleaner.rule_id);
  s.category = CleanupRuleCategory::System;
  s.group = CleanupRuleGroup::System;
  s.risk = CleanupRisk::Recoverable;
  s.defaultSelected = false;
  s.recommendedSelected = recommended(cleaner.kind);
  s.bytes = measurement.bytes;
  s.fileCount = measurement.item_count;
  s.scanElapsedMs = measurement.elapsed_ms;
  switch (measurement.availability) {
  case WindowsDiskCleanupAvailability::Ready:
    s.available = true;
    // A Ready rule is selectable as soon as either count is nonzero: 0 bytes and 3 items gives
    // Found, while 0 bytes and 0 items gives Clean.
    s.selectable = measurement.bytes > 0 || measurement.item_count > 0;
    s.status = s.selectable ? CleanupRuleStatus::Found : CleanupRuleStatus::Clean;
    break;
  case WindowsDiskCleanupAvailability::NotApplicable:
    s.available = false;
    s.selectable = false;
    s.status = CleanupRuleStatus::NotApplicable;
    break;
  case WindowsDiskCleanupAvailability::Limited:
    s.available = true;
    s.selectable = false;
    s.status = CleanupRuleStatus::Limited;
    break;
  }
  return s;
}

std::vector<CleanupRuleSummary>
preview_windows_system_cleaners(const CancellationProbe& is_cancelled,
                                const DiskCleanupSource& source) {
  // The lambda holds its own copy of the std::function. An empty function counts as never
  // cancelled rather than being called.
  const auto probe =
      contracts::make_disk_cleanup_probe([is_cancelled] { return is_cancelled && is_cancelled(); });
  std::vector<CleanupRuleSummary> lines;
  // Kinds come back from the platform, so each measurement is resolved by its own kind number
  // instead of being matched by position to the requested list.
  for (const auto& measurement : source.scan(all_kinds(), probe)) {
    const auto number = static_cast<std::uint64_t>(measurement.kind);
    const auto cleaner = windows_system_cleaner_of_kind(number);
    if (!cleaner) {
      // Shown under no other cleaner's name: a line of an unknown target
      // would claim space that nothing here can free.
      log().warn(LogLine("windows_system_cleaner_kind_unknown").field("kind", number));
      continue;
    }
    lines.push_back(windows_system_cleaner_summary(*cleaner, measurement));
  }
  return lines;
}

// Checks run in order: an unknown id fails before the platform is asked anything, then a cancelled
// token blocks, then a dry run only rescans this one kind, and only a live run executes.
CleanupActionResult execute_windows_system_cleaner(std::string_view rule_id, bool dry_run,
                                                   const shared::OperationGuard& guard,
                                                   const DiskCleanupSource& source) {
  const auto* cleaner = find_cleaner(rule_id);
  if (!cleaner) {
    auto r = result_of(rule_id, CleanupActionStatus::Failed, CleanupReasonCode::CleanerUnavailable);
    r.actionKind = CleanupActionKind::Command;
    // The rule that could not run counts as one failed item.
    r.failedItemCount = 1;
    return r;
  }
  if (guard.token().is_cancelled()) {
    auto r = result_of(rule_id, CleanupActionStatus::Blocked, CleanupReasonCode::Cancelled);
    r.failedItemCount = 1;
    return r;
  }
  const auto probe = contracts::make_disk_cleanup_probe(guard.token().as_check());
  if (dry_run) {
    // The dry run uses scan_fresh, not the preview's scan. Only the first measurement is read, and
    // an empty answer or a non-Ready first measurement gives PreflightFailed.
    const auto measured = source.scan_fresh({cleaner->kind}, probe);
    if (!measured.empty() &&
        measured.front().availability == WindowsDiskCleanupAvailability::Ready) {
      auto r = result_of(rule_id, CleanupActionStatus::Previewed, std::nullopt);
      r.bytesExpected = measured.front().bytes;
      return r;
    }
    auto r = result_of(rule_id, CleanupActionStatus::Failed, CleanupReasonCode::PreflightFailed);
    r.failedItemCount = 1;
    return r;
  }
  // The same cancellation token reaches the platform through the probe; a Cancelled outcome is
  // then mapped to Blocked by from_outcome.
  return from_outcome(rule_id, source.execute(cleaner->kind, probe));
}

namespace {

// Only the error text is set; every other field keeps its default value.
contracts::TrashItemRemoval trash_failure(std::string text) {
  contracts::TrashItemRemoval removal;
  removal.error = std::move(text);
  return removal;
}

// Callers pass 0 and 0 when the name was already gone (ENOENT), so a vanished item is reported as
// success, not as an error.
contracts::TrashItemRemoval trash_removed(std::uint64_t bytes, std::uint64_t items) {
  return contracts::TrashItemRemoval{true, bytes, items, {}};
}

// Unlinks an entry of a held trash folder that is not a folder, once its name
// still holds the item looked at: a file (the trash is emptied without a
// staging folder, as the system would), or a link or special file, whose name
// alone goes.
contracts::TrashItemRemoval unlink_trash_entry(const filesystem::HeldFolder& folder,
                                               const std::string& name, const struct stat& seen) {
  struct stat now {};
  // The held folder is checked before each item, so a folder swapped since it was opened fails the
  // item instead of letting the unlink act on the replacement.
  if (!folder.unchanged()) return trash_failure("the trash folder was replaced while emptying");
  if (::fstatat(folder.fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? trash_removed(0, 0) : trash_failure(std::strerror(errno));
  // Device, inode and file type must all match the caller's earlier stat; a different object now
  // under the name is left in place.
  if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino ||
      (now.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) {
    return trash_failure("the item was replaced before permanent deletion");
  }
  // ENOENT here means the item vanished after the check; it is still counted as one removed item.
  if (::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT)
    return trash_failure(std::strerror(errno));
  const bool file = S_ISREG(seen.st_mode);
  // Only regular files report bytes, taken from the earlier stat. A 4096-byte file gives 4096
  // bytes and 1 item, while a link or socket gives 0 bytes and 1 item.
  return trash_removed(file ? static_cast<std::uint64_t>(seen.st_size) : 0, 1);
}

// The removal behind `trash_item_remover` (see the header).
class TrashRemoval {
public:
  contracts::TrashItemRemoval remove(const std::filesystem::path& path);

private:
  // Pairs the path used as the cache key with the open folder it was validated against.
  struct Held {
    std::filesystem::path path;
    filesystem::HeldFolder folder;
  };
  Held* hold(const std::filesystem::path& folder, std::string& error);
  // Held folders, oldest first; hold keeps at most four.
  std::vector<Held> held_;
};

// A folder is reused when its path compares equal. std::filesystem::path equality is lexical, so
// two spellings of one folder are held separately.
TrashRemoval::Held* TrashRemoval::hold(const std::filesystem::path& folder, std::string& error) {
  for (auto& held : held_) {
    if (held.path == folder) return &held;
  }
  // Validated once: no link on the way, then held, then the path checked again
  // to lead to the very folder held.
  if (auto valid = filesystem::validate_path_metadata(folder); !valid) {
    error = valid.error().message;
    return nullptr;
  }
  auto opened = filesystem::hold_folder(folder);
  if (!opened) {
    error = opened.error().message;
    return nullptr;
  }
  if (auto valid = filesystem::validate_path_metadata(folder); !valid || !opened->unchanged()) {
    error = "the trash folder changed while it was opened";
    return nullptr;
  }
  // A trash has two folders (files/ and info/); a few more are one emptying's
  // other trashes.
  constexpr std::size_t kHeldFolders = 4;
  // Eviction drops the oldest entry, and a later item in that folder makes hold validate and open
  // it again. The erase and push_back invalidate earlier Held pointers, so remove uses the
  // returned pointer only within one call.
  if (held_.size() >= kHeldFolders) held_.erase(held_.begin());
  held_.push_back(Held{folder, std::move(*opened)});
  return &held_.back();
}

// Splits the path into parent and leaf name. Every later system call then uses the held folder's
// descriptor plus the name, and the full path is never resolved again.
contracts::TrashItemRemoval TrashRemoval::remove(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  // A leaf that is empty, "." or ".." would name the folder or its parent rather than an item
  // inside it.
  if (name.empty() || name == "." || name == "..")
    return trash_failure("the trash item has no name");
  std::string error;
  Held* held = hold(path.parent_path(), error);
  if (!held) return trash_failure(std::move(error));
  filesystem::HeldFolder& folder = held->folder;
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a symbolic link stat as itself, so it takes the unlink path below
  // rather than the folder path.
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return trash_removed(0, 0);
    return trash_failure(std::strerror(errno));
  }
  // A file bind-mounted over an item is not unlinked: the system refuses it.
  if (!S_ISDIR(st.st_mode)) return unlink_trash_entry(folder, name, st);
  // Folders are opened relative to the held descriptor and handed to the permanent-deletion tree
  // walk.
  auto target = filesystem::open_deletion_target_in(folder, name);
  if (!target) return trash_failure(target.error().message);
  // The plain removal walk: a link inside a trashed folder is removed as
  // itself, never followed, and no other mount is entered.
  auto removed = filesystem::delete_target_in_folder(folder, std::move(*target), 0, 1);
  // A tree removal that stops partway is still a failure, but it carries the bytes and items freed
  // before the error so totals stay accurate.
  if (!removed) {
    contracts::TrashItemRemoval removal = trash_failure(removed.error().message);
    removal.released_bytes = removed.error().releasedBytes;
    removal.removed_items = removed.error().affectedItemCount;
    return removal;
  }
  return trash_removed(removed->releasedBytes, removed->affectedItemCount);
}

} // namespace

// The shared_ptr lets the returned function be copied while every copy shares one cache of held
// folders; they live until the last copy is destroyed.
contracts::TrashItemRemover trash_item_remover() {
  auto removal = std::make_shared<TrashRemoval>();
  return [removal](const std::filesystem::path& path) { return removal->remove(path); };
}

// Before any scan, descriptors list every cleaner as Limited and unselectable. Preview and execute
// rely on the default host source, and execute ignores the source-selection pointer since
// takes_source_selection is false.
SpecialCleanerGroup windows_system_group() {
  SpecialCleanerGroup g;
  g.group = "windowsSystem";
  g.owns = [](std::string_view id) { return is_windows_system_cleaner_id(id); };
  g.descriptors = [] {
    std::vector<CleanupRuleSummary> lines;
    for (const auto& cleaner : windows_system_cleaners()) {
      CleanupRuleSummary s;
      s.ruleId = std::string(cleaner.rule_id);
      s.category = CleanupRuleCategory::System;
      s.group = CleanupRuleGroup::System;
      s.available = true;
      s.selectable = false;
      s.status = CleanupRuleStatus::Limited;
      lines.push_back(std::move(s));
    }
    return lines;
  };
  g.preview = [](const CleanerPreviewContext& context) {
    return preview_windows_system_cleaners(context.is_cancelled);
  };
  g.action_kind = [](std::string_view id) { return windows_system_cleaner_action_kind(id); };
  g.takes_source_selection = false;
  g.execute = [](std::string_view id, const ResolvedSourceSelection*,
                 const CleanerExecutionContext& context) {
    return execute_windows_system_cleaner(id, context.dry_run, context.guard);
  };
  return g;
}

} // namespace quillvane_core::cleanup::cleaners::windows_system
