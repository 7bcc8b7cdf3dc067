/*
 * Runs run_controlled_command end to end against small shell scripts written into temporary
 * folders, and checks the result or error that comes back. Each test builds its command through
 * command_for, which pins the script's identity at that moment and sets shared defaults; the test
 * then changes only the field it is about. The cases cover output caps, time-outs and cancellation
 * ending the whole process tree, replaced or invalid executables, the isolated environment, and
 * which user's rights a program gets when this process is root. Several checks read /proc, so the
 * tests assume Linux.
 */
#include "platform/command/controlled.hpp"
#include "platform/support/path_text.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_tree.hpp"
#include "tests/support/unprivileged.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qc = quillvane_platform::command;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Adds a /bin/sh header and sets permissions to owner read, write and execute only, so the file
// passes the header and exec-bit checks that RefusesWhatIsNotAnExecutable shows failing otherwise.
// The default replace mode leaves group and others with no rights at all.
fs::path write_script(const fs::path& path, const std::string& body) {
  quillvane_test::write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// The identity is read here, when the command is built, so any later change to the file is
// measured against this snapshot. A failed read records a test failure but still returns a command
// with a default identity. Each output cap is 1 << 20 = 1048576 bytes.
qc::ControlledCommand command_for(const fs::path& program, std::vector<std::string> args = {}) {
  auto identity = qc::read_file_identity(program);
  EXPECT_TRUE(identity.has_value()) << program;
  qc::ControlledCommand command;
  command.command_id = "test-command";
  command.executable = identity.value_or(qc::ExecutableIdentity{});
  command.arguments = std::move(args);
  command.environment_policy = qc::EnvironmentPolicy::Inherit;
  command.stdout_cap = 1 << 20;
  command.stderr_cap = 1 << 20;
  command.timeout = 60s;
  return command;
}

} // namespace

TEST(ControlledCommand, CompletesWithOutputExitCodeAndStderrCount) {
  quillvane_test::LogCapture logs;
  const auto dir = quillvane_test::make_temp_dir();
  const auto script =
      write_script(dir / "tool", "printf 'hello %s' \"$1\"; printf 'abc' >&2; exit 1");
  // The argument contains a space, a semicolon and $(x). Seeing it verbatim in stdout shows it
  // reached the script as one argv entry, with no shell splitting or expansion.
  auto result = qc::run_controlled_command(command_for(script, {"a b; $(x)"}));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->stdout_data, "hello a b; $(x)");
  // stderr is counted, not kept: the 3 bytes of "abc" give 3.
  EXPECT_EQ(result->stderr_bytes, 3u);
  EXPECT_EQ(result->exit_code, 1u);
  // stdout_bytes=15 is "hello " (6 bytes) plus the 9-byte argument. status=completed with
  // success=false shows that a nonzero exit is still a completed run.
  EXPECT_TRUE(logs.contains(
      "controlled_command_finished command_id=test-command environment_policy=inherit "
      "status=completed success=false stdout_bytes=15 stderr_bytes=3 elapsed_ms="));
}

TEST(ControlledCommand, OutputAtTheCapIsAcceptedAndOneByteMoreIsRefused) {
  const auto dir = quillvane_test::make_temp_dir();
  // Prints $1 bytes to the stream named by $2.
  const auto script = write_script(
      dir / "emit",
      R"(if [ "$2" = err ]; then head -c "$1" /dev/zero >&2; else head -c "$1" /dev/zero; fi)");
  // bytes is passed as text, because it becomes the script's first argument to head -c.
  struct Case {
    const char* bytes;
    const char* stream;
    bool accepted;
  };
  // Each stream is tried at exactly the 100000-byte cap and at one byte over, so the boundary is
  // inclusive.
  for (const Case c : {Case{"100000", "out", true}, Case{"100001", "out", false},
                       Case{"100000", "err", true}, Case{"100001", "err", false}}) {
    auto command = command_for(script, {c.bytes, c.stream});
    command.stdout_cap = 100000;
    command.stderr_cap = 100000;
    auto result = qc::run_controlled_command(command);
    if (c.accepted) {
      ASSERT_TRUE(result.has_value()) << c.bytes << c.stream;
      // For the stderr cases the script writes nothing to stdout, so the expected size is 0.
      EXPECT_EQ(result->stdout_data.size(), std::string(c.stream) == "out" ? 100000u : 0u);
    } else {
      ASSERT_FALSE(result.has_value()) << c.bytes << c.stream;
      EXPECT_EQ(result.error(), qc::ControlledCommandError::OutputLimitExceeded);
    }
  }
}

