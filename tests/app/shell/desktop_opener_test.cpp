/*
 * Checks open_with_desktop and the file_manager open and reveal commands against a shell script
 * that a StandInOpener puts alone on PATH, so the launcher the code runs is that script, which
 * records its arguments and exits with the chosen status. Each StandInOpener changes PATH for its
 * lifetime and restores it when destroyed, so it must outlive the call it observes.
 */
#include "app/commands/file_manager.hpp"
#include "app/shell/desktop_opener.hpp"
#include "tests/support/temp_tree.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A stand-in launcher named `name` alone on PATH: it writes its arguments,
// one a line, to a file and exits with the status it is given.
struct StandInOpener {
  StandInOpener(const std::string& name, int status)
      : folder(quillvane_test::make_temp_dir("bin")) {
    log = folder / "arguments";
    const fs::path program = folder / name;
    // printf '%s\n' "$@" writes each argument on its own line, and > replaces the log on every
    // run, so arguments() shows only the latest launch.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << log.string() << "'\nexit "
                           << status << "\n";
    // owner_all makes the script executable by its owner; without it the script would be on PATH
    // but could not be run.
    fs::permissions(program, fs::perms::owner_all);
    saved = std::getenv("PATH");
    ::setenv("PATH", folder.c_str(), 1);
  }
  ~StandInOpener() { ::setenv("PATH", saved.c_str(), 1); }
  std::string arguments() const { return read_text(log); }

  fs::path folder, log;
  std::string saved;
};

TEST(DesktopOpener, TheLauncherExitStatusIsTheAnswer) {
  const struct {
    const char* launcher;
    int status;
    bool opened;
    const char* arguments;
  } cases[] = {
      {"gio", 0, true, "open\n/data/report.pdf\n"},
      {"gio", 2, false, "open\n/data/report.pdf\n"},
      {"xdg-open", 0, true, "/data/report.pdf\n"},
      {"xdg-open", 4, false, "/data/report.pdf\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.launcher) + " " + std::to_string(c.status));
    // Built inside the loop, so PATH holds only this case's launcher; the failing cases still
    // check that it received its arguments.
    StandInOpener opener(c.launcher, c.status);
    auto opened = quillvane_lib::shell::open_with_desktop("/data/report.pdf");
    EXPECT_EQ(opened.has_value(), c.opened);
    if (!c.opened) {
      EXPECT_EQ(opened.error(),
                std::string(c.launcher) + " failed with exit status " + std::to_string(c.status));
    }
    EXPECT_EQ(opener.arguments(), c.arguments);
  }
}

TEST(DesktopOpener, ATargetBeginningWithADashReachesTheLauncherAsAnAddress) {
  StandInOpener opener("gio", 0);
  const fs::path folder = quillvane_test::make_temp_dir("dash");
  const fs::path previous = fs::current_path();
  fs::current_path(folder);
  auto opened = quillvane_lib::shell::open_with_desktop("--help me");
  fs::current_path(previous);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opener.arguments(), "open\nfile://" + folder.string() + "/--help%20me\n");
}

TEST(DesktopOpener, AFailedLaunchFailsTheOpenAndRevealCommands) {
  StandInOpener opener("gio", 2);
  // The item's path is absolute and starts with '/', so its dash-led name reaches gio as given;
  // reveal is expected to pass the parent folder instead.
  const fs::path item = quillvane_test::make_temp_dir("items") / "-a.txt";
  quillvane_test::write_file(item, "x");
  auto opened = quillvane_lib::commands::file_manager::open_path(item);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "gio failed with exit status 2");
  EXPECT_EQ(opener.arguments(), "open\n" + item.string() + "\n");
  auto revealed = quillvane_lib::commands::file_manager::reveal_path(item);
  ASSERT_FALSE(revealed.has_value());
  EXPECT_EQ(opener.arguments(), "open\n" + item.parent_path().string() + "\n");
}

} // namespace
