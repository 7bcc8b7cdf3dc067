// The batch run's bookkeeping: the progress tracker and the history record of
// a real run, saved into a real history document.
#include "core/applications/uninstall/batch.hpp"
#include "core/applications/uninstall/plan.hpp"
#include "core/applications/uninstall/service.hpp"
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

// The largest uint64 value, used to check that counters stop at the maximum instead of wrapping.
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// Builds a plan with one NativeInstaller component of `bytes` bytes, a count of 1 and a
// 64-character fingerprint. The plan's expectedBytes equals that one component.
u::ApplicationUninstallPlan plan(std::string id, std::uint64_t bytes) {
  u::ApplicationUninstallPlan p;
  p.planId = "application-uninstall-plan-" + id;
  p.applicationId = "application-" + id;
  p.items = {{"component-" + id, u::ApplicationComponentKind::NativeInstaller, bytes, 1,
              std::string(64, 'a')}};
  p.expectedBytes = bytes;
  return p;
}

// Builds a real-run result whose single action mirrors the plan's component. Completed releases
// all expected bytes as an estimate and affects one item, Failed counts one failed item, and any
// other status leaves the counters at zero.
u::ApplicationUninstallResult result(const u::ApplicationUninstallPlan& p, Status status,
                                     std::optional<Reason> reason = std::nullopt) {
  u::ApplicationUninstallResult r;
  r.planId = p.planId;
  r.applicationId = p.applicationId;
  r.expectedBytes = p.expectedBytes;
  r.dryRun = false;
  r.actions = {{p.items[0].componentId, p.items[0].kind, status, reason, p.expectedBytes, 0}};
  if (status == Status::Completed) {
    r.actions[0].releasedBytes = p.expectedBytes;
    r.releasedBytes = p.expectedBytes;
    r.affectedItemCount = 1;
    r.releasedBytesIsEstimate = true;
  } else if (status == Status::Failed) {
    r.failedItemCount = 1;
  }
  return r;
}

// A catalog entry whose identifier is the name plus "-key", with version 2.1 and a
// WindowsRegistered installer.
u::ApplicationUninstallCatalogEntry entry(const u::ApplicationUninstallPlan& p, std::string name) {
  u::ApplicationUninstallCatalogEntry e;
  e.applicationId = p.applicationId;
  e.primaryIdentifier = name + "-key";
  e.name = std::move(name);
  e.version = "2.1";
  e.installerKind = u::ApplicationInstallerKind::WindowsRegistered;
  return e;
}

u::ApplicationUninstallBatchPlan batch_of(std::vector<u::ApplicationUninstallPlan> plans) {
  u::ApplicationUninstallBatchPlan b;
  b.batchId = "application-uninstall-batch-1";
  // The total is summed from the parameter before it is moved into b.plans. Moving first would
  // leave the loop with nothing to add.
  for (const auto& p : plans)
    b.expectedBytes = u::saturating_add(b.expectedBytes, p.expectedBytes);
  b.plans = std::move(plans);
  return b;
}

