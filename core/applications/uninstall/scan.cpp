/*
 * Scans the installed-application inventory into the uninstall catalog the UI lists. It reads the
 * catalog, a process snapshot and the inventory revision, rereading all three once if the revision
 * moved since the capture, then builds candidates, lets the observation step fill related paths,
 * sorts them and optionally summarizes each one's components. Progress goes through an optional
 * reporter in four stages, and each stage checks the cancellation token. The sources are
 * injectable, so the platform overload only wires the real inventory, process and observation
 * readers into the general scan.
 */
#include "core/applications/uninstall/scan.hpp"

#include "core/applications/uninstall/plan.hpp"
#include "core/applications/uninstall/service.hpp"
#include "core/applications/uninstall/windows_observations.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"

#include <algorithm>

namespace quillvane_core::applications::uninstall {

namespace logging = quillvane_platform::logging;
using quillvane_platform::support::elapsed_ms;
using shared::CoreError;
using shared::OperationStage;
using Clock = std::chrono::steady_clock;

namespace {

const logging::Logger kLog("quillvane_core::applications::uninstall::service");

constexpr std::string_view kRegistryPath =
    R"(HKCU / HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall)";

// The reporter's stage reports, or nothing without a sink.
struct ScanProgress {
  // Absent when the caller passed no sink; every report then does nothing.
  std::optional<shared::ProgressReporter> reporter;

