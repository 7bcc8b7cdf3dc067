/*
 * Finds the Codex archived session files that sit directly in the profile's
 * .codex/archived_sessions folder, end in .jsonl and are older than kMinimumAgeSeconds. The
 * preview and a clean each run discovery afresh, so a clean never relies on what the preview saw.
 * A clean checks the caller's selection against the rediscovered files and hands the kept ones to
 * delete_archived_sessions. That function reopens each file and deletes it permanently only if its
 * size and modification time still match discovery. codex_archived_sessions_group exposes the
 * preview and the clean as a SpecialCleanerGroup.
 */
#include "core/cleanup/cleaners/codex_archived_sessions.hpp"

#include "core/filesystem/permanent_delete.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/contracts/tree_walk.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"

#include <algorithm>

namespace quillvane_core::cleanup::cleaners::codex_archived_sessions {

namespace fs = std::filesystem;
namespace contracts = quillvane_platform::contracts;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::saturating_add;
using Failure = ArchivedSessionDiscoveryFailure;

namespace {

// A function-local static, so the logger is built once, on first use.
const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::cleanup::cleaners::codex_archived_sessions");
  return kLogger;
}

using Nanoseconds = __int128;

// Works in 128-bit nanoseconds so that seconds times a billion cannot overflow for any int64
// seconds; for example, 2 s and 5 ns give 2000000005.
Nanoseconds to_ns(std::int64_t seconds, std::uint32_t nanoseconds) {
  return static_cast<Nanoseconds>(seconds) * 1'000'000'000 + nanoseconds;
}

// Times before the epoch have no millisecond value. Otherwise 3 s and 7,500,000 ns give 3007 ms,
// with the sub-millisecond rest truncated.
std::optional<std::uint64_t> to_ms(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds) * 1000 + nanoseconds / 1'000'000;
}

// Accepts only an extension of exactly five characters equal to jsonl, ignoring ASCII case, so
// "a.JSONL" matches and "a.json" does not.
bool is_jsonl(std::string_view name) {
  auto extension = name_extension(name);
  return extension && extension->size() == 5 &&
         quillvane_platform::support::ascii_iequals(*extension, "jsonl");
}

// Rejects a folder that is not a directory, is a mount root, or sits on a different device than
// its parent. If the parent's status cannot be read, the device check is skipped and the folder is
// accepted.
bool is_plain_directory(const fs::path& folder) {
  auto status = contracts::entry_status(folder);
  if (!status || status->kind != contracts::EntryKind::Directory || status->mount_root)
    return false;
  auto parent = contracts::entry_status(folder.parent_path());
  return !parent || parent->device == status->device;
}

// Every summary of this rule shares one descriptor (development category and group, recoverable
// risk); only the status, availability and elapsed time vary.
CleanupRuleSummary summary(CleanupRuleStatus status, bool available, std::uint64_t elapsed) {
  return store_rule_summary({kRuleId, CleanupRuleCategory::Development,
                             CleanupRuleGroup::Development, CleanupRisk::Recoverable, false},
                            status, available, elapsed);
}

CleanupActionResult result(CleanupActionStatus status, std::optional<CleanupReasonCode> reason,
                           std::uint64_t expected, std::uint64_t released, std::uint64_t affected,
                           std::uint64_t failed) {
  return store_action_result(kRuleId, CleanupActionKind::Delete, status, reason, expected, released,
                             affected, failed);
}

// A preflight failure reports one failed item and no expected or released bytes.
CleanupActionResult preflight_failure() {
  return result(CleanupActionStatus::Failed, CleanupReasonCode::PreflightFailed, 0, 0, 0, 1);
}

// The file counts as unchanged only when it is not now a directory and both its size and its
// millisecond modification time equal the values from discovery.
bool still_as_discovered(const filesystem::DeletionTarget& target,
                         const ArchivedSessionFile& file) {
  const auto& meta = target.metadata();
  if (meta.is_directory) return false;
  if (meta.size != file.bytes) return false;
  return to_ms(meta.modified_seconds, meta.modified_nanoseconds) == file.modified_at_ms;
}

// Returns null when the user directories cannot be resolved; the preview then reports Limited and
// a clean reports a preflight failure.
std::optional<fs::path> archived_sessions_directory() {
  auto places = contracts::user_directories();
  if (!places) return std::nullopt;
  return places->profile_directory / ".codex/archived_sessions";
}
} // namespace

