#pragma once
// The desktop shell: the toolkit's loop on the main thread with the one
// window "main". It creates the window from the configuration, runs the setup
// hook once the window exists, shows the window itself when the front end has
// not done so within five seconds, and ends when the last window is closed.
#include "app/application.hpp"
#include "app/shell/main_window.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace quillvane_lib::shell::desktop_shell {

struct DesktopHooks {
  // Runs right after a window is created, before the setup hook (the
  // window-state tracking restores windows here).
  std::function<void(main_window::Window& window)> window_created;
  // Runs once on the main thread after "main" exists; an error ends start-up
  // ("Failed to setup app: " and the text, exit 101). The lookup stays valid
  // while the loop runs.
  std::function<std::expected<void, std::string>(const main_window::WindowLookup& lookup)> setup;
  // Runs when a window is about to be destroyed, while its state can still be
  // read (the window-state tracking saves here).
  std::function<void(main_window::Window& window)> window_closing;
};

inline constexpr std::chrono::seconds kShowFallback{5};

// Runs `job` on the main loop after what is already queued; callable from any
// thread. This is how answers, events and hand-overs reach the windows.
void post_to_main_thread(std::function<void()> job);

// Opens the display. Fails with the toolkit's reason when no display can be
// opened. Call before `run_desktop`, on the main thread.
std::expected<void, std::string> open_display();

// Runs the loop until the last window is closed or SIGINT/SIGTERM asks the
// window to close; the exit status (0, or 101 after a setup failure).
int run_desktop(const AppHandle& app, DesktopHooks hooks);

} // namespace quillvane_lib::shell::desktop_shell
