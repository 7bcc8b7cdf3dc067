// The deep cleanup over HTTP against the real program, on a Windows profile in
// the test's Wine prefix: the scan with its progress events, a dry run that
// deletes nothing, a real run that deletes exactly what was selected, and the
// busy answer and cancel of a held scan and a held execution (the
// slow-file-system shim holds the program inside one rule's folder).
#include "tests/app/ipc_post.hpp"
#include "tests/app/served_program.hpp"
#include "tests/core/cleanup/windows_profile.hpp"
#include "tests/support/temp_tree.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quillvane_core::cleanup::test::make_old;
using quillvane_core::cleanup::test::make_windows_profile;
using quillvane_core::cleanup::test::WindowsProfile;
using quillvane_test::write_sized_file;

using quillvane_test::Answer;
using quillvane_test::EventReader;
using quillvane_test::post;

// Builds the profile the cleanup tests scan: 300 bytes under the npm cache's _cacache, a 9-byte
// canary outside the profile that the cache reaches only through a directory symlink, and two temp
// files of 50 and 40 bytes aged with make_old. The scan must count 300 for the npm rule, so the
// canary behind the symlink is not counted, and 90 for the user temp rule.
struct Profile {
  WindowsProfile p = make_windows_profile();
  fs::path npm = p.local / "npm-cache";
  Profile() {
    write_sized_file(npm / "_cacache/a", 100);
    write_sized_file(npm / "_cacache/sub/b", 200);
    write_sized_file(p.outside / "canary.txt", 9);
    fs::create_directory_symlink(p.outside, npm / "to-documents");
    write_sized_file(p.temp / "old.tmp", 50);
    make_old(p.temp / "old.tmp");
    // changed.tmp is aged here and rewritten by ScanDryRunAndRealRun after its scan, so the scan
    // finds it but the real run must keep it.
    write_sized_file(p.temp / "changed.tmp", 40);
    make_old(p.temp / "changed.tmp");
  }
};

// Returns a pointer into `scan` to the rule line with the given ruleId, or nullptr when no line
// has it; the pointer is only good while `scan` lives.
const json* rule_of(const json& scan, const std::string& id) {
  for (const auto& rule : scan["rules"]) {
    if (rule["ruleId"] == id) return &rule;
  }
  return nullptr;
}

TEST(CleanupOverHttp, ScanDryRunAndRealRun) {
  Profile f;
  quillvane_test::ServedProgram program;
  {
    // Opened before the scan is posted so that progress sent during the scan is read; its join
    // below waits for the reader to finish.
    EventReader events(program.port, program.token, {"event: cleanup-scan-progress"});
    const Answer scan =
        post(program.port, program.token, "scan_cleanup_candidates", json::object());
    ASSERT_EQ(scan.status, 200) << scan.body;
    const json result = scan.value();
    const json* npm = rule_of(result, "dev.npm-cache");
    ASSERT_NE(npm, nullptr);
    EXPECT_EQ((*npm)["status"], "found");
    EXPECT_EQ((*npm)["bytes"], 300);
    EXPECT_EQ((*rule_of(result, "system.user-temp"))["bytes"], 90);
    events.join();
    EXPECT_TRUE(events.seen("event: cleanup-scan-progress"));
  }
  // Both rules go in one request, so the dry run must report 300 + 90 = 390 expected bytes and
  // release nothing.
  const json ids = {"system.user-temp", "dev.npm-cache"};
  const Answer dry = post(
      program.port, program.token, "execute_cleanup",
      {{"request", {{"ruleIds", ids}, {"dryRun", true}}}, {"deepCleanupOperationId", "dry-1"}});
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(dry.value()["expectedBytes"], 390);
  EXPECT_EQ(dry.value()["releasedBytes"], 0);
  EXPECT_TRUE(fs::exists(f.npm / "_cacache/a"));

  // Rewritten after the scan: no longer old enough, so it stays.
  write_sized_file(f.p.temp / "changed.tmp", 41);
  // This reader stops at the finalizing stage, so by its join the execution progress events sent
  // before that stage have been read.
  EventReader events(program.port, program.token, {R"("stage":"finalizing")"});
  const Answer real = post(
      program.port, program.token, "execute_cleanup",
      {{"request", {{"ruleIds", ids}, {"dryRun", false}}}, {"deepCleanupOperationId", "run-1"}});
  ASSERT_EQ(real.status, 200) << real.body;
  events.join();
  EXPECT_TRUE(events.seen("event: cleanup-execution-progress"));
  EXPECT_FALSE(fs::exists(f.npm / "_cacache"));
  EXPECT_FALSE(fs::exists(f.p.temp / "old.tmp"));
  EXPECT_TRUE(fs::exists(f.p.temp / "changed.tmp"));
  EXPECT_TRUE(fs::exists(f.p.outside / "canary.txt"));
  EXPECT_TRUE(fs::is_symlink(f.npm / "to-documents"));
  // 300 from the npm cache plus 50 from old.tmp; changed.tmp's 41 bytes stay because it was kept.
  EXPECT_EQ(real.value()["releasedBytes"], 350);
  EXPECT_TRUE(real.value()["historySaved"].get<bool>());

  const Answer history = post(program.port, program.token, "list_history", json::object());
  ASSERT_EQ(history.status, 200);
  // Counting by operationId makes the test fail both when the run's record is missing and when it
  // is saved twice.
  int runs = 0;
  for (const auto& record : history.value())
    runs += record["operationId"] == "run-1" ? 1 : 0;
  EXPECT_EQ(runs, 1);
}

