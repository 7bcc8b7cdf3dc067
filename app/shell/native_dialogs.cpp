/*
 * Implements a native file-open dialog and two message boxes over GTK. read_open_options validates
 * the call's arguments into OpenOptions. run_open_dialog shows a modal file chooser and blocks
 * until it is answered, and open_answer turns the outcome into the JSON reply: null, one path, or
 * an array of paths. open_without_window serves callers with no window by initialising GTK itself,
 * once, when a display is present. show_message and ask_confirmation return at once and leave each
 * dialog to destroy itself on its response.
 */
#include "app/shell/native_dialogs.hpp"

#include "platform/support/path_text.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtk/gtk.h>

namespace quillvane_lib::shell::native_dialogs {
namespace {

using ipc::json::Value;

// A missing or null key reads as false; any other non-boolean is an error naming the key.
std::expected<bool, std::string> flag(const Value& options, const char* key) {
  const auto it = options.find(key);
  if (it == options.end() || it->is_null()) return false;
  if (!it->is_boolean()) return std::unexpected(std::string("`") + key + "` must be a boolean");
  return it->get<bool>();
}

// A missing or null key gives an empty optional, which stays distinct from an empty string.
std::expected<std::optional<std::string>, std::string> text(const Value& options, const char* key) {
  const auto it = options.find(key);
  if (it == options.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(std::string("`") + key + "` must be a string");
  return std::optional<std::string>(it->get<std::string>());
}

std::string chosen_path(GFile* file) {
  // GIO may give no local path for a file; that case yields an empty string, and g_free accepts
  // the null. The path is converted lossily to UTF-8 for the JSON answer.
  char* path = g_file_get_path(file);
  std::string out = path == nullptr ? std::string() : std::string(path);
  g_free(path);
  return quillvane_platform::support::lossy_utf8(out);
}

} // namespace

std::expected<OpenOptions, std::string> read_open_options(const ipc::json::CommandArguments& args) {
  // Options come either wrapped in an "options" object or as top-level keys; when the wrapper is
  // present and not null, the top-level keys are ignored.
  const Value* wrapped = args.find("options");
  Value options = Value::object();
  if (wrapped != nullptr && !wrapped->is_null()) {
    if (!wrapped->is_object()) return std::unexpected(std::string("`options` must be an object"));
    options = *wrapped;
  } else {
    for (const char* key : {"directory", "multiple", "title", "defaultPath", "filters"}) {
      // Only the five known keys are copied, so other top-level arguments never reach the checks
      // below.
      if (const Value* value = args.find(key)) options[key] = *value;
    }
  }
  OpenOptions out;
  // Each field is checked in turn, and the first bad one ends the read with its message.
  auto directory = flag(options, "directory");
  if (!directory) return std::unexpected(directory.error());
  auto multiple = flag(options, "multiple");
  if (!multiple) return std::unexpected(multiple.error());
  auto title = text(options, "title");
  if (!title) return std::unexpected(title.error());
  auto default_path = text(options, "defaultPath");
  if (!default_path) return std::unexpected(default_path.error());
  // The dialog would read the path only up to a NUL.
  if (*default_path && default_path->value().find('\0') != std::string::npos) {
    return std::unexpected(std::string("`defaultPath` must not hold a NUL character"));
  }
  out.directory = *directory;
  out.multiple = *multiple;
  out.title = *title;
  out.default_path = *default_path;
  if (const auto it = options.find("filters"); it != options.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(std::string("`filters` must be a list"));
    // One malformed filter fails the whole call; no filter is skipped.
    for (const auto& entry : *it) {
      // find is called only on objects; for any other entry the iterators stay default and the
      // is_object test below refuses the entry before they are used.
      const auto name = entry.is_object() ? entry.find("name") : Value::const_iterator{};
      const auto extensions =
          entry.is_object() ? entry.find("extensions") : Value::const_iterator{};
      if (!entry.is_object() || name == entry.end() || !name->is_string() ||
          extensions == entry.end() || !extensions->is_array()) {
        return std::unexpected(std::string("a filter needs a `name` and a list of `extensions`"));
      }
      FileFilter filter{name->get<std::string>(), {}};
      for (const auto& extension : *extensions) {
        if (!extension.is_string())
          return std::unexpected(std::string("an extension must be a string"));
        filter.extensions.push_back(extension.get<std::string>());
      }
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

std::string open_answer(const OpenOptions& options, const std::vector<std::string>& chosen,
                        bool cancelled) {
  // A cancel and an accept with no files both answer JSON null.
  if (cancelled || chosen.empty()) return "null";
  ipc::json::JsonWriter writer;
  // With multiple set the answer is always an array, even for one path; without it only the first
  // path is sent.
  if (options.multiple) {
    writer.begin_array();
    for (const auto& path : chosen)
      writer.string(path);
    writer.end_array();
  } else {
    writer.string(chosen.front());
  }
  return writer.take();
}

std::expected<std::string, std::string> run_open_dialog(_GtkWindow* parent,
                                                        const OpenOptions& options) {
  const GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  // A given title is used as is, even when empty; otherwise the default depends on the mode.
  const std::string title =
      options.title.value_or(options.directory ? "Select Folder" : "Open File");
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple ? TRUE : FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // An existing directory opens in place, an existing file is preselected, and a path that does
  // not exist yet opens its parent: "/home/u/new.txt" with /home/u present starts in /home/u. A
  // filesystem error only makes its test false and moves on to the next branch.
  if (options.default_path && !options.default_path->empty()) {
    std::error_code error;
    const std::filesystem::path path(*options.default_path);
    if (std::filesystem::is_directory(path, error)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (std::filesystem::exists(path, error)) {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    } else if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), error)) {
      gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    }
  }
  for (const auto& filter : options.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      // Extension "png" becomes the pattern "*.png", and "*" alone matches every file.
      const std::string pattern = extension == "*" ? "*" : "*." + extension;
      gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter); // takes the filter
  }
  // Blocks until the user answers; any response other than accept is treated as cancel.
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  std::vector<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The list and each file are released here with g_slist_free_full after their paths are copied
    // out.
    GSList* files = gtk_file_chooser_get_files(chooser);
    for (GSList* item = files; item != nullptr; item = item->next) {
      chosen.push_back(chosen_path(G_FILE(item->data)));
    }
    g_slist_free_full(files, g_object_unref);
  }
  g_object_unref(dialog);
  // Never an error at this point: a cancel is a success whose answer is null.
  return open_answer(options, chosen, response != GTK_RESPONSE_ACCEPT);
}

std::expected<std::string, std::string>
open_without_window(const ipc::json::CommandArguments& args) {
  auto options = read_open_options(args);
  // Argument errors are reported under the "options" argument of "open".
  if (!options)
    return std::unexpected(ipc::json::argument_error_text("open", {"options", options.error()}));
  // Decided once per process: GTK is initialised only if DISPLAY or WAYLAND_DISPLAY is set and
  // non-empty, and a failed initialisation stays failed for every later call.
  static const bool kDisplay = [] {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return false;
    return gtk_init_check(nullptr, nullptr) == TRUE;
  }();
  if (!kDisplay) return std::unexpected(std::string(kNoDisplay));
  // With no parent, the dialog is not tied to any window.
  return run_open_dialog(nullptr, *options);
}

void show_message(_GtkWindow* parent, const std::string& title, const std::string& message) {
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_DESTROY_WITH_PARENT | GTK_DIALOG_MODAL), GTK_MESSAGE_INFO,
      GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // The dialog destroys itself on any response, and the function returns without waiting for it.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void ask_confirmation(_GtkWindow* parent, const std::string& title, const std::string& message,
                      std::function<void(bool)> answer) {
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_DESTROY_WITH_PARENT | GTK_DIALOG_MODAL),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // The answer lives on the heap for as long as the signal handler, and the destroy notify below
  // frees it.
  auto* holder = new std::function<void(bool)>(std::move(answer));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto* callback = static_cast<std::function<void(bool)>*>(data);
        // The callback is swapped out before it runs, so the destroy notify sees it empty and does
        // not answer a second time. Only OK counts as yes.
        if (*callback) std::exchange(*callback, nullptr)(response == GTK_RESPONSE_OK);
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      holder,
      [](gpointer data, GClosure*) {
        // A dialog destroyed without an answer (its window closed) counts as Cancel.
        auto* callback = static_cast<std::function<void(bool)>*>(data);
        if (*callback) (*callback)(false);
        // The holder is freed whether or not an answer was given.
        delete callback;
      },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

} // namespace quillvane_lib::shell::native_dialogs
