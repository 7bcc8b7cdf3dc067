// The Recycle Bin (the user's Trash) over HTTP against the real program: the
// scan lists it with what it holds, an execution empties it and the history
// keeps the run.
#include "tests/app/ipc_post.hpp"
#include "tests/app/served_program.hpp"
#include "tests/support/trash.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quillvane_test::Answer;
using quillvane_test::post;

// Returns a pointer into `scan` to the line with the given ruleId, or nullptr when none has it;
// the pointer is valid only while `scan` lives.
const json* rule_of(const json& scan, const std::string& id) {
  for (const auto& rule : scan["rules"]) {
    if (rule["ruleId"] == id) return &rule;
  }
  return nullptr;
}

TEST(SystemCleanersOverHttp, TheTrashIsScannedEmptiedAndRecorded) {
  const fs::path trash = quillvane_test::user_trash();
  // 700 bytes as one trashed file and 300 in a trashed folder with its info entry, so the scan
  // must report 1000 bytes in 2 files.
  quillvane_test::trash_file(trash, "report.pdf", 700);
  quillvane_test::write_sized_file(trash / "files/folder/inner.bin", 300);
  quillvane_test::write_trash_info(trash, "folder");

  quillvane_test::ServedProgram program;
  const Answer scan = post(program.port, program.token, "scan_cleanup_candidates", json::object());
  ASSERT_EQ(scan.status, 200) << scan.body;
  const json result = scan.value();
  const json* bin = rule_of(result, "special.windows-recycle-bin");
  ASSERT_NE(bin, nullptr) << scan.body;
  EXPECT_EQ((*bin)["status"], "found");
  EXPECT_EQ((*bin)["bytes"], 1000);
  EXPECT_EQ((*bin)["fileCount"], 2);
  // The bin can be selected but is not preselected.
  EXPECT_EQ((*bin)["selectable"], true);
  EXPECT_EQ((*bin)["recommendedSelected"], false);
  EXPECT_NE(rule_of(result, "special.windows-system-logs"), nullptr);

  // Emptying the bin must clear both its files and info folders and save a history record.
  const Answer run =
      post(program.port, program.token, "execute_cleanup",
           {{"request", {{"ruleIds", {"special.windows-recycle-bin"}}, {"dryRun", false}}},
            {"deepCleanupOperationId", "bin-1"}});
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.value()["releasedBytes"], 1000) << run.body;
  EXPECT_TRUE(run.value()["historySaved"].get<bool>());
  EXPECT_TRUE(fs::is_empty(trash / "files"));
  EXPECT_TRUE(fs::is_empty(trash / "info"));

  const Answer history = post(program.port, program.token, "list_history", json::object());
  ASSERT_EQ(history.status, 200);
  const json records = history.value();
  // Finds the record by operationId, keeping the last one if several match; its dumped text must
  // name the rule and a completed status.
  const json* record = nullptr;
  for (const auto& one : records)
    if (one["operationId"] == "bin-1") record = &one;
  ASSERT_NE(record, nullptr) << history.body;
  const std::string text = record->dump();
  EXPECT_NE(text.find("special.windows-recycle-bin"), std::string::npos) << text;
  EXPECT_NE(text.find("\"completed\""), std::string::npos) << text;
}

} // namespace