// Discovery is all or nothing. A rejected root, a failed folder listing, any read failure, or an
// unreadable or protected .jsonl entry fails the whole call instead of returning a partial list.
// The cutoff is now minus the minimum age in nanoseconds, and files modified after it are too
// young to offer.
std::expected<std::vector<ArchivedSessionFile>, Failure>
discover_archived_sessions(const fs::path& folder, std::chrono::system_clock::time_point now,
                           const IsCancelled& is_cancelled, const OnCurrentPath& on_current_path) {
  if (!is_plain_directory(folder) || !cleanup_root_allowed(kRuleId, folder))
    return std::unexpected(Failure::IncompleteDiscovery);
  const Nanoseconds cutoff =
      static_cast<Nanoseconds>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()) -
      static_cast<Nanoseconds>(kMinimumAgeSeconds) * 1'000'000'000;
  std::vector<ArchivedSessionFile> files;
  bool incomplete = false;
  // max_depth 0 lists only the folder's own entries; the depth test below also drops any nested
  // events.
  contracts::TreeWalk listing(contracts::TreeWalkOptions{.root = folder, .max_depth = 0});
  while (const contracts::WalkEvent* event = listing.next()) {
    if (event->kind == contracts::WalkEventKind::FolderFailed)
      return std::unexpected(Failure::IncompleteDiscovery);
    if (event->kind == contracts::WalkEventKind::ReadFailed) {
      incomplete = true;
      continue;
    }
    if (event->kind != contracts::WalkEventKind::Entry || event->depth != 0) continue;
    // Cancellation is checked once per direct entry, before any of that entry's work.
    if (is_cancelled && is_cancelled()) return std::unexpected(Failure::Cancelled);
    const fs::path path = folder / std::string(event->name);
    // Progress is reported for every entry, including the non-.jsonl ones that are skipped next.
    if (on_current_path) on_current_path(path);
    if (!is_jsonl(event->name)) continue;
    if (event->entry_class == contracts::WalkEntryClass::Unreadable ||
        event->entry_class == contracts::WalkEntryClass::ProtectedLocation) {
      incomplete = true;
      continue;
    }
    // Other entry classes are skipped without marking the discovery incomplete.
    if (event->entry_class != contracts::WalkEntryClass::File) continue;
    const auto& status = event->status;
    if (to_ns(status.modified_seconds, status.modified_nanoseconds) > cutoff) continue;
    files.push_back(
        {to_ms(status.modified_seconds, status.modified_nanoseconds), path, status.size});
  }
  if (incomplete) return std::unexpected(Failure::IncompleteDiscovery);
  // Sorts largest first and breaks ties by path components, giving one order for both the preview
  // sources and deletion.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return path_component_less(a.path, b.path);
  });
  return files;
}

// The outcomes are: an unresolved profile gives Limited; a status error on the folder gives
// NotApplicable and unavailable; a failed discovery gives Limited, logged only when incomplete; no
// files gives Clean; otherwise the summary is Found and selectable.
CleanupRuleSummary preview_codex_archived_sessions(const IsCancelled& is_cancelled,
                                                   const OnCurrentPath& on_current_path) {
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return quillvane_platform::support::elapsed_ms(started); };
  auto folder = archived_sessions_directory();
  if (!folder) return summary(CleanupRuleStatus::Limited, true, elapsed());
  std::error_code error;
  (void)fs::status(*folder, error);
  if (error) return summary(CleanupRuleStatus::NotApplicable, false, elapsed());
  auto files = discover_archived_sessions(*folder, std::chrono::system_clock::now(), is_cancelled,
                                          on_current_path);
  if (!files) {
    if (files.error() == Failure::IncompleteDiscovery)
      log().warn(LogLine("codex_archived_sessions_preview_limited reason=incompleteDiscovery"));
    return summary(CleanupRuleStatus::Limited, true, elapsed());
  }
  if (files->empty()) return summary(CleanupRuleStatus::Clean, true, elapsed());
  // The elapsed time is filled in after the loop, so it covers the summing too.
  auto s = summary(CleanupRuleStatus::Found, true, 0);
  s.selectable = true;
  for (const auto& file : *files) {
    s.bytes += file.bytes; // wraps, as the line's sum does
    // Only the first kMaxPreviewSources files, the largest by the sort, are listed, while the
    // bytes and counts cover every file; sourcesTruncated marks the gap.
    if (s.sources.size() < kMaxPreviewSources)
      s.sources.push_back(CleanupRuleSource{quillvane_platform::support::display_path(file.path),
                                            file.bytes, 1, file.modified_at_ms, std::nullopt});
  }
  s.fileCount = files->size();
  s.sourceCount = files->size();
  s.sourcesTruncated = files->size() > kMaxPreviewSources;
  s.scanElapsedMs = elapsed();
  return s;
}

