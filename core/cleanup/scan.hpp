#pragma once
// The deep-cleanup scan: one operation of kind cleanup_scan that validates the
// catalog, decides which rules apply, builds the scan plan, sizes every root
// task on a few worker threads while the special cleaners are previewed on a
// thread of their own, and answers one summary per rule and cleaner.
//
// Threads: the calling thread runs the steps; one unnamed process-snapshot
// thread, the preview thread "quillvane-cleaner-preview" (the OS sees its name
// cut to 15 characters) and 1 to 4 unnamed workers share the progress
// reporter (atomic counters, 100 ms throttle) and the operation's token. Every
// thread the scan starts for its result has ended before it returns; only the
// process-snapshot thread is let go on a failure path.
#include "core/cleanup/applicability.hpp"
#include "core/cleanup/models.hpp"
#include "core/cleanup/rules/scan_plan.hpp"
#include "core/shared/error.hpp"
#include "core/shared/operation.hpp"
#include "core/shared/progress.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillvane_core::cleanup {

struct RuleTotals {
  std::uint64_t bytes = 0;
  std::uint64_t fileCount = 0;
  std::uint64_t skippedCount = 0;
};

struct SourceTally {
  std::uint64_t bytes = 0;
  std::uint64_t fileCount = 0;
  std::optional<std::uint64_t> modifiedAtMs;
};

using SourceTallies = std::unordered_map<std::string, SourceTally>;

struct RuleScanMeasurement {
  std::uint64_t bytes = 0;
  std::uint64_t fileCount = 0;
  std::uint64_t skippedCount = 0;
  std::uint64_t scanElapsedMs = 0;
  SourceTallies tallies;
};

struct RootTaskResult {
  std::unordered_map<std::size_t, RuleTotals> totals;
  std::unordered_map<std::size_t, SourceTallies> tallies;
  std::size_t task_index = 0;
  std::uint64_t elapsed_ms = 0;
};

struct SchedulerConfiguration {
  std::uint64_t worker_count = 1;
  std::string device_classes;
};

SchedulerConfiguration
configure_scan_scheduler(const rules::ScanPlan& plan,
                         const std::vector<quillvane_platform::contracts::Volume>& volumes,
                         std::uint64_t available_workers);
// The machine's parallelism for this process (sched_getaffinity), 2 when
// unknown, capped at 4.
std::uint64_t available_scan_workers();

std::pair<std::vector<CleanupRuleSource>, std::uint64_t>
collect_rule_sources(const SourceTallies& tallies);

shared::CoreResult<CleanupScanResult> run_cleanup_scan(std::vector<std::string> project_roots,
                                                       bool deep_project_discovery,
                                                       shared::ProgressSink progress_sink);

} // namespace quillvane_core::cleanup