TEST(UninstallBatchProgress, TrackerCountsStatusesAndNeverWraps) {
  std::vector<u::ApplicationUninstallExecutionProgress> sent;
  u::UninstallExecutionProgressTracker tracker;
  // Only the two emit calls reach the sink, which is why sent holds 2 entries. Recording a result
  // updates the tracker without emitting.
  tracker.sink = [&](const auto& p) { sent.push_back(p); };
  tracker.totalApplicationCount = 1;
  const auto a = plan("a", kMax);
  // The first action is Failed with ComponentChanged, and a Cancelled cache action follows it.
  auto mixed = result(a, Status::Failed, Reason::ComponentChanged);
  mixed.actions.push_back(
      {"component-b", u::ApplicationComponentKind::Cache, Status::Cancelled, std::nullopt, 1, 0});
  u::emit_application_uninstall_execution_progress(
      tracker, u::ApplicationUninstallExecutionStage::Validating, std::nullopt);
  u::record_application_progress(tracker, result(a, Status::Completed));
  u::record_application_progress(tracker, mixed);
  u::emit_application_uninstall_execution_progress(
      tracker, u::ApplicationUninstallExecutionStage::Uninstalling, a.applicationId);

  ASSERT_EQ(sent.size(), 2u);
  // The Validating emission happened before any result was recorded, so it lists no applications.
  EXPECT_TRUE(sent[0].completedApplications.empty());
  EXPECT_EQ(sent[0].completedApplicationCount, 0u);
  EXPECT_EQ(sent[1].currentApplicationId, a.applicationId);
  ASSERT_EQ(sent[1].completedApplications.size(), 2u);
  EXPECT_EQ(sent[1].completedApplications[0].status,
            u::ApplicationUninstallApplicationStatus::Completed);
  // One failed and one cancelled action: the application counts as cancelled.
  EXPECT_EQ(sent[1].completedApplications[1].status,
            u::ApplicationUninstallApplicationStatus::Cancelled);
  // Two results were recorded against a total of 1, so the count is held at the total.
  EXPECT_EQ(sent[1].completedApplicationCount, 1u); // never above the total
  EXPECT_EQ(sent[1].affectedApplicationCount, 1u);
  // The completed result adds the affected application and the mixed one adds the failure. The
  // released bytes come only from the completed result, which released kMax.
  EXPECT_EQ(sent[1].failedApplicationCount, 1u);
  EXPECT_EQ(sent[1].releasedBytes, kMax);
}

TEST(UninstallBatchHistory, ApplicationMissingFromTheCatalogKeepsTheBatchRecorded) {
  const auto gone = plan("gone", 5);
  const auto kept = plan("kept", 7);
  const auto batch = batch_of({gone, kept});
  auto gone_result = result(gone, Status::Failed, Reason::ApplicationUnavailable);
  // The record's dryRun still comes out false below, even though this result says dry run.
  gone_result.dryRun = true;
  const std::vector results{gone_result, result(kept, Status::Completed)};

  auto record =
      u::build_uninstall_history_record(4, 100, 200, batch, results, {entry(kept, "Kept")});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->operationId, "application-uninstall-4-200");
  EXPECT_EQ(record->category, h::OperationCategory::ApplicationUninstall);
  // One completed and one failed application give CompletedWithWarnings.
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
  // With no catalog entry, the name falls back to the application id and no installer kind is
  // known. The component ids still come from the plan.
  EXPECT_EQ(missing.applicationName, gone.applicationId);
  EXPECT_EQ(missing.installerKind, std::nullopt);
  EXPECT_EQ(missing.componentIds, std::vector<std::string>{"component-gone"});
  EXPECT_EQ(missing.actions, gone_result.actions);
  const auto& present = details->applications[1];
  EXPECT_EQ(present.applicationName, "Kept");
  EXPECT_EQ(present.applicationIdentifier, "Kept-key");
  EXPECT_EQ(present.applicationVersion, "2.1");
  EXPECT_EQ(present.installerKind, u::ApplicationInstallerKind::WindowsRegistered);

  // And it is saved: the history reads it back.
  ASSERT_TRUE(quillvane_test::configure_sandbox_storage());
  quillvane_test::LogCapture log;
  const h::OperationHistory history;
  EXPECT_TRUE(u::record_uninstall_history(
      4, 100, 200, batch, results, {entry(kept, "Kept")},
      [&](h::OperationRecord r) { return history.append_history_record(std::move(r)); }));
  // The application missing from the catalog is logged once as a missing identity, and the batch
  // is still saved.
  EXPECT_EQ(log.events("application_uninstall_history_identity_missing").size(), 1u);
  auto stored = history.list_history_records();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  // The stored record equals the built one, so every field survives the write and read back.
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
                                        {result(a, Status::Failed, Reason::NativeInstallerFailed),
                                         result(b, Status::Failed, Reason::ComponentChanged)},
                                        entries);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->outcome, h::OperationOutcome::CompletedWithWarnings);
  // Two failures and no completion give a measured zero released bytes rather than an unknown
  // value, and that zero is not an estimate.
  EXPECT_EQ(failed->releasedBytes, 0u);
  EXPECT_FALSE(failed->releasedBytesIsEstimate);

  auto restarted = result(a, Status::Completed);
  restarted.restartRequired = true;
  auto cancelled = u::build_uninstall_history_record(
      1, 0, 0, batch,
      {restarted, result(b, Status::Cancelled, Reason::ExternalUninstallerContinuing)}, entries);
  ASSERT_TRUE(cancelled);
  // One cancelled application makes the whole outcome Cancelled even though the other one
  // completed.
  EXPECT_EQ(cancelled->outcome, h::OperationOutcome::Cancelled);
  // The restart flag shows up both on the batch details and on the application that needed it.
  EXPECT_TRUE(cancelled->details.application_uninstall_details()->restartRequired);
  EXPECT_TRUE(cancelled->details.application_uninstall_details()->applications[0].restartRequired);
}

