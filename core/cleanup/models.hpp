/*
 * Declares the plain values that pass between the cleanup scan, the execution and its progress
 * reports. Enums give a rule's category, display group, risk and scan status, and why a source is
 * blocked. Per-rule summaries and their sources add up to one scan result. A request names rules
 * and per-rule source selections, and the execution answers with counts, the history's action
 * results and a record. Progress is reported as snapshots. Every enum has fixed explicit
 * underlying values, and most structs default their equality so whole values compare member by
 * member.
 */
#pragma once
// The records of the cleanup engine: what a scan reports per rule, what an
// execution is asked to do and answers, and its live progress. The action
// result of one rule is the history's own record, so that what the execution
// answers is exactly what the history keeps.
//
// Threading: plain values.
#include "core/history/models.hpp"
#include "platform/contracts/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_core::cleanup {

// Stored as one byte with explicit values, so each category keeps its number when enumerators are
// added.
enum class CleanupRuleCategory : std::uint8_t {
  System = 0,
  Browser = 1,
  Application = 2,
  Development = 3,
  Project = 4,
  Xcode = 5,
  ApplicationOptimization = 6,
  Ai = 7,
  Container = 8,
};

// Every category name has a group of the same name, but from Browser on the group numbers are one
// higher because UserCache takes 1. For example, Browser is 1 as a category and 2 as a group.
enum class CleanupRuleGroup : std::uint8_t {
  System = 0,
  UserCache = 1,
  Browser = 2,
  Application = 3,
  Development = 4,
  Project = 5,
  Xcode = 6,
  ApplicationOptimization = 7,
  Ai = 8,
  Container = 9,
};

enum class CleanupRisk : std::uint8_t { Safe = 0, Recoverable = 1 };

// A scanned rule's status; a default-built summary reports Clean.
enum class CleanupRuleStatus : std::uint8_t {
  Found = 0,
  Clean = 1,
  NotApplicable = 2,
  RequiresClose = 3,
  ReviewOnly = 4,
  Limited = 5,
};

// Carried as an optional in each CleanupRuleSource, beside that source's bytes and file count.
enum class CleanupSourceBlockReason : std::uint8_t { RequiresClose = 0, IncompleteMeasurement = 1 };

// Each returns the text form of one enum value, one word per value.
std::string_view category_word(CleanupRuleCategory value);
std::string_view group_word(CleanupRuleGroup value);
std::string_view status_word(CleanupRuleStatus value);
std::string_view block_reason_word(CleanupSourceBlockReason value);
// The group a declarative rule of this category is shown under.
CleanupRuleGroup group_of_category(CleanupRuleCategory category);

// One path of a rule with its own measured bytes and file count. The modification time and block
// reason are optional, so a source can carry neither.
struct CleanupRuleSource {
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t fileCount = 0;
  std::optional<std::uint64_t> modifiedAtMs;
  std::optional<CleanupSourceBlockReason> blockReason;

  friend bool operator==(const CleanupRuleSource&, const CleanupRuleSource&) = default;
};

// Everything the scan reports for one rule. The default keeps the rule unselectable and
// unavailable until the scan fills it in.
struct CleanupRuleSummary {
  std::string ruleId;
  CleanupRuleCategory category = CleanupRuleCategory::System;
  CleanupRuleGroup group = CleanupRuleGroup::System;
  CleanupRisk risk = CleanupRisk::Safe;
  bool defaultSelected = false;
  bool recommendedSelected = false;
  std::uint64_t bytes = 0;
  std::uint64_t fileCount = 0;
  bool available = false;
  bool selectable = false;
  CleanupRuleStatus status = CleanupRuleStatus::Clean;
  std::vector<std::string> runningProcesses;
  bool requiresAppClose = false;
  std::vector<CleanupRuleSource> sources;
  std::uint64_t sourceCount = 0;
  bool sourcesTruncated = false;
  std::uint64_t scanElapsedMs = 0;

  friend bool operator==(const CleanupRuleSummary&, const CleanupRuleSummary&) = default;
};

// The text every newly built CleanupScanResult carries in schemaVersion.
inline constexpr std::string_view kCleanupScanSchemaVersion = "1.5";

