/*
 * Finds the top-level entries of Dropbox's ".dropbox.cache" folders and deletes the chosen ones
 * permanently. Discovery reads each "Dropbox/info.json" under the application-data folders and
 * takes the personal and business account folders it names. It then lists each account's cache
 * folder one level deep and measures every entry; any unreadable part fails the whole discovery. A
 * preview stores the list in a process-wide cache guarded by a mutex. A clean needs that stored
 * list: it checks the selection against it, refuses while Dropbox runs, rediscovers and demands an
 * identical list, then deletes entry by entry with fresh checks.
 */
#include "core/cleanup/cleaners/dropbox_cache.hpp"

#include "core/cleanup/applicability.hpp"
#include "core/cleanup/rules/matcher.hpp"
#include "core/filesystem/path_validation.hpp"
#include "core/filesystem/permanent_delete.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/contracts/tree_walk.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"
#include "platform/support/unicode_text.hpp"

#include <algorithm>
#include <cwctype>
#include <locale.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

namespace quillvane_core::cleanup::cleaners::dropbox_cache {

namespace fs = std::filesystem;
namespace contracts = quillvane_platform::contracts;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::paths_equal;
using quillvane_platform::support::saturating_add;
using Failure = DropboxDiscoveryFailure;

namespace {

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::cleanup::cleaners::dropbox_cache");
  return kLogger;
}

const std::vector<std::string>& process_names() {
  static const std::vector<std::string> kNames = {"Dropbox.exe", "DropboxUpdate.exe"};
  return kNames;
}

// Unicode lower case through the C library's UTF-8 tables.
char32_t unicode_lower(char32_t c) {
  static const locale_t kUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (kUtf8 == nullptr) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), kUtf8));
}

// Accepts a directory that is not a mount root and lies on its parent's device, so a cache folder
// mounted separately is refused. When the parent cannot be read, the device test is passed.
bool is_plain_directory(const fs::path& path) {
  auto status = contracts::entry_status(path);
  if (!status || status->kind != contracts::EntryKind::Directory || status->mount_root)
    return false;
  auto parent = contracts::entry_status(path.parent_path());
  return !parent || parent->device == status->device;
}

// Walks the whole tree under path and accepts every entry. Callers treat any skipped entry as
// making the entry impossible to measure.
rules::MatchedTotals measure_entry(const fs::path& path) {
  return rules::walk_matching_entries(
      path, path, nullptr, [](const fs::path&, const rules::EntryFacts&) { return true; });
}

std::optional<std::uint64_t> to_ms(const contracts::EntryStatus& status) {
  return status.modified_ms();
}

// The account folders named by one account file, or why it cannot be used.
std::expected<void, Failure> read_account_file(const fs::path& file, std::set<std::string>& seen,
                                               std::vector<fs::path>& folders, bool& read_one) {
  auto status = contracts::entry_status(file);
  if (!status) {
    if (status.error().kind == quillvane_platform::IoErrorKind::NotFound ||
        status.error().kind == quillvane_platform::IoErrorKind::NotADirectory)
      return {};
    return std::unexpected(Failure::IncompleteDiscovery);
  }
  if (status->kind != contracts::EntryKind::Regular || status->size > kAccountFileLimit)
    return std::unexpected(Failure::IncompleteDiscovery);
  if (!filesystem::validate_path_metadata(file))
    return std::unexpected(Failure::IncompleteDiscovery);
  auto text = read_small_regular_file(file, kAccountFileLimit);
  if (!text) return std::unexpected(Failure::IncompleteDiscovery);
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(Failure::IncompleteDiscovery);
  }
  if (!document.is_object()) return std::unexpected(Failure::IncompleteDiscovery);
  for (const char* account : {"personal", "business"}) {
    auto member = document.find(account);
    if (member == document.end()) continue;
    if (!member->is_object() || member->empty())
      return std::unexpected(Failure::IncompleteDiscovery);
    auto path = member->find("path");
    if (path == member->end() || !path->is_string() || path->get<std::string>().empty())
      return std::unexpected(Failure::IncompleteDiscovery);
    const fs::path folder(path->get<std::string>());
    if (!folder.is_absolute()) return std::unexpected(Failure::IncompleteDiscovery);
    if (seen.insert(dropbox_path_key(folder)).second) folders.push_back(folder);
  }
  // Set only after the whole file is accepted; a file that names neither account still counts as
  // read.
  read_one = true;
  return {};
}

