// The desktop loop in this test's process on a private X server, with the
// fixture page, which never shows the window itself: the shell shows it after
// five seconds, runs the hooks, and ends on SIGTERM with status 0. A setup
// hook that fails ends start-up with 101 and its text.
#include "app/shell/desktop_shell.hpp"
#include "tests/app/shell/xvfb_session.hpp"
#include "tests/app/test_app.hpp"
#include "tests/support/log_capture.hpp"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace {

using quillvane_lib::shell::desktop_shell::DesktopHooks;
using quillvane_lib::shell::main_window::Window;
using quillvane_lib::shell::main_window::WindowLookup;
using quillvane_test::run_tool;
using quillvane_test::wait_until;

bool main_window_viewable(const std::string& display) {
  for (const auto& id : quillvane_test::windows_with_role(display, "main")) {
    if (run_tool({"xwininfo", "-id", id}, display).find("Map State: IsViewable") !=
        std::string::npos) {
      return true;
    }
  }
  return false;
}

void open_private_display(const quillvane_test::XvfbServer& x) {
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1); // no session bus here
  ASSERT_TRUE(quillvane_lib::shell::desktop_shell::open_display());
}

TEST(DesktopLoop, ShowsAHiddenWindowAfterTheFallbackAndEndsOnSigterm) {
  quillvane_test::XvfbServer x;
  ASSERT_FALSE(x.display().empty());
  open_private_display(x);
  quillvane_test::LogCapture logs;
  auto app = quillvane_test::make_test_app();

  std::atomic<bool> shown = false;
  std::thread watcher([&] {
    shown = wait_until([&] { return main_window_viewable(x.display()); });
    ::kill(::getpid(), SIGTERM);
  });
  DesktopHooks hooks;
  bool created = false, setup_found_main = false, closing_main = false;
  hooks.window_created = [&](Window& window) { created = window.label() == "main"; };
  hooks.setup = [&](const WindowLookup& lookup) -> std::expected<void, std::string> {
    setup_found_main = lookup("main") != nullptr && lookup("other") == nullptr;
    // Hidden at creation: only the fallback can show it here.
    EXPECT_EQ(lookup("main")->is_visible(), false);
    return {};
  };
  hooks.window_closing = [&](Window& window) { closing_main = window.label() == "main"; };
  const int status = quillvane_lib::shell::desktop_shell::run_desktop(app, hooks);
  watcher.join();

  EXPECT_TRUE(shown);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(created);
  EXPECT_TRUE(setup_found_main);
  EXPECT_TRUE(closing_main);
  EXPECT_EQ(logs.events("main_window_show_fallback").size(), 1u);
}

TEST(DesktopLoop, AFailingSetupHookEndsStartUpWith101) {
  quillvane_test::XvfbServer x;
  ASSERT_FALSE(x.display().empty());
  open_private_display(x);
  auto app = quillvane_test::make_test_app();
  DesktopHooks hooks;
  hooks.setup = [](const WindowLookup&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("failed to configure application storage paths"));
  };
  testing::internal::CaptureStderr();
  const int status = quillvane_lib::shell::desktop_shell::run_desktop(app, hooks);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 101);
  EXPECT_NE(
      err.find("Failed to setup app: error encountered during setup hook: failed to configure "
               "application storage paths\n"),
      std::string::npos)
      << err;
}

} // namespace
