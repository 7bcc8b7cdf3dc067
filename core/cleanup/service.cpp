/*
 * Runs one deep cleanup from request to history record: plan_execution rebuilds the validated
 * catalog, applicability and scan plan, then the declarative rules that need it are measured,
 * executed in plan order, and followed by the special cleaners. The tracker built from the planned
 * ids turns each stage, rule and item into progress for the caller's emitter, and the operation
 * guard supplies the cancel token every loop consults. Measurements are stored by index into the
 * selected positions, so the measuring and executing loops must walk that vector in the same
 * order.
 */
#include "core/cleanup/service.hpp"

#include "core/cleanup/applicability.hpp"
#include "core/cleanup/cleaners/project_artifacts/cleaner.hpp"
#include "core/cleanup/cleaners/registry.hpp"
#include "core/cleanup/rule_execution.hpp"
#include "core/cleanup/rules/validation.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/history/builders.hpp"
#include "core/history/service.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/saturating.hpp"
#include "platform/support/unicode_text.hpp"

#include <algorithm>
#include <unordered_set>

namespace quillvane_core::cleanup {

using quillvane_platform::logging::LogLine;
using quillvane_platform::support::elapsed_ms;
using quillvane_platform::support::saturating_add;
using shared::CoreError;
using Stage = CleanupExecutionStage;

namespace {

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger("quillvane_core::cleanup::service");
  return kLogger;
}

// Quotes each id and joins them with commas, e.g. {a, b} becomes ["a", "b"]; an empty vector gives
// [].
std::string id_list_text(const std::vector<std::string>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + ids[i] + "\"";
  }
  return text + "]";
}

// The trailing return covers enum values outside the three handled cases.
std::string_view outcome_word(history::OperationOutcome outcome) {
  switch (outcome) {
  case history::OperationOutcome::Completed: return "completed";
  case history::OperationOutcome::CompletedWithWarnings: return "completed_with_warnings";
  case history::OperationOutcome::Cancelled: return "cancelled";
  }
  return "completed";
}

// selected holds indices into plan.rules, not into the catalog; planned_ids lists the declarative
// ids in catalog order followed by the special ids as order_special_rule_ids arranges them, and is
// what the tracker is built from.
struct Planned {
  rules::ScanPlan plan;
  InstalledInventory inventory;
  std::vector<std::size_t> selected; // plan rule positions, catalog order
  std::vector<std::string> special_ids;
  std::vector<std::string> planned_ids;
};

shared::CoreResult<Planned> plan_execution(const CleanupRequest& request,
                                           const std::unordered_set<std::string>& selected_ids) {
  // The catalog is validated again on every call, and every requested id must be a catalog rule or
  // a special cleaner, otherwise the request is rejected as invalid input.
  auto catalog = rules::validate_cleanup_catalog();
  if (!catalog) return std::unexpected(CoreError::operation_failed(std::move(catalog.error())));
  std::unordered_set<std::string> catalog_ids;
  for (const auto& rule : *catalog)
    catalog_ids.insert(rule.id);
  for (const auto& id : request.ruleIds) {
    if (!catalog_ids.contains(id) && !cleaners::is_special_cleaner_rule(id)) {
      return std::unexpected(CoreError::invalid_input("the cleanup plan contains an unknown rule"));
    }
  }
  Planned planned;
  std::vector<std::string> declarative;
  for (const auto& rule : *catalog) {
    if (selected_ids.contains(rule.id)) declarative.push_back(rule.id);
  }
  // Special ids are gathered in request order before being reordered for planned_ids.
  for (const auto& id : request.ruleIds) {
    if (cleaners::is_special_cleaner_rule(id)) planned.special_ids.push_back(id);
  }
  planned.planned_ids = declarative;
  const auto ordered = cleaners::order_special_rule_ids(planned.special_ids);
  planned.planned_ids.insert(planned.planned_ids.end(), ordered.begin(), ordered.end());
  // Unknown ids were already rejected and the caller rejects duplicates, so a count mismatch means
  // some id landed in both groups or neither; an id that is both a catalog rule and a special
  // cleaner would be counted twice.
  if (planned.planned_ids.size() != request.ruleIds.size()) {
    return std::unexpected(CoreError::operation_failed(
        "cleanup execution planning did not preserve every selected rule"));
  }
  // A source without an inventory capture function yields an empty inventory rather than an error.
  const InventorySource source = current_inventory_source();
  planned.inventory = source.capture_inventory ? source.capture_inventory() : InstalledInventory{};
  // The process snapshot is taken only if some catalog rule has a process probe; a failed snapshot
  // is logged and applicability is evaluated with a null process list instead of failing planning.
  std::optional<RunningProcesses> processes;
  if (std::any_of(catalog->begin(), catalog->end(), applicability_has_process_probe) &&
      source.capture_processes) {
    auto captured = source.capture_processes({}); // planning is not cancelled
    if (captured) {
      processes = std::move(*captured);
    } else {
      log().warn(LogLine("cleanup_applicability_process_snapshot_failed")
                     .error_digest("error_digest", captured.error()));
    }
  }
  // One flag per catalog rule in catalog order; only DoesNotApply excludes a rule, so other
  // outcomes keep it in the plan.
  std::vector<bool> applicable;
  for (const auto& rule : *catalog) {
    applicable.push_back(
        evaluate_applicability(planned.inventory, rule, processes ? &*processes : nullptr) !=
        ApplicabilityOutcome::DoesNotApply);
  }
  // The catalog is moved into the plan, so it must not be read afterwards; selected is recomputed
  // against plan.rules because positions there can differ from catalog positions.
  auto plan = rules::build_scan_plan(std::move(*catalog), applicable, {});
  if (!plan) return std::unexpected(CoreError::operation_failed(std::move(plan.error())));
  planned.plan = std::move(*plan);
  for (std::size_t i = 0; i < planned.plan.rules.size(); ++i) {
    if (selected_ids.contains(planned.plan.rules[i].id)) planned.selected.push_back(i);
  }
  return planned;
}

} // namespace

