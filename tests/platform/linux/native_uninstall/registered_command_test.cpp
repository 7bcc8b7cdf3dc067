// The grammar of registered uninstall commands over a small prefix: the forms
// it accepts, what it refuses, and the text functions it is made of.
#include "platform/linux/native_uninstall/registered_command.hpp"
#include "tests/support/temp_tree.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace quillvane_platform::linux_host::native_uninstall;
namespace fs = std::filesystem;

class RegisteredCommand : public ::testing::Test {
protected:
  // Members initialise in declaration order, so drive is built from prefix, which is already set
  // from WINEPREFIX.
  fs::path prefix = std::getenv("WINEPREFIX");
  fs::path home = std::getenv("HOME");
  fs::path drive = prefix / "drive_c";

  void SetUp() override {
    fs::create_directories(prefix / "dosdevices");
    fs::create_directories(drive);
    std::error_code ignored;
    // The relative link maps C: to drive_c inside the prefix; its error is ignored because the
    // link may already exist.
    fs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:", ignored);
    quillvane_test::write_file(drive / "Program Files" / "App Dir" / "uninst.exe", "MZ");
    quillvane_test::write_file(drive / "Program Files" / "App.exe Tools" / "remove.exe", "MZ");
    quillvane_test::write_file(drive / "windows" / "system32" / "rundll32.exe", "MZ");
    quillvane_test::write_file(drive / "windows" / "system32" / "CMD.EXE", "MZ");
    quillvane_test::write_file(drive / "Tools" / "plain.exe", "MZ");
    // The script sits under LOCALAPPDATA, which the script forms write as %LOCALAPPDATA%;
    // QV_TEST_PROGRAMS is set for the expansion case of the executable forms.
    script = home / "AppData" / "Local" / "App" / "remove.ps1";
    quillvane_test::write_file(script, "Remove-Item x");
    ::setenv("USERPROFILE", home.c_str(), 1);
    ::setenv("LOCALAPPDATA", (home / "AppData" / "Local").c_str(), 1);
    ::setenv("QV_TEST_PROGRAMS", "C:\\Program Files", 1);
  }
  void TearDown() override {
    ::unsetenv("USERPROFILE");
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("QV_TEST_PROGRAMS");
  }
  fs::path script;
};

// Defaults to a machine registration under key App.
std::optional<RegisteredUninstallCommand> parse(std::string_view text, bool machine = true,
                                                std::string_view key = "App") {
  return parse_registered_uninstall_command(text, key, machine);
}

TEST_F(RegisteredCommand, ExecutableFormsTakeThePathAndKeepTheParametersAsWritten) {
  struct Case {
    std::string_view text;
    std::string_view path;
    std::string_view parameters;
  };
  // The rows check a quoted path, trimmed outer spaces, and forward slashes and letter case kept
  // in the path. They also check a variable expanded in the path but left as written in the
  // parameters, and the cut after the first .exe.
  const Case cases[] = {
      {R"("C:\Program Files\App Dir\uninst.exe" /SILENT)", R"(C:\Program Files\App Dir\uninst.exe)",
       "/SILENT"},
      {"  C:\\Tools\\plain.exe   /S /D=%TEMP%  ", "C:\\Tools\\plain.exe", "/S /D=%TEMP%"},
      {"c:/tools/PLAIN.EXE", "c:/tools/PLAIN.EXE", ""},
      {"%QV_TEST_PROGRAMS%\\App Dir\\uninst.exe /x %QV_TEST_PROGRAMS%",
       R"(C:\Program Files\App Dir\uninst.exe)", "/x %QV_TEST_PROGRAMS%"},
      // Cut after the first ".exe": the rest is parameters even without a space.
      {"C:\\Tools\\plain.exe/S", "C:\\Tools\\plain.exe", "/S"},
  };
  for (const auto& c : cases) {
    const auto command = parse(c.text);
    ASSERT_TRUE(command && std::holds_alternative<ExecutableCommand>(*command)) << c.text;
    const auto& executable = std::get<ExecutableCommand>(*command);
    EXPECT_EQ(executable.path, c.path) << c.text;
    EXPECT_EQ(executable.parameters, c.parameters) << c.text;
    // linux_path must name a real file, found through the c: link; c:/tools/PLAIN.EXE reaching
    // Tools/plain.exe shows that the lookup ignores letter case.
    EXPECT_TRUE(fs::exists(executable.linux_path)) << c.text;
  }
}

