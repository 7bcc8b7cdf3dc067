// The project-artifact cleaner: its summary lines, and execution on generated
// homes: exactly the chosen folders go, every canary stays, and every refusal
// (stale selection, vanished marker, swapped folder, incomplete measurement,
// cancellation, untrusted roots) deletes nothing.
#include "core/cleanup/cleaners/project_artifacts/cleaner.hpp"
#include "core/cleanup/cleaners/project_artifacts/root_index.hpp"
#include "tests/core/cleanup/cleaners/project_artifacts/project_tree.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sandbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quillvane_core::cleanup::cleaners::project_artifacts {
namespace {

namespace fs = std::filesystem;
using test::catalog_rules;
using test::independent_size;

// Pairs the first catalog rule with the given artifacts, so the summary tests below need no
// discovery or filesystem.
PlannedProjectRule entry_with(std::vector<PlannedArtifact> artifacts) {
  PlannedProjectRule entry{catalog_rules()[0], std::move(artifacts)};
  return entry;
}

PlannedArtifact artifact(const char* path, std::uint64_t bytes, bool incomplete = false) {
  return {std::nullopt, "/p", path, bytes, bytes == 0 ? 3 : bytes, incomplete};
}

// Sources come back sorted by bytes, largest first: a=10, b=0, c=5 in, 10, 5, 0 out. The second
// argument marks the plan as limited, and the third passes through as scanElapsedMs.
TEST(ProjectArtifactSummary, StatusBytesAndSourceOrder) {
  const auto complete = summarize_planned_rule(
      entry_with({artifact("/p/a", 10), artifact("/p/b", 0), artifact("/p/c", 5)}), false, 4);
  EXPECT_EQ(complete.status, CleanupRuleStatus::Found);
  EXPECT_EQ(complete.bytes, 15U);
  EXPECT_TRUE(complete.selectable);
  EXPECT_EQ(complete.sourceCount, 3U);
  ASSERT_EQ(complete.sources.size(), 3U);
  EXPECT_EQ(complete.sources[0].bytes, 10U);
  EXPECT_EQ(complete.sources[1].bytes, 5U);
  EXPECT_EQ(complete.sources[2].bytes, 0U);
  EXPECT_EQ(complete.category, CleanupRuleCategory::Project);
  EXPECT_EQ(complete.risk, CleanupRisk::Recoverable);
  EXPECT_EQ(complete.scanElapsedMs, 4U);

  // A rule whose only artifact is incomplete is Limited and not selectable, and its source is
  // blocked as an incomplete measurement.
  const auto incomplete = summarize_planned_rule(entry_with({artifact("/p/a", 7, true)}), false, 0);
  EXPECT_EQ(incomplete.status, CleanupRuleStatus::Limited);
  EXPECT_EQ(incomplete.bytes, 7U);
  EXPECT_FALSE(incomplete.selectable);
  EXPECT_EQ(incomplete.sources[0].blockReason, CleanupSourceBlockReason::IncompleteMeasurement);

  // One complete artifact beside an incomplete one makes the rule Found, and only the complete 2
  // bytes count, not 7+2.
  const auto mixed = summarize_planned_rule(
      entry_with({artifact("/p/a", 7, true), artifact("/p/b", 2)}), false, 0);
  EXPECT_EQ(mixed.status, CleanupRuleStatus::Found);
  EXPECT_EQ(mixed.bytes, 2U);

  // With the plan flagged limited the same pair reads Limited, and the incomplete 7 bytes join the
  // total: 7+2=9.
  const auto limited =
      summarize_planned_rule(entry_with({artifact("/p/a", 7, true), artifact("/p/b", 2)}), true, 0);
  EXPECT_EQ(limited.status, CleanupRuleStatus::Limited);
  EXPECT_EQ(limited.bytes, 9U);
  // No artifacts reads Clean unless the plan was limited, which turns even an empty rule into
  // Limited.
  EXPECT_EQ(summarize_planned_rule(entry_with({}), false, 0).status, CleanupRuleStatus::Clean);
  EXPECT_EQ(summarize_planned_rule(entry_with({}), true, 0).status, CleanupRuleStatus::Limited);

  // The placeholder for a rule not yet scanned is available but Limited and not selectable.
  const auto placeholder = project_artifact_placeholder_summary(catalog_rules()[0]);
  EXPECT_EQ(placeholder.status, CleanupRuleStatus::Limited);
  EXPECT_TRUE(placeholder.available);
  EXPECT_FALSE(placeholder.selectable);
}

TEST(ProjectArtifactSummary, OwnsExactlyTheCatalogIds) {
  // Ownership is an exact, case-sensitive id match: a near-miss spelling, an upper-case copy and
  // an id outside this catalog are all rejected.
  EXPECT_TRUE(is_project_artifact_rule("project.rust-build-artifacts"));
  EXPECT_FALSE(is_project_artifact_rule("project.rust-build-artifact"));
  EXPECT_FALSE(is_project_artifact_rule("project.cocoapods-build-artifacts"));
  EXPECT_FALSE(is_project_artifact_rule("PROJECT.RUST-BUILD-ARTIFACTS"));
}

class ExecutionOnHome : public ::testing::Test {
protected:
  // Storage is configured on a fresh temporary app folder before the generated project home and
  // the plan environment are built, and the index file checked by later tests lives in that
  // storage's data folder.
  void SetUp() override {
    const fs::path app = quillvane_test::make_temp_dir("app");
    auto paths = shared::storage_paths_from_roots(app, app);
    ASSERT_TRUE(paths);
    ASSERT_TRUE(storage.configure(*paths));
    tree = test::make_project_home(quillvane_test::sandbox_home());
    environment = test::test_environment(storage, {});
  }

