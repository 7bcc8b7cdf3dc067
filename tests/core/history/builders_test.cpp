/*
 * Checks the history record builders: build_deep_cleanup_record folds cleanup-rule and
 * application-leftover results into one record's totals and outcome, and
 * build_file_cleanup_details turns a selection and a deletion summary into ordered, capped history
 * items. The anonymous-namespace helpers fix every id, so each case sets only the values its
 * assertions depend on.
 */
#include "core/history/builders.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <string>

using namespace quillvane_core::history;

namespace {

// Only released bytes, affected and failed counts and the optional reason vary, since the
// deep-cleanup totals and outcome are computed from them.
CleanupActionResult cleanup_action(std::uint64_t released, std::uint64_t affected,
                                   std::uint64_t failed,
                                   std::optional<CleanupReasonCode> reason = std::nullopt) {
  CleanupActionResult a;
  a.ruleId = "r";
  a.releasedBytes = released;
  a.affectedItemCount = affected;
  a.failedItemCount = failed;
  a.reasonCode = reason;
  return a;
}

ApplicationLeftoverActionResult leftover_action(ApplicationLeftoverActionStatus status,
                                                std::uint64_t released) {
  ApplicationLeftoverActionResult a;
  a.candidateId = "c";
  a.status = status;
  a.releasedBytes = released;
  return a;
}

// Returns prefix plus index from 0, so paths(3) gives "/p/0", "/p/1", "/p/2" and an index maps
// straight to its path text.
std::vector<std::string> paths(int count, const std::string& prefix = "/p/") {
  std::vector<std::string> list;
  for (int i = 0; i < count; ++i)
    list.push_back(prefix + std::to_string(i));
  return list;
}

} // namespace

TEST(HistoryBuilders, DeepCleanupTotalsAndOutcome) {
  // Empty details still give released bytes present as 0, not absent, with nothing selected and a
  // Completed outcome.
  const auto empty = build_deep_cleanup_record("op", 1, 2, false, {});
  EXPECT_EQ(empty.category, OperationCategory::DeepCleanup);
  EXPECT_EQ(empty.details.type(), OperationCategory::DeepCleanup);
  EXPECT_EQ(empty.releasedBytes, std::optional<std::uint64_t>(0));
  EXPECT_EQ(empty.selectedItemCount, 0u);
  EXPECT_EQ(empty.outcome, OperationOutcome::Completed);

  DeepCleanupOperationDetails d;
  // Expected bytes and the first rule's released bytes are both the largest uint64, so the sums
  // must stay at that maximum: adding 10 expected or 5 released bytes must not wrap.
  d.cleanup = CleanupOperationDetails{
      {"a", "b"},
      std::numeric_limits<std::uint64_t>::max(),
      {cleanup_action(std::numeric_limits<std::uint64_t>::max(), 3, 1), cleanup_action(5, 1, 0)}};
  d.applicationLeftovers = ApplicationLeftoverOperationDetails{
      {"c1", "c2", "c3"},
      10,
      {leftover_action(ApplicationLeftoverActionStatus::Completed, 4),
       leftover_action(ApplicationLeftoverActionStatus::Failed, 0),
       leftover_action(ApplicationLeftoverActionStatus::Previewed, 0)}};
  // Selected is 2 rule ids plus 3 candidate ids; failed is the first rule's 1 plus the Failed
  // leftover. Any failure gives CompletedWithWarnings, and the dry-run flag passes through.
  const auto r = build_deep_cleanup_record("op", 10, 20, true, d);
  EXPECT_EQ(r.selectedItemCount, 5u);
  EXPECT_EQ(r.expectedBytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r.releasedBytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r.affectedItemCount, 5u); // 3 + 1 cleanup, 1 completed leftover; previewed is neither
  EXPECT_EQ(r.failedItemCount, 2u);
  EXPECT_EQ(r.outcome, OperationOutcome::CompletedWithWarnings);
  EXPECT_TRUE(r.dryRun);
  EXPECT_FALSE(r.releasedBytesIsEstimate);

  DeepCleanupOperationDetails cancelled_rule;
  // A Cancelled reason on one rule makes the whole outcome Cancelled, with no failed items needed.
  cancelled_rule.cleanup =
      CleanupOperationDetails{{"a"}, 0, {cleanup_action(0, 0, 0, CleanupReasonCode::Cancelled)}};
  EXPECT_EQ(build_deep_cleanup_record("x", 0, 0, false, cancelled_rule).outcome,
            OperationOutcome::Cancelled);
  DeepCleanupOperationDetails cancelled_leftover;
  // A Cancelled leftover status does the same without any cleanup part.
  cancelled_leftover.applicationLeftovers = ApplicationLeftoverOperationDetails{
      {"c"}, 0, {leftover_action(ApplicationLeftoverActionStatus::Cancelled, 0)}};
  EXPECT_EQ(build_deep_cleanup_record("x", 0, 0, false, cancelled_leftover).outcome,
            OperationOutcome::Cancelled);
}

