/*
 * Builds the process-wide list of special cleaner groups and sends descriptors, previews and
 * executions to the group that owns each rule id. A group is found by asking each one in list
 * order whether it owns the id, so the first owner wins. Batch groups are previewed first but
 * listed last. In execution they run after every single rule, through one call with all their ids.
 * Single rules run one at a time with tracker begin and complete events around each, and results
 * come back in the order of the requested ids.
 */
#include "core/cleanup/cleaners/registry.hpp"

#include "core/cleanup/cleaners/ai_model_storage.hpp"
#include "core/cleanup/cleaners/codex_archived_sessions.hpp"
#include "core/cleanup/cleaners/dropbox_cache.hpp"
#include "core/cleanup/cleaners/project_artifacts/cleaner.hpp"
#include "core/cleanup/cleaners/rust_toolchains.hpp"
#include "core/cleanup/cleaners/tool_cleaner.hpp"
#include "core/cleanup/cleaners/windows_system.hpp"
#include "platform/support/logging.hpp"

#include <algorithm>
#include <chrono>
#include <map>

namespace quillvane_core::cleanup::cleaners {

using quillvane_platform::logging::Level;
using quillvane_platform::logging::LogLine;

namespace {

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger("quillvane_core::cleanup::cleaners");
  return kLogger;
}

constexpr std::string_view kUniversalBinariesId = "special.macos-universal-binaries";

// Category, group and risk are fixed; only status and availability differ between the descriptor
// line and the preview line.
CleanupRuleSummary universal_binaries_summary(CleanupRuleStatus status, bool available) {
  CleanupRuleSummary s;
  s.ruleId = std::string(kUniversalBinariesId);
  s.category = CleanupRuleCategory::ApplicationOptimization;
  s.group = CleanupRuleGroup::ApplicationOptimization;
  s.risk = CleanupRisk::Recoverable;
  s.available = available;
  s.status = status;
  return s;
}

// The other platform's universal-binary slimming has nothing to work on here:
// its line says so, and every execution of it is refused as unavailable.
SpecialCleanerGroup universal_binaries_group() {
  SpecialCleanerGroup g;
  g.group = "universalBinary";
  // Claims only this exact id.
  g.owns = [](std::string_view id) { return id == kUniversalBinariesId; };
  g.descriptors = [] {
    return std::vector{universal_binaries_summary(CleanupRuleStatus::Limited, true)};
  };
  g.preview = [](const CleanerPreviewContext&) {
    return std::vector{universal_binaries_summary(CleanupRuleStatus::NotApplicable, false)};
  };
  g.action_kind = [](std::string_view) { return CleanupActionKind::Optimize; };
  g.takes_source_selection = true; // ignored: the answer is the same either way
  g.execute = [](std::string_view id, const ResolvedSourceSelection*,
                 const CleanerExecutionContext&) {
    return cleaner_unavailable_result(std::string(id), CleanupActionKind::Optimize);
  };
  return g;
}

CleanupActionResult fixed_result(std::string rule_id, CleanupActionKind kind,
                                 CleanupActionStatus status, CleanupReasonCode reason) {
  // A dispatch-made result always reports one failed item, even when it is blocked by
  // cancellation.
  CleanupActionResult r;
  r.ruleId = std::move(rule_id);
  r.actionKind = kind;
  r.status = status;
  r.reasonCode = reason;
  r.failedItemCount = 1;
  return r;
}

const SpecialCleanerGroup* group_of(const std::vector<SpecialCleanerGroup>& groups,
                                    std::string_view id) {
  // A linear scan in list order; a group without an owns function owns nothing, and null means no
  // group claims the id.
  for (const auto& g : groups) {
    if (g.owns && g.owns(id)) return &g;
  }
  return nullptr;
}

// A result made by the dispatch itself.
CleanupActionResult selection_unsupported_result(std::string rule_id, CleanupActionKind kind) {
  return fixed_result(std::move(rule_id), kind, CleanupActionStatus::Failed,
                      CleanupReasonCode::PreflightFailed);
}

CleanupActionResult run_one(const SpecialCleanerGroup& group, const std::string& id,
                            const CleanerExecutionContext& context) {
  const ResolvedSourceSelection* selection = find_cleanup_source_selection(context.selections, id);
  // A group that takes no source selection refuses any rule that came with one, as a preflight
  // failure, before execute runs.
  if (selection && !group.takes_source_selection) {
    return selection_unsupported_result(id, group.action_kind(id));
  }
  // A group without execute is logged as a registry invariant failure and answered with a
  // Command-kind unavailable result.
  if (!group.execute) {
    log().error(
        LogLine("cleanup_cleaner_execute_failed reason=registryInvariant").field("rule_id", id));
    return cleaner_unavailable_result(id, CleanupActionKind::Command);
  }
  return group.execute(id, selection, context);
}

} // namespace