  std::vector<CleanupActionResult> execute(const std::vector<std::string>& ids,
                                           const SourceSelectionMap& selections = {},
                                           bool dry_run = false,
                                           const std::vector<std::string>& roots = {}) {
    // The progress callback ignores every update; only the returned results are checked.
    CleanupExecutionTracker tracker(ids, [](const CleanupExecutionProgress&) {});
    return execute_project_artifacts(ids, roots, selections, dry_run, token, tracker, environment);
  }

  PlannedProjectRule planned_rule(std::string_view id) {
    // Builds a full plan over the sandbox home with default options, then returns the entry for
    // the requested rule id.
    auto plan = build_project_artifact_plan({}, false, catalog_rules(), {}, {}, {}, environment);
    EXPECT_TRUE(plan);
    for (auto& entry : plan->rules) {
      if (entry.rule.id == id) return entry;
    }
    // An unknown id fails the test and yields an empty rule, so callers see no artifacts instead
    // of crashing.
    ADD_FAILURE() << id;
    return {};
  }

  // Canaries are files in the generated home that no rule may touch; every execution test ends by
  // checking them.
  void expect_canaries() const {
    for (const fs::path& canary : tree.canaries)
      EXPECT_TRUE(fs::exists(canary)) << canary;
  }

  shared::StoragePathsCell storage;
  test::ProjectHome tree;
  PlanEnvironment environment;
  shared::CancellationToken token;
};

TEST_F(ExecutionOnHome, DeletesExactlyTheRulesFoldersAndKeepsEveryCanary) {
  const fs::path target = tree.code / "rs" / "target";
  // The expected size is measured independently before deletion, so released and expected bytes
  // can be compared with it afterwards.
  const std::uint64_t bytes = independent_size(target);
  const auto results = execute({"project.rust-build-artifacts"});
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].status, CleanupActionStatus::Completed);
  EXPECT_EQ(results[0].reasonCode, std::nullopt);
  EXPECT_EQ(results[0].releasedBytes, bytes);
  EXPECT_EQ(results[0].bytesExpected, bytes);
  // The single rust folder counts as two affected items in the result.
  EXPECT_EQ(results[0].affectedItemCount, 2U);
  EXPECT_FALSE(fs::exists(target));
  // Every artifact folder of other rules, and of the same rule elsewhere, must survive.
  for (const auto& [rule, directory] : tree.artifacts) {
    if (directory != target) {
      EXPECT_TRUE(fs::exists(directory)) << directory;
    }
  }
  expect_canaries();
  EXPECT_TRUE(fs::exists(tree.outside / "precious.txt"));
}

