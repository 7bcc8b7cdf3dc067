/*
 * Tests application start, restoring and repairing the main window's size, and focusing on a
 * second launch, against the StateWindow double. The double records each call, holds a size, a
 * scale and a minimized or visible state, and fails named calls on request. Logs are captured and
 * the quillvane_lib warnings are compared word for word, so message text is part of what is
 * tested. The tests show that storage is configured before anything is logged or done to a window.
 * The saved size is restored first, then any axis below the scaled minimum is raised and the
 * window is centred.
 */
#include "app/components/window_state.hpp"
#include "app/configuration.hpp"
#include "app/setup.hpp"
#include "tests/app/shell/state_window.hpp"
#include "tests/app/test_app.hpp"
#include "tests/support/log_capture.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

using quillvane_lib::shell::main_window::Window;
using quillvane_lib::shell::main_window::WindowLookup;
using quillvane_platform::logging::Level;
using quillvane_test::LogCapture;
using quillvane_test::StateWindow;
namespace window_state = quillvane_lib::components::window_state;

// Returns the window only when the label matches the window's own label. A null window makes every
// lookup fail, which stands for a missing main window.
WindowLookup lookup(Window* window) {
  return [window](std::string_view label) -> Window* {
    return window != nullptr && label == window->label() ? window : nullptr;
  };
}

// Writes a state file in the app's config folder with a "main" entry of this size, so
// setup_main_window has something to restore.
void save_main_size(const quillvane_lib::Application& app, std::uint32_t width,
                    std::uint32_t height) {
  window_state::StateMap states;
  states["main"].width = width;
  states["main"].height = height;
  ASSERT_TRUE(
      window_state::write_state_file(window_state::state_file(app.folders().config), states));
}

// Keeps only Warn lines from the "quillvane_lib" target and drops the info lines such as the start
// event.
std::vector<std::string> lib_warnings(const LogCapture& capture) {
  std::vector<std::string> texts;
  for (const auto& line : capture.lines()) {
    if (line.target == "quillvane_lib" && line.level == Level::Warn) texts.push_back(line.text);
  }
  return texts;
}

// With no saved state the window keeps 1280x800 and is not centred. The storage cell gets the
// app's local data, cache and runtime folders.
TEST(SetupApplication, FirstStartConfiguresStorageAndLogsOnlyTheStart) {
  auto app = quillvane_test::make_test_app();
  StateWindow window;
  LogCapture capture;
  quillvane_core::shared::StoragePathsCell cell;
  ASSERT_TRUE(quillvane_lib::setup_application(*app, lookup(&window), cell));
  const auto paths = cell.get().value();
  EXPECT_EQ(paths.data, app->folders().local_data);
  EXPECT_EQ(paths.cache, app->folders().cache);
  EXPECT_EQ(paths.runtime, app->folders().runtime);
  const auto started = capture.events("application_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].text, "application_started version=1.0.3");
  EXPECT_EQ(started[0].target, "quillvane_lib");
  EXPECT_EQ(started[0].level, Level::Info);
  EXPECT_TRUE(lib_warnings(capture).empty());
  EXPECT_EQ(window.size.width, 1280u);
  EXPECT_EQ(window.size.height, 800u);
  EXPECT_FALSE(window.centred);
}

// A cell already set to other paths makes setup fail. The failure comes before the start line and
// before any window call.
TEST(SetupApplication, StorageFailureEndsBeforeTheStartLine) {
  auto app = quillvane_test::make_test_app();
  quillvane_core::shared::StoragePathsCell cell;
  ASSERT_TRUE(cell.configure(
      *quillvane_core::shared::storage_paths_from_roots("/elsewhere", "/elsewhere")));
  StateWindow window;
  LogCapture capture;
  auto result = quillvane_lib::setup_application(*app, lookup(&window), cell);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "application storage paths are already configured");
  EXPECT_TRUE(capture.events("application_started").empty());
  EXPECT_TRUE(window.calls.empty());
}

// `warning` null means the saved size needs no repair. Sizes are physical pixels.
struct RepairCase {
  const char* name;
  std::uint32_t saved_width, saved_height;
  double scale;
  const char* warning; // null: no repair
  std::uint32_t final_width, final_height;
};

// The minimum is 1000x700 logical. At scale 1.5, a saved 1280x900 is 853.33x600 logical, below
// both limits, so it becomes 1000x700 logical, which is 1500x1050. An axis already large enough
// keeps its value, as the 1600 width shows.
TEST(SetupMainWindow, RestoresAndRaisesOnlyTheAxesBelowTheMinimum) {
  const RepairCase cases[] = {
      {"equal to the minimum", 1000, 700, 1.0, nullptr, 1000, 700},
      {"scale 1.5 at the minimum", 1500, 1050, 1.5, nullptr, 1500, 1050},
      {"both short", 900, 600, 1.0,
       "window_state_size_recovered label=main restored_width=900 restored_height=600 "
       "minimum_width=1000 minimum_height=700",
       1000, 700},
      {"height short, width above", 1600, 500, 1.0,
       "window_state_size_recovered label=main restored_width=1600 restored_height=500 "
       "minimum_width=1600 minimum_height=700",
       1600, 700},
      {"fractions in full", 1280, 900, 1.5,
       "window_state_size_recovered label=main restored_width=853.3333333333334 "
       "restored_height=600 minimum_width=1000 minimum_height=700",
       1500, 1050},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = quillvane_test::make_test_app();
    save_main_size(*app, c.saved_width, c.saved_height);
    StateWindow window;
    window.scale = c.scale;
    LogCapture capture;
    quillvane_lib::setup_main_window(*app, lookup(&window));
    const auto warnings = lib_warnings(capture);
    if (c.warning == nullptr) {
      // front() is only streamed when the expectation fails, that is, when warnings is not empty.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
      EXPECT_FALSE(window.centred);
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], c.warning);
      EXPECT_TRUE(window.centred);
    }
    EXPECT_EQ(window.size.width, c.final_width);
    EXPECT_EQ(window.size.height, c.final_height);
  }
}

