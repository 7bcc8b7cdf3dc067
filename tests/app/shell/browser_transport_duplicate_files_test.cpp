// The duplicate-file commands over HTTP against the real program started with
// --serve: a scan with its progress and early groups, paging, a deletion that
// refuses to take the last copy, and busy and cancel while a scan is held by
// the slow-file-system shim.
#include "tests/app/ipc_post.hpp"
#include "tests/app/served_program.hpp"
#include "tests/support/temp_tree.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using quillvane_test::Answer;
using quillvane_test::EventReader;
using quillvane_test::post;

// 45 groups of two copies each (sizes 1000 + i), plus a file with no copy.
fs::path many_groups_tree(const std::string& name) {
  fs::path root = fs::canonical(quillvane_test::make_temp_dir(name));
  // Each pair shares size 1000 + i and one repeated letter, so no two groups match each other, and
  // i = 44 gives the largest pair at 1044 bytes each. The letter repeats every 26 groups, but the
  // sizes still differ.
  for (int i = 0; i < 45; ++i) {
    const std::string content(static_cast<std::size_t>(1000 + i), static_cast<char>('a' + i % 26));
    quillvane_test::write_file(root / "left" / ("f" + std::to_string(i)), content);
    quillvane_test::write_file(root / "right" / ("g" + std::to_string(i)), content);
  }
  // An 8-byte file with no twin, which must not form a group.
  quillvane_test::write_file(root / "left" / "alone", "only one");
  return root;
}

// With 45 groups the first answer holds 40 of them, largest first, and the other five are fetched
// by scanId and offset.
TEST(DuplicateFilesOverHttp, FindPageAndDeleteWithoutTakingTheLastCopy) {
  quillvane_test::ServedProgram program;
  const fs::path root = many_groups_tree("http-dups");
  EventReader events(program.port, program.token,
                     {"event: duplicate-files-progress", "event: duplicate-files-groups"});
  const Answer found = post(program.port, program.token, "find_duplicate_files",
                            {{"roots", {root.string()}}, {"minimumBytes", 0}});
  ASSERT_EQ(found.status, 200) << found.body;
  events.join();
  EXPECT_TRUE(events.seen("event: duplicate-files-progress"));
  // Checks that a groups event numbered 1 was sent.
  EXPECT_TRUE(events.seen(R"("sequence":1)"));
  const json result = found.value();
  EXPECT_EQ(result["totalGroupCount"], 45);
  EXPECT_EQ(result["returnedGroupCount"], 45);
  EXPECT_EQ(result["truncated"], false);
  ASSERT_EQ(result["groups"].size(), 40u);
  EXPECT_EQ(result["groups"][0]["bytesPerFile"], 1044); // the most reclaimable first
  const auto scan_id = result["scanId"].get<std::uint64_t>();

  const Answer page = post(program.port, program.token, "get_duplicate_file_groups",
                           {{"scanId", scan_id}, {"offset", 40}, {"limit", 40}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.value()["groups"].size(), 5u);
  EXPECT_TRUE(page.value()["nextOffset"].is_null());
  // A limit of zero is refused instead of being answered with an empty page.
  const Answer zero = post(program.port, program.token, "get_duplicate_file_groups",
                           {{"scanId", scan_id}, {"offset", 0}, {"limit", 0}});
  EXPECT_EQ(zero.status, 422);
  EXPECT_NE(zero.body.find("operationFailed"), std::string::npos);

  const json group = result["groups"][0];
  // Builds a deletion candidate from the top group's entry i, carrying the size and modification
  // time the scan reported with its path.
  const auto candidate = [&](int i) {
    const json& e = group["entries"][i];
    return json{{"path", e["path"]},
                {"expectedBytes", e["bytes"]},
                {"expectedModifiedAtMs", e["modifiedAtMs"]}};
  };
  // Selecting every copy of a group is refused as a whole, and neither file is deleted.
  const Answer both = post(program.port, program.token, "delete_duplicate_files_permanently",
                           {{"scanId", scan_id}, {"candidates", {candidate(0), candidate(1)}}});
  EXPECT_EQ(both.status, 422);
  EXPECT_NE(both.body.find("operationFailed"), std::string::npos) << both.body;
  EXPECT_TRUE(fs::exists(group["entries"][0]["path"].get<std::string>()));
  EXPECT_TRUE(fs::exists(group["entries"][1]["path"].get<std::string>()));

  // Deleting one copy frees 1044 bytes and leaves that group with a single file, so the group no
  // longer counts and the total drops from 45 to 44.
  const Answer one = post(program.port, program.token, "delete_duplicate_files_permanently",
                          {{"scanId", scan_id}, {"candidates", {candidate(1)}}});
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.value()["releasedBytes"], 1044);
  EXPECT_FALSE(fs::exists(group["entries"][1]["path"].get<std::string>()));
  const Answer after = post(program.port, program.token, "get_duplicate_file_groups",
                            {{"scanId", scan_id}, {"offset", 0}, {"limit", 100}});
  EXPECT_EQ(after.value()["totalCount"], 44);
  const Answer history = post(program.port, program.token, "list_history", json::object());
  EXPECT_NE(history.body.find("duplicate-file-cleanup-"), std::string::npos);
}