TEST_F(ExecutionOnHome, DryRunChangesNothingAndWritesNoIndex) {
  const auto results = execute({"project.node-build-artifacts"}, {}, true);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].status, CleanupActionStatus::Previewed);
  // The preview expects the sum of the three node folders in the home: two under web and one
  // nested under rs/tools.
  EXPECT_EQ(results[0].bytesExpected,
            independent_size(tree.code / "web" / "node_modules") +
                independent_size(tree.code / "web" / ".next" / "cache") +
                independent_size(tree.code / "rs" / "tools" / "web2" / "node_modules"));
  for (const auto& [rule, directory] : tree.artifacts)
    EXPECT_TRUE(fs::exists(directory)) << directory;
  // A dry run must not remember discovered roots: no project-roots.json appears in storage.
  EXPECT_FALSE(fs::exists(storage.get()->data / "project-roots.json"));
}

TEST_F(ExecutionOnHome, SelectionsChooseAndStaleOnesRefuseTheRule) {
  const fs::path chosen = tree.code / "web" / "node_modules";
  SourceSelectionMap include;
  // Include mode names a single folder, so the rule's other two node folders stay.
  include["project.node-build-artifacts"] = {CleanupSourceSelectionMode::Include,
                                             {chosen.string()}};
  auto results = execute({"project.node-build-artifacts"}, include);
  EXPECT_EQ(results[0].status, CleanupActionStatus::Completed);
  EXPECT_FALSE(fs::exists(chosen));
  EXPECT_TRUE(fs::exists(tree.code / "web" / ".next" / "cache"));
  EXPECT_TRUE(fs::exists(tree.code / "rs" / "tools" / "web2" / "node_modules"));

  SourceSelectionMap stale;
  // An Exclude entry naming a path absent from the plan makes the selection stale, and the whole
  // rule is refused at preflight with nothing deleted.
  stale["project.rust-build-artifacts"] = {CleanupSourceSelectionMode::Exclude,
                                           {(tree.code / "elsewhere").string()}};
  results = execute({"project.rust-build-artifacts"}, stale);
  EXPECT_EQ(results[0].status, CleanupActionStatus::Failed);
  EXPECT_EQ(results[0].reasonCode, CleanupReasonCode::PreflightFailed);
  EXPECT_TRUE(fs::exists(tree.code / "rs" / "target"));
  expect_canaries();
}

TEST_F(ExecutionOnHome, IncompleteMeasurementIsNeverDeleted) {
  const fs::path modules = tree.code / "web" / "node_modules";
  // A FIFO inside node_modules is enough to make the planned measurement incomplete.
  ASSERT_EQ(::mkfifo((modules / "pipe").c_str(), 0600), 0);
  const PlannedProjectRule node = planned_rule("project.node-build-artifacts");
  const auto planned =
      std::find_if(node.artifacts.begin(), node.artifacts.end(),
                   [&](const PlannedArtifact& a) { return a.directory == modules; });
  ASSERT_NE(planned, node.artifacts.end());
  EXPECT_TRUE(planned->incomplete);

  SourceSelectionMap include;
  include["project.node-build-artifacts"] = {CleanupSourceSelectionMode::Include,
                                             {modules.string()}};
  const auto results = execute({"project.node-build-artifacts"}, include);
  // The one chosen folder was withheld: work not done never reads as done.
  EXPECT_EQ(results[0].status, CleanupActionStatus::Partial);
  EXPECT_EQ(results[0].reasonCode, CleanupReasonCode::ItemsSkipped);
  EXPECT_EQ(results[0].failedItemCount, 1U);
  EXPECT_EQ(results[0].releasedBytes, 0U);
  EXPECT_EQ(results[0].bytesExpected, 0U);
  EXPECT_TRUE(fs::exists(modules / "left-pad" / "index.js"));
}

// A folder that was complete when planned and holds a FIFO by the time it is
// deleted: the measurement just before the deletion refuses it.
TEST_F(ExecutionOnHome, AFolderThatBecameIncompleteAfterThePlanIsKept) {
  quillvane_test::LogCapture capture;
  const fs::path modules = tree.code / "web" / "node_modules";
  const PlannedProjectRule node = planned_rule("project.node-build-artifacts");
  for (const PlannedArtifact& artifact : node.artifacts)
    ASSERT_FALSE(artifact.incomplete) << artifact.directory;
  ASSERT_EQ(::mkfifo((modules / "pipe").c_str(), 0600), 0);
  // Deleting straight from a plan taken before the FIFO existed forces the re-measurement at
  // deletion time to catch it.
  const auto result = delete_project_artifacts(node, nullptr, false, token);
  EXPECT_EQ(result.status, CleanupActionStatus::Partial);
  EXPECT_EQ(result.failedItemCount, 1U);
  EXPECT_EQ(result.reasonCode, CleanupReasonCode::ItemsSkipped);
  EXPECT_TRUE(fs::exists(modules / "left-pad" / "index.js"));
  // The refusal applies to one folder only; the rule's other folders are still deleted.
  EXPECT_FALSE(fs::exists(tree.code / "web" / ".next" / "cache")) << "the others still go";
  EXPECT_TRUE(capture.contains("reason=incompleteMeasurement"));
  expect_canaries();
}

