#pragma once
// The native dialogs of the desktop window: the file and folder picker of
// `plugin:dialog|open`, and the message and confirmation dialogs behind the
// page's alert and confirm. Main thread only.
#include "app/ipc/json.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _GtkWindow;

namespace quillvane_lib::shell::native_dialogs {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions; // without the dot; "*" for any
};

struct OpenOptions {
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

// Reads the options of `plugin:dialog|open`, given either as the arguments
// themselves or under "options"; a member of the wrong type is an error.
std::expected<OpenOptions, std::string> read_open_options(const ipc::json::CommandArguments& args);

// The answer: the chosen path, the list of paths for `multiple`, or null
// when the user cancels.
std::string open_answer(const OpenOptions& options, const std::vector<std::string>& chosen,
                        bool cancelled);

// Shows the picker and waits for the user's choice (the loop keeps running).
std::expected<std::string, std::string> run_open_dialog(_GtkWindow* parent,
                                                        const OpenOptions& options);

// The failure of a picker asked for where there is no display to show it on;
// the front end then lets the user type the path.
inline constexpr std::string_view kNoDisplay = "no display to show the dialog on";

// `plugin:dialog|open` for a program without a window of its own (the
// browser transport): opens the display at the first call and shows the
// picker without a parent. Every call must come from one and the same
// thread, which then owns the display connection.
std::expected<std::string, std::string>
open_without_window(const ipc::json::CommandArguments& args);

// A message with an OK button; returns at once.
void show_message(_GtkWindow* parent, const std::string& title, const std::string& message);
// A question with OK and Cancel; `answer` gets true for OK, once.
void ask_confirmation(_GtkWindow* parent, const std::string& title, const std::string& message,
                      std::function<void(bool)> answer);

} // namespace quillvane_lib::shell::native_dialogs
