// Busy refusal and cancellation of a running analysis over HTTP against the
// real program. The slow-file-system shim holds the program's directory
// reading on the analysed folder, so "while it runs" is a fact the test sees
// (the shim's marker file), not a guess about timing.
#include "tests/app/ipc_post.hpp"
#include "tests/app/served_program.hpp"
#include "tests/support/temp_tree.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using quillvane_test::Answer;
using quillvane_test::post;

std::uint64_t sum_of_files(const fs::path& root) {
  std::uint64_t sum = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) sum += e.file_size();
  }
  return sum;
}

std::vector<std::string> held_environment(const fs::path& held, const fs::path& gate,
                                          bool plain_walk) {
  std::vector<std::string> env{std::string("LD_PRELOAD=") + QUILLVANE_SLOW_FS_LIBRARY,
                               "QUILLVANE_SLOW_FS_DIR=" + held.string(),
                               "QUILLVANE_SLOW_FS_GATE=" + gate.string()};
  if (plain_walk) env.emplace_back("QUILLVANE_DISABLE_WINDOWS_FILE_LAYOUT=1");
  return env;
}

fs::path make_held_tree(const std::string& name) {
  fs::path root = fs::canonical(quillvane_test::make_temp_dir(name));
  quillvane_test::write_sized_file(root / "held" / "top.txt", 500);
  quillvane_test::write_sized_file(root / "held" / "sub" / "a.bin", 3000);
  quillvane_test::write_sized_file(root / "held" / "sub" / "deeper" / "c.txt", 7);
  quillvane_test::write_sized_file(root / "other" / "x.bin", 10);
  return root;
}

// The arguments of a fresh scan of `path` by one of the two disk tasks.
json scan_args(const std::string& command, const fs::path& path, bool refresh = true) {
  if (command == "find_large_files") {
    return {{"path", path.string()}, {"minimumBytes", 0}, {"refresh", refresh}};
  }
  return {{"path", path.string()}, {"refresh", refresh}};
}

// A served program whose first scan of `held` (an analysis unless another
// command is named) is waiting inside that folder. Members are built in this
// order and the gate always opens before the program is stopped.
struct HeldAnalysis {
  explicit HeldAnalysis(bool plain_walk, const std::string& command = "analyze_path")
      : root(make_held_tree("held-analysis")), held(root / "held"), other(root / "other"),
        gate(root / "gate"), program(held_environment(held, gate, plain_walk)) {
    running = std::async(std::launch::async,
                         [this, command] { return call(command, scan_args(command, held)); });
    const fs::path marker = gate.string() + ".reached";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < give_up &&
           running.wait_for(std::chrono::milliseconds(2)) == std::future_status::timeout) {
    }
    reached = fs::exists(marker);
  }
  ~HeldAnalysis() {
    release();
    if (running.valid()) running.wait();
  }

  void release() { quillvane_test::write_file(gate, ""); }
  Answer first_answer() {
    release();
    return running.get();
  }
  Answer call(const std::string& name, const json& args) {
    return post(program.port, program.token, name, args);
  }

  const fs::path root, held, other, gate;
  quillvane_test::ServedProgram program;
  std::future<Answer> running;
  bool reached = false;
};

// Both ways of listing a tree: the parallel walk (default) and the plain walk.
class AnalysisWhileHeld : public testing::TestWithParam<bool> {};

TEST_P(AnalysisWhileHeld, SecondDiskTaskIsRefusedAsBusyAndOtherCancelsLeaveItRunning) {
  HeldAnalysis run(GetParam());
  ASSERT_TRUE(run.reached);

  struct Case {
    const char* command;
    json args;
  };
  const Case cases[] = {
      {"analyze_path", scan_args("analyze_path", run.other)},
      {"find_large_files", scan_args("find_large_files", run.other)},
  };
  for (const auto& c : cases) {
    const Answer busy = run.call(c.command, c.args);
    EXPECT_EQ(busy.status, 422) << c.command;
    EXPECT_EQ(busy.body, std::string(R"({"code":"operationBusy","details":{"operation":")") +
                             c.command + R"("},"retryable":true})");
    const std::string deferred =
        std::string("command_deferred operation=") + c.command + " reason=operation_busy";
    const std::string seen = quillvane_test::ServedProgram::wait_for_log(deferred);
    EXPECT_NE(seen.find(deferred), std::string::npos) << seen;
  }
  // A cancel of another kind answers at once and does not touch the analysis.
  const Answer other_cancel = run.call("cancel_large_files", json::object());
  EXPECT_EQ(other_cancel.status, 200);
  EXPECT_EQ(other_cancel.body, "null");

  const Answer first = run.first_answer();
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::parse(first.body)["totalBytes"], sum_of_files(run.held));

  // The lock went with the finished analysis: the refused task now runs.
  const Answer again = run.call("analyze_path", scan_args("analyze_path", run.other));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body)["totalBytes"], 10u);
  const std::string output =
      quillvane_test::ServedProgram::wait_for_log("operation_finished operation_id=2");
  // The held run went the way the parameter chose.
  EXPECT_EQ(output.find("analysis_fast_scan_finished operation_id=1") != std::string::npos,
            !GetParam())
      << output;
  EXPECT_EQ(output.find("command_failed operation=analyze_path"), std::string::npos) << output;
  EXPECT_EQ(output.find("command_failed operation=find_large_files"), std::string::npos) << output;
}

