// The catalog scan over an inventory the test controls: the revision re-check
// with its one retry, a missing process snapshot, component summaries and
// progress, cancellation and observation failures.
#include "core/applications/uninstall/scan.hpp"
#include "tests/support/log_capture.hpp"

#include <deque>
#include <gtest/gtest.h>

namespace {

using namespace quillvane_core::applications::uninstall;
namespace contracts = quillvane_platform::contracts;
namespace catalog = quillvane_core::applications::catalog;
namespace shared = quillvane_core::shared;
using Stage = shared::OperationStage;

// The id and registration key read `name` before it is moved into the name field; moving it first
// would leave them built from an emptied string.
contracts::InstalledApplication app(std::string name, std::uint64_t size,
                                    std::optional<contracts::NativeUninstallRequest> uninstaller) {
  contracts::InstalledApplication a;
  a.id = "windows-registry:" + name;
  a.registration_key = name;
  a.name = std::move(name);
  a.estimated_size_bytes = size;
  a.uninstaller = std::move(uninstaller);
  return a;
}

// An inventory whose revision answers come from a queue (the last one
// repeats) and whose captures are counted.
struct FakeInventory {
  // Starts with one "r1" that repeats for every read until a test replaces the queue.
  std::deque<std::optional<std::string>> revisions{std::string("r1")};
  std::vector<contracts::InstalledApplication> applications;
  bool complete = true;
  int captures = 0;
  int revision_reads = 0;
  bool snapshot_fails = false;
  std::vector<std::string> running;
  // By default it reports three related directories, which the first scan test expects as
  // relatedDirectoryCount.
  std::function<std::expected<ObservationSummary, std::string>(
      std::vector<ApplicationUninstallCatalogEntry>&)>
      observe = [](auto&) {
        return ObservationSummary{3, 1};
      };

  // The returned lambdas capture this, so the fake must outlive every scan that uses these
  // sources; the fixture keeps it as a member.
  UninstallScanSources sources() {
    UninstallScanSources s;
    s.inventory.revision =
        [this](const std::function<bool()>&) -> quillvane_platform::PlatformResult<std::string> {
      ++revision_reads;
      // The front answer is taken, and popped only while others remain, so the last answer
      // repeats; a nullopt turns into a platform error.
      auto next = revisions.front();
      if (revisions.size() > 1) revisions.pop_front();
      if (!next) return std::unexpected(quillvane_platform::PlatformError{});
      return *next;
    };
    // Each capture copies the current list and completeness, so tests can change them between
    // scans.
    s.inventory.capture = [this](const std::function<bool()>&)
        -> quillvane_platform::PlatformResult<contracts::SystemInventory> {
      ++captures;
      contracts::SystemInventory inventory;
      inventory.applications = applications;
      inventory.applications_complete = complete;
      return inventory;
    };
    // Builds a real process snapshot from the `running` names unless the test makes it fail.
    s.processes = [this](const shared::CancellationToken&)
        -> std::expected<catalog::ProcessSnapshot, std::string> {
      if (snapshot_fails) return std::unexpected(std::string("no /proc"));
      return catalog::build_process_snapshot(running);
    };
    s.observe = [this](std::vector<ApplicationUninstallCatalogEntry>& candidates,
                       const shared::CancellationToken&) { return observe(candidates); };
    return s;
  }
};

// The cache is cleared around every test, and the later cases clear it before each scan too,
// expecting exactly one capture, so each scan here starts without a cached inventory.
class UninstallCatalogScan : public ::testing::Test {
protected:
  void SetUp() override { catalog::clear_inventory_cache(); }
  void TearDown() override { catalog::clear_inventory_cache(); }

  shared::CoreResult<ApplicationUninstallCatalog>
  scan(bool summaries = true, std::optional<shared::ProgressSink> sink = std::nullopt) {
    // Operation id 7 is what the log and progress checks expect.
    return scan_uninstall_catalog(7, summaries, std::move(sink), token, inventory.sources());
  }

