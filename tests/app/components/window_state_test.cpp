/*
 * Tests the window-state component against a temporary folder. They check that the state file
 * round-trips with its exact compact JSON, and that damaged files or single entries are dropped
 * and logged. They check that anything but a regular file at the state path is never read or
 * written through, and is moved aside to a quarantine path. Other tests use StateWindow doubles to
 * check restoring, saving that keeps other labels and the size behind a maximized window, and the
 * component's handling of "main" at creation and at exit.
 */
#include "app/components/window_state.hpp"
#include "tests/app/shell/state_window.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/planted_files.hpp"
#include "tests/support/temp_tree.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace ws = quillvane_lib::components::window_state;
using quillvane_test::StateWindow;

// A missing file reads as an empty string.
std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WindowStateFile, RoundTripsEveryFieldPerLabel) {
  const fs::path folder = quillvane_test::make_temp_dir("config") / "app";
  ws::StateMap states;
  // Fields in order: width, height, x, y, prev_x, prev_y, maximized, visible, decorated,
  // fullscreen, as the JSON below shows.
  states["main"] = {1400, 900, -20, 35, -20, 35, true, true, false, false};
  // Range edges: the largest 32-bit unsigned width and the smallest int x, written as -2147483647
  // - 1 because the literal 2147483648 does not fit in an int.
  states["other"] = {4294967295u, 1, -2147483647 - 1, 2147483647, 7, 8, false, false, true, true};
  ASSERT_TRUE(ws::write_state_file(ws::state_file(folder), states));
  EXPECT_EQ(ws::read_state_file(ws::state_file(folder)), states);
  // A write leaves no sibling ".tmp" file behind.
  EXPECT_FALSE(fs::exists(ws::state_file(folder).string() + ".tmp"));

  // The file keeps its compact form byte for byte: earlier versions read it.
  EXPECT_EQ(read_text(ws::state_file(folder)),
            R"({"main":{"width":1400,"height":900,"x":-20,"y":35,"prev_x":-20,"prev_y":35,)"
            R"("maximized":true,"visible":true,"decorated":false,"fullscreen":false},)"
            R"("other":{"width":4294967295,"height":1,"x":-2147483648,"y":2147483647,)"
            R"("prev_x":7,"prev_y":8,"maximized":false,"visible":false,"decorated":true,)"
            R"("fullscreen":true}})");
  // An empty map writes "{}".
  ASSERT_TRUE(ws::write_state_file(ws::state_file(folder), {}));
  EXPECT_EQ(read_text(ws::state_file(folder)), "{}");
}

TEST(WindowStateFile, ADamagedFileIsNoStateAndIsLogged) {
  // Each case must yield no state and exactly one window_state_file_ignored event.
  const std::pair<const char*, const char*> damaged[] = {
      {"not JSON", R"({"main": {"width": 10)"},
      {"not an object", "[1, 2]"},
      {"empty", ""},
  };
  for (const auto& [name, text] : damaged) {
    SCOPED_TRACE(name);
    const fs::path file = quillvane_test::make_temp_dir() / ".window-state.json";
    quillvane_test::write_file(file, text);
    quillvane_test::LogCapture capture;
    EXPECT_TRUE(ws::read_state_file(file).empty());
    EXPECT_EQ(capture.events("window_state_file_ignored").size(), 1u);
  }
  // Missing: no state, nothing to report.
  quillvane_test::LogCapture capture;
  EXPECT_TRUE(ws::read_state_file(quillvane_test::make_temp_dir() / "absent.json").empty());
  EXPECT_TRUE(capture.lines().empty());
}

TEST(WindowStateFile, ADamagedEntryCostsOnlyItsWindow) {
  const fs::path file = quillvane_test::make_temp_dir() / ".window-state.json";
  // Of nine entries only "main" and "later keys" survive. The other seven each log
  // window_state_entry_ignored: a negative width, a width one past the uint32 range, a fraction, a
  // string flag, a null, an array and a scalar.
  quillvane_test::write_file(file, R"({
    "main": {"width": 1100, "height": 750},
    "negative": {"width": -5, "height": 700},
    "too wide": {"width": 4294967296, "height": 700},
    "fraction": {"width": 800.5, "height": 700},
    "text flag": {"maximized": "yes"},
    "null size": {"width": null},
    "list": [1, 2],
    "scalar": 3,
    "later keys": {"width": 640, "opacity": 0.5}
  })");
  quillvane_test::LogCapture capture;
  const auto states = ws::read_state_file(file);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states.at("main").width, 1100u);
  EXPECT_EQ(states.at("main").x, 0); // absent fields keep their defaults
  // visible defaults to true when absent.
  EXPECT_TRUE(states.at("main").visible);
  // A key this version does not know is passed over, not a damage.
  EXPECT_EQ(states.at("later keys").width, 640u);
  EXPECT_EQ(capture.events("window_state_entry_ignored").size(), 7u);
}