// A served program whose duplicate scan waits inside `held`.
struct HeldScan {
  // Builds the 45-group tree, with the shim holding the scan in its right-hand folder and the gate
  // file beside the tree root. It then posts a duplicate scan on another thread and polls every 2
  // ms until "<gate>.reached" appears, the scan ends, or 60 seconds pass. root and gate are
  // declared before program, whose initialiser reads them.
  HeldScan()
      : root(many_groups_tree("held-dups")),
        gate(root.parent_path() / (root.filename().string() + "-gate")),
        program({std::string("LD_PRELOAD=") + QUILLVANE_SLOW_FS_LIBRARY,
                 "QUILLVANE_SLOW_FS_DIR=" + (root / "right").string(),
                 "QUILLVANE_SLOW_FS_GATE=" + gate.string()}) {
    // Made before the scan starts, so it is part of the tree the held scan walks.
    fs::create_directories(root / "right" / "sub");
    running = std::async(std::launch::async, [this] {
      return post(program.port, program.token, "find_duplicate_files",
                  {{"roots", {root.string()}}, {"minimumBytes", 1}});
    });
    const fs::path marker = gate.string() + ".reached";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < give_up &&
           running.wait_for(std::chrono::milliseconds(2)) == std::future_status::timeout) {
    }
    reached = fs::exists(marker);
  }
  // Opens the gate and waits for the scan, so no thread is still posting to the program once it is
  // torn down.
  ~HeldScan() {
    quillvane_test::write_file(gate, "");
    if (running.valid()) running.wait();
  }
  Answer call(const std::string& name, const json& args) {
    return post(program.port, program.token, name, args);
  }

  const fs::path root, gate;
  quillvane_test::ServedProgram program;
  std::future<Answer> running;
  bool reached = false;
};

// While the duplicate scan is held, a second duplicate scan and a large-file scan are both refused
// as busy, so the two kinds share one lock. The exact body shows that the refusal names the
// running command and is retryable.
TEST(DuplicateFilesOverHttp, ASecondDiskTaskIsBusyAndCancelStopsTheScan) {
  HeldScan run;
  ASSERT_TRUE(run.reached);
  const Answer busy =
      run.call("find_duplicate_files", {{"roots", {run.root.string()}}, {"minimumBytes", 1}});
  EXPECT_EQ(busy.status, 422);
  EXPECT_EQ(
      busy.body,
      R"({"code":"operationBusy","details":{"operation":"find_duplicate_files"},"retryable":true})");
  const Answer large = run.call(
      "find_large_files", {{"path", run.root.string()}, {"minimumBytes", 0}, {"refresh", true}});
  EXPECT_EQ(large.status, 422);
  EXPECT_NE(large.body.find("operationBusy"), std::string::npos);
  EXPECT_EQ(run.call("cancel_duplicate_files", json::object()).body, "null");
  // Only after the gate is written can the held scan reach the cancel and return 422
  // operationCancelled.
  quillvane_test::write_file(run.gate, "");
  const Answer cancelled = run.running.get();
  EXPECT_EQ(cancelled.status, 422);
  EXPECT_NE(cancelled.body.find("operationCancelled"), std::string::npos) << cancelled.body;
  // The lock went with the cancelled scan.
  const Answer again =
      run.call("find_duplicate_files", {{"roots", {run.root.string()}}, {"minimumBytes", 1}});
  // The gate file now exists, so this scan is not held, and it finds all 45 groups again.
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.value()["totalGroupCount"], 45);
}

} // namespace
