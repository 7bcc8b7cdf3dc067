// Discovery's pieces on small real trees: rule matching of listings, the path
// tests and scope filters, root normalisation, the marker scan per scope, and
// marker files that are not regular files.
#include "core/cleanup/cleaners/project_artifacts/discovery.hpp"
#include "core/cleanup/cleaners/project_artifacts/names.hpp"
#include "core/cleanup/cleaners/project_artifacts/plan.hpp"
#include "core/cleanup/cleaners/project_artifacts/project_walk.hpp"
#include "tests/core/cleanup/cleaners/project_artifacts/project_tree.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quillvane_core::cleanup::cleaners::project_artifacts {
namespace {

namespace fs = std::filesystem;
using quillvane_test::write_file;
using test::catalog_rules;
using test::rule_index;

// Lists, in catalog order, the ids of rules whose match accepts the folder's file names and
// relative paths.
std::vector<std::string> matching_rules(const fs::path& directory) {
  auto listing = read_project_directory(directory);
  EXPECT_TRUE(listing);
  std::vector<std::string> ids;
  for (const auto& rule : catalog_rules()) {
    if (project_rule_matches(directory, listing->file_names, rule.match)) ids.push_back(rule.id);
  }
  return ids;
}

TEST(ProjectRuleMatching, MarkersAndRelativePaths) {
  const fs::path root = quillvane_test::make_temp_dir("match");
  write_file(root / "rn" / "package.json", "{}");
  fs::create_directories(root / "rn" / "ios");
  // package.json together with an ios folder matches both the node rule and the react-native rule.
  EXPECT_EQ(matching_rules(root / "rn"),
            (std::vector<std::string>{"project.node-build-artifacts",
                                      "project.react-native-build-artifacts"}));

  write_file(root / "rails" / "Gemfile", "");
  write_file(root / "rails" / "config" / "application.rb", "");
  // Gemfile and config/application.rb are not enough; config/environment.rb must also exist before
  // rails-cache matches.
  EXPECT_TRUE(matching_rules(root / "rails").empty());
  write_file(root / "rails" / "config" / "environment.rb", "");
  EXPECT_EQ(matching_rules(root / "rails"), std::vector<std::string>{"project.rails-cache"});

  write_file(root / "unity" / "Assembly-CSharp.csproj", "");
  fs::create_directories(root / "unity" / "Assets");
  // A csproj with Assets alone is only dotnet; adding ProjectSettings also makes it unity.
  EXPECT_EQ(matching_rules(root / "unity"),
            std::vector<std::string>{"project.dotnet-build-artifacts"});
  fs::create_directories(root / "unity" / "ProjectSettings");
  EXPECT_EQ(matching_rules(root / "unity"),
            (std::vector<std::string>{"project.dotnet-build-artifacts",
                                      "project.unity-build-artifacts"}));

  // Relative markers that are links, or lie behind one, do not count.
  write_file(root / "linked" / "package.json", "{}");
  fs::create_directories(root / "real-ios");
  // The ios folder here is a link, so react-native must not match; a path behind the link fails as
  // well.
  fs::create_symlink(root / "real-ios", root / "linked" / "ios");
  EXPECT_EQ(matching_rules(root / "linked"),
            std::vector<std::string>{"project.node-build-artifacts"});
  EXPECT_FALSE(relative_marker_exists(root / "linked", "ios/x"));

  // No file: no rule, whatever relative markers exist.
  fs::create_directories(root / "empty" / "Assets");
  fs::create_directories(root / "empty" / "ProjectSettings");
  // Relative markers alone never make a project; a matching file is required.
  EXPECT_TRUE(matching_rules(root / "empty").empty());

  // Names in other letter case match; suffixes too.
  write_file(root / "caps" / "CARGO.TOML", "");
  write_file(root / "caps" / "Game.UProject", "");
  // CARGO.TOML matches case-insensitively, and .UProject matches as a suffix.
  EXPECT_EQ(
      matching_rules(root / "caps"),
      (std::vector<std::string>{"project.rust-build-artifacts", "project.unreal-build-artifacts"}));
}

TEST(ProjectRuleMatching, MarkerThatIsNoRegularFileMakesNoProject) {
  const fs::path root = quillvane_test::make_temp_dir("special");
  fs::create_directories(root / "fifo");
  // A FIFO named Cargo.toml must not qualify, and neither must a link to a device; is_plain_file
  // rejects both.
  ASSERT_EQ(::mkfifo((root / "fifo" / "Cargo.toml").c_str(), 0600), 0);
  EXPECT_TRUE(matching_rules(root / "fifo").empty());
  EXPECT_FALSE(is_plain_file(root / "fifo" / "Cargo.toml"));
  fs::create_directories(root / "link");
  fs::create_symlink("/dev/zero", root / "link" / "Cargo.toml");
  EXPECT_TRUE(matching_rules(root / "link").empty());
  EXPECT_FALSE(is_plain_file(root / "link" / "Cargo.toml"));
}

TEST(ProjectWalk, DepthsSkipsRepeatsAndNesting) {
  const fs::path root = quillvane_test::make_temp_dir("walk");
  write_file(root / "Cargo.toml", "");
  write_file(root / "web" / "package.json", "{}");
  write_file(root / ".hidden" / "package.json", "{}");
  write_file(root / "ProgramData" / "package.json", "{}");
  write_file(root / ".git" / "package.json", "{}");
  write_file(root / "target" / "package.json", "{}");
  const auto rules = catalog_rules();
  auto roots_of = [](const ProjectWalkResult& result) {
    std::vector<fs::path> roots;
    for (const auto& project : result.projects)
      roots.push_back(project.root);
    return roots;
  };
  // Depth 0 looks at the root alone, so only the root project is found.
  EXPECT_EQ(roots_of(walk_projects_by_listing({root}, rules, false, false, 0, {}, {})),
            std::vector<fs::path>{root});
  // Passing the root twice still yields it once. .git and target are never entered, while .hidden
  // and ProgramData are kept when both flags are false.
  EXPECT_EQ(roots_of(walk_projects_by_listing({root, root}, rules, false, false, 64, {}, {})),
            (std::vector<fs::path>{root, root / ".hidden", root / "ProgramData", root / "web"}));
  // With both flags true, the hidden folder and ProgramData are dropped.
  EXPECT_EQ(roots_of(walk_projects_by_listing({root}, rules, true, true, 64, {}, {})),
            (std::vector<fs::path>{root, root / "web"}));
  const auto cancelled =
      walk_projects_by_listing({root}, rules, true, true, 64, [] { return true; }, {});
  EXPECT_TRUE(cancelled.limited);
  EXPECT_TRUE(cancelled.projects.empty());
}

TEST(ScopeFilters, TopLevelStandardAndDeepHome) {
  // Top-level folders are refused regardless of case (/WINDOWS), along with dot folders, the
  // recycle bin and the listed system folders; / and ordinary names are kept.
  EXPECT_FALSE(keep_top_level_scope("/users"));
  EXPECT_FALSE(keep_top_level_scope("/WINDOWS"));
  EXPECT_FALSE(keep_top_level_scope("/$recycle.bin"));
  EXPECT_FALSE(keep_top_level_scope("/.cache"));
  for (const char* linux_folder :
       {"/home", "/proc", "/sys", "/dev", "/run", "/boot", "/usr", "/etc", "/var", "/tmp", "/lib",
        "/lib64", "/bin", "/sbin", "/snap", "/srv", "/opt"}) {
    EXPECT_FALSE(keep_top_level_scope(linux_folder)) << linux_folder;
  }
  EXPECT_TRUE(keep_top_level_scope("/code"));
  EXPECT_TRUE(keep_top_level_scope("/"));

  const std::vector<fs::path> excluded = {"/h/AppData/Local", "/h/AppData/Roaming", "/h/tmp"};
  // A folder is dropped when it is, or contains, an excluded path, or when its name starts with a
  // dot.
  EXPECT_FALSE(keep_standard_scope("/h/AppData", excluded));
  EXPECT_FALSE(keep_standard_scope("/h/tmp", excluded));
  EXPECT_FALSE(keep_standard_scope("/h/.config", excluded));
  EXPECT_TRUE(keep_standard_scope("/h/code", excluded));
  // The deep home scope keeps AppData but drops library, Applications and .local.
  EXPECT_TRUE(keep_deep_home_scope("/h/AppData"));
  EXPECT_FALSE(keep_deep_home_scope("/h/library"));
  EXPECT_FALSE(keep_deep_home_scope("/h/Applications"));
  EXPECT_FALSE(keep_deep_home_scope("/h/.local"));
}

TEST(ScopeFilters, DiscoverablePaths) {
  const NameSet artifacts = collect_artifact_directory_names(catalog_rules());
  const std::vector<fs::path> scopes = {"/h/code", "/h/.dot"};
  // A path must lie under a scope and contain no dot folder, artifact-named folder (BUILD matches
  // build regardless of case), windows or Program Files component.
  EXPECT_TRUE(is_discoverable_project_path("/h/code", scopes, artifacts));
  EXPECT_TRUE(is_discoverable_project_path("/h/code/a/b", scopes, artifacts));
  EXPECT_TRUE(is_discoverable_project_path("/h/.dot/a", scopes, artifacts));
  EXPECT_FALSE(is_discoverable_project_path("/h/other/a", scopes, artifacts));
  EXPECT_FALSE(is_discoverable_project_path("/h/code/.venv/a", scopes, artifacts));
  EXPECT_FALSE(is_discoverable_project_path("/h/code/x/node_modules/left-pad", scopes, artifacts));
  EXPECT_FALSE(is_discoverable_project_path("/h/code/BUILD/a", scopes, artifacts));
  EXPECT_FALSE(is_discoverable_project_path("/h/code/windows/a", scopes, artifacts));
  EXPECT_FALSE(is_discoverable_project_path("/h/code/Program Files/a", scopes, artifacts));
}

TEST(RootNormalisation, CanonicalOnceNestedDroppedAndSkipsLogged) {
  const fs::path root = fs::canonical(quillvane_test::make_temp_dir("norm"));
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "c");
  fs::create_symlink(root / "c", root / "link");
  quillvane_test::LogCapture capture;
  const std::vector<fs::path> given = {root / "a" / "b", root / "a",       root / "a" / ".",
                                       root / "link",    root / "missing", root / "c"};
  // Roots are canonicalised and de-duplicated (a and a/. are one). With the third argument true,
  // the nested a/b is folded into a, and the link and the missing root are skipped.
  EXPECT_EQ(normalize_project_roots(given, "configured", true),
            (std::vector<fs::path>{root / "a", root / "c"}));
  // With it false, a/b survives but is ordered after a and c, and a missing root is silently
  // dropped, not logged.
  EXPECT_EQ(normalize_project_roots(given, "automaticExact", false),
            (std::vector<fs::path>{root / "a", root / "c", root / "a" / "b"}));
  const auto skipped = capture.events("project_artifact_root_skipped");
  // configured: the link and the missing root; automatic: the link only.
  ASSERT_EQ(skipped.size(), 3U);
  EXPECT_NE(skipped[0].text.find("source=configured"), std::string::npos);
  EXPECT_NE(skipped[0].text.find("reason=notDirectoryOrLink"), std::string::npos);
  EXPECT_NE(skipped[1].text.find("reason=metadata error_kind=NotFound"), std::string::npos);
  EXPECT_NE(skipped[2].text.find("source=automaticExact"), std::string::npos);
}

