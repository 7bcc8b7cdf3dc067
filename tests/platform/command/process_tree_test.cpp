// The process-tree wait with real processes: an orphaned grandchild keeps the
// tree alive, the uninstaller's exit code comes back, and a program that never
// ends is left running when the wait is cancelled or times out.
#include "platform/command/process_tree.hpp"
#include "tests/support/temp_tree.hpp"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace quillvane_platform::command;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TreeLaunch shell(std::string script) {
  return {{"/bin/sh", "-c", std::move(script)}, {"PATH=/usr/bin:/bin"}};
}

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

TEST(ProcessTreeWait, WaitsForAnOrphanedGrandchildAndReturnsTheExitCode) {
  const auto marker = quillvane_test::make_temp_dir("tree") / "grandchild-done";
  const auto result = run_and_wait_for_tree(
      shell("(sleep 0.5; touch '" + marker.string() + "') & exit 3"), {}, 30s);
  ASSERT_EQ(result.end, TreeWaitEnd::Ended);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_TRUE(fs::exists(marker)) << "the wait ended before the orphaned grandchild";
  EXPECT_GE(result.descendant_count, 1u) << "the orphan was not followed as a member";
}

std::string program_name(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
  std::string first;
  std::getline(file, first, '\0');
  return first;
}

TEST(ProcessTreeWait, MembersThatServeOthersDoNotHoldTheWait) {
  auto launch = shell("sleep 30 & exit 4");
  launch.background = [](pid_t pid) { return program_name(pid) == "sleep"; };
  const auto start = std::chrono::steady_clock::now();
  const auto result = run_and_wait_for_tree(launch, {}, 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_EQ(result.end, TreeWaitEnd::Ended);
  EXPECT_EQ(result.exit_code, 4) << "the program's own exit code, before the tree ended";
  EXPECT_TRUE(result.background_left);
  EXPECT_TRUE(alive(result.holder)) << "the service is left to end on its own";
  ::kill(-result.holder, SIGKILL);

  // Any other member still holds it.
  auto held = shell("sleep 1 & exit 4");
  held.background = [](pid_t) { return false; };
  const auto waited = run_and_wait_for_tree(held, {}, 20s);
  ASSERT_EQ(waited.end, TreeWaitEnd::Ended);
  EXPECT_FALSE(waited.background_left);
  EXPECT_FALSE(alive(waited.holder));
}

TEST(ProcessTreeWait, TheProgramStartsWithNothingOfThisProcessOpen) {
  const auto listing = quillvane_test::make_temp_dir("tree") / "descriptors";
  ::signal(SIGPIPE, SIG_IGN); // ignored here, as the served program may have it
  // Inheritable descriptors of this process, as a library might leave them.
  const int leaked[] = {::open("/dev/null", O_RDONLY), ::open("/dev/null", O_RDONLY),
                        ::open("/dev/null", O_RDONLY)};
  const auto result = run_and_wait_for_tree(
      shell("ls /proc/self/fd > '" + listing.string() + "'; kill -PIPE $$; exit 0"), {}, 30s);
  ::signal(SIGPIPE, SIG_DFL);
  for (const int fd : leaked)
    ::close(fd);
  ASSERT_EQ(result.end, TreeWaitEnd::Ended);
  EXPECT_EQ(result.exit_code, 128 + SIGPIPE) << "an ignored signal reached the uninstaller";
  std::ifstream file(listing);
  std::vector<std::string> descriptors;
  for (std::string fd; file >> fd;)
    descriptors.push_back(fd);
  // 0-2, the listing and ls's own descriptor of /proc/self/fd.
  EXPECT_LE(descriptors.size(), 5u);
}

// Snapshots as /proc would give them: (pid, parent, start time).
TEST(ProcessTreeMembership, AProcessJoinsOnlyBelowAMemberThatStillHoldsItsPid) {
  ProcessTreeMembers members({100, 1, 500});
  members.grow({{101, 100, 510}, {102, 101, 520}, {103, 7, 530}});
  EXPECT_TRUE(members.contains(101, 510));
  EXPECT_TRUE(members.contains(102, 520)) << "a grandchild belongs to the tree";
  EXPECT_FALSE(members.contains(103, 530)) << "an unrelated process";
  EXPECT_EQ(members.size(), 3u);

  // 101 ended and an unrelated process took its pid: neither it nor its
  // children join, though they started after the member did.
  members.grow({{101, 7, 600}, {104, 101, 610}});
  EXPECT_FALSE(members.contains(101, 600));
  EXPECT_FALSE(members.contains(104, 610));
  // A process that claims a member as parent but started before it.
  members.grow({{105, 100, 400}});
  EXPECT_FALSE(members.contains(105, 400));
  EXPECT_EQ(members.size(), 3u);
}

TEST(ProcessTreeWait, CancelAndTimeOutStopWaitingButNotTheProgram) {
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const auto cancelled = run_and_wait_for_tree(
      shell("sleep 30"), [&] { return cancel.load(); }, 60s);
  canceller.join();
  EXPECT_EQ(cancelled.end, TreeWaitEnd::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(alive(cancelled.holder)) << "a cancelled wait leaves the uninstaller running";

  const auto timed_out = run_and_wait_for_tree(shell("sleep 30"), {}, 150ms);
  EXPECT_EQ(timed_out.end, TreeWaitEnd::TimedOut);
  EXPECT_TRUE(alive(timed_out.holder));
  for (const auto holder : {cancelled.holder, timed_out.holder}) {
    ::kill(-holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
}

TEST(ProcessTreeWait, AMissingProgramIsALaunchFailure) {
  const auto result = run_and_wait_for_tree({{"/nonexistent/uninst"}, {}}, {}, 5s);
  EXPECT_EQ(result.end, TreeWaitEnd::LaunchFailed);
  EXPECT_EQ(result.launch_error, ENOENT);
}

} // namespace