// Totals of one scan over all rules, with the volume it measured and the time spent in its phases.
struct CleanupScanResult {
  std::string schemaVersion = std::string(kCleanupScanSchemaVersion);
  std::uint64_t scannedAtMs = 0;
  quillvane_platform::contracts::Volume disk;
  std::vector<CleanupRuleSummary> rules;
  std::uint64_t warningCount = 0;
  std::uint64_t safeBytes = 0;
  std::uint64_t reclaimableBytes = 0;
  std::uint64_t applicabilityElapsedMs = 0;
  std::uint64_t applicableRuleCount = 0;
  std::uint64_t filteredRuleCount = 0;
  std::uint64_t inventoryApplicationCount = 0;
  std::uint64_t inventoryProcessCount = 0;
  std::uint64_t elapsedMs = 0;
};

// ----- execution

using history::CleanupActionKind;
using history::CleanupActionResult;
using history::CleanupActionStatus;
using history::CleanupReasonCode;

// How a CleanupSourceSelection's paths apply to its rule. Include is the default.
enum class CleanupSourceSelectionMode : std::uint8_t { Include = 0, Exclude = 1 };

struct CleanupSourceSelection {
  std::string ruleId;
  CleanupSourceSelectionMode mode = CleanupSourceSelectionMode::Include;
  std::vector<std::string> paths;

  friend bool operator==(const CleanupSourceSelection&, const CleanupSourceSelection&) = default;
};

// Defaulted equality compares the lists in order, while fingerprint_cleanup_selection ignores
// order. Two requests listing the same rules in swapped order therefore differ under == yet share
// one fingerprint.
struct CleanupRequest {
  std::vector<std::string> ruleIds;
  bool dryRun = false;
  std::vector<std::string> projectRoots;
  std::vector<CleanupSourceSelection> sourceSelections;

  friend bool operator==(const CleanupRequest&, const CleanupRequest&) = default;
};

// The answer of one execution: byte and item totals, one action result per rule, the history
// record, and whether that record was saved.
struct CleanupExecutionResult {
  std::string planId;
  std::string planHash;
  std::uint64_t expectedBytes = 0;
  std::uint64_t releasedBytes = 0;
  std::uint64_t affectedItemCount = 0;
  std::uint64_t failedItemCount = 0;
  bool dryRun = false;
  std::vector<CleanupActionResult> actions;
  history::OperationRecord record;
  bool historySaved = false;
};

// The phase a progress snapshot reports, in the order the values are numbered.
enum class CleanupExecutionStage : std::uint8_t { Validating = 0, Cleaning = 1, Finalizing = 2 };
std::string_view execution_stage_word(CleanupExecutionStage value);

// One finished rule in a progress snapshot. Its status defaults to Completed.
struct CleanupRuleProgress {
  std::string ruleId;
  CleanupActionStatus status = CleanupActionStatus::Completed;
  std::uint64_t affectedItemCount = 0;
  std::uint64_t releasedBytes = 0;

  friend bool operator==(const CleanupRuleProgress&, const CleanupRuleProgress&) = default;
};

// A snapshot of a running execution: the planned rules, the rule and item in hand with that rule's
// counts so far, each finished rule's result, and running totals.
struct CleanupExecutionProgress {
  CleanupExecutionStage stage = CleanupExecutionStage::Validating;
  std::vector<std::string> plannedRuleIds;
  std::optional<std::string> currentRuleId;
  std::optional<std::string> currentItemPath;
  std::uint64_t currentRuleAffectedItemCount = 0;
  std::uint64_t currentRuleReleasedBytes = 0;
  std::vector<CleanupRuleProgress> completedRuleResults;
  std::uint64_t validatedRuleCount = 0;
  std::uint64_t completedRuleCount = 0;
  std::uint64_t totalRuleCount = 0;
  std::uint64_t checkedItemCount = 0;
  std::uint64_t checkedBytes = 0;
  std::uint64_t affectedItemCount = 0;
  std::uint64_t releasedBytes = 0;
  std::uint64_t elapsedMs = 0;

  friend bool operator==(const CleanupExecutionProgress&,
                         const CleanupExecutionProgress&) = default;
};

// A rule not started because the operation was cancelled.
CleanupActionResult cancelled_rule_action(std::string rule_id, CleanupActionKind kind,
                                          std::uint64_t bytes_expected);

// The request's fingerprint under the plan id: SHA-256 over length-prefixed
// texts, independent of the order of rules, roots, selections (by rule id) and
// paths; 64 lowercase hexadecimal characters.
std::string fingerprint_cleanup_selection(std::string_view plan_id, const CleanupRequest& request);

} // namespace quillvane_core::cleanup
