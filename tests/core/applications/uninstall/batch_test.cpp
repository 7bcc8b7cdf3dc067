// The batch run's bookkeeping: the progress tracker and the history record of
// a real run, saved into a real history document.
#include "core/applications/uninstall/batch.hpp"
#include "core/history/service.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/storage_sandbox.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace {

namespace u = quillvane_core::applications::uninstall;
namespace h = quillvane_core::history;
using Status = u::ApplicationUninstallActionStatus;
using Reason = u::ApplicationUninstallFailureReason;

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

u::ApplicationUninstallPlan plan(std::string id, std::uint64_t bytes) {
  u::ApplicationUninstallPlan p;
  p.planId = "application-uninstall-plan-" + id;
  p.applicationId = "application-" + id;
  p.items = {{"component-" + id, u::ApplicationComponentKind::nativeInstaller, bytes, 1,
              std::string(64, 'a')}};
  p.expectedBytes = bytes;
  return p;
}

u::ApplicationUninstallResult result(const u::ApplicationUninstallPlan& p, Status status,
                                     std::optional<Reason> reason = std::nullopt) {
  u::ApplicationUninstallResult r;
  r.planId = p.planId;
  r.applicationId = p.applicationId;
  r.expectedBytes = p.expectedBytes;
  r.dryRun = false;
  r.actions = {{p.items[0].componentId, p.items[0].kind, status, reason, p.expectedBytes, 0}};
  if (status == Status::completed) {
    r.actions[0].releasedBytes = p.expectedBytes;
    r.releasedBytes = p.expectedBytes;
    r.affectedItemCount = 1;
    r.releasedBytesIsEstimate = true;
  } else if (status == Status::failed) {
    r.failedItemCount = 1;
  }
  return r;
}

u::ApplicationUninstallCatalogEntry entry(const u::ApplicationUninstallPlan& p, std::string name) {
  u::ApplicationUninstallCatalogEntry e;
  e.applicationId = p.applicationId;
  e.primaryIdentifier = name + "-key";
  e.name = std::move(name);
  e.version = "2.1";
  e.installerKind = u::ApplicationInstallerKind::windowsRegistered;
  return e;
}

u::ApplicationUninstallBatchPlan batch_of(std::vector<u::ApplicationUninstallPlan> plans) {
  u::ApplicationUninstallBatchPlan b;
  b.batchId = "application-uninstall-batch-1";
  for (const auto& p : plans)
    b.expectedBytes = u::saturating_add(b.expectedBytes, p.expectedBytes);
  b.plans = std::move(plans);
  return b;
}

TEST(UninstallBatchProgress, TrackerCountsStatusesAndNeverWraps) {
  std::vector<u::ApplicationUninstallExecutionProgress> sent;
  u::UninstallExecutionProgressTracker tracker;
  tracker.sink = [&](const auto& p) { sent.push_back(p); };
  tracker.totalApplicationCount = 1;
  const auto a = plan("a", kMax);
  auto mixed = result(a, Status::failed, Reason::componentChanged);
  mixed.actions.push_back(
      {"component-b", u::ApplicationComponentKind::cache, Status::cancelled, std::nullopt, 1, 0});
  u::emit_application_uninstall_execution_progress(
      tracker, u::ApplicationUninstallExecutionStage::validating, std::nullopt);
  u::record_application_progress(tracker, result(a, Status::completed));
  u::record_application_progress(tracker, mixed);
  u::emit_application_uninstall_execution_progress(
      tracker, u::ApplicationUninstallExecutionStage::uninstalling, a.applicationId);

  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].completedApplications.empty());
  EXPECT_EQ(sent[0].completedApplicationCount, 0u);
  EXPECT_EQ(sent[1].currentApplicationId, a.applicationId);
  ASSERT_EQ(sent[1].completedApplications.size(), 2u);
  EXPECT_EQ(sent[1].completedApplications[0].status,
            u::ApplicationUninstallApplicationStatus::completed);
  // One failed and one cancelled action: the application counts as cancelled.
  EXPECT_EQ(sent[1].completedApplications[1].status,
            u::ApplicationUninstallApplicationStatus::cancelled);
  EXPECT_EQ(sent[1].completedApplicationCount, 1u); // never above the total
  EXPECT_EQ(sent[1].affectedApplicationCount, 1u);
  EXPECT_EQ(sent[1].failedApplicationCount, 1u);
  EXPECT_EQ(sent[1].releasedBytes, kMax);
}