TEST(MarkerScan, AcceptsParentsPerScopeAndFallsBackForFailedScopes) {
  const fs::path root = fs::canonical(quillvane_test::make_temp_dir("scan"));
  write_file(root / "code" / "py" / "pyproject.toml", "");
  write_file(root / "code" / "py" / "setup.py", "");
  write_file(root / "code" / "web" / "node_modules" / "left-pad" / "package.json", "{}");
  write_file(root / "code" / "web" / "package.json", "{}");
  write_file(root / "code" / "x" / "build" / "package.json", "{}");
  const auto rules = catalog_rules();
  quillvane_test::LogCapture capture;
  // Each marker file counts once, so py appears twice. package.json files under node_modules and
  // under build are not projects. The missing scope becomes a fallback.
  const MarkerScanOutcome outcome = scan_root_for_project_markers(
      root, {root / "code", root / "missing"}, collect_marker_file_names(rules),
      collect_marker_suffixes(rules), artifact_directory_name_list(rules), {}, {}, {});
  ASSERT_EQ(outcome.kind, MarkerScanOutcome::Kind::Completed);
  std::vector<fs::path> accepted = outcome.accepted_directories;
  std::sort(accepted.begin(), accepted.end());
  EXPECT_EQ(accepted, (std::vector<fs::path>{root / "code" / "py", root / "code" / "py",
                                             root / "code" / "web"}));
  EXPECT_EQ(outcome.fallback_scopes, std::vector<fs::path>{root / "missing"});
  EXPECT_TRUE(capture.contains("fallback_root_count=1"));
  EXPECT_EQ(capture.events("project_marker_fast_scan_root_failed").size(), 1U);

  // When every scope fails, the scan as a whole reports Unavailable.
  const MarkerScanOutcome none = scan_root_for_project_markers(
      root, {root / "missing"}, collect_marker_file_names(rules), collect_marker_suffixes(rules),
      artifact_directory_name_list(rules), {}, {}, {});
  EXPECT_EQ(none.kind, MarkerScanOutcome::Kind::Unavailable);
}

} // namespace
} // namespace quillvane_core::cleanup::cleaners::project_artifacts