// The entries of one cache folder, appended; a failure drops everything.
std::expected<void, Failure> list_cache_folder(const fs::path& cache,
                                               const IsCancelled& is_cancelled,
                                               const OnCurrentPath& on_current_path,
                                               const OnScannedItems& on_scanned_items,
                                               std::vector<DropboxCacheEntry>& entries) {
  // Progress is reported before the checks, so the caller sees the folder even when it is refused.
  if (on_current_path) on_current_path(cache);
  if (!is_plain_directory(cache)) return std::unexpected(Failure::IncompleteDiscovery);
  if (!filesystem::validate_path_metadata(cache))
    return std::unexpected(Failure::IncompleteDiscovery);
  // A max_depth of 0 lists only the cache folder's own entries; measure_entry then measures each
  // of them whole.
  contracts::TreeWalk listing(contracts::TreeWalkOptions{.root = cache, .max_depth = 0});
  while (const contracts::WalkEvent* event = listing.next()) {
    if (event->kind == contracts::WalkEventKind::FolderFailed ||
        event->kind == contracts::WalkEventKind::ReadFailed)
      return std::unexpected(Failure::IncompleteDiscovery);
    if (event->kind != contracts::WalkEventKind::Entry || event->depth != 0) continue;
    if (is_cancelled && is_cancelled()) return std::unexpected(Failure::Cancelled);
    const fs::path path = cache / std::string(event->name);
    if (on_current_path) on_current_path(path);
    // A link or special entry at the top level makes the folder unusable rather than being
    // skipped.
    if (event->entry_class != contracts::WalkEntryClass::File &&
        event->entry_class != contracts::WalkEntryClass::Directory)
      return std::unexpected(Failure::IncompleteDiscovery);
    const auto totals = measure_entry(path);
    if (totals.skipped > 0) return std::unexpected(Failure::IncompleteDiscovery);
    // Entries with no bytes and no items are left out of the offer.
    if (totals.bytes == 0 && totals.items == 0) continue;
    if (on_scanned_items) on_scanned_items(path, totals.items, totals.bytes);
    // The modification time comes from the listing's status for the entry, not from the measured
    // tree.
    entries.push_back({to_ms(event->status), cache, path, totals.bytes, totals.items});
  }
  return {};
}

// ------------------------------------------------------------- cache

struct DiscoveryCache {
  std::mutex mutex;
  bool poisoned = false;
  std::optional<std::vector<DropboxCacheEntry>> entries;
};

DiscoveryCache& discovery_cache() {
  static DiscoveryCache cache;
  return cache;
}

// Returns a copy, so the caller works without holding the lock. Gives none when no preview is
// stored or the cache is poisoned.
std::optional<std::vector<DropboxCacheEntry>> cached_preview() {
  auto& cache = discovery_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.poisoned) return std::nullopt;
  try {
    return cache.entries;
  } catch (...) {
    cache.poisoned = true;
    return std::nullopt;
  }
}

// ------------------------------------------------------------- records

CleanupRuleSummary summary(CleanupRuleStatus status, bool available, std::uint64_t elapsed) {
  return store_rule_summary({kRuleId, CleanupRuleCategory::Application,
                             CleanupRuleGroup::Application, CleanupRisk::Recoverable, true},
                            status, available, elapsed);
}

CleanupActionResult result(CleanupActionStatus status, std::optional<CleanupReasonCode> reason,
                           std::uint64_t expected, std::uint64_t released, std::uint64_t affected,
                           std::uint64_t failed) {
  return store_action_result(kRuleId, CleanupActionKind::Delete, status, reason, expected, released,
                             affected, failed);
}

void preflight_log(std::string_view reason) {
  log().warn(LogLine("dropbox_cache_preflight_failed").field("reason", reason));
}

