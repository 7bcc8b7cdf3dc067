// The preflight of a planned application against a rescanned catalog: who is
// blocked and why, the component comparison, and the uniform results.
#include "core/applications/uninstall/preflight.hpp"
#include "core/applications/uninstall/service.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillvane_core::applications::uninstall;
namespace contracts = quillvane_platform::contracts;
using Ready = ApplicationUninstallReadiness;
using Reason = ApplicationUninstallFailureReason;
using Status = ApplicationUninstallActionStatus;
using State = contracts::NativeRegistrationState;

// The product code "{P}" and size 4096 are reused by native_item, so planned and inspected values
// match.
const contracts::MsiUninstaller kMsi{"{P}", 4096, false};

// A catalog entry for application-1 with a given readiness; only the readiness varies between
// cases.
ApplicationUninstallCatalogEntry entry(Ready readiness) {
  ApplicationUninstallCatalogEntry e;
  e.applicationId = "application-1";
  e.name = "Tool";
  e.capability = readiness;
  e.request = kMsi;
  return e;
}

// The id and fingerprint are derived from the same application id and request the catalog entry
// carries, and the bytes equal the request size, so the preflight's own inspection matches this
// item exactly.
ApplicationUninstallPlanItem native_item() {
  return {native_component_id("application-1", "{P}"), ApplicationComponentKind::NativeInstaller,
          4096, 1, native_snapshot_fingerprint("application-1", kMsi)};
}

// Builds the plan by hand without sealing, summing expected bytes the same way; these tests give
// it straight to the preflight.
ApplicationUninstallPlan plan(std::vector<ApplicationUninstallPlanItem> items) {
  ApplicationUninstallPlan p;
  p.planId = "plan-1";
  p.applicationId = "application-1";
  p.items = std::move(items);
  for (const auto& item : p.items)
    p.expectedBytes += item.expectedBytes;
  return p;
}

// Defaults to revision "rev"; passing nullopt models a catalog whose revision could not be read.
ApplicationUninstallCatalog catalog_of(std::vector<ApplicationUninstallCatalogEntry> entries,
                                       std::optional<std::string> revision = "rev") {
  ApplicationUninstallCatalog c;
  c.catalogRevision = std::move(revision);
  c.candidates = std::move(entries);
  return c;
}

// The query lambda reads `state` at each call, so a test changes that field between runs to
// control what registration lookups report.
class Preflight : public ::testing::Test {
protected:
  std::expected<UninstallPreflight, std::string> run(const ApplicationUninstallPlan& p,
                                                     const ApplicationUninstallCatalog& c) {
    return preflight_uninstall_plan(p, c, std::chrono::steady_clock::now(), query);
  }
  contracts::NativeResult<State> state = State::Present;
  RegistrationQuery query = [this](const NativeUninstallRequest&) { return state; };
};

// The second item has a fingerprint that matches nothing, yet it fails with the blocking reason
// like the first, so a blocked application skips the component comparison; a missing entry leaves
// no name, and view-only and protected entries both give UnsupportedExecutor.
TEST_F(Preflight, BlockedApplicationsFailEveryComponentForOneReason) {
  const auto two =
      plan({native_item(), {"component-x", ApplicationComponentKind::Cache, 5, 1, "f"}});
  struct Case {
    std::vector<ApplicationUninstallCatalogEntry> entries;
    Reason reason;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {{}, Reason::ApplicationUnavailable, std::nullopt},
      {{entry(Ready::ApplicationRunning)}, Reason::ApplicationRunning, "Tool"},
      {{entry(Ready::ViewOnly)}, Reason::UnsupportedExecutor, "Tool"},
      {{entry(Ready::ProtectedApplication)}, Reason::UnsupportedExecutor, "Tool"},
  };
  for (const auto& c : cases) {
    const auto result = run(two, catalog_of(c.entries));
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->blocked());
    EXPECT_EQ(result->result.applicationName, c.name);
    EXPECT_EQ(result->result.failedItemCount, 2u);
    EXPECT_TRUE(result->result.dryRun);
    for (const auto& action : result->result.actions) {
      EXPECT_EQ(action.status, Status::Failed);
      EXPECT_EQ(action.reason, c.reason);
    }
  }
}

