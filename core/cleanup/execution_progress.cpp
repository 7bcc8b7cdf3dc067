/*
 * Tracks one cleanup execution and builds progress snapshots for the emitter. Each rule starts
 * with begin_cleanup_rule, reports items through record_cleanup_item_progress, and ends with
 * complete_cleanup_rule, which folds its result into the finished totals. Snapshots add the
 * running rule's live counts to those finished totals. Because completing a rule first clears the
 * live counts, a finished rule is never counted twice. Item updates emit at most once per
 * interval; everything else emits only through emit.
 */
#include "core/cleanup/execution_progress.hpp"

#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"

namespace quillvane_core::cleanup {

using quillvane_platform::support::saturating_add;

namespace {
constexpr auto kItemInterval = std::chrono::milliseconds(80);
}

CleanupExecutionTracker::CleanupExecutionTracker(std::vector<std::string> planned,
                                                 ExecutionProgressEmitter emitter,
                                                 TrackerClock clock)
    : emitter_(std::move(emitter)), clock_(std::move(clock)), planned_(std::move(planned)) {
  created_ = clock_();
  // total_ caps the validated and completed counters, so extra calls can never report more rules
  // than were planned.
  total_ = planned_.size();
  completed_.reserve(planned_.size());
}

void CleanupExecutionTracker::begin_cleanup_rule() {
  current_item_.reset();
  current_items_ = 0;
  current_bytes_ = 0;
  last_item_emit_.reset();
}

void CleanupExecutionTracker::record_rule_measurement(std::uint64_t items, std::uint64_t bytes) {
  validated_ = std::min(total_, saturating_add(validated_, 1));
  checked_items_ = saturating_add(checked_items_, items);
  checked_bytes_ = saturating_add(checked_bytes_, bytes);
}

void CleanupExecutionTracker::record_cleanup_item_progress(std::string_view rule_id,
                                                           const std::filesystem::path& item,
                                                           std::uint64_t released_bytes,
                                                           std::uint64_t removed_items) {
  // The counts replace rather than add, so callers pass the rule's running totals. They are stored
  // before the throttle check, so a skipped update still appears in the next snapshot.
  current_bytes_ = released_bytes;
  current_items_ = removed_items;
  const auto now = clock_();
  // The first item of a rule always emits, because begin_cleanup_rule clears the timestamp. With
  // items at 0, 50 and 90 ms, only 0 and 90 emit.
  if (last_item_emit_ && now - *last_item_emit_ < kItemInterval) return;
  current_item_ = quillvane_platform::support::display_path(item);
  last_item_emit_ = now;
  emit(CleanupExecutionStage::Cleaning, std::string(rule_id));
}

void CleanupExecutionTracker::complete_cleanup_rule(const CleanupActionResult& result) {
  // Clearing the live counts first keeps this rule out of both the finished and the current totals
  // in later snapshots.
  begin_cleanup_rule();
  completed_count_ = std::min(total_, saturating_add(completed_count_, 1));
  finished_items_ = saturating_add(finished_items_, result.affectedItemCount);
  finished_bytes_ = saturating_add(finished_bytes_, result.releasedBytes);
  completed_.push_back(
      {result.ruleId, result.status, result.affectedItemCount, result.releasedBytes});
}

CleanupExecutionProgress
CleanupExecutionTracker::snapshot(CleanupExecutionStage stage,
                                  std::optional<std::string> rule_id) const {
  CleanupExecutionProgress p;
  p.stage = stage;
  p.plannedRuleIds = planned_;
  p.currentRuleId = std::move(rule_id);
  p.currentItemPath = current_item_;
  p.currentRuleAffectedItemCount = current_items_;
  p.currentRuleReleasedBytes = current_bytes_;
  p.completedRuleResults = completed_;
  p.validatedRuleCount = validated_;
  p.completedRuleCount = completed_count_;
  p.totalRuleCount = total_;
  p.checkedItemCount = checked_items_;
  p.checkedBytes = checked_bytes_;
  p.affectedItemCount = saturating_add(finished_items_, current_items_);
  p.releasedBytes = saturating_add(finished_bytes_, current_bytes_);
  // Elapsed time is measured from construction on the injected clock, so tests can supply fixed
  // times.
  p.elapsedMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - created_).count());
  return p;
}

void CleanupExecutionTracker::emit(CleanupExecutionStage stage,
                                   std::optional<std::string> rule_id) {
  if (emitter_) emitter_(snapshot(stage, std::move(rule_id)));
}

} // namespace quillvane_core::cleanup