// For the cache folder /d/.dropbox.cache, the entry /d/.dropbox.cache/a passes. The folder itself,
// /d/.dropbox.cache/a/b, or an entry under a folder with another name all fail.
bool entry_inside_its_cache(const DropboxCacheEntry& entry) {
  return entry.cache_directory.filename() == ".dropbox.cache" &&
         paths_equal(entry.path.parent_path(), entry.cache_directory) &&
         !paths_equal(entry.path, entry.cache_directory);
}

} // namespace

// Picks the first reason that applies, in this order: cancellation, running processes, an
// unavailable process snapshot, failed items. Any of these gives Partial once something was
// deleted. Otherwise cancellation and running processes give Blocked, and the other two give
// Failed. For example, a stop after 3 items went gives Partial with Cancelled, while Dropbox
// running before the first entry gives Blocked with RunningProcesses.
CleanupActionResult dropbox_cleanup_result(const DropboxDeletionOutcome& o,
                                           std::uint64_t expected) {
  using S = CleanupActionStatus;
  using Reason = CleanupReasonCode;
  std::optional<CleanupReasonCode> reason;
  S status = S::Completed;
  const bool some = o.affected_items > 0;
  if (o.cancelled) {
    // A stop after some entries went is partial, never completed.
    status = some ? S::Partial : S::Blocked;
    reason = Reason::Cancelled;
  } else if (!o.running_processes.empty()) {
    status = some ? S::Partial : S::Blocked;
    reason = Reason::RunningProcesses;
  } else if (o.process_snapshot_unavailable) {
    status = some ? S::Partial : S::Failed;
    reason = Reason::PreflightFailed;
  } else if (o.failed_items > 0) {
    status = some ? S::Partial : S::Failed;
    reason = Reason::ItemsSkipped;
  }
  auto r = result(status, reason, expected, o.released_bytes, o.affected_items, o.failed_items);
  r.runningProcesses = o.running_processes;
  return r;
}

// Compares every field, with paths through paths_equal. Through vector equality, clean uses it to
// check that a rediscovery matches the preview entry for entry and in the same order.
bool operator==(const DropboxCacheEntry& a, const DropboxCacheEntry& b) {
  return paths_equal(a.cache_directory, b.cache_directory) && paths_equal(a.path, b.path) &&
         a.bytes == b.bytes && a.file_count == b.file_count && a.modified_at_ms == b.modified_at_ms;
}

// Turns backslashes into slashes and lowers each code point with unicode_lower, so
// "C:\Data\Dropbox" gives "c:/data/dropbox". Each step advances at least one byte, so a decoder
// reporting zero length cannot stall the loop.
std::string dropbox_path_key(const fs::path& path) {
  std::string text = quillvane_platform::support::lossy_utf8(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string key;
  key.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const char32_t c = quillvane_platform::support::decode_utf8_at(text, at, length);
    quillvane_platform::support::append_utf8(key, unicode_lower(c));
    at += std::max<std::size_t>(length, 1);
  }
  return key;
}