TEST(UninstallBatchHistory, ApplicationMissingFromTheCatalogKeepsTheBatchRecorded) {
  const auto gone = plan("gone", 5);
  const auto kept = plan("kept", 7);
  const auto batch = batch_of({gone, kept});
  auto gone_result = result(gone, Status::failed, Reason::applicationUnavailable);
  gone_result.dryRun = true;
  const std::vector results{gone_result, result(kept, Status::completed)};

  auto record =
      u::build_uninstall_history_record(4, 100, 200, batch, results, {entry(kept, "Kept")});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->operationId, "application-uninstall-4-200");
  EXPECT_EQ(record->category, h::OperationCategory::ApplicationUninstall);
  EXPECT_EQ(record->outcome, h::OperationOutcome::CompletedWithWarnings);
  EXPECT_FALSE(record->dryRun);
  EXPECT_EQ(record->selectedItemCount, 2u);
  EXPECT_EQ(record->affectedItemCount, 1u);
  EXPECT_EQ(record->failedItemCount, 1u);
  EXPECT_EQ(record->expectedBytes, 12u);
  EXPECT_EQ(record->releasedBytes, std::nullopt); // an uninstalled application is an estimate
  EXPECT_TRUE(record->releasedBytesIsEstimate);
  const auto* details = record->details.application_uninstall_details();
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->batchId, batch.batchId);
  ASSERT_EQ(details->applications.size(), 2u);
  const auto& missing = details->applications[0];
  EXPECT_EQ(missing.applicationId, gone.applicationId);
  EXPECT_EQ(missing.planId, gone.planId);
  EXPECT_EQ(missing.applicationName, gone.applicationId);
  EXPECT_EQ(missing.installerKind, std::nullopt);
  EXPECT_EQ(missing.componentIds, std::vector<std::string>{"component-gone"});
  EXPECT_EQ(missing.actions, gone_result.actions);
  const auto& present = details->applications[1];
  EXPECT_EQ(present.applicationName, "Kept");
  EXPECT_EQ(present.applicationIdentifier, "Kept-key");
  EXPECT_EQ(present.applicationVersion, "2.1");
  EXPECT_EQ(present.installerKind, u::ApplicationInstallerKind::windowsRegistered);

  // And it is saved: the history reads it back.
  ASSERT_TRUE(quillvane_test::configure_sandbox_storage());
  quillvane_test::LogCapture log;
  const h::OperationHistory history;
  EXPECT_TRUE(u::record_uninstall_history(
      4, 100, 200, batch, results, {entry(kept, "Kept")},
      [&](h::OperationRecord r) { return history.append_history_record(std::move(r)); }));
  EXPECT_EQ(log.events("application_uninstall_history_identity_missing").size(), 1u);
  auto stored = history.list_history_records();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0], *record);
}

TEST(UninstallBatchHistory, OutcomeAndReleasedBytesFollowTheResults) {
  const auto a = plan("a", 5);
  const auto b = plan("b", 7);
  const auto batch = batch_of({a, b});
  const std::vector entries{entry(a, "A"), entry(b, "B")};

  // Nothing uninstalled, one failure: measured zero, not unknown.
  auto failed =
      u::build_uninstall_history_record(1, 0, 0, batch,
                                        {result(a, Status::failed, Reason::nativeInstallerFailed),
                                         result(b, Status::failed, Reason::componentChanged)},
                                        entries);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->outcome, h::OperationOutcome::CompletedWithWarnings);
  EXPECT_EQ(failed->releasedBytes, 0u);
  EXPECT_FALSE(failed->releasedBytesIsEstimate);

  auto restarted = result(a, Status::completed);
  restarted.restartRequired = true;
  auto cancelled = u::build_uninstall_history_record(
      1, 0, 0, batch,
      {restarted, result(b, Status::cancelled, Reason::externalUninstallerContinuing)}, entries);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->outcome, h::OperationOutcome::Cancelled);
  EXPECT_TRUE(cancelled->details.application_uninstall_details()->restartRequired);
  EXPECT_TRUE(cancelled->details.application_uninstall_details()->applications[0].restartRequired);
}

TEST(UninstallBatchHistory, MismatchedResultsAndAFailedSaveAreWarningsOnly) {
  const auto a = plan("a", 5);
  const auto batch = batch_of({a});
  quillvane_test::LogCapture log;
  bool appended = false;
  EXPECT_FALSE(u::record_uninstall_history(
      9, 0, 0, batch, {}, {entry(a, "A")},
      [&](h::OperationRecord) -> quillvane_core::shared::CoreResult<void> {
        appended = true;
        return {};
      }));
  EXPECT_FALSE(appended);
  EXPECT_TRUE(log.contains("application_uninstall_history_result_count_mismatch operation_id=9 "
                           "plan_count=1 result_count=0"));

  EXPECT_FALSE(u::record_uninstall_history(
      9, 0, 0, batch, {result(a, Status::completed)}, {entry(a, "A")},
      [](h::OperationRecord) -> quillvane_core::shared::CoreResult<void> {
        return std::unexpected(quillvane_core::shared::CoreError::persistence("disk full"));
      }));
  EXPECT_EQ(log.events("application_uninstall_history_save_failed").size(), 1u);
  EXPECT_FALSE(log.contains("disk full"));
}

} // namespace
