// The folder picker of `plugin:dialog|open` on a private X server, answered
// the way a user would: Enter takes the folder it opened in, Escape cancels.
// The window runs in this test's process, the served program in a child; a
// helper thread plays the user.
#include "app/shell/desktop_shell.hpp"
#include "app/shell/desktop_window.hpp"
#include "tests/app/served_program.hpp"
#include "tests/app/shell/xvfb_session.hpp"
#include "tests/app/test_app.hpp"
#include "tests/support/temp_tree.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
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

// Over --serve the picker opens on the program's own display, and an open
// picker holds up no other call; without a display the call says so, and the
// front end lets the user type the path.
TEST(ServedDialogs, FolderPickerOpensOnTheDisplayOrSaysThereIsNone) {
  quillvane_test::XvfbServer x;
  ASSERT_FALSE(x.display().empty());
  const auto folder = quillvane_test::make_temp_dir("served pick");
  const std::string body = nlohmann::json{{"options",
                                           {{"directory", true},
                                            {"title", "Pick a served folder"},
                                            {"defaultPath", folder.string()}}}}
                               .dump();
  const auto post = [&](const quillvane_test::ServedProgram& program, const std::string& command) {
    httplib::Client client("127.0.0.1", program.port);
    client.set_read_timeout(std::chrono::seconds(120));
    auto answer = client.Post(
        "/ipc/" + command, httplib::Headers{{"Authorization", "Bearer " + program.token}},
        command.starts_with("plugin:dialog") ? body : "{}", "application/json");
    return answer ? std::make_pair(answer->status, answer->body) : std::make_pair(0, std::string());
  };
  {
    quillvane_test::ServedProgram program(
        {"DISPLAY=" + x.display(), "WAYLAND_DISPLAY=", "GSETTINGS_BACKEND=memory"});
    std::atomic<bool> returned = false;
    auto chosen =
        std::async(std::launch::async, [&] { return post(program, "plugin:dialog%7Copen"); });
    ASSERT_TRUE(wait_until([&] {
      return !run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Pick a served folder$"},
                       x.display())
                  .empty();
    }));
    EXPECT_EQ(post(program, "plugin:app%7Cversion"), std::make_pair(200, std::string("\"1.0.3\"")));
    std::thread user(
        [&] { answer_dialog(x.display(), "Pick a served folder", "Return", returned); });
    const auto answer = chosen.get();
    returned = true;
    user.join();
    EXPECT_EQ(answer.first, 200);
    EXPECT_EQ(nlohmann::json::parse(answer.second), folder.string()) << answer.second;
  }
  quillvane_test::ServedProgram headless({"DISPLAY=", "WAYLAND_DISPLAY="});
  EXPECT_EQ(post(headless, "plugin:dialog%7Copen"),
            std::make_pair(422, std::string("\"no display to show the dialog on\"")));
}

} // namespace
