// Discovery, candidates, sizing and the plan on generated project homes: the
// projects found are exactly the expected ones, the sizes equal an independent
// sum, the index survives and grows, and what must never be offered is not.
#include "core/cleanup/cleaners/project_artifacts/candidates.hpp"
#include "core/cleanup/cleaners/project_artifacts/names.hpp"
#include "core/cleanup/cleaners/project_artifacts/plan.hpp"
#include "core/cleanup/cleaners/project_artifacts/root_index.hpp"
#include "platform/support/path_text.hpp"
#include "tests/core/cleanup/cleaners/project_artifacts/project_tree.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sandbox.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillvane_core::cleanup::cleaners::project_artifacts {
namespace {

namespace fs = std::filesystem;
using test::catalog_rules;
using test::independent_size;
using test::make_project_home;
using test::ProjectHome;

// Fixture for the plan tests. Each test gets fresh application storage in a temporary folder and a
// generated project home under the sandbox home. A test can fill environment_override before
// calling plan to use its own volume list and system drive.
class PlanOnHome : public ::testing::Test {
protected:
  void SetUp() override {
    const fs::path app = quillvane_test::make_temp_dir("app");
    auto paths = shared::storage_paths_from_roots(app, app);
    ASSERT_TRUE(paths);
    // Both storage roots point at the same temporary folder, so the root index file
    // project-roots.json ends up in its data folder, where the tests look for it.
    ASSERT_TRUE(storage.configure(*paths));
    // The tree is built after storage is configured, and it records which artifact folders the
    // catalog should offer.
    tree = make_project_home(quillvane_test::sandbox_home());
  }

  // Uses the host's real services, with this fixture's storage cell, an empty volume list and "/"
  // as the system drive.
  PlanEnvironment environment() const { return test::test_environment(storage, {}); }

  // Calls the builder with the catalog rules and empty optional arguments. A failure is recorded
  // without stopping the test and yields an empty plan, so the comparisons that follow also fail
  // and show the difference.
  ProjectArtifactPlan plan(const std::vector<fs::path>& roots = {}, bool deep = false) {
    auto built =
        build_project_artifact_plan(roots, deep, catalog_rules(), {}, {}, {},
                                    environment_override ? *environment_override : environment());
    // The error is only read when building failed.
    EXPECT_TRUE(built) << (built ? "" : built.error());
    return built ? std::move(*built) : ProjectArtifactPlan{};
  }

  // (rule id, directory) of every planned artifact, sorted.
  static std::vector<std::pair<std::string, fs::path>> planned(const ProjectArtifactPlan& plan) {
    std::vector<std::pair<std::string, fs::path>> out;
    for (const PlannedProjectRule& rule : plan.rules) {
      for (const PlannedArtifact& artifact : rule.artifacts)
        out.emplace_back(rule.rule.id, artifact.directory);
    }
    // Sorting makes the comparison independent of rule order and of the order in which folders
    // were walked.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::pair<std::string, fs::path>> expected() const {
    auto out = tree.artifacts;
    std::sort(out.begin(), out.end());
    return out;
  }