// No Profile is built here: each bad request must get 422 and a body naming the field or code at
// issue. The cases are the text "true" where a flag is expected, a missing deepCleanupOperationId
// and an empty ruleIds list.
TEST(CleanupOverHttp, ArgumentErrorsComeBeforeAnyWork) {
  quillvane_test::ServedProgram program;
  const Answer text_flag = post(program.port, program.token, "scan_cleanup_candidates",
                                {{"deepProjectDiscovery", "true"}});
  EXPECT_EQ(text_flag.status, 422);
  EXPECT_NE(text_flag.body.find("deepProjectDiscovery"), std::string::npos) << text_flag.body;
  const Answer no_id = post(program.port, program.token, "execute_cleanup",
                            {{"request", {{"ruleIds", {"dev.npm-cache"}}, {"dryRun", false}}}});
  EXPECT_EQ(no_id.status, 422);
  EXPECT_NE(no_id.body.find("deepCleanupOperationId"), std::string::npos) << no_id.body;
  const Answer empty = post(program.port, program.token, "execute_cleanup",
                            {{"request", {{"ruleIds", json::array()}, {"dryRun", false}}},
                             {"deepCleanupOperationId", "x"}});
  EXPECT_EQ(empty.status, 422);
  EXPECT_NE(empty.body.find("invalidInput"), std::string::npos) << empty.body;
}

// A program whose cleanup work waits inside the npm cache folder.
struct Held {
  // Starts a served program with the slow-file-system shim preloaded, pointed at the canonical npm
  // cache folder and at a gate file beside the profile's home, then posts `command` on another
  // thread. It polls every 2 ms until the "<gate>.reached" marker appears, the call finishes
  // first, or 60 seconds pass. `reached` records whether the program was caught inside the folder,
  // so tests can assert on it instead of hanging.
  explicit Held(const std::string& command, json args)
      : gate(f.p.home.parent_path() / "gate"),
        program({std::string("LD_PRELOAD=") + QUILLVANE_SLOW_FS_LIBRARY,
                 "QUILLVANE_SLOW_FS_DIR=" + fs::canonical(f.npm).string(),
                 "QUILLVANE_SLOW_FS_GATE=" + gate.string()}) {
    running = std::async(std::launch::async, [this, command, args] { return call(command, args); });
    const fs::path marker = gate.string() + ".reached";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < give_up &&
           running.wait_for(std::chrono::milliseconds(2)) == std::future_status::timeout) {
    }
    reached = fs::exists(marker);
  }
  // Writing the gate lets a still-held program go on, and waiting on the future keeps the call
  // from outliving the program and profile it uses.
  ~Held() {
    quillvane_test::write_file(gate, "");
    if (running.valid()) running.wait();
  }
  Answer call(const std::string& name, const json& args) {
    return post(program.port, program.token, name, args);
  }

  // Declared before gate and program because their initialisers read f, and members are built in
  // declaration order.
  Profile f;
  const fs::path gate;
  quillvane_test::ServedProgram program;
  std::future<Answer> running;
  bool reached = false;
};

// While the scan is held, both cancel commands answer null at once. The gate is then written so
// the held scan can go on and see the cancel, and its answer is 422 operationCancelled.
TEST(CleanupOverHttp, AHeldScanIsBusyForOthersAndCancels) {
  Held run("scan_cleanup_candidates", json::object());
  ASSERT_TRUE(run.reached);
  const Answer busy =
      run.call("execute_cleanup", {{"request", {{"ruleIds", {"dev.npm-cache"}}, {"dryRun", false}}},
                                   {"deepCleanupOperationId", "x"}});
  EXPECT_EQ(busy.status, 422);
  EXPECT_NE(busy.body.find("operationBusy"), std::string::npos) << busy.body;
  EXPECT_EQ(run.call("cancel_cleanup_execution", json::object()).body, "null");
  EXPECT_EQ(run.call("cancel_cleanup_scan", json::object()).body, "null");
  quillvane_test::write_file(run.gate, "");
  const Answer cancelled = run.running.get();
  EXPECT_EQ(cancelled.status, 422);
  EXPECT_NE(cancelled.body.find("operationCancelled"), std::string::npos) << cancelled.body;
}

// The npm cache rule is listed first, so the run is held there before the user temp rule starts.
// After the cancel the run still answers 200, with its record's outcome and every action marked
// cancelled.
TEST(CleanupOverHttp, AHeldExecutionIsBusyForOthersAndCancels) {
  Held run("execute_cleanup",
           {{"request", {{"ruleIds", {"dev.npm-cache", "system.user-temp"}}, {"dryRun", false}}},
            {"deepCleanupOperationId", "held"}});
  ASSERT_TRUE(run.reached);
  const Answer busy = run.call("scan_cleanup_candidates", json::object());
  EXPECT_EQ(busy.status, 422);
  EXPECT_NE(busy.body.find("operationBusy"), std::string::npos) << busy.body;
  EXPECT_EQ(run.call("cancel_cleanup_scan", json::object()).body, "null");
  EXPECT_EQ(run.call("cancel_cleanup_execution", json::object()).body, "null");
  quillvane_test::write_file(run.gate, "");
  const Answer done = run.running.get();
  ASSERT_EQ(done.status, 200) << done.body;
  const json result = done.value();
  EXPECT_EQ(result["record"]["outcome"], "cancelled");
  for (const auto& action : result["actions"]) {
    EXPECT_EQ(action["reasonCode"], "cancelled") << action.dump();
  }
  EXPECT_TRUE(fs::exists(run.f.p.temp / "old.tmp")) << "the rule after the cancel never ran";
}

} // namespace
