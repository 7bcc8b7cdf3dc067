// The folder picker of `plugin:dialog|open` on a private X server, answered
// the way a user would: Enter takes the folder it opened in, Escape cancels.
// The window runs in this test's process; a helper thread plays the user.
#include "app/shell/desktop_shell.hpp"
#include "app/shell/desktop_window.hpp"
#include "tests/app/shell/xvfb_session.hpp"
#include "tests/app/test_app.hpp"
#include "tests/support/temp_tree.hpp"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace {

using quillvane_lib::ipc::json::CommandArguments;
using quillvane_lib::ipc::json::Value;
using quillvane_test::run_tool;
using quillvane_test::wait_until;

// Presses `key` in the visible window titled `title` until the call has
// returned: a press that arrives before the dialog takes keys is repeated.
void answer_dialog(const std::string& display, const std::string& title, const std::string& key,
                   const std::atomic<bool>& returned) {
  auto find = [&] {
    const std::string ids =
        run_tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, display);
    return ids.substr(0, ids.find('\n'));
  };
  wait_until([&] {
    if (returned) return true;
    const std::string id = find();
    if (id.empty()) return false;
    run_tool({"xdotool", "windowfocus", "--sync", id}, display);
    run_tool({"xdotool", "key", "--window", id, key}, display);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return returned.load();
  });
}

TEST(DesktopDialogs, FolderPickerAnswersTheFolderOrNullWhenCancelled) {
  quillvane_test::XvfbServer x;
  ASSERT_FALSE(x.display().empty());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1); // no session bus here
  ASSERT_TRUE(quillvane_lib::shell::desktop_shell::open_display());
  auto app = quillvane_test::make_test_app();
  quillvane_lib::shell::desktop_window::DesktopWindow window(app,
                                                             *app->configuration().window("main"));
  ASSERT_TRUE(window.show());
  const auto folder = quillvane_test::make_temp_dir("pick me");

  const auto args = CommandArguments(
      Value{{"options",
             {{"directory", true}, {"title", "Pick a folder"}, {"defaultPath", folder.string()}}}});
  std::atomic<bool> returned = false;
  std::thread user([&] { answer_dialog(x.display(), "Pick a folder", "Return", returned); });
  auto chosen = window.host_command("dialog", "open", args);
  returned = true;
  user.join();
  ASSERT_TRUE(chosen && *chosen) << (chosen ? chosen->error() : "no dialog");
  EXPECT_EQ(Value::parse(**chosen), folder.string());

  returned = false;
  std::thread cancel([&] { answer_dialog(x.display(), "Pick a folder", "Escape", returned); });
  auto cancelled = window.host_command("dialog", "open", args);
  returned = true;
  cancel.join();
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_EQ(**cancelled, "null");

  // The message and save commands are not the host's: the router refuses them first.
  EXPECT_FALSE(window.host_command("dialog", "save", args));
}

} // namespace