// An absent registration blocks the plan with ComponentUnavailable and logs one warning carrying
// an error digest rather than the error text.
TEST_F(Preflight, AFailedInspectionBlocksWithAWarningAndAMissingRevisionFailsTheRun) {
  state = State::Absent;
  quillvane_test::LogCapture logs;
  const auto result = run(plan({native_item()}), catalog_of({entry(Ready::Ready)}));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->blocked());
  EXPECT_EQ(result->result.actions[0].reason, Reason::ComponentUnavailable);
  const auto warned = logs.events("application_uninstall_preflight_inspection_failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].text.starts_with(
      "application_uninstall_preflight_inspection_failed error_digest="));

  // Registration is present again, so the run gets past inspection and fails only on the missing
  // revision.
  state = State::Present;
  EXPECT_EQ(run(plan({native_item()}), catalog_of({entry(Ready::Ready)}, std::nullopt)).error(),
            "application uninstall catalog revision is unavailable");
  // An application that is not there never reaches the revision check.
  EXPECT_TRUE(run(plan({native_item()}), catalog_of({}, std::nullopt)));
}

// Each planned item is checked against the fresh inspection: any difference in bytes, fingerprint
// or file count gives ComponentChanged, an unknown id gives ComponentUnavailable, and the other
// items are still previewed.
TEST_F(Preflight, ComparesEveryPlannedComponentWithTheInspection) {
  auto grown = native_item();
  grown.expectedBytes = 1;
  auto other_fingerprint = native_item();
  // XOR with 1 flips the low bit of the first character, so the fingerprint stays the same length
  // and differs in one place.
  other_fingerprint.expectedSnapshotFingerprint[0] ^= 1;
  auto other_count = native_item();
  other_count.expectedFileCount = 2;
  struct Case {
    std::vector<ApplicationUninstallPlanItem> items;
    std::vector<std::optional<Reason>> reasons;
    std::uint64_t previewed_bytes;
  };
  const Case cases[] = {
      {{native_item()}, {std::nullopt}, 4096},
      {{grown}, {Reason::ComponentChanged}, 0},
      {{other_fingerprint}, {Reason::ComponentChanged}, 0},
      {{other_count}, {Reason::ComponentChanged}, 0},
      {{{"component-gone", ApplicationComponentKind::Cache, 5, 1, "f"}, native_item()},
       {Reason::ComponentUnavailable, std::nullopt},
       4096},
  };
  for (const auto& c : cases) {
    // RequiresElevation blocks planning for no one, so these cases always reach the per-component
    // comparison.
    const auto result = run(plan(c.items), catalog_of({entry(Ready::RequiresElevation)}));
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->blocked());
    const auto& r = result->result;
    // There is one action per planned item, in plan order: the missing component listed first
    // stays first.
    ASSERT_EQ(r.actions.size(), c.reasons.size());
    std::uint64_t failed = 0;
    for (std::size_t i = 0; i < c.reasons.size(); ++i) {
      EXPECT_EQ(r.actions[i].reason, c.reasons[i]);
      EXPECT_EQ(r.actions[i].status, c.reasons[i] ? Status::Failed : Status::Previewed);
      EXPECT_EQ(r.actions[i].componentId, c.items[i].componentId);
      failed += c.reasons[i] ? 1 : 0;
    }
    EXPECT_EQ(r.failedItemCount, failed);
    EXPECT_EQ(r.previewedItemCount, c.reasons.size() - failed);
    // Only previewed items add bytes: 4096 when the native item passes, 0 when it changed.
    EXPECT_EQ(r.previewedBytes, c.previewed_bytes);
    EXPECT_EQ(r.applicationName, "Tool");
    EXPECT_TRUE(r.dryRun);
    EXPECT_EQ(result->inspection->catalogRevision, "rev");
  }
}

// These helpers fill every item from the plan: the failed result counts all three and takes dryRun
// from its last argument, while the cancelled one counts no failures, is never a dry run and
// releases nothing.
TEST(UniformPlanResults, FailedAndCancelled) {
  // Three identical items are accepted here, since these helpers only copy the plan's items.
  const auto three = plan({native_item(), native_item(), native_item()});
  const auto preview = failed_plan_result(three, "Tool", Reason::ComponentChanged, true);
  EXPECT_EQ(preview.failedItemCount, 3u);
  EXPECT_TRUE(preview.dryRun);
  EXPECT_EQ(preview.expectedBytes, three.expectedBytes);
  // Where a real run fails an application, its result says so.
  EXPECT_FALSE(failed_plan_result(three, "Tool", Reason::ComponentChanged, false).dryRun);
  const auto cancelled =
      cancelled_plan_result(three, std::nullopt, Reason::ExternalUninstallerContinuing);
  EXPECT_EQ(cancelled.failedItemCount, 0u);
  EXPECT_FALSE(cancelled.dryRun);
  EXPECT_FALSE(cancelled.applicationName);
  for (const auto& action : cancelled.actions) {
    EXPECT_EQ(action.status, Status::Cancelled);
    EXPECT_EQ(action.reason, Reason::ExternalUninstallerContinuing);
    EXPECT_EQ(action.releasedBytes, 0u);
  }
}

} // namespace