// Sorting by key and then calling std::unique drops account files whose paths differ only in case
// or separator, and the stable sort keeps the first of each. NotFound means no account file was
// read at all. Files that were read but name no folder count as an incomplete discovery.
std::expected<std::vector<DropboxCacheEntry>, Failure>
discover_dropbox_cache_entries(const IsCancelled& is_cancelled,
                               const OnCurrentPath& on_current_path,
                               const OnScannedItems& on_scanned_items) {
  auto places = contracts::user_directories();
  if (!places) return std::unexpected(Failure::IncompleteDiscovery);
  std::vector<fs::path> files;
  for (const auto& folder : places->application_data_directories)
    files.push_back(folder / "Dropbox" / "info.json");
  std::stable_sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return dropbox_path_key(a) < dropbox_path_key(b);
  });
  files.erase(std::unique(files.begin(), files.end(),
                          [](const fs::path& a, const fs::path& b) {
                            return dropbox_path_key(a) == dropbox_path_key(b);
                          }),
              files.end());
  std::set<std::string> seen;
  std::vector<fs::path> folders;
  bool read_one = false;
  for (const auto& file : files) {
    if (is_cancelled && is_cancelled()) return std::unexpected(Failure::Cancelled);
    if (auto read = read_account_file(file, seen, folders, read_one); !read)
      return std::unexpected(read.error());
  }
  if (!read_one) return std::unexpected(Failure::NotFound);
  if (folders.empty()) return std::unexpected(Failure::IncompleteDiscovery);
  std::stable_sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return dropbox_path_key(a) < dropbox_path_key(b);
  });
  std::set<std::string> seen_caches;
  std::vector<DropboxCacheEntry> entries;
  for (const auto& folder : folders) {
    if (is_cancelled && is_cancelled()) return std::unexpected(Failure::Cancelled);
    const fs::path cache = folder / ".dropbox.cache";
    // Each cache folder is visited once, in key order. The guard must accept both the account
    // folder and its cache folder.
    if (!seen_caches.insert(dropbox_path_key(cache)).second) continue;
    // The account file names the folders; one the guard refuses (the home, a
    // folder above it, "/", a system tree) is never cleaned below.
    if (!cleanup_root_allowed(kRuleId, folder) || !cleanup_root_allowed(kRuleId, cache))
      return std::unexpected(Failure::IncompleteDiscovery);
    std::error_code error;
    (void)fs::status(cache, error);
    // fs::status follows links, and any error it reports skips this account without failing
    // discovery.
    if (error) continue; // an account without a cache folder
    if (auto listed =
            list_cache_folder(cache, is_cancelled, on_current_path, on_scanned_items, entries);
        !listed)
      return std::unexpected(listed.error());
  }
  // Sorts the largest entries first, then by key. This fixed order lets clean compare a
  // rediscovery with the stored list element by element.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return dropbox_path_key(a.path) < dropbox_path_key(b.path);
  });
  return entries;
}

std::expected<std::vector<std::string>, std::string>
find_running_dropbox_processes(const IsCancelled& is_cancelled) {
  auto snapshot = capture_running_processes(is_cancelled);
  if (!snapshot) return std::unexpected(snapshot.error());
  return snapshot->running_executable_names(process_names());
}

// Storing none forgets the preview. Once the cache is poisoned, nothing is stored and false is
// returned.
bool reset_dropbox_discovery_cache(std::optional<std::vector<DropboxCacheEntry>> entries) {
  auto& cache = discovery_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.poisoned) return false;
  cache.entries = std::move(entries);
  return true;
}

// Clears the stored list first, so a preview that fails for any reason leaves clean with nothing
// to use. Only NotFound makes the rule not applicable. Cancellation and an incomplete discovery
// both give Limited, though only the latter is logged.
CleanupRuleSummary preview_dropbox_cache(const IsCancelled& is_cancelled,
                                         const OnCurrentPath& on_current_path,
                                         const OnScannedItems& on_scanned_items) {
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return quillvane_platform::support::elapsed_ms(started); };
  (void)reset_dropbox_discovery_cache(std::nullopt);
  auto entries = discover_dropbox_cache_entries(is_cancelled, on_current_path, on_scanned_items);
  if (!entries) {
    if (entries.error() == Failure::NotFound)
      return summary(CleanupRuleStatus::NotApplicable, false, elapsed());
    if (entries.error() == Failure::IncompleteDiscovery)
      log().warn(LogLine("dropbox_cache_preview_limited reason=incompleteDiscovery"));
    return summary(CleanupRuleStatus::Limited, true, elapsed());
  }
  auto running = find_running_dropbox_processes(is_cancelled);
  if (!running) {
    log().warn(LogLine("dropbox_cache_preview_limited reason=processSnapshotUnavailable"));
    return summary(CleanupRuleStatus::Limited, true, elapsed());
  }
  // The list is stored only when both the discovery and the process snapshot succeeded.
  if (!reset_dropbox_discovery_cache(*entries)) {
    log().warn(LogLine("dropbox_cache_preview_limited reason=previewSnapshotUnavailable"));
    return summary(CleanupRuleStatus::Limited, true, elapsed());
  }
  auto s = summary(CleanupRuleStatus::Clean, true, 0);
  for (const auto& e : *entries) {
    s.bytes += e.bytes; // wraps, as the line's sums do
    s.fileCount += e.file_count;
    // Sums and counts cover every entry, but at most kMaxPreviewSources sources are listed;
    // sourcesTruncated tells the two apart.
    if (s.sources.size() < kMaxPreviewSources)
      s.sources.push_back(CleanupRuleSource{quillvane_platform::support::display_path(e.path),
                                            e.bytes, e.file_count, e.modified_at_ms, std::nullopt});
  }
  s.sourceCount = entries->size();
  s.sourcesTruncated = entries->size() > kMaxPreviewSources;
  s.selectable = !entries->empty();
  s.runningProcesses = std::move(*running);
  // With no entries the status stays Clean and the rule is not selectable. Otherwise, running
  // Dropbox processes make the status RequiresClose.
  if (!entries->empty())
    s.status =
        s.runningProcesses.empty() ? CleanupRuleStatus::Found : CleanupRuleStatus::RequiresClose;
  s.scanElapsedMs = elapsed();
  return s;
}

