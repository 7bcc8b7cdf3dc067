/*
 * Routes one IPC call by its name. A "plugin:<component>|<command>" name is first admitted against
 * the configured permissions. Updater commands are then handed to a background run whose callback
 * replies later. Every other component is looked up in a fixed table and answered at once through
 * a ComponentCall built for that call. Names without the prefix go to the command dispatcher, and
 * an unknown component or command becomes NotFound while an error text becomes Failure.
 * HeadlessWindow answers window commands from three remembered flags for a transport that has no
 * window.
 */
#include "app/shell/ipc_router.hpp"

#include "app/components/key_value_store.hpp"
#include "app/components/process.hpp"
#include "app/components/updater/updater.hpp"
#include "app/dispatcher.hpp"
#include "app/shell/desktop_opener.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/support/logging.hpp"

#include <cstdlib>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace quillvane_lib::shell::ipc_router {
namespace {

using ipc::json::CommandArguments;
using ipc::json::string_text;
using quillvane_platform::logging::Level;
using quillvane_platform::logging::LogLine;

using ComponentResult = std::optional<std::expected<std::string, std::string>>;

// The first non-empty of LC_ALL, LC_MESSAGES and LANG is used. The codeset and modifier are cut
// off and underscores become hyphens, so "en_US.UTF-8" answers the JSON string "en-US". The C and
// POSIX locales, or no variable set at all, answer JSON null.
std::string os_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') continue;
    std::string text(value);
    text = text.substr(0, text.find_first_of(".@"));
    if (text == "C" || text == "POSIX") return "null";
    for (char& c : text) {
      if (c == '_') c = '-';
    }
    return string_text(text);
  }
  return "null";
}

// One component command: what the router passes to a component's handler.
struct ComponentCall {
  // These fields are references into route_call's arguments, so a ComponentCall is valid only
  // during the one synchronous handler call it is built for.
  const AppHandle& app;
  WindowHost& window;
  std::string_view component;
  std::string_view command;
  const CommandArguments& args;
  // The scope granted by the admission; it may be null, and opener_command then refuses every URL.
  const permissions::Scope* scope;
};

// Answers from the loaded configuration; an unknown command returns none, which route_call turns
// into NotFound.
ComponentResult app_command(const ComponentCall& call) {
  const auto& config = call.app->configuration();
  if (call.command == "version" || call.command == "shell_version") {
    return string_text(config.version);
  }
  if (call.command == "name") return string_text(config.product_name);
  if (call.command == "identifier") return string_text(config.identifier);
  // The literal false is the JSON boolean, not a quoted string.
  if (call.command == "supports_multiple_windows") return std::string("false");
  return std::nullopt;
}

ComponentResult log_command(const ComponentCall& call) {
  if (call.command != "log") return std::nullopt;
  // Created on first use and shared by every later log call.
  static const quillvane_platform::logging::Logger kLog("webview");
  auto message = ipc::json::read_argument(call.args, "log", "message", ipc::json::read_string);
  if (!message) return std::unexpected(std::move(message.error()));
  const auto* level = call.args.find("level");
  // A missing or non-integer level counts as 3. The map sends 1 and below to Trace, 2 to Debug, 3
  // to Info, 4 to Warn and 5 or above to Error, so level 7 logs as Error.
  int value = (level != nullptr && level->is_number_integer()) ? level->get<int>() : 3;
  Level mapped = value <= 1   ? Level::Trace
                 : value == 2 ? Level::Debug
                 : value == 3 ? Level::Info
                 : value == 4 ? Level::Warn
                              : Level::Error;
  kLog.log(mapped, LogLine(*message));
  // The JSON null answer marks success with no value.
  return std::string("null");
}

ComponentResult os_command(const ComponentCall& call) {
  if (call.command == "platform") return string_text("linux");
  if (call.command == "locale") return os_locale();
  if (call.command == "version") {
    // The struct is zero-filled first, so if uname fails the release reads as an empty string.
    utsname name{};
    ::uname(&name);
    return string_text(name.release);
  }
  return std::nullopt;
}

