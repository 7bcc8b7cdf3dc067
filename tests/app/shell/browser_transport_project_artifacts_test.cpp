// The project-artifact cleaner over HTTP against the real program started with
// --serve: a cleanup scan with deep project discovery lists the project rules
// with the folders of a generated home and of the system drive's top-level
// folders; an execution cleans one rule's folders and keeps every canary, and a
// source that only the deep scan found is refused.
#include "tests/app/served_program.hpp"
#include "tests/core/cleanup/cleaners/project_artifacts/project_tree.hpp"
#include "tests/support/sandbox.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Posts a command with the token and a 300-second read timeout, records a missing answer or an
// unexpected status as a test failure, and returns the parsed body. A body that is not JSON parses
// to a discarded value instead of throwing, and no answer gives null.
json post(const quillvane_test::ServedProgram& program, const std::string& name, const json& args,
          int expected_status = 200) {
  httplib::Client client("127.0.0.1", program.port);
  client.set_read_timeout(300, 0);
  auto r = client.Post("/ipc/" + name, {{"Authorization", "Bearer " + program.token}}, args.dump(),
                       "application/json");
  EXPECT_TRUE(r) << name;
  if (!r) return {};
  EXPECT_EQ(r->status, expected_status) << r->body;
  return json::parse(r->body, nullptr, false);
}

const json* rule_line(const json& scan, const std::string& id) {
  for (const json& rule : scan["rules"]) {
    if (rule["ruleId"] == id) return &rule;
  }
  return nullptr;
}

// Sorted so that rules with several sources compare equal whatever order the program lists them
// in.
std::vector<std::string> source_paths(const json& rule) {
  std::vector<std::string> paths;
  for (const json& source : rule["sources"])
    paths.push_back(source["path"]);
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(ProjectArtifactsOverHttp, DeepScanListsTheProjectRulesAndExecutionCleansOne) {
  namespace t = quillvane_core::cleanup::cleaners::project_artifacts::test;
  const t::ProjectHome home = t::make_project_home(quillvane_test::sandbox_home());
  // The program is started with SystemDrive pointing here. Both top-level folders hold a Maven
  // project, but the scan must list only the one under work.
  const fs::path drive = fs::canonical(quillvane_test::make_temp_dir("drive"));
  quillvane_test::write_file(drive / "work" / "api" / "pom.xml", "<project/>");
  quillvane_test::write_sized_file(drive / "work" / "api" / "target" / "api.jar", 4321);
  quillvane_test::write_file(drive / "usr" / "pkg" / "pom.xml", "<project/>");
  quillvane_test::write_sized_file(drive / "usr" / "pkg" / "target" / "x.jar", 5);

  quillvane_test::ServedProgram program({"SystemDrive=" + drive.string()});
  const json scan = post(program, "scan_cleanup_candidates", {{"deepProjectDiscovery", true}});
  ASSERT_TRUE(scan.contains("rules")) << scan.dump();

  // Counts rule lines whose category is project; the comparison adds as 0 or 1.
  std::size_t project_lines = 0;
  for (const json& rule : scan["rules"])
    project_lines += rule["category"] == "project";
  EXPECT_EQ(project_lines, 30U);

  const json* maven = rule_line(scan, "project.maven-build-artifacts");
  ASSERT_NE(maven, nullptr);
  EXPECT_EQ((*maven)["status"], "found");
  EXPECT_EQ(source_paths(*maven),
            std::vector<std::string>{(drive / "work" / "api" / "target").string()});
  // 4321 is the jar alone, so only the files under target are counted.
  EXPECT_EQ((*maven)["bytes"], 4321);

  const json* node = rule_line(scan, "project.node-build-artifacts");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ((*node)["status"], "found");
  // Three node sources come from the generated home.
  EXPECT_EQ(source_paths(*node).size(), 3U);
  const json* rust = rule_line(scan, "project.rust-build-artifacts");
  ASSERT_NE(rust, nullptr);
  // The Rust folder lies in the generated home and is selectable, and the second execution below
  // cleans it without any deep scan.
  const fs::path target = home.code / "rs" / "target";
  EXPECT_EQ(source_paths(*rust), std::vector<std::string>{target.string()});
  EXPECT_TRUE((*rust)["selectable"].get<bool>());

  // The execution never runs deep: a source only the deep scan found is refused.
  const json refused = post(program, "execute_cleanup",
                            {{"request",
                              {{"ruleIds", {"project.maven-build-artifacts"}},
                               {"dryRun", false},
                               {"sourceSelections",
                                {{{"ruleId", "project.maven-build-artifacts"},
                                  {"mode", "include"},
                                  {"paths", {(drive / "work" / "api" / "target").string()}}}}}}},
                             {"deepCleanupOperationId", "deep-1"}});
  // The folder that only the deep scan found fails preflight as the single action, and its jar is
  // still there.
  ASSERT_EQ(refused["actions"].size(), 1U) << refused.dump();
  EXPECT_EQ(refused["actions"][0]["status"], "failed");
  EXPECT_EQ(refused["actions"][0]["reasonCode"], "preflightFailed");
  EXPECT_TRUE(fs::exists(drive / "work" / "api" / "target" / "api.jar"));

  // Measured before the run, so the released bytes are checked against a size the program did not
  // compute.
  const std::uint64_t bytes = t::independent_size(target);
  const json cleaned =
      post(program, "execute_cleanup",
           {{"request", {{"ruleIds", {"project.rust-build-artifacts"}}, {"dryRun", false}}},
            {"deepCleanupOperationId", "deep-2"}});
  ASSERT_EQ(cleaned["actions"].size(), 1U) << cleaned.dump();
  EXPECT_EQ(cleaned["actions"][0]["status"], "completed");
  EXPECT_EQ(cleaned["actions"][0]["releasedBytes"], bytes);
  EXPECT_EQ(cleaned["releasedBytes"], bytes);
  EXPECT_FALSE(fs::exists(target));
  // Every other rule's artifact folder and every canary stays, as does the Maven project under
  // usr.
  for (const auto& [rule, directory] : home.artifacts) {
    if (directory != target) {
      EXPECT_TRUE(fs::exists(directory)) << directory;
    }
  }
  for (const fs::path& canary : home.canaries)
    EXPECT_TRUE(fs::exists(canary)) << canary;
  EXPECT_TRUE(fs::exists(drive / "usr" / "pkg" / "target" / "x.jar"));
}

} // namespace