TEST_P(AnalysisWhileHeld, CancelStopsTheRunningScanAndReleasesTheLock) {
  struct Case {
    const char* command;
    const char* cancel;
    const char* kind;
  };
  const Case cases[] = {
      {"analyze_path", "cancel_analysis", "analysis"},
      {"find_large_files", "cancel_large_files", "large_files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    HeldAnalysis run(GetParam(), c.command);
    ASSERT_TRUE(run.reached);

    const Answer cancel = run.call(c.cancel, json::object());
    EXPECT_EQ(cancel.status, 200);
    EXPECT_EQ(cancel.body, "null");

    const Answer first = run.first_answer();
    EXPECT_EQ(first.status, 422);
    EXPECT_EQ(first.body, std::string(R"({"code":"operationFailed","details":{"operation":")") +
                              c.command + R"("},"retryable":true})");
    const std::string failed = std::string("command_failed operation=") + c.command +
                               " code=OperationFailed error=operation cancelled";
    EXPECT_NE(quillvane_test::ServedProgram::wait_for_log(failed).find(failed), std::string::npos);
    const std::string finished = std::string("operation_finished operation_id=1 operation_kind=") +
                                 c.kind + " status=cancelled cancelled=true";
    EXPECT_NE(quillvane_test::ServedProgram::wait_for_log(finished).find(finished),
              std::string::npos);

    // Nothing of the cancelled run holds the lock or stands in for a result:
    // the same scan without refresh runs in full, and so does the other task.
    const Answer again = run.call(c.command, scan_args(c.command, run.held, false));
    EXPECT_EQ(again.status, 200) << again.body;
    const Answer analysis = run.call("analyze_path", scan_args("analyze_path", run.held));
    ASSERT_EQ(analysis.status, 200) << analysis.body;
    EXPECT_EQ(json::parse(analysis.body)["totalBytes"], sum_of_files(run.held));
  }
}

INSTANTIATE_TEST_SUITE_P(Walks, AnalysisWhileHeld, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "PlainWalk" : "ParallelWalk";
                         });

// SIGTERM while a command runs: the operation is cancelled and the program
// ends within a bounded time, also when the work cannot see the cancel.
TEST(ServeShutdown, TerminationCancelsTheRunningAnalysisAndEndsTheProgram) {
  HeldAnalysis run(true);
  ASSERT_TRUE(run.reached);
  // The walk goes on shortly after the signal and meets its cancelled token.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.release();
  });
  const int status = run.program.terminate(std::chrono::seconds(30));
  release.join();
  ASSERT_NE(status, -1) << "still running 30 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = quillvane_test::ServedProgram::wait_for_log("operation_finished");
  EXPECT_NE(log.find("operation_kind=analysis status=cancelled cancelled=true"), std::string::npos)
      << log;
}

TEST(ServeShutdown, TerminationEndsTheProgramWhileACommandStaysStuck) {
  HeldAnalysis run(true);
  ASSERT_TRUE(run.reached);
  // The gate stays shut: the walk never returns. The program still ends.
  const int status = run.program.terminate(std::chrono::seconds(30));
  ASSERT_NE(status, -1) << "still running 30 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The script engine's library starts a thread before the program can block
// its stop signals. A SIGTERM that the kernel hands to that thread must still
// take the orderly way out, not the default one that kills the process.
TEST(ServeShutdown, AStopSignalOnALibraryThreadEndsTheProgramInOrder) {
  quillvane_test::ServedProgram program;
  ASSERT_GT(program.port, 0);
  const pid_t pid = program.pid();
  pid_t open_thread = 0;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
    const pid_t tid = std::stoi(task.path().filename().string());
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
      if (tid != pid && (blocked & (1ULL << (SIGTERM - 1))) == 0) open_thread = tid;
    }
  }
  if (open_thread == 0) GTEST_SKIP() << "no thread of the program leaves SIGTERM open";
  ASSERT_EQ(::syscall(SYS_tgkill, pid, open_thread, SIGTERM), 0);
  const int status = program.wait_for_exit(std::chrono::seconds(30));
  ASSERT_NE(status, -1) << "still running 30 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