// cat /dev/zero never stops by itself, so only the 4 << 20 = 4194304-byte stdout cap can end this
// run. exec makes cat take the shell's place.
TEST(ControlledCommand, FloodPastTheCapIsKilled) {
  quillvane_test::LogCapture logs;
  const auto dir = quillvane_test::make_temp_dir();
  const auto script = write_script(dir / "flood", "exec cat /dev/zero");
  auto command = command_for(script);
  command.stdout_cap = 4 << 20;
  auto result = qc::run_controlled_command(command);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), qc::ControlledCommandError::OutputLimitExceeded);
  // Even a killed run must log exactly one finished event, and that event carries the limit
  // status.
  const auto lines = logs.events("controlled_command_finished");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("status=outputLimitExceeded"), std::string::npos);
}

// The background sleep keeps the inherited stdout open, so the call can return within the 300 ms
// time-out only if the grandchild dies too.
TEST(ControlledCommand, TimeOutKillsTheGroupSoAGrandchildHoldingThePipeCannotHangTheCall) {
  const auto dir = quillvane_test::make_temp_dir();
  // The grandchild inherits stdout and outlives its parent's own sleep.
  const auto script = write_script(dir / "slow", "sleep 300 & echo $! > \"$1\"; sleep 300");
  auto command = command_for(script, {(dir / "grandchild.pid").string()});
  command.timeout = 300ms;
  auto result = qc::run_controlled_command(command);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), qc::ControlledCommandError::TimedOut);
  std::ifstream pid_file(dir / "grandchild.pid");
  pid_t grandchild = 0;
  pid_file >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Killed with its group: it is gone or a zombie waiting for its new parent.
  for (int i = 0; i < 500 && ::kill(grandchild, 0) == 0; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    // A zombie counts as ended: it no longer runs and only waits to be reaped.
    if (state == "Z" || state.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
  std::string pid, comm, state;
  stat >> pid >> comm >> state;
  EXPECT_TRUE(state.empty() || state == "Z") << state;
}

// setsid puts the grandchild in a new session and process group, so killing the child's group
// cannot reach it. The test still expects it to be gone, and the call to return well before the
// 300-second sleeps end.
TEST(ControlledCommand, ATimeOutEndsTheWholeTreeEvenWhatLeftTheSession) {
  const auto dir = quillvane_test::make_temp_dir();
  // The child records its pid, the grandchild leaves the session and the
  // process group and records its own; both would run for five minutes.
  const auto script = write_script(dir / "escape", R"(echo $$ > "$1.child"
setsid sh -c 'echo $$ > "$1"; exec sleep 300' sh "$1" & sleep 300)");
  auto command = command_for(script, {(dir / "escaped.pid").string()});
  command.timeout = 500ms;
  const auto start = std::chrono::steady_clock::now();
  auto result = qc::run_controlled_command(command);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), qc::ControlledCommandError::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (const char* name : {"escaped.pid", "escaped.pid.child"}) {
    std::ifstream pid_file(dir / name);
    pid_t pid = 0;
    pid_file >> pid;
    ASSERT_GT(pid, 0) << name;
    // A process that is still listed in /proc fails the test and is then killed with SIGKILL, so
    // it does not outlive the test.
    const bool left = fs::exists("/proc/" + std::to_string(pid));
    EXPECT_FALSE(left) << name << " survived the time-out";
    if (left) ::kill(pid, SIGKILL);
  }
}

// The callback returns false on its first three calls and true from the fourth, so cancellation
// arrives only after the runner has polled several times.
TEST(ControlledCommand, CancellationStopsTheRun) {
  const auto dir = quillvane_test::make_temp_dir();
  const auto script = write_script(dir / "slow", "sleep 300");
  auto command = command_for(script);
  std::atomic<int> polls{0};
  command.is_cancelled = [&] { return ++polls > 3; };
  auto result = qc::run_controlled_command(command);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), qc::ControlledCommandError::Cancelled);
}

// The command is built before the swap, so its identity belongs to the removed file. A missing
// marker proves the replacement never started.
TEST(ControlledCommand, AReplacedExecutableDoesNotStart) {
  const auto dir = quillvane_test::make_temp_dir();
  const auto marker = dir / "started";
  const auto script = write_script(dir / "tool", "touch \"$1\"");
  auto command = command_for(script, {marker.string()});
  // Same name, same size, new inode.
  fs::remove(script);
  // The new file has the same content and size, so only identity fields such as the inode can tell
  // it apart.
  write_script(script, "touch \"$1\"");
  auto result = qc::run_controlled_command(command);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), qc::ControlledCommandError::ExecutableChanged);
  EXPECT_FALSE(fs::exists(marker));
}