const std::vector<SpecialCleanerGroup>& special_cleaner_groups() {
  // Built once on the first call; ownership lookups follow this order, so an earlier group wins
  // any id that two groups claim.
  static const std::vector<SpecialCleanerGroup> kGroups = [] {
    std::vector<SpecialCleanerGroup> list;
    list.push_back(project_artifacts::project_artifacts_group());
    list.push_back(registered_cleaners_group());
    list.push_back(ai_model_storage::ai_model_storage_group());
    list.push_back(codex_archived_sessions::codex_archived_sessions_group());
    list.push_back(rust_toolchains::rust_toolchains_group());
    list.push_back(universal_binaries_group());
    list.push_back(dropbox_cache::dropbox_cache_group());
    list.push_back(windows_system::windows_system_group());
    return list;
  }();
  return kGroups;
}

bool is_special_cleaner_rule(std::string_view rule_id) {
  return group_of(special_cleaner_groups(), rule_id) != nullptr;
}

std::vector<std::string> order_special_rule_ids(const std::vector<std::string>& rule_ids) {
  // Non-batch ids come first and batch ids after, each in input order; ids that no group owns
  // count as non-batch. Example: [b1, s1, b2] with b1 and b2 batch gives [s1, b1, b2].
  std::vector<std::string> first, second;
  for (const auto& id : rule_ids) {
    const auto* group = group_of(special_cleaner_groups(), id);
    (group && group->batch ? second : first).push_back(id);
  }
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

namespace {
std::vector<CleanupRuleSummary> special_cleaner_descriptors() {
  std::vector<CleanupRuleSummary> first, last;
  for (const auto& g : special_cleaner_groups()) {
    // A group without descriptors contributes nothing; batch groups' lines are appended after all
    // the others.
    auto d = g.descriptors ? g.descriptors() : std::vector<CleanupRuleSummary>{};
    auto& into = g.batch ? last : first;
    into.insert(into.end(), d.begin(), d.end());
  }
  first.insert(first.end(), last.begin(), last.end());
  return first;
}
} // namespace

std::uint64_t special_cleaner_count() {
  // Builds the full descriptor list on every call just to count it.
  return special_cleaner_descriptors().size();
}

std::vector<CleanupRuleSummary> fallback_cleaner_descriptors() {
  // Every group that has forget_previews is told to forget first; the list is then built as
  // special_cleaner_descriptors builds it.
  for (const auto& g : special_cleaner_groups())
    if (g.forget_previews) g.forget_previews();
  return special_cleaner_descriptors();
}

std::vector<CleanupRuleSummary> preview_cleaner_groups(const CleanerPreviewContext& context) {
  return preview_cleaner_groups(context, special_cleaner_groups());
}

std::vector<CleanupRuleSummary>
preview_cleaner_groups(const CleanerPreviewContext& context,
                       const std::vector<SpecialCleanerGroup>& groups) {
  std::vector<CleanupRuleSummary> first, last;
  // Batch groups run first (their discovery is the slowest) but are listed last.
  std::vector<const SpecialCleanerGroup*> order;
  for (const auto& g : groups)
    if (g.batch) order.push_back(&g);
  for (const auto& g : groups)
    if (!g.batch) order.push_back(&g);
  for (const auto* g : order) {
    // The clock is read for every group, but elapsed time is logged only when debug logging is
    // enabled.
    const auto started = std::chrono::steady_clock::now();
    auto summaries = g->preview ? g->preview(context) : std::vector<CleanupRuleSummary>{};
    auto& into = g->batch ? last : first;
    into.insert(into.end(), summaries.begin(), summaries.end());
    if (log().enabled(Level::Debug)) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
      log().debug(LogLine("cleanup_cleaner_group_preview_finished")
                      .field("group", g->group)
                      .field("elapsed_ms", static_cast<std::uint64_t>(elapsed)));
    }
  }
  // Batch summaries go last even though their groups were previewed first.
  first.insert(first.end(), last.begin(), last.end());
  return first;
}