shared::CoreResult<CleanupExecutionResult> run_cleanup_execution(CleanupRequest request,
                                                                 std::string operation_id,
                                                                 ExecutionProgressEmitter emitter) {
  // The guard is taken before any validation; returning early drops it without marking the
  // operation completed.
  auto guard = shared::begin_operation(shared::OperationKind::Cleanup);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (request.ruleIds.empty()) {
    return std::unexpected(CoreError::invalid_input("at least one cleanup rule must be selected"));
  }
  if (quillvane_platform::support::trim_unicode_white_space(operation_id).empty()) {
    return std::unexpected(CoreError::invalid_input("deep cleanup operation id must not be empty"));
  }
  // Wall-clock milliseconds feed the plan id and the history record, while the steady clock only
  // times the run for logging.
  const std::uint64_t started_at_ms = filesystem::now_ms();
  const auto started = std::chrono::steady_clock::now();
  const std::unordered_set<std::string> selected_ids(request.ruleIds.begin(),
                                                     request.ruleIds.end());
  // A set smaller than the request vector means at least one id was repeated, e.g. three ids with
  // two distinct.
  if (selected_ids.size() < request.ruleIds.size()) {
    return std::unexpected(CoreError::invalid_input("the cleanup plan contains duplicate rules"));
  }
  // Project roots choose what is searched and deleted: they are checked before
  // anything is measured.
  if (auto roots =
          cleaners::project_artifacts::validate_requested_project_roots(request.projectRoots);
      !roots) {
    return std::unexpected(CoreError::invalid_input(std::move(roots.error())));
  }
  auto selections = resolve_cleanup_source_selections(selected_ids, request.sourceSelections);
  if (!selections)
    return std::unexpected(CoreError::operation_failed(std::move(selections.error())));
  auto planned = plan_execution(request, selected_ids);
  if (!planned) return std::unexpected(std::move(planned.error()));
  const rules::ScanPlan& plan = planned->plan;
  CleanupExecutionTracker tracker(planned->planned_ids, std::move(emitter));

  const auto validation_started = std::chrono::steady_clock::now();
  // Indexed by k, the position within selected; entries stay empty for rules that are not
  // measured.
  std::vector<std::optional<RuleMeasurement>> measurements(planned->selected.size());
  std::size_t measured_count = 0;
  // Every rule is measured in a dry run, otherwise only rules with a source selection; e.g. three
  // selected rules with one selection outside a dry run give 1, and 0 makes progress start
  // directly at Cleaning.
  for (std::size_t position : planned->selected) {
    if (request.dryRun || find_cleanup_source_selection(*selections, plan.rules[position].id))
      ++measured_count;
  }
  tracker.emit(measured_count > 0 ? Stage::Validating : Stage::Cleaning, std::nullopt);
  for (std::size_t k = 0; k < planned->selected.size(); ++k) {
    // A cancel here fails the whole call before anything is deleted.
    if (auto checked = shared::ensure_not_cancelled(*guard); !checked)
      return std::unexpected(checked.error());
    const auto& rule = plan.rules[planned->selected[k]];
    const auto* selection = find_cleanup_source_selection(*selections, rule.id);
    if (!selection && !request.dryRun) continue;
    tracker.emit(Stage::Validating, rule.id);
    auto measured = measure_declarative_rule(plan, planned->selected[k], selection);
    if (!measured) return std::unexpected(CoreError::operation_failed(std::move(measured.error())));
    tracker.record_rule_measurement(measured->items, measured->bytes);
    tracker.emit(Stage::Validating, rule.id);
    measurements[k] = *measured;
  }
  if (auto checked = shared::ensure_not_cancelled(*guard); !checked)
    return std::unexpected(checked.error());
  // Processes stay empty unless a selected rule requires its app to be closed; that capture is
  // cancellable, and its failure aborts the call.
  RunningProcesses processes;
  const bool needs_processes =
      std::any_of(planned->selected.begin(), planned->selected.end(),
                  [&](std::size_t p) { return plan.rules[p].requires_app_close; });
  if (needs_processes) {
    auto captured = capture_running_processes(guard->token().as_check());
    if (!captured) {
      return std::unexpected(CoreError::operation_failed("failed to verify running applications: " +
                                                         captured.error()));
    }
    processes = std::move(*captured);
  }
  log().info(LogLine("cleanup_started")
                 .field("operation_id", guard->id())
                 .field("ownership_plan_id", plan.plan_id)
                 .field("rule_count", request.ruleIds.size())
                 .field("filesystem_rule_count", planned->selected.size())
                 .field("cleaner_rule_count", planned->special_ids.size())
                 .field("measured_rule_count", measured_count)
                 .field("validation_elapsed_ms", elapsed_ms(validation_started))
                 .field("rule_ids", id_list_text(request.ruleIds))
                 .field("dry_run", request.dryRun));
  // E.g. a start of 1700 ms gives "plan-1700", which is then fingerprinted together with the
  // request.
  const std::string plan_id = "plan-" + std::to_string(started_at_ms);
  const std::string plan_hash = fingerprint_cleanup_selection(plan_id, request);
  // Validated state is marked only when the Validating stage was actually entered.
  if (measured_count > 0) tracker.mark_all_validated();

  std::vector<CleanupActionResult> actions;
  // The context holds references to plan, processes and guard, which are locals that outlive both
  // loops.
  const RuleExecutionContext context{plan, processes, *guard, request.dryRun};
  for (std::size_t k = 0; k < planned->selected.size(); ++k) {
    const std::size_t position = planned->selected[k];
    const auto& rule = plan.rules[position];
    tracker.begin_cleanup_rule();
    tracker.emit(Stage::Cleaning, rule.id);
    CleanupActionResult action;
    // Unmeasured rules pass no expected bytes; a cancelled rule then reports 0.
    const std::optional<std::uint64_t> bytes =
        measurements[k] ? std::optional<std::uint64_t>(measurements[k]->bytes) : std::nullopt;
    // Once cancelled, each remaining rule still goes through begin and complete on the tracker as
    // a cancelled action, so the call answers normally with one action per rule.
    if (guard->token().is_cancelled()) {
      action = cancelled_rule_action(rule.id, CleanupActionKind::Delete, bytes.value_or(0));
    } else {
      // Forwards each item's running released bytes and affected count under the current rule id.
      const ItemProgress item = [&](const std::filesystem::path& path,
                                    const RuleExecutionCounters& counters) {
        tracker.record_cleanup_item_progress(rule.id, path, counters.releasedBytes,
                                             counters.affectedItemCount);
      };
      action = execute_declarative_rule(position, bytes, context,
                                        find_cleanup_source_selection(*selections, rule.id), item);
    }
    tracker.complete_cleanup_rule(action);
    tracker.emit(Stage::Cleaning, rule.id);
    actions.push_back(std::move(action));
  }
  // Special cleaners run only after every declarative rule, share the same guard and tracker, and
  // their actions are appended after the declarative ones.
  const cleaners::CleanerExecutionContext cleaner_context{
      planned->inventory, request.projectRoots, *selections, *guard, request.dryRun, tracker};
  auto special = cleaners::execute_special_cleaners(planned->special_ids, cleaner_context);
  actions.insert(actions.end(), special.begin(), special.end());

  CleanupExecutionResult result;
  // Saturating adds clamp each total at the type's maximum instead of wrapping.
  for (const auto& a : actions) {
    result.expectedBytes = saturating_add(result.expectedBytes, a.bytesExpected);
    result.releasedBytes = saturating_add(result.releasedBytes, a.releasedBytes);
    result.affectedItemCount = saturating_add(result.affectedItemCount, a.affectedItemCount);
    result.failedItemCount = saturating_add(result.failedItemCount, a.failedItemCount);
  }
  tracker.emit(Stage::Finalizing, std::nullopt);
  history::CleanupOperationDetails cleanup{request.ruleIds, result.expectedBytes, actions};
  result.record = history::build_deep_cleanup_record(
      operation_id, started_at_ms, filesystem::now_ms(), request.dryRun,
      history::DeepCleanupOperationDetails{cleanup, std::nullopt});
  // A failed history save is only logged; the result is still returned with historySaved left
  // false.
  if (auto saved = history::record_deep_cleanup_step(result.record); saved) {
    result.historySaved = true;
  } else {
    log().warn(LogLine("cleanup_history_save_failed")
                   .field("operation_id", guard->id())
                   .field("run_id", result.record.operationId)
                   .error_digest("error_digest", saved.error().diagnostic));
  }
  log().info(LogLine("cleanup_finished")
                 .field("operation_id", guard->id())
                 .field("status", outcome_word(result.record.outcome))
                 .field("expected_bytes", result.expectedBytes)
                 .field("released_bytes", result.releasedBytes)
                 .field("affected_item_count", result.affectedItemCount)
                 .field("failed_item_count", result.failedItemCount)
                 .field("history_saved", result.historySaved)
                 .field("elapsed_ms", elapsed_ms(started)));
  // Completion is marked only on this path, after the history save has been attempted.
  shared::mark_operation_completed(*guard);
  result.planId = plan_id;
  result.planHash = plan_hash;
  result.dryRun = request.dryRun;
  result.actions = std::move(actions);
  return result;
}

} // namespace quillvane_core::cleanup