TEST_F(RegisteredCommand, RefusedCommandsAnswerNothing) {
  // rundll32.exe and CMD.EXE exist in system32, so those two rows are refused for what they run,
  // not for being missing.
  const std::string_view refused[] = {
      "",
      "   ",
      "MsiExec.exe /X{11111111-2222-3333-4444-555555555555}", // not absolute
      R"("C:\Program Files\App Dir\uninst.exe /S)",           // unclosed quote
      "\"\" /S",                                              // empty path
      R"(C:\Program Files\App Dir\missing.exe /S)",           // no such file
      R"(C:\Program Files\App.exe Tools\remove.exe)",         // cut at the folder's ".exe"
      R"(C:\windows\system32\RunDll32.exe shell32.dll,Control_RunDLL)",
      R"(c:\windows\system32\cmd.exe /c del x)",
      R"("C:\Program Files\App Dir\uninst.bat")",
      "%QV_TEST_UNSET_NAME%\\uninst.exe",
      R"(\\server\share\uninst.exe)",
      "winget uninstall --product-code App extra", // falls through; winget is not a path
  };
  for (const auto text : refused)
    EXPECT_FALSE(parse(text)) << text;
}

TEST_F(RegisteredCommand, RefusedHostsInAnyCase) {
  for (const auto name : {"cmd.exe", "POWERSHELL.EXE", "Pwsh.exe", "cscript.exe", "wscript.exe",
                          "mshta.exe", "rundll32.exe", "RegSvr32.exe"}) {
    // Refused by file name in any letter case; a bare drive root with no file name is refused too.
    EXPECT_TRUE(is_refused_uninstaller_host(std::string("C:\\x\\") + name)) << name;
  }
  EXPECT_TRUE(is_refused_uninstaller_host("C:\\"));
  EXPECT_FALSE(is_refused_uninstaller_host("C:\\x\\uninst.exe"));
}

