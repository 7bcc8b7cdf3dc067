#pragma once
// One declarative rule at cleanup time: its measurement before anything is
// deleted (every rule of a dry run, every rule with a source selection), and
// its execution: blocked while a required program runs, previewed in a dry
// run, otherwise each root validated (no link on the way, a real directory,
// canonical, not a protected or user-content location, not owned user
// content) and then either removed whole as one tree, where that is safe, or
// cleaned entry by entry.
//
// The entry-by-entry deletion trusts nothing it saw a moment earlier: before
// a file goes, its parent must still be the same directory inside the root and
// the file the same plain file (kind, size, modification time) that was opened
// for deletion; links and mount points are never followed or entered, and in
// a temporary folder a file owned by another user is never removed. Each
// directory is validated once and then held open: its entries are opened,
// re-read and removed relative to it, and "still the same directory" is
// checked through the held descriptors instead of validating its path again.
// Every removal is permanent and goes through the permanent deletion. A rule
// never fails as a whole: refusals and errors are counts in its result.
//
// Threading: runs on the execution's thread; reads the operation's token.
#include "core/cleanup/applicability.hpp"
#include "core/cleanup/models.hpp"
#include "core/cleanup/rules/scan_plan.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/shared/operation.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillvane_core::cleanup {

struct RuleMeasurement {
  std::uint64_t bytes = 0;
  std::uint64_t items = 0;
  std::uint64_t skipped = 0;

  friend bool operator==(const RuleMeasurement&, const RuleMeasurement&) = default;
};

struct RuleExecutionCounters {
  std::uint64_t matchedBytes = 0;
  std::uint64_t releasedBytes = 0;
  std::uint64_t affectedItemCount = 0;
  std::uint64_t failedItemCount = 0;
};

using ItemProgress =
    std::function<void(const std::filesystem::path&, const RuleExecutionCounters&)>;

struct RuleExecutionContext {
  const rules::ScanPlan& plan;
  const RunningProcesses& processes;
  const shared::OperationGuard& operation;
  bool dry_run = false;
};

std::expected<RuleMeasurement, std::string>
measure_declarative_rule(const rules::ScanPlan& plan, std::size_t position,
                         const ResolvedSourceSelection* selection);

CleanupActionResult execute_declarative_rule(std::size_t position,
                                             std::optional<std::uint64_t> measured_bytes,
                                             const RuleExecutionContext& context,
                                             const ResolvedSourceSelection* selection,
                                             const ItemProgress& progress);

// Test seam: called with the path of each file that was opened for deletion
// and accepted, just before it is checked once more and removed, so that a
// test can change the file in between. Empty outside tests.
void set_file_opened_for_deletion_hook_for_testing(
    std::function<void(const std::filesystem::path&)> hook);

} // namespace quillvane_core::cleanup
