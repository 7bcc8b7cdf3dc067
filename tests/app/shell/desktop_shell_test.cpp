// The real program's desktop window on a private X server: one frameless
// 1280×800 window "main" that shows the embedded front end, whose boot calls
// reach the back end, and whose title bar moves the window and closes the
// program. A screenshot of
// the window is kept at build/desktop-screenshots/main.png.
#include "tests/app/shell/xvfb_session.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>

namespace {

using quillvane_test::DesktopProgram;
using quillvane_test::read_text;
using quillvane_test::run_tool;
using quillvane_test::wait_until;
using quillvane_test::windows_with_role;
using quillvane_test::XvfbServer;

std::filesystem::path log_file() {
  return std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "app.quillvane.desktop" / "logs" /
         "QuillVane.log";
}

std::filesystem::path window_state_file() {
  return std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "app.quillvane.desktop" /
         ".window-state.json";
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

struct Geometry {
  int width = 0, height = 0;
  int x = 0, y = 0;
  bool viewable = false;
};

Geometry geometry_of(const std::string& display, const std::string& id) {
  const std::string info = run_tool({"xwininfo", "-id", id}, display);
  Geometry g;
  std::smatch m;
  if (std::regex_search(info, m, std::regex(R"(Width: (\d+))"))) g.width = std::stoi(m[1]);
  if (std::regex_search(info, m, std::regex(R"(Height: (\d+))"))) g.height = std::stoi(m[1]);
  if (std::regex_search(info, m, std::regex(R"(Absolute upper-left X:\s+(-?\d+))")))
    g.x = std::stoi(m[1]);
  if (std::regex_search(info, m, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")))
    g.y = std::stoi(m[1]);
  g.viewable = info.find("Map State: IsViewable") != std::string::npos;
  return g;
}

int colours_of(const std::filesystem::path& png) {
  const std::string text = run_tool({"identify", "-format", "%k", png.string()}, "");
  return text.empty() ? 0 : std::atoi(text.c_str());
}

TEST(DesktopShell, OpensTheFramelessMainWindowWithTheFrontEnd) {
  XvfbServer x;
  ASSERT_FALSE(x.display().empty());
  DesktopProgram program(x.display(), quillvane_test::sandbox_root() / "run");

  // The front end shows the window once its shell is mounted.
  std::string id;
  ASSERT_TRUE(wait_until([&] {
    if (program.exited()) return true;
    const auto ids = windows_with_role(x.display(), "main");
    if (ids.size() != 1 || !geometry_of(x.display(), ids[0]).viewable) return false;
    id = ids[0];
    return true;
  })) << program.standard_error();
  ASSERT_FALSE(program.exited()) << program.standard_error();
  EXPECT_EQ(windows_with_role(x.display(), "main").size(), 1u);
  const Geometry geometry = geometry_of(x.display(), id);
  EXPECT_EQ(geometry.width, 1280);
  EXPECT_EQ(geometry.height, 800);
  // No system frame: the window asks the window manager for no decorations.
  const std::string hints = run_tool({"xprop", "-id", id, "_MOTIF_WM_HINTS"}, x.display());
  EXPECT_NE(hints.find("= 0x2, 0x0,"), std::string::npos) << hints;
  EXPECT_NE(run_tool({"xprop", "-id", id, "WM_NAME"}, x.display()).find("\"QuillVane\""),
            std::string::npos);

  // The page's boot reached the back end: it showed the window through the
  // window command and logged that through the log command.
  ASSERT_TRUE(wait_until([&] {
    return read_text(log_file()).find("[webview][INFO] [application-window] main_window_shown") !=
           std::string::npos;
  })) << read_text(log_file());
  const std::string log = read_text(log_file());
  EXPECT_NE(log.find("[quillvane_lib][INFO] application_started version=1.0.3"), std::string::npos);

  // The screenshot, once the page has painted and stopped changing.
  const auto shots = std::filesystem::path(QUILLVANE_TEST_BINARY_DIR) / "desktop-screenshots";
  std::filesystem::create_directories(shots);
  const auto shot = shots / "main.png";
  int last = -1;
  EXPECT_TRUE(wait_until([&] {
    run_tool({"import", "-window", id, shot.string()}, x.display());
    const int colours = colours_of(shot);
    const bool settled = colours > 64 && colours == last;
    last = colours;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return settled;
  })) << "the window never painted the page ("
      << last << " colours)";

  // A press on the title bar's drag region moves the window with the pointer.
  run_tool({"xdotool", "mousemove", "--window", id, "100", "30", "mousedown", "1"}, x.display());
  const bool moved = wait_until([&] {
    run_tool({"xdotool", "mousemove_relative", "--", "6", "3"}, x.display());
    return geometry_of(x.display(), id).x > geometry.x;
  });
  run_tool({"xdotool", "mouseup", "1"}, x.display());
  EXPECT_TRUE(moved) << "the window did not follow the drag";

  // The title bar's close button (the right-most control) ends the program.
  run_tool({"xdotool", "mousemove", "--window", id, std::to_string(geometry.width - 24), "20",
            "click", "1"},
           x.display());
  EXPECT_EQ(program.wait_exit(), 0) << program.standard_error();
  EXPECT_TRUE(windows_with_role(x.display(), "main").empty());

  // On the way out the window's state was recorded.
  const auto state = nlohmann::json::parse(read_text(window_state_file()), nullptr, false);
  ASSERT_TRUE(state.is_object()) << read_text(window_state_file());
  EXPECT_EQ(state["main"]["width"], 1280);
  EXPECT_EQ(state["main"]["height"], 800);
  EXPECT_GT(state["main"]["x"].get<int>(), geometry.x);
}

TEST(DesktopShell, RepairsASmallSavedSizeAndHandsASecondStartOver) {
  quillvane_test::write_file(
      window_state_file(),
      R"({"main":{"width":900,"height":600,"x":10,"y":10,"prev_x":10,"prev_y":10,)"
      R"("maximized":false,"visible":true,"decorated":false,"fullscreen":false}})");
  XvfbServer x;
  ASSERT_FALSE(x.display().empty());
  DesktopProgram first(x.display(), quillvane_test::sandbox_root() / "first");
  std::string id;
  ASSERT_TRUE(wait_until([&] {
    if (first.exited()) return true;
    const auto ids = windows_with_role(x.display(), "main");
    if (ids.size() != 1 || !geometry_of(x.display(), ids[0]).viewable) return false;
    id = ids[0];
    return true;
  })) << first.standard_error();
  ASSERT_FALSE(first.exited()) << first.standard_error();
  // The saved 900×600 is below the 1000×700 minimum: raised to it.
  const Geometry geometry = geometry_of(x.display(), id);
  EXPECT_EQ(geometry.width, 1000);
  EXPECT_EQ(geometry.height, 700);
  EXPECT_NE(read_text(log_file())
                .find("window_state_size_recovered label=main restored_width=900 "
                      "restored_height=600 minimum_width=1000 minimum_height=700"),
            std::string::npos)
      << read_text(log_file());

  // A second start hands over and ends with 0, opening nothing and writing nothing.
  DesktopProgram second(x.display(), quillvane_test::sandbox_root() / "second");
  EXPECT_EQ(second.wait_exit(), 0) << second.standard_error();
  EXPECT_TRUE(wait_until([&] {
    return read_text(log_file()).find("secondary_instance_requested") != std::string::npos;
  }));
  const std::string log = read_text(log_file());
  EXPECT_EQ(count_of(log, "secondary_instance_requested"), 1u);
  EXPECT_EQ(count_of(log, "application_started"), 1u);
  EXPECT_EQ(windows_with_role(x.display(), "main").size(), 1u);
  EXPECT_EQ(second.standard_output(), "");

  EXPECT_EQ(first.terminate(), 0) << first.standard_error();
}

TEST(DesktopShell, WithoutADisplayStartUpFailsWith101) {
  DesktopProgram program("", quillvane_test::sandbox_root() / "run",
                         {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(program.wait_exit(), 101);
  EXPECT_NE(program.standard_error().find("QuillVane failed to start: cannot open display"),
            std::string::npos)
      << program.standard_error();
  EXPECT_EQ(read_text(log_file()).find("application_started"), std::string::npos);
}

} // namespace