  shared::StoragePathsCell storage;
  ProjectHome tree;
  // When set, plan uses this instead of environment().
  std::optional<PlanEnvironment> environment_override;
};

TEST_F(PlanOnHome, StandardPlanOffersExactlyTheArtifactsWithIndependentSizes) {
  // A standard plan with no explicit roots, which discovers projects below the home.
  const ProjectArtifactPlan result = plan();
  EXPECT_FALSE(result.limited);
  // Every catalog rule is listed, including rules that found nothing here.
  ASSERT_EQ(result.rules.size(), catalog_rules().size());
  EXPECT_EQ(planned(result), expected());
  for (const PlannedProjectRule& rule : result.rules) {
    for (const PlannedArtifact& artifact : rule.artifacts) {
      // independent_size sums regular files and links found by lstat, so a mismatch points at the
      // plan's own measurement.
      EXPECT_EQ(artifact.bytes, independent_size(artifact.directory)) << artifact.directory;
      EXPECT_FALSE(artifact.incomplete);
      EXPECT_TRUE(artifact.modified_at_ms.has_value());
    }
  }
}

TEST_F(PlanOnHome, DiscoveredRootsAreRememberedAndSurviveARestart) {
  // The index is written as a side effect of planning.
  plan();
  auto remembered = load_project_root_index(storage);
  ASSERT_TRUE(remembered);
  std::vector<fs::path> want;
  // Eight roots: "linked" counts as a project even though its node_modules link is never offered.
  // The FIFO marker and the project below the dot folder are not discovered.
  for (const char* project :
       {"cpp", "cpp/third_party/lib", "gradle-app", "linked", "py", "rs", "rs/tools/web2", "web"}) {
    want.push_back(tree.code / project);
  }
  // Sorted by native bytes, which is the order the index stores.
  std::sort(want.begin(), want.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  EXPECT_EQ(*remembered, want);

  // A remembered root deeper than the marker walk accepts (65 levels below its
  // scope) is still tested straight from the index, without a descendant search.
  fs::path deep = tree.code;
  // Sixty-five nested "d" folders below code put this project beyond the depth the marker walk
  // accepts.
  for (int i = 0; i < 65; ++i)
    deep /= "d";
  quillvane_test::write_file(deep / "Cargo.toml", "");
  quillvane_test::write_sized_file(deep / "target" / "t", 10);
  // Before it is remembered, the deep project is not found and the plan still equals the home's
  // artifacts.
  EXPECT_TRUE(planned(plan()) == expected());
  // Once the index names the deep root, the next plan tests it directly and offers its target
  // folder.
  ASSERT_TRUE(save_project_root_index({deep}, storage));
  const auto found = planned(plan());
  EXPECT_NE(
      std::find(found.begin(), found.end(),
                std::pair<std::string, fs::path>{"project.rust-build-artifacts", deep / "target"}),
      found.end());
}

TEST_F(PlanOnHome, StandardModeKeepsTheMostRecentlyModifiedProjectRoots) {
  // 8 projects of the home and 100 more: 96 roots stay, the oldest go; the index
  // still remembers every one of them.
  for (int i = 0; i < 100; ++i) {
    // One hundred Rust projects in addition to the eight home projects gives 108 discovered roots.
    const fs::path project = tree.code / "many" / ("p" + std::to_string(i));
    quillvane_test::write_file(project / "Cargo.toml", "");
    quillvane_test::write_sized_file(project / "target" / "t", 1);
    // Modification times rise with i, so p0 is the oldest. The home projects, written just before,
    // are newer than all of them.
    quillvane_test::set_mtime(project, 1'000'000 + i);
  }
  quillvane_test::LogCapture capture;
  // Retaining 96 of 108 roots drops the 12 oldest.
  const auto found = planned(plan());
  EXPECT_TRUE(capture.contains("project_artifact_standard_projects_limited "
                               "discovered_root_count=108 retained_root_count=96"));
  // The 8 home projects are newer than all of them; of the 100, the 88 newest stay.
  EXPECT_EQ(found.size(), expected().size() + 88);
  // p0 through p11 are the twelve oldest and must be missing from the plan.
  for (int i = 0; i < 12; ++i) {
    const fs::path old = tree.code / "many" / ("p" + std::to_string(i)) / "target";
    EXPECT_EQ(std::count_if(found.begin(), found.end(),
                            [&](const auto& artifact) { return artifact.second == old; }),
              0)
        << old;
  }
  // The index keeps all 108 roots, even those left out of the plan.
  EXPECT_EQ(load_project_root_index(storage)->size(), 108U);
}

TEST_F(PlanOnHome, ExecutionDryRunLeavesTheIndexUntouched) {
  // The third argument true asks for a dry run: it plans the same artifacts but must not write the
  // index.
  auto dry = plan_project_artifacts_for_execution({}, catalog_rules(), true, {}, environment());
  ASSERT_TRUE(dry);
  EXPECT_EQ(planned(*dry), expected());
  EXPECT_FALSE(fs::exists(storage.get()->data / "project-roots.json"));
  // The same call with false writes the index.
  auto real = plan_project_artifacts_for_execution({}, catalog_rules(), false, {}, environment());
  ASSERT_TRUE(real);
  EXPECT_TRUE(fs::exists(storage.get()->data / "project-roots.json"));
}

TEST_F(PlanOnHome, ExplicitRootsAreWalkedAndCapped) {
  // A deep walk of one explicit root finds the nested web2 project as well. Sorted by rule id, the
  // node entry comes before the Rust one.
  const ProjectArtifactPlan only_rs = plan({tree.code / "rs"}, /*deep=*/true);
  std::vector<std::pair<std::string, fs::path>> want = {
      {"project.node-build-artifacts", tree.code / "rs" / "tools" / "web2" / "node_modules"},
      {"project.rust-build-artifacts", tree.code / "rs" / "target"}};
  EXPECT_EQ(planned(only_rs), want);

  // Thirty-three identical roots are refused, so duplicates count toward the limit of 32. At
  // exactly 32 the build succeeds.
  std::vector<fs::path> many(33, tree.code);
  EXPECT_EQ(
      build_project_artifact_plan(many, false, catalog_rules(), {}, {}, {}, environment()).error(),
      "project artifact scanning supports at most 32 roots");
  many.resize(32);
  EXPECT_TRUE(build_project_artifact_plan(many, false, catalog_rules(), {}, {}, {}, environment()));
}

TEST_F(PlanOnHome, NoRootGivesEveryRuleWithoutArtifactsAndNoIndex) {
  // A root that does not exist discovers nothing, so no index file is written.
  const ProjectArtifactPlan empty = plan({tree.code / "missing"});
  EXPECT_FALSE(empty.limited);
  EXPECT_EQ(empty.rules.size(), catalog_rules().size());
  EXPECT_TRUE(planned(empty).empty());
  EXPECT_FALSE(fs::exists(storage.get()->data / "project-roots.json"));
}

TEST_F(PlanOnHome, DeepDiscoveryScansTheSystemDrivesTopLevelFolders) {
  // A drive of its own: a top-level code folder is a scope; the system, the
  // virtual and the home folders are not.
  const fs::path drive = quillvane_test::make_temp_dir("drive");
  // Only srv2 counts as a code folder. usr, home and Library below the drive are excluded as
  // scopes, so their pom.xml projects stay unoffered.
  quillvane_test::write_file(drive / "srv2" / "api" / "pom.xml", "");
  quillvane_test::write_sized_file(drive / "srv2" / "api" / "target" / "api.jar", 777);
  quillvane_test::write_file(drive / "usr" / "src" / "pkg" / "pom.xml", "");
  quillvane_test::write_sized_file(drive / "usr" / "src" / "pkg" / "target" / "x.jar", 5);
  quillvane_test::write_file(drive / "home" / "other" / "pom.xml", "");
  quillvane_test::write_sized_file(drive / "home" / "other" / "target" / "x.jar", 5);
  quillvane_test::write_file(drive / "Library" / "m" / "pom.xml", "");
  quillvane_test::write_sized_file(drive / "Library" / "m" / "target" / "x.jar", 5);
  quillvane_platform::contracts::Volume volume;
  volume.mountPoint = drive.string();
  volume.storageKind = quillvane_platform::contracts::StorageKind::SolidState;
  // The drive is both the only volume and the system drive, so its top-level folders are candidate
  // scopes.
  environment_override = test::test_environment(storage, {volume}, drive.string());
  const auto found = planned(plan({}, /*deep=*/true));
  // The sandbox home is still scanned, so the home artifacts remain in the result alongside the
  // srv2 one.
  auto want = expected();
  want.emplace_back("project.maven-build-artifacts", drive / "srv2" / "api" / "target");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want);
}

TEST_F(PlanOnHome, CandidateRulesAndNesting) {
  // Two rules naming one folder leave one candidate, of the lower rule index;
  // a candidate inside another disappears.
  const fs::path both = tree.code / "both";
  quillvane_test::write_file(both / "build.gradle", "");
  quillvane_test::write_file(both / "CMakeLists.txt", "");
  // Both build.gradle and CMakeLists.txt point at both/build.
  quillvane_test::write_sized_file(both / "build" / "x", 10);
  const std::size_t cmake = test::rule_index("project.cmake-build-artifacts");
  const std::size_t gradle = test::rule_index("project.gradle-build-artifacts");
  // Each entry names a root, a rule index and whether descendants are searched.
  const auto candidates = collect_artifact_candidates({{both, gradle, true}, {both, cmake, true}},
                                                      catalog_rules(), {}, {});
  ASSERT_EQ(candidates.size(), 1U);
  // std::min is used because catalog order decides which of the two rules has the lower index.
  EXPECT_EQ(candidates[0].rule_index, std::min(cmake, gradle));

  // relativeDirectory "android/build" without an android folder yields nothing.
  const std::size_t rn = test::rule_index("project.react-native-build-artifacts");
  // The React Native rule's folder lies below android, which "both" does not have.
  EXPECT_TRUE(collect_artifact_candidates({{both, rn, true}}, catalog_rules(), {}, {}).empty());

  // Remembered projects are not searched for descendant folders.
  const fs::path py = tree.code / "py";
  const std::size_t python = test::rule_index("project.python-build-artifacts");
  // With descendant search off, the many __pycache__ folders of py are not sought, and one
  // candidate is left.
  EXPECT_EQ(collect_artifact_candidates({{py, python, false}}, catalog_rules(), {}, {}).size(), 1U);
}

TEST_F(PlanOnHome, CandidateChecks) {
  const fs::path web = tree.code / "web";
  // check_artifact_candidate takes the project root and the candidate. It returns the candidate
  // path or a reason for refusing it.
  EXPECT_EQ(check_artifact_candidate(web, web).error(),
            "an artifact directory cannot equal its project root");
  EXPECT_EQ(
      check_artifact_candidate(tree.code / "linked", tree.code / "linked" / "node_modules").error(),
      "an artifact candidate must be a real directory");
  EXPECT_EQ(check_artifact_candidate(web, tree.code / "rs" / "target").error(),
            "an artifact candidate escaped its project root");
  // The missing case carries the system's error text, so only its beginning is compared.
  EXPECT_TRUE(check_artifact_candidate(web, web / "missing").error().starts_with("No such file"));
  // A folder reached through a link on the way is refused.
  fs::create_symlink(web, tree.code / "web-link");
  EXPECT_EQ(
      check_artifact_candidate(tree.code / "web-link", tree.code / "web-link" / "node_modules")
          .error(),
      "path contains a link or reparse point");
  EXPECT_EQ(*check_artifact_candidate(web, web / "node_modules"), web / "node_modules");
}

TEST_F(PlanOnHome, MeasurementFallbackWalkReportsInBatchesAndCountsLinks) {
  const fs::path folder = tree.code / "many";
  // 299 files of 2 bytes each, plus a dangling link.
  for (int i = 0; i < 299; ++i)
    quillvane_test::write_sized_file(folder / ("f" + std::to_string(i)), 2);
  fs::create_symlink("nowhere-at-all", folder / "dangling");
  std::vector<std::uint64_t> batches;
  const ArtifactMeasurement measured = measure_artifact_directory(
      folder, {}, {},
      [&](const fs::path&, std::uint64_t items, std::uint64_t) { batches.push_back(items); });
  EXPECT_EQ(measured.file_count, 300U);
  // A link is counted as a file, and its lstat size is the length of its target text, here 14
  // bytes. That makes 300 files and 598 + 14 bytes.
  EXPECT_EQ(measured.bytes, 299U * 2 + std::string("nowhere-at-all").size());
  EXPECT_EQ(measured.skipped_count, 0U);
  EXPECT_EQ(batches, std::vector<std::uint64_t>{300}); // the aggregate reports once

  const ArtifactMeasurement cancelled =
      measure_artifact_directory(folder, [] { return true; }, {}, {});
  EXPECT_EQ(cancelled, (ArtifactMeasurement{std::nullopt, 0, 0, 1}));
}

TEST_F(PlanOnHome, FallbackWalkReportsBatchesOf128AndMarksWhatIsNoFile) {
  const fs::path folder = tree.code / "walked";
  // The files sit in a subfolder. The folder itself is not an item, so the items are the 299 files
  // plus the link, 300 in all.
  for (int i = 0; i < 299; ++i)
    quillvane_test::write_sized_file(folder / "sub" / ("f" + std::to_string(i)), 3);
  fs::create_symlink("elsewhere", folder / "link");
  std::vector<std::uint64_t> batches;
  const auto count = [&](const fs::path&, std::uint64_t items, std::uint64_t) {
    batches.push_back(items);
  };
  ArtifactMeasurement measured = walk_artifact_directory(folder, {}, {}, count);
  // Progress is reported every 128 items: 128 + 128 + 44 = 300.
  EXPECT_EQ(batches, (std::vector<std::uint64_t>{128, 128, 44}));
  EXPECT_EQ(measured.file_count, 300U);
  EXPECT_EQ(measured.bytes, 299U * 3 + std::string("elsewhere").size());
  EXPECT_EQ(measured.skipped_count, 0U);
  EXPECT_TRUE(measured.latest_modified_at_ms.has_value());

  // A FIFO is neither a file nor a folder, so it is counted as skipped.
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  measured = walk_artifact_directory(folder, {}, {}, {});
  EXPECT_EQ(measured.skipped_count, 1U);
  // Cancelled at once, the walk still reports one skipped entry and no files.
  measured = walk_artifact_directory(folder, [] { return true; }, {}, {});
  EXPECT_EQ(measured.skipped_count, 1U);
  EXPECT_EQ(measured.file_count, 0U);
}

TEST(SizingThreads, CountFollowsTheCandidates) {
  // Zero candidates need no thread. More candidates never get more than four threads.
  EXPECT_EQ(sizing_thread_count(0), 0U);
  EXPECT_EQ(sizing_thread_count(1), 1U);
  EXPECT_LE(sizing_thread_count(10), 4U);
}

// Runs the body in a child with a mount namespace of its own, so that a test
// can mount a file system without touching the machine's mounts. Answers the
// child's exit status: 0 passed, 77 when mounting is not possible here.
template <class Body> int in_private_mount_namespace(Body body) {
  // Only the child changes namespaces, so the test process keeps its mounts.
  const pid_t child = ::fork();
  if (child == 0) {
    // Making "/" recursively private keeps the child's mounts from propagating back to the host's
    // namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(77);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal gives 99, which is neither success nor a skip.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Runs inside the child, whose framework results never reach the parent, so failures come back as
// exit codes 2, 3 and 4.
TEST_F(PlanOnHome, ProjectOnAnotherFileSystemInsideAScopeIsNotEntered) {
  const fs::path mount_point = tree.code / "mounted";
  fs::create_directories(mount_point);
  const int status = in_private_mount_namespace([&] {
    // Without the right to mount, the test is reported as skipped.
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, nullptr) != 0) return 77;
    quillvane_test::write_file(mount_point / "app" / "package.json", "{}");
    quillvane_test::write_sized_file(mount_point / "app" / "node_modules" / "x", 10);
    auto built = build_project_artifact_plan({}, false, catalog_rules(), {}, {}, {}, environment());
    if (!built) return 2;
    for (const PlannedProjectRule& rule : built->rules) {
      for (const PlannedArtifact& artifact : rule.artifacts) {
        // No planned artifact may lie on the tmpfs that is mounted inside the code scope.
        if (quillvane_platform::support::is_same_or_within(artifact.directory, mount_point)) {
          return 3;
        }
      }
    }
    // The rest of the home must be planned as usual.
    return planned(*built) == expected() ? 0 : 4;
  });
  if (status == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(status, 0);
}

TEST(TopLevelScopes, AVirtualFileSystemMountedAtTheTopIsNoScope) {
  const fs::path drive = fs::canonical(quillvane_test::make_temp_dir("drive"));
  fs::create_directories(drive / "scratch");
  fs::create_directories(drive / "code");
  const int status = in_private_mount_namespace([&] {
    if (::mount("tmpfs", (drive / "scratch").c_str(), "tmpfs", 0, nullptr) != 0) return 77;
    // The tmpfs-mounted scratch folder must not be kept as a scope. The plain code folder next to
    // it must be.
    if (keep_top_level_scope(drive / "scratch")) return 2;
    return keep_top_level_scope(drive / "code") ? 0 : 3;
  });
  if (status == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(status, 0);
}

} // namespace
} // namespace quillvane_core::cleanup::cleaners::project_artifacts
