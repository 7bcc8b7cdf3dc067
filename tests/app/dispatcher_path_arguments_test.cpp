// Every command that takes a path refuses a path text holding a NUL before it
// does anything: the system would read such a path only up to the NUL, so
// ".../p\0/../../etc" would be checked as one path and used as another.
#include "tests/app/test_app.hpp"
#include "tests/support/storage_sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string refusal(const std::string& key, const std::string& command) {
  return "invalid args `" + key + "` for command `" + command +
         "`: invalid value: a path string holding a NUL character, expected a path without NUL "
         "characters";
}

TEST(PathArguments, EveryPathArgumentRefusesANul) {
  auto app = quillvane_test::make_test_app();
  ASSERT_TRUE(quillvane_test::configure_sandbox_storage());

  const fs::path tree = fs::canonical(quillvane_test::make_temp_dir("nul"));
  quillvane_test::write_sized_file(tree / "p" / "kept.bin", 10);
  // Cut at the NUL this names the folder p; read whole it climbs out of the tree.
  const std::string cut = (tree / "p").string() + std::string(1, '\0') + "/../../etc";
  const json candidate = {{"path", cut}, {"expectedBytes", 10}, {"expectedModifiedAtMs", 0}};

  const struct {
    const char* command;
    const char* key;
    json arguments;
  } cases[] = {
      {"analyze_path", "path", {{"path", cut}, {"refresh", true}}},
      {"find_large_files", "path", {{"path", cut}, {"minimumBytes", 1}, {"refresh", true}}},
      {"delete_analysis_entry_permanently", "selectedPath", {{"scanId", 1}, {"selectedPath", cut}}},
      {"open_analysis_entry", "selectedPath", {{"scanId", 1}, {"selectedPath", cut}}},
      {"delete_files_permanently",
       "selectedPaths",
       {{"scanId", 1}, {"selectedPaths", {"/x", cut}}}},
      {"open_large_file_entry", "selectedPath", {{"scanId", 1}, {"selectedPath", cut}}},
      {"find_duplicate_files", "roots", {{"roots", {cut}}, {"minimumBytes", 1}}},
      {"delete_duplicate_files_permanently",
       "candidates",
       {{"scanId", 1}, {"candidates", {candidate}}}},
      {"open_duplicate_file_entry", "selectedPath", {{"scanId", 1}, {"selectedPath", cut}}},
      {"reveal_in_file_manager", "path", {{"path", cut}}},
      {"filter_directory_paths", "paths", {{"paths", {cut}}}},
      {"get_application_icons", "paths", {{"paths", {cut}}}},
      {"get_file_icons",
       "requests",
       {{"requests", {{{"path", cut}, {"kind", "file"}, {"mode", "path"}}}}}},
      {"execute_cleanup",
       "request",
       {{"request", {{"ruleIds", json::array()}, {"dryRun", true}, {"projectRoots", {cut}}}},
        {"deepCleanupOperationId", "x"}}},
      {"execute_cleanup",
       "request",
       {{"request",
         {{"ruleIds", {"r"}},
          {"dryRun", true},
          {"sourceSelections", {{{"ruleId", "r"}, {"mode", "include"}, {"paths", {cut}}}}}}},
        {"deepCleanupOperationId", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = quillvane_test::call_command(app, c.command, c.arguments.dump());
    EXPECT_FALSE(answer.success) << answer.json;
    if (!answer.success) {
      EXPECT_EQ(json::parse(answer.json), json(refusal(c.key, c.command)));
    }
  }
  EXPECT_EQ(fs::file_size(tree / "p" / "kept.bin"), 10u);

  // The same text without the NUL reaches the command as a path.
  auto plain = quillvane_test::call_command(
      app, "analyze_path", json{{"path", (tree / "p").string()}, {"refresh", true}}.dump());
  ASSERT_TRUE(plain.success) << plain.json;
  EXPECT_EQ(json::parse(plain.json)["totalBytes"], 10);
}

} // namespace