TEST(WindowStateFile, OnlyARegularFileIsReadAndWhatElseStandsThereIsSetAside) {
  const fs::path folder = quillvane_test::make_temp_dir();
  const fs::path real = folder / "real.json";
  const std::string kept = R"({"main":{"width":1200,"height":800}})";
  quillvane_test::write_file(real, kept);
  const fs::path file = folder / ".window-state.json";
  // Each planted kind, including a link to `real`, stands at the state path. The read must return
  // promptly with no state, and the write must move the planted thing to ".quarantine" without
  // writing through it, which is why `real` keeps its text.
  for (const auto& planted : quillvane_test::planted_non_regular_files(real)) {
    SCOPED_TRACE(planted.name);
    ASSERT_TRUE(planted.plant(file));
    ASSERT_EQ(
        quillvane_test::run_bounded([&] { return ws::read_state_file(file).empty() ? 0 : 1; }), 0);
    ASSERT_TRUE(ws::write_state_file(file, {{"main", {}}}));
    EXPECT_EQ(ws::read_state_file(file).size(), 1u);
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder / ".window-state.json.quarantine")));
    EXPECT_EQ(read_text(real), kept);
    fs::remove_all(folder / ".window-state.json.quarantine");
    fs::remove(file);
  }
  // A 2^40-byte sparse file, which takes no real disk space, is also read as no state.
  ASSERT_TRUE(quillvane_test::plant_sparse_file(file, 1ULL << 40));
  EXPECT_TRUE(ws::read_state_file(file).empty());
}

TEST(WindowState, RestoresSizePositionAndMaximizedState) {
  const fs::path folder = quillvane_test::make_temp_dir();
  ws::StateMap states;
  states["main"] = {1500, 950, 40, 60, 40, 60, true, false, false, true};
  ASSERT_TRUE(ws::write_state_file(ws::state_file(folder), states));
  StateWindow window;
  ASSERT_TRUE(ws::restore_window_state(folder, window));
  EXPECT_EQ(window.size.width, 1500u);
  EXPECT_EQ(window.size.height, 950u);
  EXPECT_EQ(window.position.x, 40);
  EXPECT_EQ(window.position.y, 60);
  EXPECT_TRUE(window.maximized);
  EXPECT_FALSE(window.visible); // visibility is not among the program's flags

  // A label with no stored entry still returns true and makes no calls on the window.
  StateWindow unknown("settings");
  ASSERT_TRUE(ws::restore_window_state(folder, unknown));
  EXPECT_TRUE(unknown.calls.empty());
}

TEST(WindowState, SavingKeepsOtherLabelsAndTheSizeBehindAMaximizedWindow) {
  const fs::path folder = quillvane_test::make_temp_dir();
  ws::StateMap states;
  states["main"] = {1300, 820, 10, 20, 10, 20, false, true, false, false};
  states["other"] = {640, 480, 1, 2, 1, 2, false, true, true, false};
  ASSERT_TRUE(ws::write_state_file(ws::state_file(folder), states));

  StateWindow window;
  window.maximized = true;
  window.size = {2560, 1400};
  window.position = {0, 0};
  // While maximized, the save sets only the flag and keeps the stored 1300 width and x of 10, not
  // the 2560x1400 at 0,0 that the window reports.
  ASSERT_TRUE(ws::save_window_states(folder, {&window}));
  auto saved = ws::read_state_file(ws::state_file(folder));
  EXPECT_EQ(saved.at("other"), states.at("other"));
  EXPECT_TRUE(saved.at("main").maximized);
  EXPECT_EQ(saved.at("main").width, 1300u);
  EXPECT_EQ(saved.at("main").x, 10);

  window.maximized = false;
  window.size = {1111, 777};
  window.position = {-5, 9};
  ASSERT_TRUE(ws::save_window_states(folder, {&window}));
  saved = ws::read_state_file(ws::state_file(folder));
  // Once unmaximized, the current size and position are stored, and prev_x and prev_y take the
  // same values as x and y.
  EXPECT_EQ(saved.at("main"),
            (ws::WindowState{1111, 777, -5, 9, -5, 9, false, true, false, false}));

  // A window whose state cannot be read keeps its old entry.
  window.failures["inner_size"] = "unmapped";
  quillvane_test::LogCapture capture;
  ASSERT_TRUE(ws::save_window_states(folder, {&window}));
  EXPECT_EQ(ws::read_state_file(ws::state_file(folder)).at("main").width, 1111u);
  EXPECT_EQ(capture.events("window_state_capture_failed").size(), 1u);
}

TEST(WindowStateComponent, SkipsMainAtCreationButSavesItAtExit) {
  const fs::path folder = quillvane_test::make_temp_dir();
  ws::StateMap states;
  states["main"] = {1400, 900, 5, 5, 5, 5, false, true, true, false};
  states["about"] = {500, 400, 7, 8, 7, 8, false, true, true, false};
  ASSERT_TRUE(ws::write_state_file(ws::state_file(folder), states));
  // The component restores every window as it is created except "main", and saves all windows
  // passed to it at exit.
  const ws::WindowStateComponent component(folder);

  StateWindow main;
  StateWindow about("about");
  component.window_created(main);
  component.window_created(about);
  EXPECT_TRUE(main.calls.empty());
  EXPECT_EQ(about.size.width, 500u);
  EXPECT_EQ(about.position.y, 8);

  main.size = {1234, 801};
  // "about" is saved at exit too; its width stays 500 because the double reports the size it was
  // given at creation.
  component.program_exiting({&main, &about});
  const auto saved = ws::read_state_file(ws::state_file(folder));
  EXPECT_EQ(saved.at("main").width, 1234u);
  EXPECT_EQ(saved.at("about").width, 500u);
}

} // namespace