TEST(UninstallBatchHistory, MismatchedResultsAndAFailedSaveAreWarningsOnly) {
  const auto a = plan("a", 5);
  const auto batch = batch_of({a});
  quillvane_test::LogCapture log;
  bool appended = false;
  // One plan against zero results is refused before the appender is ever called, and the refusal
  // is logged with both counts.
  EXPECT_FALSE(u::record_uninstall_history(
      9, 0, 0, batch, {}, {entry(a, "A")},
      [&](h::OperationRecord) -> quillvane_core::shared::CoreResult<void> {
        appended = true;
        return {};
      }));
  EXPECT_FALSE(appended);
  EXPECT_TRUE(log.contains("application_uninstall_history_result_count_mismatch operation_id=9 "
                           "plan_count=1 result_count=0"));

  // A failing appender makes the call return false. It logs save_failed once without copying the
  // error text into the log.
  EXPECT_FALSE(u::record_uninstall_history(
      9, 0, 0, batch, {result(a, Status::Completed)}, {entry(a, "A")},
      [](h::OperationRecord) -> quillvane_core::shared::CoreResult<void> {
        return std::unexpected(quillvane_core::shared::CoreError::persistence("disk full"));
      }));
  EXPECT_EQ(log.events("application_uninstall_history_save_failed").size(), 1u);
  EXPECT_FALSE(log.contains("disk full"));
}

// ----- preparation against a catalog

namespace contracts = quillvane_platform::contracts;

// Builds a catalog entry with a registered uninstaller request whose estimated size is 4096 bytes,
// then lets summarize_uninstall_components fill the entry's component list.
u::ApplicationUninstallCatalogEntry ready_entry(std::string id, std::string name,
                                                u::ApplicationUninstallReadiness capability) {
  u::ApplicationUninstallCatalogEntry e;
  e.applicationId = std::move(id);
  e.name = std::move(name);
  e.primaryIdentifier = e.name;
  contracts::RegisteredUninstaller request;
  request.key_name = e.name;
  request.identity = std::string(64, 'b');
  request.estimated_size_bytes = 4096;
  e.request = request;
  e.installerKind = u::ApplicationInstallerKind::WindowsRegistered;
  e.capability = capability;
  u::summarize_uninstall_components(e);
  return e;
}

// Selects each candidate's first component. components.at(0) throws if summarizing produced no
// components.
std::vector<u::ApplicationUninstallBatchSelection>
select_all(const u::ApplicationUninstallCatalog& catalog) {
  std::vector<u::ApplicationUninstallBatchSelection> selections;
  for (const auto& e : catalog.candidates)
    selections.push_back({e.applicationId, {e.components.at(0).componentId}});
  return selections;
}

// A registration query that always reports the uninstaller as still registered.
const u::RegistrationQuery kPresent = [](const u::NativeUninstallRequest&) {
  return contracts::NativeResult<contracts::NativeRegistrationState>(
      contracts::NativeRegistrationState::Present);
};