  FakeInventory inventory;
  shared::CancellationToken token;
};

// Four records become three candidates: the program's own record is hidden and counted as self
// excluded, names sort case-insensitively, and only the MSI entry is ready, since Alpha has no
// uninstaller and Scoop is view only.
TEST_F(UninstallCatalogScan, AnswersSortedEntriesWithComponentsAndCounts) {
  inventory.applications = {
      app("beta", 100, contracts::MsiUninstaller{"{B}", 2048, true}),
      app("QuillVane", 1, contracts::RegisteredUninstaller{}), app("Alpha", 50, std::nullopt),
      app("alphabet", 70, contracts::ScoopUninstaller{"alphabet", {}, false, "m", "s", 0})};
  quillvane_test::LogCapture logs;
  const auto result = scan();
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->candidates.size(), 3u);
  EXPECT_EQ(result->candidates[0].name, "Alpha");
  EXPECT_EQ(result->candidates[1].name, "alphabet");
  EXPECT_EQ(result->candidates[2].name, "beta");
  EXPECT_EQ(result->hiddenCount, 1u);
  // Scoop needs the script shell: view only.
  EXPECT_EQ(result->readyCount, 1u);
  EXPECT_EQ(result->blockedCount, 2u);
  EXPECT_TRUE(result->inventoryComplete);
  EXPECT_EQ(result->catalogRevision, "r1");
  EXPECT_EQ(result->relatedDirectoryCount, 3u);
  EXPECT_EQ(result->schemaVersion, 8u);
  // A request of size 0 keeps the inventory's estimate as the shown size.
  const auto& scoop = result->candidates[1];
  ASSERT_EQ(scoop.components.size(), 1u);
  EXPECT_EQ(scoop.components[0].bytes, 0u);
  EXPECT_EQ(scoop.totalBytes, 70u);
  EXPECT_EQ(scoop.defaultSelectedBytes, 0u);
  // beta's total comes from its MSI request size of 2048, not its estimate of 100; Alpha has no
  // request, so it keeps its 50 with no components.
  EXPECT_EQ(result->candidates[2].totalBytes, 2048u);
  EXPECT_EQ(result->candidates[0].totalBytes, 50u);
  EXPECT_TRUE(result->candidates[0].components.empty());
  const auto ready = logs.events("application_uninstall_catalog_ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(ready[0].text.starts_with(
      "application_uninstall_catalog_ready operation_id=7 candidate_count=3 ready_count=1 "
      "blocked_count=2 hidden_count=1 self_excluded_count=1 inventory_complete=true "
      "component_summaries=true inventory_elapsed_ms="))
      << ready[0].text;
  EXPECT_EQ(ready[0].target, "quillvane_core::applications::uninstall::service");
}

// Without summaries no sizes are filled in, but readiness is still worked out, and progress ends
// in the inspecting stage with nothing completed.
TEST_F(UninstallCatalogScan, WithoutSummariesEntriesHaveNoComponentsAndNoSizes) {
  inventory.applications = {app("Tool", 9, contracts::MsiUninstaller{"{T}", 4096, false})};
  std::vector<shared::OperationProgress> seen;
  const auto result = scan(false, [&](const auto& p) { seen.push_back(p); });
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->candidates[0].components.empty());
  EXPECT_EQ(result->candidates[0].totalBytes, 0u);
  EXPECT_EQ(result->candidates[0].capability, ApplicationUninstallReadiness::Ready);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().currentStage, Stage::InspectingApplications);
  EXPECT_EQ(seen.back().currentPath, "");
  EXPECT_EQ(seen.back().completedSteps, 0u);
}

// "Two" has a request size of 0, so it adds neither a found item nor bytes: only One's single item
// and 10 bytes are counted, while both count as completed steps.
TEST_F(UninstallCatalogScan, ProgressCountsEveryInspectedApplication) {
  inventory.applications = {app("One", 0, contracts::MsiUninstaller{"{1}", 10, false}),
                            app("Two", 0, contracts::MsiUninstaller{"{2}", 0, false})};
  std::vector<shared::OperationProgress> seen;
  ASSERT_TRUE(scan(true, [&](const auto& p) { seen.push_back(p); }));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().currentStage, Stage::DiscoveringApplications);
  EXPECT_EQ(seen.front().currentPath,
            "HKCU / HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
  const auto& last = seen.back();
  EXPECT_EQ(last.operationId, 7u);
  EXPECT_EQ(last.currentStage, Stage::InspectingApplications);
  EXPECT_EQ(last.currentPath, "Two");
  EXPECT_EQ(last.totalSteps, 2u);
  EXPECT_EQ(last.completedSteps, 2u);
  EXPECT_EQ(last.foundItems, 1u);
  EXPECT_EQ(last.foundBytes, 10u);
  EXPECT_EQ(last.itemsScanned, 0u);
}