// The user's content folders by the names the page asks for; the XDG user
// directories stand in for the system's known folders.
ComponentResult path_command(const ComponentCall& call) {
  if (call.command != "resolve_directory") return std::nullopt;
  using quillvane_platform::contracts::KnownFolder;
  static constexpr std::pair<std::string_view, KnownFolder> kFolders[] = {
      {"Download", KnownFolder::Downloads}, {"Document", KnownFolder::Documents},
      {"Picture", KnownFolder::Pictures},   {"Video", KnownFolder::Videos},
      {"Audio", KnownFolder::Music},
  };
  auto directory =
      ipc::json::read_argument(call.args, "resolve_directory", "directory", ipc::json::read_string);
  if (!directory) return std::unexpected(std::move(directory.error()));
  const std::string& name = *directory;
  // Names match exactly and case matters, so "Download" resolves while "downloads" falls through
  // to the unknown-folder error, a Failure rather than NotFound because the command itself exists.
  for (const auto& [word, which] : kFolders) {
    if (word != name) continue;
    const auto path = quillvane_platform::contracts::known_folder_path(which, name);
    // known_folder_path gives none when that folder is not set for this user.
    if (!path) return std::unexpected(std::string("the folder ") + name + " is not set");
    return string_text(path->string());
  }
  return std::unexpected(std::string("unknown folder ") + name);
}

ComponentResult opener_command(const ComponentCall& call) {
  if (call.command != "open_url") return std::nullopt;
  auto url = ipc::json::read_argument(call.args, "open_url", "url", ipc::json::read_string);
  if (!url) return std::unexpected(std::move(url.error()));
  const std::string& text = *url;
  // Without a scope from the admission no URL is allowed; otherwise the URL must pass the scope's
  // rules before the desktop opener is asked.
  if (call.scope == nullptr || !permissions::url_allowed(*call.scope, text)) {
    return std::unexpected("Not allowed to open url " + text);
  }
  auto opened = open_with_desktop(text);
  // The opener's own error text becomes the Failure message.
  if (!opened) return std::unexpected(opened.error());
  return std::string("null");
}

ComponentResult window_command(const ComponentCall& call) {
  // Window and dialog commands are answered by whichever host carries the call, the desktop window
  // or a HeadlessWindow.
  return call.window.window_command(call.command, call.args);
}

ComponentResult host_command(const ComponentCall& call) {
  return call.window.host_command(call.component, call.command, call.args);
}

ComponentResult process_command(const ComponentCall& call) {
  return components::process::run_command(call.app, call.command, call.args);
}

ComponentResult store_command(const ComponentCall& call) {
  // The stores are application state and may not be present; that answers Failure, not NotFound.
  auto stores = call.app->state<components::key_value_store::KeyValueStores>();
  if (!stores) return std::unexpected(std::string("the key-value store is not available"));
  return stores->run(call.command, call.args);
}

ComponentResult resources_command(const ComponentCall& call) {
  // Only close is handled here, by the updater module that owns the resources.
  if (call.command != "close") return std::nullopt;
  return components::updater::close_resource(call.app, call.args);
}

// The components that answer at once, by the name in "plugin:<name>|…". The
// updater is not here: its commands answer later, from the blocking pool.
struct ComponentEntry {
  std::string_view name;
  ComponentResult (*run)(const ComponentCall&);
};
// Searched linearly by exact name, and a component absent here answers NotFound. "dialog" goes to
// the host so the native dialogs can be tied to its window.
constexpr ComponentEntry kComponents[] = {
    {"app", app_command},       {"log", log_command},       {"os", os_command},
    {"opener", opener_command}, {"window", window_command}, {"process", process_command},
    {"dialog", host_command},   {"store", store_command},   {"resources", resources_command},
    {"path", path_command},
};

ComponentResult run_component(const ComponentCall& call) {
  for (const auto& entry : kComponents) {
    if (entry.name == call.component) return entry.run(call);
  }
  return std::nullopt;
}

} // namespace