TEST(HistoryBuilders, FileCleanupOrdersFailedFirstAndCapsAt200) {
  // A, B, C with only C failed: C, A, B.
  auto small = build_file_cleanup_details("op", FileCleanupKind::Duplicates, 1, 2, {"A", "B", "C"},
                                          30, {{"A", "B"}, {"C"}, 20});
  EXPECT_EQ(small.category, OperationCategory::DuplicateFileCleanup);
  EXPECT_EQ(small.details.type(), OperationCategory::DuplicateFileCleanup);
  // Failed paths come first, then deleted ones, each group in selection order. Released bytes come
  // from the summary (20), expected bytes from the argument (30).
  const auto& items = small.details.file_cleanup_details()->items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (FileCleanupHistoryItem{"C", FileCleanupHistoryStatus::Failed}));
  EXPECT_EQ(items[1], (FileCleanupHistoryItem{"A", FileCleanupHistoryStatus::Deleted}));
  EXPECT_EQ(items[2], (FileCleanupHistoryItem{"B", FileCleanupHistoryStatus::Deleted}));
  EXPECT_EQ(small.outcome, OperationOutcome::CompletedWithWarnings);
  EXPECT_EQ(small.affectedItemCount, 2u);
  EXPECT_EQ(small.failedItemCount, 1u);
  EXPECT_EQ(small.releasedBytes, std::optional<std::uint64_t>(20));
  EXPECT_EQ(small.expectedBytes, 30u);

  // 250 selected, 3 failed: 3 failed then the first 197 deleted; 50 omitted.
  auto selected = paths(250);
  FileDeletionSummary summary;
  for (int i = 0; i < 250; ++i) {
    (i == 10 || i == 100 || i == 249 ? summary.failedPaths : summary.removedPaths)
        .push_back(selected[i]);
  }
  // Items stop at 200: the 3 failed, then removed paths 0–9, 11–99 and 101–198 (10 + 89 + 98 =
  // 197), so the last is /p/198. omittedItemCount is 250 − 200, while selectedItemCount keeps 250.
  auto big =
      build_file_cleanup_details("op", FileCleanupKind::LargeFiles, 0, 0, selected, 0, summary);
  const auto* d = big.details.file_cleanup_details();
  ASSERT_EQ(d->items.size(), 200u);
  EXPECT_EQ(d->omittedItemCount, 50u);
  EXPECT_EQ(d->items[0].path, "/p/10");
  EXPECT_EQ(d->items[2].path, "/p/249");
  EXPECT_EQ(d->items[3], (FileCleanupHistoryItem{"/p/0", FileCleanupHistoryStatus::Deleted}));
  EXPECT_EQ(d->items[199].path, "/p/198");
  EXPECT_EQ(big.selectedItemCount, 250u);

  // 250 selected, 210 failed: 200 failed items only.
  FileDeletionSummary many_failed;
  // With 210 failures the failed group alone fills all 200 slots, so no deleted item is recorded.
  for (int i = 0; i < 250; ++i) {
    (i < 210 ? many_failed.failedPaths : many_failed.removedPaths).push_back(selected[i]);
  }
  auto failed =
      build_file_cleanup_details("op", FileCleanupKind::LargeFiles, 0, 0, selected, 0, many_failed);
  for (const auto& item : failed.details.file_cleanup_details()->items) {
    EXPECT_EQ(item.status, FileCleanupHistoryStatus::Failed);
  }
  EXPECT_EQ(failed.details.file_cleanup_details()->omittedItemCount, 50u);
}

TEST(HistoryBuilders, OnlyRemovedPathsAreRecordedDeleted) {
  // "b" is in neither list and "C" differs from "c" only in letter case:
  // neither was removed, so both are failed.
  auto r = build_file_cleanup_details("op", FileCleanupKind::LargeFiles, 0, 0, {"a", "b", "c"}, 0,
                                      {{"a", "C"}, {}, 1});
  const auto& items = r.details.file_cleanup_details()->items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (FileCleanupHistoryItem{"b", FileCleanupHistoryStatus::Failed}));
  EXPECT_EQ(items[1], (FileCleanupHistoryItem{"c", FileCleanupHistoryStatus::Failed}));
  EXPECT_EQ(items[2], (FileCleanupHistoryItem{"a", FileCleanupHistoryStatus::Deleted}));
  // The summary lists no failed paths, yet the count is 2: it follows the items marked failed, not
  // failedPaths.
  EXPECT_EQ(r.failedItemCount, 2u);
  EXPECT_EQ(r.outcome, OperationOutcome::CompletedWithWarnings);
}