// read_file_identity rejects a relative path and a folder outright. Files without the exec bit or
// the #! header still get an identity but fail verification. A file deleted after its identity was
// read fails verification the same way.
TEST(ControlledCommand, RefusesWhatIsNotAnExecutable) {
  const auto dir = quillvane_test::make_temp_dir();
  EXPECT_FALSE(qc::read_file_identity("relative/tool").has_value());
  EXPECT_FALSE(qc::read_file_identity(dir).has_value());
  // write_file is used without a chmod, so this file has no exec bit.
  quillvane_test::write_file(dir / "no-exec-bit", "#!/bin/sh\n");
  quillvane_test::write_file(dir / "no-header", "echo hi\n");
  fs::permissions(dir / "no-header", fs::perms::owner_all);
  for (const char* name : {"no-exec-bit", "no-header"}) {
    auto identity = qc::read_file_identity(dir / name);
    ASSERT_TRUE(identity.has_value()) << name;
    auto verified = qc::verify_executable_identity(*identity);
    ASSERT_FALSE(verified.has_value()) << name;
    EXPECT_EQ(verified.error(), qc::ControlledCommandError::InvalidExecutable) << name;
  }
  auto gone = qc::read_file_identity(write_script(dir / "gone", ""));
  ASSERT_TRUE(gone.has_value());
  fs::remove(dir / "gone");
  EXPECT_EQ(qc::verify_executable_identity(*gone).error(),
            qc::ControlledCommandError::InvalidExecutable);
}

TEST(ControlledCommand, IsolatedChildSeesOnlyTheKeptVariablesAndRunsInTheTempFolder) {
  const auto dir = quillvane_test::make_temp_dir();
  ::setenv("QUILLVANE_SECRET_FOR_TEST", "x", 1);
  const auto script = write_script(dir / "show", "pwd; env");
  auto command = command_for(script);
  command.environment_policy = qc::EnvironmentPolicy::Isolated;
  auto result = qc::run_controlled_command(command);
  ::unsetenv("QUILLVANE_SECRET_FOR_TEST");
  ASSERT_TRUE(result.has_value());
  // The first line is pwd's output; every line after it is one NAME=value from env.
  std::istringstream lines(result->stdout_data);
  std::string cwd;
  std::getline(lines, cwd);
  // Both paths are canonicalised because the temp directory may be reached through a symlink.
  EXPECT_TRUE(quillvane_platform::support::paths_equal(fs::canonical(cwd),
                                                       fs::canonical(fs::temp_directory_path())));
  // PWD, SHLVL, _ and OLDPWD are set by sh itself, so they are allowed even though the runner does
  // not pass them on.
  const std::set<std::string> allowed = {"PATH", "HOME", "USER", "LANG", "LC_ALL", "TMPDIR",
                                         "WINEPREFIX",
                                         // set by the shell itself
                                         "PWD", "SHLVL", "_", "OLDPWD"};
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    // The name is everything before the first '='; a line without one is taken whole.
    const auto name = line.substr(0, line.find('='));
    seen.insert(name);
    EXPECT_TRUE(allowed.count(name) || name.starts_with("XDG_")) << name;
  }
  EXPECT_TRUE(seen.count("HOME"));
  // Isolation must keep HOME and XDG_DATA_HOME, not just drop everything.
  EXPECT_TRUE(seen.count("XDG_DATA_HOME"));
}

namespace {

// The rights a stub reports: "uid gid groups...".
std::string reported_rights(const qc::ControlledCommand& command) {
  // Turning an error into "error:" plus its word lets each caller check either outcome with one
  // string comparison.
  auto result = qc::run_controlled_command(command);
  if (!result)
    return std::string("error:") + std::string(qc::controlled_command_error_word(result.error()));
  return result->stdout_data;
}

// Prints the effective uid, the effective gid, then every group id, separated by spaces.
constexpr const char* kReportRights = "echo \"$(id -u) $(id -g) $(id -G)\"";

// True if any of those words is exactly "0", meaning root as uid, as gid or as any group.
bool reports_root(const std::string& rights) {
  std::istringstream words(rights);
  for (std::string word; words >> word;)
    if (word == "0") return true;
  return false;
}

} // namespace