namespace {
// Before each entry, checks cancellation, takes a fresh process snapshot, then checks the entry's
// place and the guard. A failed snapshot or a running process counts one failure and stops, and
// later entries are not counted. A misplaced entry counts one failure and the loop moves on.
DropboxDeletionOutcome delete_dropbox_cache_entries(const std::vector<DropboxCacheEntry>& entries,
                                                    const shared::CancellationToken& token) {
  DropboxDeletionOutcome o;
  for (const auto& entry : entries) {
    if (token.is_cancelled()) {
      o.cancelled = true;
      break;
    }
    auto running = find_running_dropbox_processes(token.as_check());
    if (!running) {
      o.failed_items = saturating_add(o.failed_items, 1);
      o.process_snapshot_unavailable = true;
      log().warn(LogLine("dropbox_cache_delete_blocked reason=processSnapshotUnavailable"));
      break;
    }
    if (!running->empty()) {
      o.failed_items = saturating_add(o.failed_items, 1);
      o.running_processes = std::move(*running);
      log().warn(LogLine("dropbox_cache_delete_blocked reason=applicationRestarted"));
      break;
    }
    if (!entry_inside_its_cache(entry) ||
        !cleanup_root_allowed(kRuleId, entry.cache_directory.parent_path()) ||
        !cleanup_root_allowed(kRuleId, entry.cache_directory)) {
      o.failed_items = saturating_add(o.failed_items, 1);
      continue;
    }
    // The deletion target is opened before re-measuring. An entry whose bytes or item count
    // changed since discovery is skipped, so the deletion receives the figures that were offered.
    auto target = filesystem::open_deletion_target(entry.path);
    if (!target) {
      o.failed_items = saturating_add(o.failed_items, 1);
      log().warn(LogLine("dropbox_cache_delete_skipped reason=identityCaptureFailed")
                     .error_digest("error_digest", target.error().message));
      continue;
    }
    const auto measured = measure_entry(entry.path);
    if (measured.skipped > 0 || measured.bytes != entry.bytes ||
        measured.items != entry.file_count) {
      o.failed_items = saturating_add(o.failed_items, 1);
      continue;
    }
    auto deleted =
        filesystem::delete_target_permanently(std::move(*target), measured.bytes, measured.items);
    if (deleted) {
      o.released_bytes = saturating_add(o.released_bytes, measured.bytes);
      o.affected_items = saturating_add(o.affected_items, measured.items);
      continue;
    }
    const auto& failure = deleted.error();
    // A failed deletion may still have removed part of the tree, so its partial figures are added.
    o.released_bytes = saturating_add(o.released_bytes, failure.releasedBytes);
    o.affected_items = saturating_add(o.affected_items, failure.affectedItemCount);
    o.failed_items = saturating_add(o.failed_items, 1);
    log().warn(LogLine("dropbox_cache_delete_failed")
                   .field("partial", failure.partial)
                   .field("released_bytes", failure.releasedBytes)
                   .field("affected_item_count", failure.affectedItemCount)
                   .error_digest("error_digest", failure.message));
  }
  return o;
}
} // namespace