namespace {
// A result made by the dispatch itself.
CleanupActionResult cancelled_cleaner_result(std::string rule_id, CleanupActionKind kind) {
  return fixed_result(std::move(rule_id), kind, CleanupActionStatus::Blocked,
                      CleanupReasonCode::Cancelled);
}
} // namespace

CleanupActionResult cleaner_unavailable_result(std::string rule_id, CleanupActionKind kind) {
  return fixed_result(std::move(rule_id), kind, CleanupActionStatus::Failed,
                      CleanupReasonCode::CleanerUnavailable);
}

std::vector<CleanupActionResult>
execute_special_cleaners(const std::vector<std::string>& special_ids,
                         const CleanerExecutionContext& context) {
  return execute_special_cleaners(special_ids, context, special_cleaner_groups());
}

std::vector<CleanupActionResult>
execute_special_cleaners(const std::vector<std::string>& special_ids,
                         const CleanerExecutionContext& context,
                         const std::vector<SpecialCleanerGroup>& groups) {
  std::vector<std::string> singles;
  // The map only collects each batch group's ids; batch_order keeps the order in which each group
  // first appeared in the request.
  std::map<const SpecialCleanerGroup*, std::vector<std::string>> batches;
  std::vector<const SpecialCleanerGroup*> batch_order;
  for (const auto& id : special_ids) {
    const auto* g = group_of(groups, id);
    if (g && g->batch) {
      if (!batches.contains(g)) batch_order.push_back(g);
      batches[g].push_back(id);
    } else {
      singles.push_back(id);
    }
  }
  std::vector<CleanupActionResult> results;
  auto& tracker = context.tracker;
  for (const auto& id : singles) {
    // Each single gets begin, a Cleaning event, complete and a second event, even when no group
    // owns it or the run is cancelled.
    tracker.begin_cleanup_rule();
    tracker.emit(CleanupExecutionStage::Cleaning, id);
    const auto* g = group_of(groups, id);
    CleanupActionResult result;
    if (!g) {
      result = cleaner_unavailable_result(id, CleanupActionKind::Command);
    } else if (context.guard.token().is_cancelled()) {
      result = cancelled_cleaner_result(id, g->action_kind(id));
    } else {
      result = run_one(*g, id, context);
    }
    tracker.complete_cleanup_rule(result);
    tracker.emit(CleanupExecutionStage::Cleaning, id);
    results.push_back(std::move(result));
  }
  for (const auto* g : batch_order) {
    const auto& ids = batches[g];
    const bool cancelled = context.guard.token().is_cancelled();
    if (!cancelled && g->execute_batch) {
      // A batch group with execute_batch gets all its ids in one call, and the dispatch makes no
      // tracker calls for it.
      auto done = g->execute_batch(ids, context);
      results.insert(results.end(), done.begin(), done.end());
      continue;
    }
    for (const auto& id : ids) {
      tracker.begin_cleanup_rule();
      tracker.emit(CleanupExecutionStage::Cleaning, id);
      // When cancelled, or when the group lacks execute_batch, each id gets its own Delete-kind
      // result with full tracker events.
      auto result = cancelled ? cancelled_cleaner_result(id, CleanupActionKind::Delete)
                              : cleaner_unavailable_result(id, CleanupActionKind::Delete);
      tracker.complete_cleanup_rule(result);
      tracker.emit(CleanupExecutionStage::Cleaning, id);
      results.push_back(std::move(result));
    }
  }
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < special_ids.size(); ++i)
    position.emplace(special_ids[i], i);
  // A stable sort by request position. Results whose id was never requested go last in their own
  // order. Example: a request [batchX, single1] produces [single1, batchX] and is reordered to
  // [batchX, single1].
  std::stable_sort(results.begin(), results.end(), [&](const auto& a, const auto& b) {
    auto pa = position.find(a.ruleId), pb = position.find(b.ruleId);
    const std::size_t ia = pa == position.end() ? special_ids.size() : pa->second;
    const std::size_t ib = pb == position.end() ? special_ids.size() : pb->second;
    return ia < ib;
  });
  return results;
}

} // namespace quillvane_core::cleanup::cleaners