// No window failure stops setup. Each one becomes one warning in a fixed order. A failed resize
// skips centring, a failed restore still allows the repair, and a missing scale or inner size
// skips validation.
TEST(SetupMainWindow, EachWindowProblemIsLoggedAndNeverFails) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> failures;
    double scale;
    std::vector<std::string> warnings;
    bool centre_attempted;
  };
  // A NaN scale is rejected like a missing one, with the "not a positive finite number" text.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"restore fails, repair goes on",
       {{"set_inner_size_physical", "no display"}},
       1.0,
       {"window_state_restore_failed label=main error=no display",
        "window_state_size_recovered label=main restored_width=900 restored_height=600 "
        "minimum_width=1000 minimum_height=700"},
       true},
      {"set size fails: no centring",
       {{"set_size_logical", "refused"}},
       1.0,
       {"window_state_size_recovered label=main restored_width=900 restored_height=600 "
        "minimum_width=1000 minimum_height=700",
        "window_state_size_recovery_failed label=main error=refused"},
       false},
      {"centring fails",
       {{"center", "no monitor"}},
       1.0,
       {"window_state_size_recovered label=main restored_width=900 restored_height=600 "
        "minimum_width=1000 minimum_height=700",
        "window_state_center_recovery_failed label=main error=no monitor"},
       true},
      {"scale factor unavailable",
       {{"scale_factor", "gone"}},
       1.0,
       {"window_state_validation_skipped reason=scale_factor_unavailable error=gone"},
       false},
      {"scale factor not usable",
       {},
       nan,
       {"window_state_validation_skipped reason=scale_factor_unavailable error=scale factor nan "
        "is not a positive finite number"},
       false},
      {"inner size unavailable",
       {{"inner_size", "unmapped"}},
       1.0,
       {"window_state_validation_skipped reason=window_size_unavailable error=unmapped"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = quillvane_test::make_test_app();
    save_main_size(*app, 900, 600);
    StateWindow window;
    window.size = {900, 600}; // what a failed restore leaves is the size the window has
    window.scale = c.scale;
    window.failures = c.failures;
    LogCapture capture;
    quillvane_lib::setup_main_window(*app, lookup(&window));
    EXPECT_EQ(lib_warnings(capture), c.warnings);
    // The double records "center" even when that call fails, so this counts attempts rather than
    // successes.
    EXPECT_EQ(std::count(window.calls.begin(), window.calls.end(), "center"),
              c.centre_attempted ? 1 : 0);
  }
}

// A missing window skips the restore. A configuration without windows skips only the validation,
// so the saved 900 width is restored but not raised.
TEST(SetupMainWindow, MissingWindowOrConfiguration) {
  auto app = quillvane_test::make_test_app();
  LogCapture capture;
  quillvane_lib::setup_main_window(*app, lookup(nullptr));
  EXPECT_EQ(lib_warnings(capture),
            std::vector<std::string>{"window_state_restore_skipped reason=main_window_missing"});

  auto config = app->configuration();
  config.windows.clear();
  // Same folders as the test app, so the state file written next is the one setup reads.
  quillvane_lib::Application bare(std::move(config), app->folders());
  save_main_size(bare, 900, 600);
  StateWindow window;
  // Only the warnings from the second setup are compared.
  capture.clear();
  quillvane_lib::setup_main_window(bare, lookup(&window));
  EXPECT_EQ(lib_warnings(capture),
            std::vector<std::string>{
                "window_state_validation_skipped reason=main_window_config_missing"});
  EXPECT_EQ(window.size.width, 900u); // restored, not repaired
}

// Each second launch logs the request and then calls unminimize, show and set_focus in that order,
// whatever the arguments and working folder.
TEST(SecondaryInstance, BringsTheMinimizedWindowToTheFront) {
  StateWindow window;
  window.minimized = true;
  LogCapture capture;
  quillvane_lib::handle_secondary_instance(lookup(&window), {"--flag"}, "/somewhere");
  quillvane_lib::handle_secondary_instance(lookup(&window), {}, "/");
  EXPECT_EQ(capture.events("secondary_instance_requested").size(), 2u);
  EXPECT_TRUE(lib_warnings(capture).empty());
  EXPECT_FALSE(window.minimized);
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(window.focused);
  EXPECT_EQ(window.calls, (std::vector<std::string>{"unminimize", "show", "set_focus", "unminimize",
                                                    "show", "set_focus"}));
}

// A failed step does not stop the next one, so all three errors are logged. With no window, the
// request is still logged, followed by a single focus failure.
TEST(SecondaryInstance, FocusTriesEveryStepAndReportsEachFailure) {
  StateWindow window;
  window.failures = {{"unminimize", "a"}, {"show", "b"}, {"set_focus", "c"}};
  LogCapture capture;
  quillvane_lib::focus_main_window(lookup(&window));
  EXPECT_EQ(lib_warnings(capture),
            (std::vector<std::string>{"single_instance_unminimize_failed error=a",
                                      "single_instance_show_failed error=b",
                                      "single_instance_focus_failed error=c"}));

  capture.clear();
  quillvane_lib::handle_secondary_instance(lookup(nullptr), {}, "/");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "secondary_instance_requested");
  EXPECT_EQ(lines[1].text, "single_instance_focus_failed reason=main_window_missing");
}

} // namespace