TEST(ControlledCommandRights, AsRootAProgramOthersCanChangeNeverRunsWithRootsRights) {
  // The rights-dropping rule applies only while this process is root, so the test is skipped
  // otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "the rule only drops rights while this process is root";
  const auto dir = quillvane_test::make_temp_dir("rights");

  // Owned by an unprivileged user in a folder of its own: runs as that user,
  // with its group and without root's supplementary groups.
  const auto user_folder = dir / "user-tools";
  fs::create_directories(user_folder);
  const auto user_stub = write_script(user_folder / "tool", kReportRights);
  ::chmod(user_stub.c_str(), 0755);
  quillvane_test::give_to_unprivileged_user(user_folder);
  const auto as_user = reported_rights(command_for(user_stub));
  // The first word, the uid, must be the unprivileged id, and no root group may remain.
  EXPECT_EQ(as_user.substr(0, as_user.find(' ')), std::to_string(quillvane_test::kUnprivilegedId))
      << as_user;
  EXPECT_FALSE(reports_root(as_user)) << as_user;

  // Root's file in a root-owned folder that its group may write: refused,
  // whatever the policy.
  const auto open_folder = dir / "group-writable";
  fs::create_directories(open_folder);
  const auto exposed = write_script(open_folder / "tool", kReportRights);
  ::chmod(exposed.c_str(), 0755);
  ::chmod(open_folder.c_str(), 0775);
  for (const auto policy : {qc::EnvironmentPolicy::Inherit, qc::EnvironmentPolicy::Isolated}) {
    auto command = command_for(exposed);
    command.environment_policy = policy;
    EXPECT_EQ(reported_rights(command), "error:refused");
  }
  // A file others may write is refused the same way.
  const auto closed_folder = dir / "closed";
  fs::create_directories(closed_folder);
  const auto writable = write_script(closed_folder / "writable", kReportRights);
  ::chmod(writable.c_str(), 0757);
  EXPECT_EQ(reported_rights(command_for(writable)), "error:refused");

  // A user's file in that group-writable folder runs as its owner.
  const auto user_in_open = write_script(open_folder / "user-tool", kReportRights);
  ::chmod(user_in_open.c_str(), 0755);
  ::lchown(user_in_open.c_str(), quillvane_test::kUnprivilegedId, quillvane_test::kUnprivilegedId);
  quillvane_test::make_reachable(open_folder);
  // The same group-writable folder is not a refusal here: a file owned by the unprivileged user
  // runs, as that user.
  const auto dropped = reported_rights(command_for(user_in_open));
  EXPECT_EQ(dropped.substr(0, dropped.find(' ')), std::to_string(quillvane_test::kUnprivilegedId))
      << dropped;

  // Root's own file in closed folders keeps root's rights (the sandbox lies
  // below the sticky /tmp).
  const auto own = write_script(closed_folder / "own", kReportRights);
  ::chmod(own.c_str(), 0755);
  const auto as_root = reported_rights(command_for(own));
  // A uid of 0 shows that root's own file, in folders only root can change, keeps root's rights.
  EXPECT_EQ(as_root.substr(0, as_root.find(' ')), "0") << as_root;
}

// A script planted at the prefix's PowerShell path would create the marker if it started. The test
// expects a refusal, no marker, and a log line giving insideWinePrefix as the reason.
TEST(ControlledCommandRights, NothingInTheWinePrefixRunsNatively) {
  const fs::path prefix = std::getenv("WINEPREFIX");
  const auto folder = prefix / "drive_c" / "windows" / "system32" / "WindowsPowerShell" / "v1.0";
  fs::create_directories(folder);
  const auto marker = quillvane_test::make_temp_dir("ran") / "ran";
  const auto planted =
      write_script(folder / "powershell.exe", "touch '" + marker.string() + "'; echo '[]'");
  ::chmod(planted.c_str(), 0755);
  quillvane_test::LogCapture logs;
  EXPECT_EQ(reported_rights(command_for(planted)), "error:refused");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(
      logs.contains("outside_program_refused command_id=test-command reason=insideWinePrefix"));
}

TEST(ControlledCommand, AnEndedProgramLeavesNothingRunning) {
  const auto dir = quillvane_test::make_temp_dir();
  // The background sleep sends all three of its streams to /dev/null, so it holds no pipe open.
  // Its pid is printed for the test to check.
  const auto script =
      write_script(dir / "leaves", "sleep 300 </dev/null >/dev/null 2>&1 & echo $!; exit 0");
  const auto start = std::chrono::steady_clock::now();
  auto result = qc::run_controlled_command(command_for(script));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 0u);
  // The call must return quickly even though the sleep would run for 300 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // atoi stops at the trailing newline, leaving just the pid.
  const pid_t left = std::atoi(result->stdout_data.c_str());
  ASSERT_GT(left, 0);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(left))) << "the background child survived";
}
