#include "core/cleanup/cleaners/windows_system.hpp"

#include "core/filesystem/permanent_delete.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/support/logging.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace quillvane_core::cleanup::cleaners::windows_system {

namespace contracts = quillvane_platform::contracts;
using contracts::WindowsDiskCleanupAvailability;
using contracts::WindowsDiskCleanupStatus;
using quillvane_platform::logging::LogLine;

namespace {

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::cleanup::cleaners::windows_system");
  return kLogger;
}

constexpr std::string_view kRecycleBinId = "special.windows-recycle-bin";

bool recommended(WindowsDiskCleanupKind kind) {
  return kind != WindowsDiskCleanupKind::RecycleBin &&
         kind != WindowsDiskCleanupKind::UpdateCleanup;
}

const WindowsSystemCleaner* find_cleaner(std::string_view rule_id) {
  for (const auto& cleaner : windows_system_cleaners())
    if (cleaner.rule_id == rule_id) return &cleaner;
  return nullptr;
}

std::vector<WindowsDiskCleanupKind> all_kinds() {
  std::vector<WindowsDiskCleanupKind> kinds;
  for (const auto& cleaner : windows_system_cleaners())
    kinds.push_back(cleaner.kind);
  return kinds;
}

CleanupActionResult result_of(std::string_view rule_id, CleanupActionStatus status,
                              std::optional<CleanupReasonCode> reason) {
  CleanupActionResult r;
  r.ruleId = std::string(rule_id);
  r.actionKind = windows_system_cleaner_action_kind(rule_id);
  r.status = status;
  r.reasonCode = reason;
  return r;
}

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

std::optional<WindowsSystemCleaner> windows_system_cleaner_of_kind(std::uint64_t kind_number) {
  for (const auto& cleaner : windows_system_cleaners())
    if (static_cast<std::uint64_t>(cleaner.kind) == kind_number) return cleaner;
  return std::nullopt;
}

CleanupActionKind windows_system_cleaner_action_kind(std::string_view rule_id) {
  return rule_id == kRecycleBinId ? CleanupActionKind::Delete : CleanupActionKind::Command;
}

const DiskCleanupSource& host_disk_cleanup_source() {
  static const DiskCleanupSource kSource{
      [](const auto& kinds, const auto& probe) {
        return contracts::scan_disk_cleanup(kinds, probe);
      },
      [](const auto& kinds, const auto& probe) {
        return contracts::scan_disk_cleanup_fresh(kinds, probe);
      },
      [](WindowsDiskCleanupKind kind, const DiskCleanupProbe& probe) {
        return contracts::execute_disk_cleanup(kind, probe, remove_trash_item);
      },
  };
  return kSource;
}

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
  const auto probe =
      contracts::make_disk_cleanup_probe([is_cancelled] { return is_cancelled && is_cancelled(); });
  std::vector<CleanupRuleSummary> lines;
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

CleanupActionResult execute_windows_system_cleaner(std::string_view rule_id, bool dry_run,
                                                   const shared::OperationGuard& guard,
                                                   const DiskCleanupSource& source) {
  const auto* cleaner = find_cleaner(rule_id);
  if (!cleaner) {
    auto r = result_of(rule_id, CleanupActionStatus::Failed, CleanupReasonCode::CleanerUnavailable);
    r.actionKind = CleanupActionKind::Command;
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
  return from_outcome(rule_id, source.execute(cleaner->kind, probe));
}

contracts::TrashItemRemoval remove_trash_item(const std::filesystem::path& path) {
  contracts::TrashItemRemoval removal;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    removal.removed = errno == ENOENT;
    if (!removal.removed) removal.error = std::strerror(errno);
    return removal;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // Removing a link or a special file removes only its name.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      removal.error = std::strerror(errno);
      return removal;
    }
    removal.removed = true;
    removal.removed_items = 1;
    return removal;
  }
  auto target = filesystem::open_deletion_target(path);
  if (!target) {
    removal.error = target.error().message;
    return removal;
  }
  // The plain removal walk: a link inside a trashed folder is removed as
  // itself, never followed, and no other mount is entered.
  const auto bytes = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
  auto removed = filesystem::delete_target_permanently(std::move(*target), bytes, 1);
  if (!removed) {
    removal.error = removed.error().message;
    removal.released_bytes = removed.error().releasedBytes;
    removal.removed_items = removed.error().affectedItemCount;
    return removal;
  }
  removal.removed = true;
  removal.released_bytes = removed->releasedBytes;
  removal.removed_items = removed->affectedItemCount;
  return removal;
}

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