// The capture reads r1 and the following check r2; the retry then captures and checks against r2,
// which match, so the result is complete at r2.
TEST_F(UninstallCatalogScan, InventoryChangedDuringScanIsReadOnceMore) {
  inventory.applications = {app("Tool", 1, contracts::RegisteredUninstaller{})};
  // Capture reads r1, the scan r2: one retry, which reads r2 twice.
  inventory.revisions = {std::string("r1"), std::string("r2")};
  quillvane_test::LogCapture logs;
  auto result = scan();
  ASSERT_TRUE(result);
  EXPECT_EQ(inventory.captures, 2);
  EXPECT_TRUE(result->inventoryComplete);
  EXPECT_EQ(result->catalogRevision, "r2");
  const auto retry = logs.events("application_uninstall_inventory_changed_during_scan");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].text,
            "application_uninstall_inventory_changed_during_scan operation_id=7 action=retry_once");

  // Still changing: no second retry, and the catalog is incomplete.
  catalog::clear_inventory_cache();
  // The counter is reset by hand because the fake outlives the first scan.
  inventory.captures = 0;
  // The capture reads a, the check b; the retry captures c and checks d, still differing, so the
  // catalog is marked incomplete at the last revision read, d, and there is no third capture.
  inventory.revisions = {std::string("a"), std::string("b"), std::string("c"), std::string("d")};
  result = scan();
  ASSERT_TRUE(result);
  EXPECT_EQ(inventory.captures, 2);
  EXPECT_FALSE(result->inventoryComplete);
  EXPECT_EQ(result->catalogRevision, "d");
}

// Each case takes exactly one capture, and the record named "QUILLVANE" is still hidden, so self
// exclusion ignores case and does not depend on the process snapshot.
TEST_F(UninstallCatalogScan, MissingPiecesMakeTheCatalogIncompleteWithoutRetry) {
  inventory.applications = {app("Tool", 1, contracts::RegisteredUninstaller{}),
                            app("QUILLVANE", 1, std::nullopt)};
  struct Case {
    std::deque<std::optional<std::string>> revisions;
    bool snapshot_fails;
    bool complete;
    std::optional<std::string> revision;
    std::size_t candidates;
  };
  // In the partial-inventory case the revisions differ too, yet there is still only one capture:
  // an incomplete inventory is not retried.
  const Case cases[] = {
      // The capture got no revision, the scan's read did: no re-check.
      {{std::nullopt, std::string("later")}, false, true, "later", 1},
      // The scan's own read fails.
      {{std::string("r"), std::nullopt}, false, true, std::nullopt, 1},
      // No process snapshot: no candidates, own records still counted.
      {{std::string("r")}, true, true, "r", 0},
      // A partial inventory.
      {{std::string("r"), std::string("s")}, false, false, "s", 1},
  };
  for (const auto& c : cases) {
    catalog::clear_inventory_cache();
    inventory.captures = 0;
    inventory.revisions = c.revisions;
    inventory.snapshot_fails = c.snapshot_fails;
    inventory.complete = c.complete;
    const auto result = scan();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->inventoryComplete);
    EXPECT_EQ(inventory.captures, 1);
    EXPECT_EQ(result->catalogRevision, c.revision);
    EXPECT_EQ(result->candidates.size(), c.candidates);
    EXPECT_EQ(result->readyCount + result->blockedCount, c.candidates);
    EXPECT_EQ(result->hiddenCount, 1u);
  }
}

// An observation error raised while the token is cancelled becomes a cancellation code rather than
// a general failure.
TEST_F(UninstallCatalogScan, CancellationAndObservationFailures) {
  inventory.applications = {app("Tool", 1, contracts::RegisteredUninstaller{})};
  inventory.observe = [this](auto&) -> std::expected<ObservationSummary, std::string> {
    token.cancel();
    return std::unexpected(std::string("operation cancelled"));
  };
  auto result = scan();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, shared::CoreErrorCode::OperationCancelled);

  // A fresh token is needed here, since the cancelled one would fail the next scan before it reads
  // anything.
  token = shared::CancellationToken{};
  inventory.observe = [](auto&) -> std::expected<ObservationSummary, std::string> {
    return std::unexpected(std::string("disk on fire"));
  };
  result = scan();
  ASSERT_FALSE(result);
  // With the token still live, the observation's message is passed on as a general operation
  // failure.
  EXPECT_EQ(result.error(), shared::CoreError::operation_failed("disk on fire"));

  // Cancelled before anything is read.
  token.cancel();
  inventory.captures = 0;
  result = scan();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, shared::CoreErrorCode::OperationCancelled);
  // A token cancelled before the scan stops it before the first capture.
  EXPECT_EQ(inventory.captures, 0);
}

} // namespace
