// The tool and service cache cleaners through the served program: the scan
// lists them with their states (a stub conda on the program's PATH, a model
// store in the sandbox's home), and an execution runs them and records them
// in the history.
#include "tests/app/ipc_post.hpp"
#include "tests/app/served_program.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quillvane_test::Answer;
using quillvane_test::post;

const json* rule_of(const json& scan, const std::string& id) {
  for (const auto& rule : scan["rules"])
    if (rule["ruleId"] == id) return &rule;
  return nullptr;
}

TEST(ToolCachesOverHttp, ScanListsTheCleanersAndExecutionRecordsThem) {
  const fs::path home = quillvane_test::sandbox_home();
  quillvane_test::write_sized_file(home / ".cache/huggingface/hub/models--org--m/blobs/x", 64);
  quillvane_test::write_file(home / "canary/keep", "keep");
  fs::create_directory_symlink(home / "canary",
                               home / ".cache/huggingface/hub/models--org--m/outside");

  const fs::path tools = quillvane_test::make_temp_dir("tools");
  const fs::path state = tools / "cleaned";
  quillvane_test::write_file(
      tools / "conda",
      "#!/bin/sh\n"
      "case \"$*\" in\n"
      "  *--yes*) : > '" +
          state.string() +
          "'; echo '{\"success\": true}' ;;\n"
          "  *) if [ -e '" +
          state.string() +
          "' ]; then echo '{\"success\": true}'; else\n"
          "     echo '{\"success\": true, \"tarballs\": {\"pkg_sizes\": {\"/p\": {\"a\": 700}}, "
          "\"total_size\": 700}}'; fi ;;\n"
          "esac\n");
  // Without the execute bit the program could not run the stub it finds on PATH.
  fs::permissions(tools / "conda", fs::perms::owner_all);

  // The tools directory comes first on PATH, so the stub is found before any other conda, while
  // /usr/bin and /bin still provide the shell the stub needs.
  quillvane_test::ServedProgram program({"PATH=" + tools.string() + ":/usr/bin:/bin"});
  const Answer scan = post(program.port, program.token, "scan_cleanup_candidates", json::object());
  ASSERT_EQ(scan.status, 200) << scan.body;
  const json result = scan.value();
  // Conda and Hugging Face are "found" because of the stub and the blob set up above; nothing is
  // set up for the other three, so they must report notApplicable.
  const std::vector<std::pair<std::string, std::string>> states = {
      {"special.conda-cache", "found"},
      {"special.ai-model-hugging-face", "found"},
      {"special.ai-model-keras", "notApplicable"},
      {"special.codex-archived-sessions", "notApplicable"},
      {"special.dropbox-cache", "notApplicable"},
  };
  for (const auto& [id, status] : states) {
    const json* rule = rule_of(result, id);
    ASSERT_NE(rule, nullptr) << id;
    EXPECT_EQ((*rule)["status"], status) << id;
  }
  // For the Docker rule only its presence in the scan is checked, not its status.
  EXPECT_NE(rule_of(result, "special.docker-build-cache"), nullptr);
  EXPECT_EQ((*rule_of(result, "special.conda-cache"))["bytes"], 700);
  EXPECT_EQ((*rule_of(result, "special.ai-model-hugging-face"))["bytes"], 64);

  const json ids = {"special.ai-model-hugging-face", "special.conda-cache"};
  const Answer run = post(
      program.port, program.token, "execute_cleanup",
      {{"request", {{"ruleIds", ids}, {"dryRun", false}}}, {"deepCleanupOperationId", "tools-1"}});
  ASSERT_EQ(run.status, 200) << run.body;
  const json done = run.value();
  // 764 is the 700 bytes of tarballs the stub reported plus the 64-byte blob.
  EXPECT_EQ(done["releasedBytes"], 764) << run.body;
  EXPECT_TRUE(done["historySaved"].get<bool>());
  ASSERT_EQ(done["actions"].size(), 2U);
  for (const auto& action : done["actions"])
    EXPECT_EQ(action["status"], "completed") << action.dump();
  EXPECT_FALSE(fs::exists(home / ".cache/huggingface/hub/models--org--m"));
  EXPECT_TRUE(fs::exists(home / "canary/keep"));
  EXPECT_TRUE(fs::exists(state));

  const Answer history = post(program.port, program.token, "list_history", json::object());
  ASSERT_EQ(history.status, 200);
  bool recorded = false;
  // The history may hold other records, so only the one whose operationId is the
  // deepCleanupOperationId sent above is checked, and recorded fails the test if it is absent.
  for (const auto& record : history.value()) {
    if (record["operationId"] != "tools-1") continue;
    recorded = true;
    const std::string text = record.dump();
    EXPECT_NE(text.find("special.conda-cache"), std::string::npos) << text;
    EXPECT_NE(text.find("special.ai-model-hugging-face"), std::string::npos) << text;
    EXPECT_EQ(record["releasedBytes"], 764);
  }
  EXPECT_TRUE(recorded);
}

} // namespace