TEST_F(ExecutionOnHome, ChangesSinceThePlanAreRefusedOneFolderAtATime) {
  quillvane_test::LogCapture capture;
  const PlannedProjectRule gradle = planned_rule("project.gradle-build-artifacts");
  ASSERT_EQ(gradle.artifacts.size(), 2U);
  // The marker is gone: both folders fail revalidation.
  fs::remove(tree.code / "gradle-app" / "build.gradle");
  auto result = delete_project_artifacts(gradle, nullptr, false, token);
  EXPECT_EQ(result.status, CleanupActionStatus::Failed);
  EXPECT_EQ(result.failedItemCount, 2U);
  EXPECT_EQ(result.reasonCode, CleanupReasonCode::ItemsSkipped);
  EXPECT_TRUE(fs::exists(tree.code / "gradle-app" / "build" / "classes" / "A.class"));
  EXPECT_EQ(capture.events("project_artifact_delete_skipped").size(), 2U);
  EXPECT_TRUE(capture.contains("reason=revalidationFailed"));

  // A folder swapped for a link since the plan: its identity cannot be taken.
  const PlannedProjectRule rust = planned_rule("project.rust-build-artifacts");
  const fs::path target = tree.code / "rs" / "target";
  // The target folder is moved aside and a link to the outside folder takes its place, so deletion
  // must not follow it into precious.txt.
  fs::rename(target, tree.code / "rs" / "target-moved");
  fs::create_symlink(tree.outside, target);
  result = delete_project_artifacts(rust, nullptr, false, token);
  EXPECT_EQ(result.status, CleanupActionStatus::Failed);
  EXPECT_EQ(result.failedItemCount, 1U);
  EXPECT_TRUE(capture.contains("reason=identityCaptureFailed"));
  EXPECT_TRUE(fs::exists(tree.outside / "precious.txt"));
  expect_canaries();
}

TEST_F(ExecutionOnHome, CancelledTokenStopsBeforeTheFirstFolder) {
  const PlannedProjectRule python = planned_rule("project.python-build-artifacts");
  token.cancel();
  const auto result = delete_project_artifacts(python, nullptr, false, token);
  EXPECT_EQ(result.status, CleanupActionStatus::Failed);
  EXPECT_EQ(result.reasonCode, CleanupReasonCode::Cancelled);
  // Stopping before the first folder still counts one failed item and reports Cancelled.
  EXPECT_EQ(result.failedItemCount, 1U);
  EXPECT_TRUE(fs::exists(tree.code / "py" / ".pytest_cache"));
  // Cancelled before its search, an execution finds no root and deletes nothing.
  const auto results = execute({"project.python-build-artifacts"});
  EXPECT_EQ(results[0].reasonCode, CleanupReasonCode::Cancelled);
  EXPECT_EQ(results[0].releasedBytes, 0U);
  EXPECT_TRUE(fs::exists(tree.code / "py" / "pkg" / "__pycache__"));
}