  void report(OperationStage stage, const std::filesystem::path& path) {
    if (reporter) reporter->report_progress(stage, path);
  }
};

// One reading of the inventory: the catalog with its revision, the process
// snapshot, and the revision read afterwards.
struct Reading {
  catalog::ApplicationCatalogCapture capture;
  std::optional<catalog::ProcessSnapshot> snapshot;
  std::optional<std::string> revision;
  // Timings are added rather than assigned, so after the retry they hold the time of both
  // readings.
  std::uint64_t inventory_ms = 0;
  std::uint64_t snapshot_ms = 0;
};

bool flags_complete(const catalog::ApplicationCatalog& catalog) {
  return catalog.applications_complete && catalog.system_complete;
}

shared::CoreResult<void> check(const shared::CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(CoreError::cancelled());
  return {};
}

// The stage label is the registry path text, not a real file; cancellation is checked only after
// the capture returns.
shared::CoreResult<void> capture_catalog(Reading& reading, ScanProgress& progress,
                                         const shared::CancellationToken& token,
                                         const UninstallScanSources& sources) {
  progress.report(OperationStage::DiscoveringApplications, std::filesystem::path(kRegistryPath));
  const auto started = Clock::now();
  reading.capture = catalog::capture_application_catalog_cancellable(token, sources.inventory);
  reading.inventory_ms = saturating_add(reading.inventory_ms, elapsed_ms(started));
  return check(token);
}

shared::CoreResult<void> capture_snapshot(Reading& reading, ScanProgress& progress,
                                          const shared::CancellationToken& token,
                                          const UninstallScanSources& sources) {
  progress.report(OperationStage::CheckingProcesses, {});
  const auto started = Clock::now();
  auto snapshot = sources.processes(token);
  // The snapshot is cleared first so a failed second reading never keeps the first reading's
  // snapshot; the source's error text is dropped and shows up only as an absent snapshot.
  reading.snapshot.reset();
  if (snapshot) reading.snapshot = std::move(*snapshot);
  reading.snapshot_ms = saturating_add(reading.snapshot_ms, elapsed_ms(started));
  return check(token);
}

shared::CoreResult<void> read_revision(Reading& reading, const shared::CancellationToken& token,
                                       const UninstallScanSources& sources) {
  // Cleared for the same reason as the snapshot: an unreadable revision on the retry must leave no
  // stale value behind.
  reading.revision.reset();
  if (auto revision = sources.inventory.revision(token.as_check())) {
    reading.revision = std::move(*revision);
  }
  return check(token);
}

// Reads everything once and, when the inventory changed between the capture
// and the revision read, once more.
shared::CoreResult<Reading> read_inventory(std::uint64_t operation_id, ScanProgress& progress,
                                           const shared::CancellationToken& token,
                                           const UninstallScanSources& sources) {
  Reading reading;
  // Catalog, then snapshot, then revision; the revision is read last so that a change during the
  // two captures shows up as a mismatch with the capture's own revision.
  const auto read_all = [&]() -> shared::CoreResult<void> {
    if (auto ok = capture_catalog(reading, progress, token, sources); !ok) return ok;
    if (auto ok = capture_snapshot(reading, progress, token, sources); !ok) return ok;
    return read_revision(reading, token, sources);
  };
  if (auto ok = read_all(); !ok) return std::unexpected(ok.error());
  // A retry is only worth it when both revisions exist, both completeness flags are set and the
  // snapshot was taken; any missing piece returns the first reading as is and leaves it to
  // `inventory_complete` to mark it incomplete.
  const bool comparable = flags_complete(reading.capture.catalog) && reading.snapshot &&
                          reading.capture.revision && reading.revision;
  if (!comparable || *reading.capture.revision == *reading.revision) return reading;
  kLog.info(logging::LogLine("application_uninstall_inventory_changed_during_scan")
                .field("operation_id", operation_id)
                .field("action", "retry_once"));
  // There is at most one retry; the second reading is returned even if the revisions differ again.
  if (auto ok = read_all(); !ok) return std::unexpected(ok.error());
  return reading;
}

// True only for a reading whose capture and later revision both exist and agree, with both
// completeness flags and a snapshot present.
bool inventory_complete(const Reading& reading) {
  return flags_complete(reading.capture.catalog) && reading.capture.revision && reading.revision &&
         *reading.capture.revision == *reading.revision && reading.snapshot.has_value();
}

// Component summaries of the sorted candidates, with a step per candidate.
shared::CoreResult<void>
summarize_components(std::vector<ApplicationUninstallCatalogEntry>& entries, ScanProgress& progress,
                     const shared::CancellationToken& token) {
  // Kept outside the loop so the final report repeats the last candidate's label; with no entries
  // it stays empty.
  std::string label;
  for (auto& entry : entries) {
    if (auto ok = check(token); !ok) return ok;
    // Each entry is summarized before its step completes, so the step carries the entry's freshly
    // computed total bytes.
    label = entry.applicationPath.value_or(entry.name);
    progress.report(OperationStage::InspectingApplications, label);
    summarize_uninstall_components(entry);
    if (progress.reporter) {
      progress.reporter->complete_progress_step(OperationStage::InspectingApplications, label,
                                                entry.totalBytes);
    }
  }
  if (progress.reporter) {
    progress.reporter->report_progress_now(OperationStage::InspectingApplications, label);
  }
  return {};
}

// Wires the platform inventory, the process snapshot reader and the application observation step
// into one source set.
UninstallScanSources platform_uninstall_scan_sources() {
  UninstallScanSources sources;
  sources.inventory = catalog::platform_inventory_source();
  sources.processes = [](const shared::CancellationToken& token) {
    return catalog::capture_process_snapshot_cancellable(token);
  };
  sources.observe = [](std::vector<ApplicationUninstallCatalogEntry>& candidates,
                       const shared::CancellationToken& token) {
    return observe_windows_applications(candidates, token);
  };
  return sources;
}
} // namespace

shared::CoreResult<ApplicationUninstallCatalog>
scan_uninstall_catalog(std::uint64_t operation_id, bool component_summaries,
                       std::optional<shared::ProgressSink> sink,
                       const shared::CancellationToken& token) {
  return scan_uninstall_catalog(operation_id, component_summaries, std::move(sink), token,
                                platform_uninstall_scan_sources());
}

shared::CoreResult<ApplicationUninstallCatalog> scan_uninstall_catalog(
    std::uint64_t operation_id, bool component_summaries, std::optional<shared::ProgressSink> sink,
    const shared::CancellationToken& token, const UninstallScanSources& sources) {
  const auto started = Clock::now();
  ScanProgress progress;
  // The reporter's total step count is set only after candidates are known.
  if (sink) progress.reporter.emplace(operation_id, std::move(*sink), 0);
  if (auto ok = check(token); !ok) return std::unexpected(ok.error());

  auto reading = read_inventory(operation_id, progress, token, sources);
  if (!reading) return std::unexpected(reading.error());

  progress.report(OperationStage::ValidatingApplications, std::filesystem::path(kRegistryPath));
  const auto build_started = Clock::now();
  ApplicationUninstallCatalog result;
  result.inventoryComplete = inventory_complete(*reading);
  const auto& applications = reading->capture.catalog.applications;
  result.hiddenCount =
      static_cast<std::uint64_t>(std::ranges::count_if(applications, is_own_application));
  // Without a process snapshot no candidates are built, yet the observation step and the rest of
  // the scan still run on the empty list.
  if (reading->snapshot) {
    result.candidates = collect_uninstall_candidates(applications, *reading->snapshot);
  }
  // The observation step fails only with text, so the cancellation text is matched exactly to
  // restore a cancelled error; any other text becomes an operation failure.
  auto observed = sources.observe(result.candidates, token);
  if (!observed) {
    if (observed.error() == shared::kOperationCancelled) {
      return std::unexpected(CoreError::cancelled());
    }
    return std::unexpected(CoreError::operation_failed(observed.error()));
  }
  result.relatedDirectoryCount = observed->relatedDirectoryCount;
  result.relatedPathScanElapsedMs = observed->elapsedMs;
  sort_uninstall_candidates(result.candidates);
  // Covers candidate collection, observation and sorting, but not component summaries.
  const auto build_ms = elapsed_ms(build_started);
  if (progress.reporter) progress.reporter->set_total_steps(result.candidates.size());

  const auto summary_started = Clock::now();
  // Without summaries the inspecting stage is still reported once, with an empty path.
  if (component_summaries) {
    if (auto ok = summarize_components(result.candidates, progress, token); !ok) {
      return std::unexpected(ok.error());
    }
  } else if (progress.reporter) {
    progress.reporter->report_progress_now(OperationStage::InspectingApplications, {});
  }
  // Catches a cancellation set after the last per-candidate check.
  if (auto ok = check(token); !ok) return std::unexpected(ok.error());
  const auto summary_ms = elapsed_ms(summary_started);

  result.readyCount = static_cast<std::uint64_t>(std::ranges::count_if(
      result.candidates, [](const auto& entry) { return is_ready_state(entry.capability); }));
  // Every candidate that is not in a ready state counts as blocked, so ready and blocked always
  // add up to the candidate count.
  result.blockedCount = result.candidates.size() - result.readyCount;
  const auto total_ms = elapsed_ms(started);
  kLog.info(logging::LogLine("application_uninstall_catalog_ready")
                .field("operation_id", operation_id)
                .field("candidate_count", result.candidates.size())
                .field("ready_count", result.readyCount)
                .field("blocked_count", result.blockedCount)
                .field("hidden_count", result.hiddenCount)
                .field("self_excluded_count", result.hiddenCount)
                .field("inventory_complete", result.inventoryComplete)
                .field("component_summaries", component_summaries)
                .field("inventory_elapsed_ms", reading->inventory_ms)
                .field("process_snapshot_elapsed_ms", reading->snapshot_ms)
                .field("candidate_build_elapsed_ms", build_ms)
                .field("component_summary_elapsed_ms", summary_ms)
                .field("elapsed_ms", total_ms));
  result.scannedAtMs = system_clock_ms();
  // The revision read after the capture, which for a complete inventory equals the capture's own
  // revision.
  result.catalogRevision = reading->revision;
  result.elapsedMs = total_ms;
  return result;
}

} // namespace quillvane_core::applications::uninstall