// Works in this order: the stored preview, the selection check against its paths, the expected sum
// of the chosen entries, a process check, then a rediscovery that must equal the whole stored
// list, not only the chosen part. A dry run stops after these checks and keeps the stored list. A
// real run clears the list after deleting, so the next clean needs a new preview.
CleanupActionResult clean_dropbox_cache(const ResolvedSourceSelection* selection, bool dry_run,
                                        const shared::CancellationToken& token) {
  using S = CleanupActionStatus;
  using Reason = CleanupReasonCode;
  auto preview = cached_preview();
  if (!preview) {
    preflight_log("missingPreview");
    return result(S::Failed, Reason::PreflightFailed, 0, 0, 0, 1);
  }
  if (selection) {
    std::vector<fs::path> offered;
    for (const auto& e : *preview)
      offered.push_back(e.path);
    if (!check_selected_sources(*selection, offered))
      return result(S::Failed, Reason::PreflightFailed, 0, 0, 0, 1);
  }
  std::vector<DropboxCacheEntry> chosen;
  std::uint64_t expected = 0;
  for (const auto& e : *preview) {
    if (!selection_takes_source(selection, e.path)) continue;
    expected += e.bytes; // wraps, as the expectation does
    chosen.push_back(e);
  }
  auto running = find_running_dropbox_processes(token.as_check());
  if (!running) {
    preflight_log("processSnapshotUnavailable");
    return result(S::Failed, Reason::PreflightFailed, expected, 0, 0, 1);
  }
  if (!running->empty()) {
    auto blocked = result(S::Blocked, Reason::RunningProcesses, expected, 0, 0, 1);
    blocked.runningProcesses = std::move(*running);
    return blocked;
  }
  // Empty progress callbacks keep the rediscovery silent toward the caller.
  auto again = discover_dropbox_cache_entries(token.as_check(), {}, {});
  if (!again) {
    preflight_log("rediscoveryFailed");
    return result(S::Failed, Reason::PreflightFailed, expected, 0, 0, 1);
  }
  if (*again != *preview) {
    log().warn(LogLine("dropbox_cache_preflight_failed reason=candidateSnapshotChanged")
                   .field("expected_count", static_cast<std::uint64_t>(preview->size()))
                   .field("actual_count", static_cast<std::uint64_t>(again->size())));
    return result(S::Failed, Reason::PreflightFailed, expected, 0, 0, 1);
  }
  if (dry_run) return result(S::Previewed, std::nullopt, expected, 0, 0, 0);
  const auto outcome = delete_dropbox_cache_entries(chosen, token);
  (void)reset_dropbox_discovery_cache(std::nullopt);
  log().info(LogLine("dropbox_cache_cleanup_finished")
                 .field("candidate_count", static_cast<std::uint64_t>(chosen.size()))
                 .field("expected_bytes", expected)
                 .field("released_bytes", outcome.released_bytes)
                 .field("affected_items", outcome.affected_items)
                 .field("failed_items", outcome.failed_items)
                 .field("cancelled", outcome.cancelled)
                 .field("process_snapshot_unavailable", outcome.process_snapshot_unavailable)
                 .field("running_process_count",
                        static_cast<std::uint64_t>(outcome.running_processes.size())));
  return dropbox_cleanup_result(outcome, expected);
}

// Registers the rule. The group owns only kRuleId, offers a Limited descriptor before any preview,
// accepts source selections, and ignores the rule id passed to execute.
SpecialCleanerGroup dropbox_cache_group() {
  SpecialCleanerGroup g;
  g.group = "dropboxCache";
  g.owns = [](std::string_view id) { return id == kRuleId; };
  g.descriptors = [] { return std::vector{summary(CleanupRuleStatus::Limited, true, 0)}; };
  g.forget_previews = [] { (void)reset_dropbox_discovery_cache(std::nullopt); };
  g.preview = [](const CleanerPreviewContext& context) {
    return std::vector{preview_dropbox_cache(context.is_cancelled, context.path_progress,
                                             context.measured_progress)};
  };
  g.action_kind = [](std::string_view) { return CleanupActionKind::Delete; };
  g.takes_source_selection = true;
  g.execute = [](std::string_view, const ResolvedSourceSelection* selection,
                 const CleanerExecutionContext& context) {
    return clean_dropbox_cache(selection, context.dry_run, context.guard.token());
  };
  return g;
}

} // namespace quillvane_core::cleanup::cleaners::dropbox_cache