TEST_F(RegisteredCommand, WingetFormNeedsItsOwnKeyAndAResolvableWinget) {
  const std::string text = "winget uninstall --product-code App";
  // Without a winget on PATH the form fails even with the matching key.
  EXPECT_FALSE(parse(text)) << "no winget on PATH";

  const auto bin = home / "bin";
  quillvane_test::write_file(bin / "winget", "#!/bin/sh\n");
  ::chmod((bin / "winget").c_str(), 0755);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  // Tabs, doubled spaces, a no-break space and upper case all parse, since the key App matches in
  // any case.
  for (const auto form :
       {"winget uninstall --product-code app", "WINGET.EXE UNINSTALL --PRODUCT-CODE APP",
        "winget\tuninstall  --product-code\u00a0App"}) {
    const auto command = parse(form, false);
    ASSERT_TRUE(command && std::holds_alternative<WingetProductCommand>(*command)) << form;
  }
  // This parse uses the machine default, so the winget form is not limited to per-user keys, and
  // product_code keeps the text as written.
  EXPECT_EQ(
      std::get<WingetProductCommand>(*parse("winget uninstall --product-code aPp")).product_code,
      "aPp");
  // A product code other than the registration's key is refused.
  EXPECT_FALSE(parse("winget uninstall --product-code Other"));
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST_F(RegisteredCommand, UserScriptFormOnlyForPerUserRegistrations) {
  const std::string file_form = "powershell.exe -NoProfile -ExecutionPolicy Bypass -File "
                                "\"%LOCALAPPDATA%\\App\\remove.ps1\" -Quiet";
  const auto command = parse(file_form, false);
  ASSERT_TRUE(command && std::holds_alternative<UserPowershellScriptCommand>(*command));
  const auto& user_script = std::get<UserPowershellScriptCommand>(*command);
  // %LOCALAPPDATA% is expanded and the script path comes back canonical; the words after the path
  // become arguments.
  EXPECT_EQ(user_script.script_path, fs::canonical(script));
  EXPECT_EQ(user_script.arguments, std::vector<std::string>{"-Quiet"});
  EXPECT_FALSE(parse(file_form, true)) << "machine registrations never run user scripts";

  // The -Command form with & and a single-quoted path is accepted too, here from the full path of
  // PowerShell.exe in mixed case.
  const auto command_form =
      parse("C:\\windows\\system32\\WindowsPowerShell\\v1.0\\PowerShell.exe -NoLogo -Command "
            "\"& '%LOCALAPPDATA%\\App\\remove.ps1' now\"",
            false);
  ASSERT_TRUE(command_form && std::holds_alternative<UserPowershellScriptCommand>(*command_form));
  EXPECT_EQ(std::get<UserPowershellScriptCommand>(*command_form).arguments,
            std::vector<std::string>{"now"});
}

TEST_F(RegisteredCommand, UserScriptRefusals) {
  const auto outside = quillvane_test::make_temp_dir("outside");
  quillvane_test::write_file(outside / "evil.ps1", "x");
  // A link inside AppData leads outside HOME, so a path through it looks contained but resolves
  // elsewhere.
  fs::create_directory_symlink(outside, home / "AppData" / "linked");
  const std::string ps = "powershell.exe ";
  const std::string inside = R"("%LOCALAPPDATA%\App\remove.ps1")";
  // Refused in turn are another execution policy, a repeated switch, an unlisted switch, arguments
  // with a space or a $, and a second statement after ;. Also refused are a quoted path without &,
  // the linked script, a missing script, a pipe, an unclosed quote and a misspelt host.
  const std::string refused[] = {
      ps + "-ExecutionPolicy RemoteSigned -File " + inside,
      ps + "-NoProfile -NoProfile -File " + inside,
      ps + "-WindowStyle Hidden -File " + inside,
      ps + "-File " + inside + " \"two words\"",
      ps + "-File " + inside + " $env",
      ps + R"(-Command "& '%LOCALAPPDATA%\App\remove.ps1'; rm x")",
      ps + R"(-Command "'%LOCALAPPDATA%\App\remove.ps1'")",
      ps + "-File \"" + (home / "AppData" / "linked" / "evil.ps1").string() + "\"",
      ps + R"(-File "%LOCALAPPDATA%\App\absent.ps1")",
      ps + "-File " + inside + " | more",
      "powershell -File \"" + script.string() + "\" \"unclosed",
      R"("C:\x\powershel.exe" -File )" + inside,
  };
  for (const auto& text : refused)
    EXPECT_FALSE(parse(text, false)) << text;
}

TEST(RegisteredCommandText, SplitPowershellArguments) {
  using List = std::vector<std::string>;
  // Both quote kinds group words, and adjacent quoted parts join into one argument. An empty
  // quoted pair yields no argument, unlike the Windows split where it gives one empty argument,
  // and an unclosed quote fails.
  EXPECT_EQ(split_powershell_arguments("a \"b c\" 'd e'"), (List{"a", "b c", "d e"}));
  EXPECT_EQ(split_powershell_arguments("x\"\"y"), (List{"xy"}));
  EXPECT_EQ(split_powershell_arguments("a'b c'd"), (List{"ab cd"}));
  EXPECT_EQ(split_powershell_arguments("\"\""), List{});
  EXPECT_EQ(split_powershell_arguments("'say \"hi\"'"), (List{"say \"hi\""}));
  EXPECT_FALSE(split_powershell_arguments("\"open"));
}

TEST(RegisteredCommandText, PlainArgumentsAndContainment) {
  // A mix of letters, digits, -, =, /, :, \, _ and . is accepted; empty text, a space, $, ; and
  // non-ASCII are not.
  EXPECT_TRUE(is_plain_script_argument("-Mode=Quiet/C:\\x_y.z"));
  for (const auto text : {"", "a b", "$x", "a;b", "\u00e9"})
    EXPECT_FALSE(is_plain_script_argument(text));

  EXPECT_TRUE(path_is_within("C:\\Users\\Ann", "c:/users/ann\\"));
  EXPECT_TRUE(path_is_within("C:\\Users\\Ann\\x.ps1", "C:\\Users\\Ann"));
  EXPECT_FALSE(path_is_within("C:\\Users\\Anna\\x.ps1", "C:\\Users\\Ann"));
  EXPECT_TRUE(path_is_within("/home/ann/x.ps1", "/home/ann"));
}

TEST_F(RegisteredCommand, IdentityFollowsKindPathAndParameters) {
  const auto a = registered_uninstaller_identity("C:\\Tools\\plain.exe /S", "App", true);
  const auto b = registered_uninstaller_identity("c:\\TOOLS\\plain.exe /S", "App", true);
  const auto c = registered_uninstaller_identity("C:\\Tools\\plain.exe /s", "App", true);
  ASSERT_TRUE(a && b && c);
  // Only letter case differs between a and b, in the path, and between a and c, in the parameters.
  EXPECT_EQ(a->identity.size(), 64u);
  EXPECT_EQ(a->identity, b->identity) << "the path is compared without ASCII case";
  EXPECT_NE(a->identity, c->identity) << "parameters are hashed as written";
  EXPECT_EQ(a->kind, quillvane_platform::contracts::RegisteredCommandKind::Executable);
}

} // namespace
