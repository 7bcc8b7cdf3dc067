#pragma once
// The process component: the front end asks the program to restart (after an
// update is installed) or to end.
//
// Restart runs the before-exit hook, releases the single-instance claim (the
// managed `single_instance::InstanceGuard`, when the start placed one),
// flushes the logs and re-executes /proc/self/exe with the arguments of the
// start, so that the new image claims the single instance afresh. Every
// inherited descriptor above standard error is closed on exec, and the signal
// mask is cleared, so the new image starts as a fresh start would. The
// process keeps its id. On the browser transport the call gets no answer (the
// connection closes) and the program prints a new QUILLVANE_SERVE_URL line
// with a new token, on the same port when --port was given.
//
// Exit runs the before-exit hook, flushes the logs and ends the process with
// the given status.
#include "app/application.hpp"
#include "app/ipc/json.hpp"

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_lib::components::process {

// Managed state: what the component needs to know of the start.
class ProcessControl {
public:
  explicit ProcessControl(std::vector<std::string> startup_arguments)
      : arguments_(std::move(startup_arguments)) {}

  const std::vector<std::string>& startup_arguments() const { return arguments_; }

  // Runs before the process ends or re-executes (the desktop shell records
  // the window state here). Called on the thread that carries the command.
  void set_before_exit(std::function<void()> hook);
  void run_before_exit() const;

private:
  std::vector<std::string> arguments_;
  mutable std::mutex mutex_;
  std::function<void()> before_exit_;
};

// Re-executes the program; returns only when that failed.
std::expected<void, std::string> restart(const AppHandle& app);

// The component's commands ("restart", "exit {code}"); none for another name.
std::optional<std::expected<std::string, std::string>>
run_command(const AppHandle& app, std::string_view command,
            const ipc::json::CommandArguments& args);

} // namespace quillvane_lib::components::process