TEST(UninstallBatchPreparation, PlansSortedWithTheirOwnInspectionsAndAFullPreview) {
  u::ApplicationUninstallCatalog catalog;
  catalog.inventoryComplete = true;
  catalog.catalogRevision = "rev";
  // Selected in reverse id order; one needs administrator rights and is still planned.
  catalog.candidates = {
      ready_entry("application-b", "Bee", u::ApplicationUninstallReadiness::RequiresElevation),
      ready_entry("application-a", "Ay", u::ApplicationUninstallReadiness::Ready)};
  quillvane_test::LogCapture log;
  auto built = u::build_prepared_uninstall_batch(7, select_all(catalog), catalog,
                                                 std::chrono::steady_clock::now(), kPresent);
  ASSERT_TRUE(built.value) << built.message;
  const auto& batch = built.value->plan;
  ASSERT_EQ(batch.plans.size(), 2u);
  // The plans come out sorted by application id, so application-a comes first even though it was
  // selected second.
  EXPECT_EQ(batch.plans[0].applicationId, "application-a");
  EXPECT_EQ(batch.catalogRevision, "rev");
  EXPECT_FALSE(u::verify_uninstall_batch_plan(batch));
  const auto& preview = built.value->preview;
  EXPECT_TRUE(preview.dryRun);
  EXPECT_EQ(preview.failedItemCount, 0u);
  EXPECT_EQ(preview.previewedItemCount, 2u);
  // The preview is a dry run, so nothing is released.
  EXPECT_EQ(preview.releasedBytes, 0u);
  ASSERT_EQ(preview.results.size(), 2u);
  EXPECT_EQ(preview.results[0].applicationName, "Ay"); // paired with its own inspection
  EXPECT_EQ(preview.results[1].applicationName, "Bee");
  EXPECT_TRUE(
      log.contains("application_uninstall_batch_prepared operation_id=7 application_count=2 "
                   "component_count=2 expected_bytes=8192 failed_count=0 elapsed_ms="));
}

TEST(UninstallBatchPreparation, RefusalsNameTheFirstFault) {
  using R = u::ApplicationUninstallReadiness;
  u::ApplicationUninstallCatalog good;
  good.inventoryComplete = true;
  good.catalogRevision = "rev";
  good.candidates = {ready_entry("application-a", "Ay", R::Ready)};
  const auto absent = [](const u::NativeUninstallRequest&) {
    return contracts::NativeResult<contracts::NativeRegistrationState>(
        contracts::NativeRegistrationState::Absent);
  };
  struct Case {
    const char* name;
    void (*edit)(u::ApplicationUninstallCatalog&);
    u::RegistrationQuery query;
    std::string message;
  };
  // Each case edits a fresh copy of the good catalog. "gone" renames the only candidate so that
  // the selection of application-a finds nothing. The last case keeps the catalog unchanged and
  // has the registration query report the uninstaller as absent.
  const Case cases[] = {
      {"incomplete", [](auto& c) { c.inventoryComplete = false; }, kPresent,
       "application uninstall catalog is incomplete"},
      {"no revision", [](auto& c) { c.catalogRevision.reset(); }, kPresent,
       "application uninstall catalog revision is unavailable"},
      {"gone", [](auto& c) { c.candidates[0].applicationId = "application-z"; }, kPresent,
       "application uninstall candidate is unavailable"},
      {"running", [](auto& c) { c.candidates[0].capability = R::ApplicationRunning; }, kPresent,
       "application is not ready for uninstall planning"},
      {"view only", [](auto& c) { c.candidates[0].capability = R::ViewOnly; }, kPresent,
       "application is not ready for uninstall planning"},
      {"protected", [](auto& c) { c.candidates[0].capability = R::ProtectedApplication; }, kPresent,
       "application is not ready for uninstall planning"},
      {"removed since the scan", [](auto&) {}, absent,
       "Windows uninstall registration changed during inspection"},
  };
  const auto selections = select_all(good);
  for (const auto& c : cases) {
    auto catalog = good;
    c.edit(catalog);
    auto planned = u::plan_uninstall_batch(selections, catalog, c.query);
    EXPECT_FALSE(planned.value) << c.name;
    EXPECT_EQ(planned.message, c.message) << c.name;
  }
  // A component the inspection does not report.
  auto unknown = selections;
  // The message names the component id that was not found.
  unknown[0].componentIds = {"component-000000000000000000000000"};
  auto planned = u::plan_uninstall_batch(unknown, good, kPresent);
  EXPECT_EQ(planned.message,
            "application uninstall component is unavailable: component-000000000000000000000000");
}

} // namespace
