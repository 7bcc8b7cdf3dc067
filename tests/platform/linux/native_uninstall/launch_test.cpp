// Launching uninstallers: the parameter text as Wine hands it on, the exit
// codes, and whose rights a command of the user runs with while this program
// is root.
#include "platform/linux/native_uninstall/executors.hpp"
#include "platform/linux/native_uninstall/launch.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_tree.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace quillvane_platform::linux_host::native_uninstall;
namespace contracts = quillvane_platform::contracts;
namespace fs = std::filesystem;
using contracts::NativeUninstallFailureKind;
using Arguments = std::vector<std::string>;

TEST(UninstallLaunch, ParameterTextSplitsAsTheWindowsRuntimeReadsIt) {
  struct Case {
    std::string_view text;
    Arguments arguments;
  };
  // Each row pairs command-line text with the expected arguments. Quotes inside a word are dropped
  // while the spaces they enclose stay, so /D="C:\Program Files\App" gives one argument. An
  // unquoted space splits even a path, as in the _?= row.
  const Case cases[] = {
      {"", {}},
      {"  /S   /norestart ", {"/S", "/norestart"}},
      {R"(/D="C:\Program Files\App" /S)", {"/D=C:\\Program Files\\App", "/S"}},
      {"_?=C:\\Program Files\\App", {"_?=C:\\Program", "Files\\App"}},
      {R"(a\\\"b c)", {"a\\\"b", "c"}},    // 2n+1 backslashes: n and a quote
      {R"("a\\" b)", {"a\\", "b"}},        // 2n: n, and the quote closes
      {R"(a\b\\c)", {R"(a\b\\c)"}},        // backslashes not before a quote stay
      {R"("say ""hi""")", {"say \"hi\""}}, // "" inside quotes
      {"\"\"", {""}},                      // an empty quoted argument
      {"%TEMP% $HOME `x` ; | &", {"%TEMP%", "$HOME", "`x`", ";", "|", "&"}}, // nothing expanded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_windows_arguments(c.text), c.arguments) << c.text;
  }
}

TEST(UninstallLaunch, QuotedArgumentsReadBackUnchanged) {
  const Arguments arguments{"plain", "with space", "ends\\", "quote\"inside", R"(\\")", ""};
  for (const auto& argument : arguments) {
    // The quoted form must split back into exactly one argument equal to the input, covering the
    // empty string, a trailing backslash and an embedded quote.
    const auto quoted = quote_command_line_argument(argument);
    EXPECT_EQ(split_windows_arguments(quoted), Arguments{argument}) << quoted;
  }
}

TEST(UninstallLaunch, ExitCodesAndProductCodes) {
  // For both sources, 0 answers false and the two restart codes answer true.
  for (const auto source : {ExitCodeSource::Wine, ExitCodeSource::Native}) {
    EXPECT_EQ(interpret_exit_code(0, source), false);
    for (const std::uint32_t restart : {1641u, 3010u}) {
      EXPECT_EQ(interpret_exit_code(restart, source), true) << restart;
    }
  }
  // 105 and 194 are the restart codes only as Wine passes them on (8 bits).
  for (const std::uint32_t low_byte : {105u, 194u}) {
    EXPECT_EQ(interpret_exit_code(low_byte, ExitCodeSource::Wine), true) << low_byte;
  }
  // From a native source, each of these codes, 105 and 194 included, is a NativeFailure carrying
  // that same code.
  for (const std::uint32_t failed : {1u, 69u, 105u, 194u, 255u, 1603u}) {
    const auto answer = interpret_exit_code(failed, ExitCodeSource::Native);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, NativeUninstallFailureKind::NativeFailure);
    EXPECT_EQ(answer.error().native_code, failed);
  }
  // A product code is a braced GUID in either letter case. The refusals below lack the braces,
  // carry extra text, hold a non-hex G or a C in place of a hyphen, or are empty.
  EXPECT_TRUE(is_product_code("{6B29FC40-CA47-1067-B31D-00DD010662DA}"));
  EXPECT_TRUE(is_product_code("{6b29fc40-ca47-1067-b31d-00dd010662da}"));
  for (const char* refused :
       {"6B29FC40-CA47-1067-B31D-00DD010662DA", "{6B29FC40-CA47-1067-B31D-00DD010662DA} /i x.msi",
        "{6B29FC40-CA47-1067-B31D-00DD010662DG}", "{6B29FC40CCA47-1067-B31D-00DD010662DA}", ""}) {
    EXPECT_FALSE(is_product_code(refused)) << refused;
  }
}

// A folder below /tmp that another user can reach (the sandbox is root's alone).
class UserContext : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a command as another user";
    std::string pattern = "/tmp/qv-user-context-XXXXXX";
    // Skipped unless root. The folder is opened to 0755 so the other user can reach the prefix,
    // and marks to 0777 so its command can write there. WINEPREFIX points at the prefix whose
    // owner the command is run as.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    ::chmod(root.c_str(), 0755);
    prefix = root / "prefix";
    marks = root / "marks";
    fs::create_directories(prefix);
    fs::create_directories(marks);
    ::chmod(marks.c_str(), 0777);
    ::setenv("WINEPREFIX", prefix.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    // root stays empty when SetUp skipped before mkdtemp, so nothing is removed then.
    if (!root.empty()) fs::remove_all(root, ignored);
  }

  contracts::NativeResult<std::uint32_t> run_id() {
    // The command writes its user id and then its group id, one per line, to marks/uid.
    const auto file = (marks / "uid").string();
    return run_as_logged_in_user(
        "/bin/sh", {"-c", "id -u > '" + file + "'; id -g >> '" + file + "'"}, "windows_winget");
  }
  std::vector<std::string> recorded(const std::string& name = "uid") {
    std::ifstream file(marks / name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
      lines.push_back(line);
    return lines;
  }

  fs::path root;
  fs::path prefix;
  fs::path marks;
};

TEST_F(UserContext, WhileRootACommandOfTheUserRunsAsThePrefixsOwner) {
  // Giving the prefix to uid and gid 65534 makes both recorded ids 65534, and the answer is the
  // command's exit code.
  ASSERT_EQ(::chown(prefix.c_str(), 65534, 65534), 0);
  quillvane_test::LogCapture log;
  const auto answer = run_id();
  ASSERT_TRUE(answer) << answer.error().native_code;
  EXPECT_EQ(*answer, 0u);
  EXPECT_EQ(recorded(), (Arguments{"65534", "65534"}));
  EXPECT_TRUE(
      log.contains("application_uninstall_user_command_requested executor_kind=windows_winget "
                   "launch_context=interactive_shell"));
}

TEST_F(UserContext, APrefixOfRootsOwnRunsAsRootAndNoPrefixIsRefused) {
  // The prefix was made by root in SetUp, so the command keeps root's ids.
  ASSERT_TRUE(run_id());
  EXPECT_EQ(recorded(), (Arguments{"0", "0"}));

  fs::remove(marks / "uid");
  // With no prefix there is no owner to run as, so the result is a NativeFailure, no uid file and
  // a logged failure event.
  fs::remove_all(prefix);
  quillvane_test::LogCapture log;
  const auto refused = run_id();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NativeUninstallFailureKind::NativeFailure);
  EXPECT_FALSE(fs::exists(marks / "uid")) << "nothing may run without a user to run it as";
  EXPECT_FALSE(log.events("application_uninstall_user_command_failed").empty());
}

// Wine itself is a stand-in here that records how it was started.
TEST_F(UserContext, AWindowsProgramStartsThroughWineAsThePrefixsOwnerWithItsArguments) {
  const auto tools = root / "tools";
  fs::create_directories(tools);
  // The wine script records its user id, then each argument on its own line, then its whole
  // environment, and exits 3.
  quillvane_test::write_file(tools / "wine",
                             "#!/bin/sh\n{ id -u; printf '%s\\n' \"$@\"; env; } > '" +
                                 (marks / "wine").string() + "'\nexit 3\n");
  ::chmod(tools.c_str(), 0755);
  ::chmod((tools / "wine").c_str(), 0755);
  // PATH is pointed at the recording wine, and USERPROFILE is set in this process only to show
  // below that it does not reach the Windows program.
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", (tools.string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("USERPROFILE", "/root/profile", 1);
  ASSERT_EQ(::chown(prefix.c_str(), 65534, 65534), 0);
  // The parameter text is split by Windows rules, so the quoted /D part arrives as one argument
  // without its quotes.
  const auto answer = launch_through_shell("C:\\App\\unins.exe", R"(/S /D="C:\Program Files\App")",
                                           "windows_registered", false);
  ::setenv("PATH", saved_path.c_str(), 1);
  ::unsetenv("USERPROFILE");
  ASSERT_TRUE(answer) << answer.error().native_code;
  // wine's exit code 3 comes back as the answer rather than as a failure.
  EXPECT_EQ(*answer, 3u);
  const auto lines = recorded("wine");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(Arguments(lines.begin(), lines.begin() + 4),
            (Arguments{"65534", "C:\\App\\unins.exe", "/S", "/D=C:\\Program Files\\App"}));
  const auto has = [&](const std::string& line) {
    return std::ranges::find(lines, line) != lines.end();
  };
  EXPECT_TRUE(has("WINEPREFIX=" + prefix.string()));
  EXPECT_TRUE(has("WINEDEBUG=-all"));
  EXPECT_FALSE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.starts_with("USERPROFILE=");
  })) << "this program's own variables reach a Windows program";
}

TEST(UninstallLaunch, ARelativeOrMissingProgramIsUnsupportedAndNothingStarts) {
  // A relative name and a missing absolute path are both refused as Unsupported before anything
  // starts.
  for (const char* program : {"sh", "/nonexistent/winget"}) {
    const auto answer = run_as_logged_in_user(program, {}, "windows_winget");
    ASSERT_FALSE(answer) << program;
    EXPECT_EQ(answer.error().kind, NativeUninstallFailureKind::Unsupported) << program;
  }
}

TEST(UninstallLaunch, AnUninstallerPastTheTimeLimitIsLeftRunning) {
  const auto marker = quillvane_test::make_temp_dir("limit") / "finished";
  const auto answer =
      launch_tool_through_shell("/bin/sh", {"-c", "sleep 1; touch '" + marker.string() + "'"},
                                "windows_chocolatey", true, std::chrono::milliseconds(200));
  // The 200 ms limit ends the wait while the script still sleeps, giving kErrorTimeout. The loop
  // then polls up to 100 times 50 ms, about 5 s, for the marker the script writes once its sleep
  // ends.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, NativeUninstallFailureKind::NativeFailure);
  EXPECT_EQ(answer.error().native_code, kErrorTimeout);
  for (int i = 0; i < 100 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(marker)) << "the uninstaller was stopped";
}

} // namespace