// A discovery that stopped at a walk limit saw only part of the home: every
// rule reads limited, nothing is deleted on its strength, and it is not
// remembered as the home's projects. The limits are tiny here; the real ones
// are too large for a fixture.
TEST_F(ExecutionOnHome, ALimitedDiscoveryIsShownLimitedDeletesNothingAndIsNotRemembered) {
  const std::vector<std::string> ids = {"project.rust-build-artifacts",
                                        "project.node-build-artifacts"};
  // Finds a rule's status in the preview lines; a missing id fails the test and yields
  // NotApplicable.
  const auto status_of = [](const std::vector<CleanupRuleSummary>& lines, std::string_view id) {
    for (const auto& line : lines)
      if (line.ruleId == id) return line.status;
    ADD_FAILURE() << id;
    return CleanupRuleStatus::NotApplicable;
  };
  const struct {
    const char* label;
    WalkLimits limits;
  } cases[] = {{"directories", {.directories = 3}}, {"pairs", {.pairs = 1}}};
  for (const auto& c : cases) {
    environment.walk_limits = c.limits;
    // Preview and execution share the environment, so both see the same tiny limit.
    const auto lines = preview_project_artifacts({}, false, {}, {}, {}, environment);
    ASSERT_FALSE(lines.empty()) << c.label;
    for (const auto& line : lines) {
      EXPECT_EQ(line.status, CleanupRuleStatus::Limited) << c.label << " " << line.ruleId;
      EXPECT_FALSE(line.selectable) << c.label << " " << line.ruleId;
    }
    const auto results = execute(ids);
    ASSERT_EQ(results.size(), ids.size()) << c.label;
    for (const auto& result : results) {
      EXPECT_EQ(result.status, CleanupActionStatus::Failed) << c.label << " " << result.ruleId;
      EXPECT_EQ(result.reasonCode, CleanupReasonCode::PreflightFailed) << c.label;
      EXPECT_EQ(result.releasedBytes, 0U) << c.label;
    }
    for (const auto& [rule, directory] : tree.artifacts)
      EXPECT_TRUE(fs::exists(directory)) << c.label << " " << directory;
    // A limited discovery is not written to the index as the home's projects.
    EXPECT_FALSE(fs::exists(storage.get()->data / "project-roots.json")) << c.label;
  }
  // The same home searched whole is found, so the limits made the difference.
  environment.walk_limits = {};
  const auto whole = preview_project_artifacts({}, false, {}, {}, {}, environment);
  EXPECT_EQ(status_of(whole, "project.rust-build-artifacts"), CleanupRuleStatus::Found);
  expect_canaries();
}

TEST_F(ExecutionOnHome, UnknownIdsAndRequestedRoots) {
  // Until a scan has remembered them, no requested root is trusted.
  const std::string rs = (tree.code / "rs").string();
  // Before any scan has saved roots, even a real project folder is rejected.
  EXPECT_EQ(validate_requested_project_roots({rs}, storage).error(),
            "a project root must be a project location found by a scan");
  auto results = execute({"project.rust-build-artifacts"}, {}, false, {rs});
  EXPECT_EQ(results[0].reasonCode, CleanupReasonCode::PreflightFailed);
  EXPECT_TRUE(fs::exists(tree.code / "rs" / "target"));

  // Building the plan without a dry run saves the discovered roots, which the cases below are then
  // checked against.
  ASSERT_TRUE(build_project_artifact_plan({}, false, catalog_rules(), {}, {}, {}, environment));
  fs::create_symlink(tree.code / "rs", tree.code / "rs-link");
  struct Case {
    std::string root;
    const char* error; // nullptr: accepted
  };
  // An ancestor of saved projects is accepted, while an unsaved folder such as outside is
  // rejected. Relative and empty paths, missing folders, links and protected locations each have
  // their own message.
  const std::vector<Case> cases = {
      {rs, nullptr},
      {tree.code.string(), nullptr}, // holds remembered projects
      {"code/rs", "a project root must be an absolute path"},
      {"", "a project root must be an absolute path"},
      {(tree.code / "missing").string(),
       "a project root must be an existing directory that is not a link"},
      {(tree.code / "rs-link").string(),
       "a project root must be an existing directory that is not a link"},
      {"/usr", "a project root must not be or contain a protected location"},
      {"/", "a project root must not be or contain a protected location"},
      {tree.outside.string(), "a project root must be a project location found by a scan"},
  };
  for (const Case& c : cases) {
    auto valid = validate_requested_project_roots({c.root}, storage);
    if (c.error == nullptr) {
      EXPECT_TRUE(valid) << c.root << ": " << (valid ? "" : valid.error());
    } else {
      EXPECT_EQ(valid ? std::string("<ok>") : valid.error(), c.error) << c.root;
    }
  }
  results = execute({"project.rust-build-artifacts"}, {}, false, {rs});
  EXPECT_EQ(results[0].status, CleanupActionStatus::Completed);
  EXPECT_FALSE(fs::exists(tree.code / "rs" / "target"));
  expect_canaries();

  // An id no cleaner owns yields CleanerUnavailable.
  results = execute({"project.no-such-rule"});
  EXPECT_EQ(results[0].reasonCode, CleanupReasonCode::CleanerUnavailable);
}

} // namespace
} // namespace quillvane_core::cleanup::cleaners::project_artifacts
