#pragma once
// The one entry through which the front end reaches the back end. A call is
// matched by its exact name against the command table: the cancel commands
// and `open_application_log_directory` answer on the calling thread, every
// other command runs as its own task on the runtime; any other name is
// declined and the transport fails the call with "Command <name> not found".
//
// Adding a command: write its task in app/commands/<feature>.cpp with the
// frame of app/command_frame.hpp and add one line to the table in
// dispatcher.cpp.
#include "app/application.hpp"
#include "app/ipc/json.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quillvane_lib::dispatcher {

// How a call ends: success with a JSON text, or failure with a JSON value
// (a CommandError object or a JSON string).
struct Answer {
  bool success = false;
  std::string json;
};

// Settles the front end's pending call once; later answers are dropped.
class Responder {
public:
  Responder() = default;
  explicit Responder(std::function<void(Answer)> deliver);
  void succeed(std::string json) const { settle(Answer{true, std::move(json)}); }
  void fail(std::string json) const { settle(Answer{false, std::move(json)}); }
  void settle(Answer answer) const;

private:
  struct State {
    std::mutex mutex;
    bool settled = false;
    std::function<void(Answer)> deliver;
  };
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string name;
  ipc::json::CommandArguments arguments;
  AppHandle app; // the calling web view's application
  std::string window_label = "main";
  Responder responder;
};

enum class CommandMode { Synchronous, Asynchronous };

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  void (*run)(CommandCall call);
};

// True when the name is in the table (the call is then answered by the
// command); false otherwise (the call is released unanswered).
bool dispatch_command(CommandCall call);

// "Command <name> not found", as a JSON string.
std::string not_found_answer(std::string_view name);

} // namespace quillvane_lib::dispatcher
