// The process snapshot from /proc: real child processes, one of them started
// the way Wine starts a Windows program (its loader as the executable, the
// Windows image path as the first argument).
#include "platform/linux/inventory/processes.hpp"
#include "tests/support/temp_tree.hpp"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace quillvane_platform::linux_host::inventory;
namespace fs = std::filesystem;

// Owns a forked child: a started one (pid > 0) is killed with SIGKILL and reaped on destruction,
// so a failed assertion leaves no running child or zombie. A failed fork keeps -1 and nothing is
// done.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Forks and execs program with argv, whose first element is chosen by the caller and need not
// match the path. The child exits 127 if exec fails.
Child start(const fs::path& program, std::vector<std::string> argv) {
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    std::vector<char*> args;
    for (auto& arg : argv)
      args.push_back(arg.data());
    args.push_back(nullptr);
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  // Wait until the child runs its program (its exe link changes).
  for (int i = 0; i < 200; ++i) {
    // Polls up to 200 times, 10 ms apart (about 2 s), until /proc/<pid>/exe equals the canonical
    // program path. Until then the child still shows the test binary it was forked from. After the
    // last try it returns anyway.
    std::error_code error;
    if (fs::read_symlink("/proc/" + std::to_string(child.pid) + "/exe", error) ==
        fs::canonical(program))
      break;
    ::usleep(10'000);
  }
  return child;
}

// Returns a pointer into list, valid only while that vector lives, or null when the pid is absent.
const quillvane_platform::contracts::ProcessEntry*
find(const std::vector<quillvane_platform::contracts::ProcessEntry>& list, pid_t pid) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.pid == pid; });
  return it == list.end() ? nullptr : &*it;
}

TEST(ProcessSnapshot, ReadsNativeAndWineProcesses) {
  const fs::path prefix = std::getenv("WINEPREFIX");
  // drive_c/Apps plus a dosdevices/c: link to ../drive_c let the Windows path C:\Apps\Probe.exe
  // resolve to a file inside the prefix.
  fs::create_directories(prefix / "drive_c" / "Apps");
  fs::create_directories(prefix / "dosdevices");
  fs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
  const fs::path bin = quillvane_test::make_temp_dir("bin");
  // A copy of sleep named wine64-preloader stands in for the loader. The snapshot takes its first
  // argument as the Windows image path and maps it through the prefix's drive link.
  fs::copy_file("/bin/sleep", bin / "wine64-preloader");

  Child native = start("/bin/sleep", {"sleep", "30"});
  Child windows = start(bin / "wine64-preloader", {"C:\\Apps\\Probe.exe", "30"});
  auto snapshot = capture_process_snapshot({});
  ASSERT_TRUE(snapshot) << snapshot.error();
  const auto* plain = find(*snapshot, native.pid);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->name, "sleep");
  EXPECT_EQ(plain->command_line, (std::vector<std::string>{"sleep", "30"}));
  // For a native process, entry is the resolved exe link.
  EXPECT_EQ(plain->entry, fs::canonical("/bin/sleep").string());
  const auto* wine = find(*snapshot, windows.pid);
  ASSERT_NE(wine, nullptr);
  EXPECT_EQ(wine->entry, (prefix / "drive_c" / "Apps" / "Probe.exe").string());
}

TEST(ProcessSnapshot, SkipsVanishedEntriesAndHonoursCancellation) {
  // A fake /proc: 100 is complete, 200 has no files, 300 has an empty command line, and "self" is
  // not a number.
  const fs::path proc = quillvane_test::make_temp_dir("proc");
  quillvane_test::write_file(proc / "100" / "comm", "alive\n");
  // The explicit length of 19 keeps the embedded NULs that separate the arguments.
  quillvane_test::write_file(proc / "100" / "cmdline", std::string("/usr/bin/alive\0--x\0", 19));
  fs::create_directories(proc / "200"); // ended while it was read: no files left
  quillvane_test::write_file(proc / "300" / "comm", "kthreadd\n");
  quillvane_test::write_file(proc / "300" / "cmdline", ""); // a kernel thread
  quillvane_test::write_file(proc / "self" / "comm", "x\n");
  auto snapshot = capture_process_snapshot({}, proc);
  ASSERT_TRUE(snapshot);
  // Only 100 survives: 200 has nothing to read, 300's empty command line is skipped, and "self" is
  // not a pid.
  ASSERT_EQ(snapshot->size(), 1u);
  EXPECT_EQ((*snapshot)[0].entry, "alive"); // no exe link readable: the short name
  EXPECT_EQ((*snapshot)[0].command_line, (std::vector<std::string>{"/usr/bin/alive", "--x"}));

  // A cancel callback that returns true fails the whole snapshot instead of giving a partial list.
  // A missing root fails with a resolve error.
  auto cancelled = capture_process_snapshot([] { return true; }, proc);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "windows_process_snapshot_failed reason=cancelled");
  EXPECT_TRUE(capture_process_snapshot({}, proc / "missing")
                  .error()
                  .starts_with("windows_process_snapshot_resolve_failed error="));
}

} // namespace
