// The process-tree wait with real processes: an orphaned grandchild keeps the
// tree alive, the uninstaller's exit code comes back, and a program that never
// ends is left running when the wait is cancelled or times out.
#include "platform/linux/native_uninstall/process_tree.hpp"
#include "tests/support/temp_tree.hpp"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace quillvane_platform::linux_host::native_uninstall;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TreeLaunch shell(std::string script) {
  // Runs a shell script with an environment holding only PATH.
  return {{"/bin/sh", "-c", std::move(script)}, {"PATH=/usr/bin:/bin"}};
}

bool alive(pid_t pid) {
  // Signal 0 sends nothing; kill only reports whether the process exists and may be signalled.
  return ::kill(pid, 0) == 0;
}

TEST(ProcessTreeWait, WaitsForAnOrphanedGrandchildAndReturnsTheExitCode) {
  const auto marker = quillvane_test::make_temp_dir("tree") / "grandchild-done";
  // The shell exits 3 at once while its backgrounded subshell runs on for half a second, so the
  // marker exists only if the wait outlasted the orphan.
  const auto result = run_and_wait_for_tree(
      shell("(sleep 0.5; touch '" + marker.string() + "') & exit 3"), {}, 30s);
  ASSERT_EQ(result.end, TreeWaitEnd::ended);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_TRUE(fs::exists(marker)) << "the wait ended before the orphaned grandchild";
}

TEST(ProcessTreeWait, CancelAndTimeOutStopWaitingButNotTheProgram) {
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  // The canceller sets the flag after 200 ms, and the wait must notice it long before its 60 s
  // limit.
  const auto cancelled = run_and_wait_for_tree(
      shell("sleep 30"), [&] { return cancel.load(); }, 60s);
  canceller.join();
  EXPECT_EQ(cancelled.end, TreeWaitEnd::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(alive(cancelled.holder)) << "a cancelled wait leaves the uninstaller running";

  const auto timed_out = run_and_wait_for_tree(shell("sleep 30"), {}, 150ms);
  EXPECT_EQ(timed_out.end, TreeWaitEnd::timed_out);
  EXPECT_TRUE(alive(timed_out.holder));
  // kill with -holder signals the whole process group whose id is holder, ending the sleeps, and
  // waitpid then reaps the holder.
  for (const auto holder : {cancelled.holder, timed_out.holder}) {
    ::kill(-holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
}

TEST(ProcessTreeWait, AMissingProgramIsALaunchFailure) {
  const auto result = run_and_wait_for_tree({{"/nonexistent/uninst"}, {}}, {}, 5s);
  EXPECT_EQ(result.end, TreeWaitEnd::launch_failed);
  EXPECT_EQ(result.launch_error, ENOENT);
}

TEST(ProcessTreeWait, AProcessStartedBeforeItsParentIsNotItsChild) {
  // The child pauses until it is killed below, so it is alive and started after this process.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(started_after(child, ::getpid()));
  EXPECT_FALSE(started_after(1, ::getpid())) << "init started before us";
  // A negative pid has no start time.
  EXPECT_FALSE(process_start_time(-5));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

} // namespace