ComponentResult HeadlessWindow::window_command(std::string_view command, const CommandArguments&) {
  // The lock makes each command read and change the three flags as one step.
  std::lock_guard lock(mutex_);
  // The comma expression sets the flags and then returns the JSON null answer. Showing also clears
  // minimized, while minimizing leaves visible as it is.
  if (command == "show") return visible_ = true, minimized_ = false, std::string("null");
  if (command == "minimize") return minimized_ = true, std::string("null");
  if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
    return maximized_ = !maximized_, std::string("null");
  }
  // Close and start_dragging have nothing to act on here and only acknowledge.
  if (command == "close") return std::string("null");
  if (command == "start_dragging") return std::string("null");
  if (command == "is_maximized") return std::string(maximized_ ? "true" : "false");
  if (command == "is_minimized") return std::string(minimized_ ? "true" : "false");
  if (command == "is_visible") return std::string(visible_ ? "true" : "false");
  // Focus, scale and size are fixed answers, and inner and outer size are the same 1280 by 800.
  if (command == "is_focused") return std::string("true");
  if (command == "scale_factor") return std::string("1");
  if (command == "inner_size" || command == "outer_size") {
    return std::string(R"({"width":1280,"height":800})");
  }
  if (command == "title") return string_text("QuillVane");
  return std::nullopt;
}

void route_call(const AppHandle& app, WindowHost& window, std::string name,
                CommandArguments arguments, std::string window_label,
                permissions::ExecutionContext context, Reply reply) {
  if (name.starts_with("plugin:")) {
    // Admission runs before the name is split, so a refused call never reaches any component, the
    // updater included.
    auto admission =
        permissions::admit(app->configuration().permissions, name, window_label, context);
    if (!admission) {
      reply(Outcome::NotAllowed, string_text(permissions::refusal_text(name)));
      return;
    }
    // Strips the seven-character "plugin:" prefix. "plugin:dialog|open" leaves key "dialog|open"
    // with the bar at 6, component "dialog" and command "open".
    const std::string_view key = std::string_view(name).substr(7);
    const std::size_t bar = key.find('|');
    // Network work: answered later from the blocking pool. The updater is no
    // component that answers at once, so a command it does not know is not found.
    if (bar != std::string_view::npos && key.substr(0, bar) == "updater") {
      // The reply is copied into the callback so it outlives this call. A result with a value is
      // passed on as JSON, and an error becomes a JSON string.
      const bool started =
          components::updater::run_command(app, key.substr(bar + 1), std::move(arguments),
                                           [reply](components::updater::CommandResult r) {
                                             r ? reply(Outcome::Success, std::move(*r))
                                               : reply(Outcome::Failure, string_text(r.error()));
                                           });
      // false means no work was started, so NotFound is sent here instead.
      if (!started) reply(Outcome::NotFound, dispatcher::not_found_answer(name));
      return;
    }
    // A name with no bar has no command part and is treated as not found without consulting the
    // table.
    auto result =
        bar == std::string_view::npos
            ? ComponentResult{}
            : run_component(ComponentCall{app, window, key.substr(0, bar), key.substr(bar + 1),
                                          arguments, admission->scope});
    // There are three cases. None means no such component or command (NotFound), a value is the
    // JSON answer (Success), and an error is quoted as a JSON string (Failure).
    if (!result) {
      reply(Outcome::NotFound, dispatcher::not_found_answer(name));
    } else if (*result) {
      reply(Outcome::Success, std::move(**result));
    } else {
      reply(Outcome::Failure, string_text(result->error()));
    }
    return;
  }
  // Any name without the prefix goes to the dispatcher with no permission check in this function.
  // The reply is copied into the responder, which maps the answer's success flag to Success or
  // Failure.
  dispatcher::CommandCall call{name, std::move(arguments), app, std::move(window_label),
                               dispatcher::Responder([reply](dispatcher::Answer answer) {
                                 reply(answer.success ? Outcome::Success : Outcome::Failure,
                                       std::move(answer.json));
                               })};
  // False means the dispatcher knows no such command, so NotFound is sent here.
  if (!dispatcher::dispatch_command(std::move(call))) {
    reply(Outcome::NotFound, dispatcher::not_found_answer(name));
  }
}

} // namespace quillvane_lib::shell::ipc_router