CleanupActionResult clean_codex_archived_sessions(const ResolvedSourceSelection* selection,
                                                  bool dry_run,
                                                  const shared::CancellationToken& token) {
  auto folder = archived_sessions_directory();
  // Discovery runs again here, so a file that vanished or changed since the preview is no longer
  // offered.
  if (!folder) return preflight_failure();
  auto files =
      discover_archived_sessions(*folder, std::chrono::system_clock::now(), token.as_check(), {});
  if (!files) {
    if (files.error() == Failure::Cancelled)
      return result(CleanupActionStatus::Blocked, CleanupReasonCode::Cancelled, 0, 0, 0, 0);
    return preflight_failure();
  }
  if (selection) {
    std::vector<fs::path> offered;
    for (const auto& file : *files)
      offered.push_back(file.path);
    // The selection must pass check_selected_sources against the freshly offered paths, or the
    // whole clean stops as a preflight failure.
    if (!check_selected_sources(*selection, offered)) return preflight_failure();
  }
  std::vector<ArchivedSessionFile> kept;
  std::uint64_t expected = 0;
  for (const auto& file : *files) {
    if (!selection_takes_source(selection, file.path)) continue;
    expected += file.bytes; // wraps, as the expectation does
    kept.push_back(file);
  }
  // A dry run reports the expected bytes and the number of kept files without touching any of
  // them.
  if (dry_run)
    return result(CleanupActionStatus::Previewed, std::nullopt, expected, 0, kept.size(), 0);
  return delete_archived_sessions(kept, expected, token);
}

// On cancellation the loop stops before the next file, and files already deleted stay deleted.
// When a deletion fails, the bytes and items the error reports as done are still added. Every
// counter saturates instead of wrapping.
CleanupActionResult delete_archived_sessions(const std::vector<ArchivedSessionFile>& files,
                                             std::uint64_t expected,
                                             const shared::CancellationToken& token) {
  std::uint64_t released = 0, affected = 0, failed = 0;
  bool cancelled = false;
  for (const auto& file : files) {
    if (token.is_cancelled()) {
      cancelled = true;
      break;
    }
    auto target = filesystem::open_deletion_target(file.path);
    if (!target || !still_as_discovered(*target, file)) {
      failed = saturating_add(failed, 1);
      continue;
    }
    auto deleted = filesystem::delete_target_permanently(std::move(*target), file.bytes, 1);
    if (deleted) {
      released = saturating_add(released, file.bytes);
      affected = saturating_add(affected, 1);
    } else {
      released = saturating_add(released, deleted.error().releasedBytes);
      affected = saturating_add(affected, deleted.error().affectedItemCount);
      failed = saturating_add(failed, 1);
    }
  }
  log().info(LogLine("codex_archived_sessions_clean_finished")
                 .field("expected_bytes", expected)
                 .field("released_bytes", released)
                 .field("affected_items", affected)
                 .field("failed_items", failed)
                 .field("cancelled", cancelled));
  using S = CleanupActionStatus;
  // For example, three files with two deleted and one changed since discovery end as Partial with
  // ItemsSkipped and failed 1. Cancellation gives Partial if anything was affected, otherwise
  // Blocked.
  if (cancelled)
    return result(affected > 0 ? S::Partial : S::Blocked, CleanupReasonCode::Cancelled, expected,
                  released, affected, failed);
  if (failed == 0) return result(S::Completed, std::nullopt, expected, released, affected, 0);
  return result(affected == 0 ? S::Failed : S::Partial, CleanupReasonCode::ItemsSkipped, expected,
                released, affected, failed);
}

// The group claims only kRuleId and describes the rule as Limited until a preview runs. Execute
// ignores the rule id it is passed.
SpecialCleanerGroup codex_archived_sessions_group() {
  SpecialCleanerGroup g;
  g.group = "codexArchivedSessions";
  g.owns = [](std::string_view id) { return id == kRuleId; };
  g.descriptors = [] { return std::vector{summary(CleanupRuleStatus::Limited, true, 0)}; };
  g.preview = [](const CleanerPreviewContext& context) {
    return std::vector{
        preview_codex_archived_sessions(context.is_cancelled, context.path_progress)};
  };
  g.action_kind = [](std::string_view) { return CleanupActionKind::Delete; };
  g.takes_source_selection = true;
  g.execute = [](std::string_view, const ResolvedSourceSelection* selection,
                 const CleanerExecutionContext& context) {
    return clean_codex_archived_sessions(selection, context.dry_run, context.guard.token());
  };
  return g;
}

} // namespace quillvane_core::cleanup::cleaners::codex_archived_sessions
