#pragma once
// Routes one IPC call from either transport: a component command
// ("plugin:<component>|<command>") is checked against the permission table
// and run by the component; any other name goes to the command dispatcher.
#include "app/application.hpp"
#include "app/ipc/json.hpp"
#include "app/permissions.hpp"

#include <functional>
#include <string>

namespace quillvane_lib::shell::ipc_router {

enum class Outcome { Success, Failure, NotFound, NotAllowed };
using Reply = std::function<void(Outcome, std::string json)>;

// The window operations of the transport that carries the call.
struct WindowHost {
  virtual ~WindowHost() = default;
  // Runs a window command ("show", "minimize", "toggle_maximize", …); none
  // when the host has no such command.
  virtual std::optional<std::expected<std::string, std::string>>
  window_command(std::string_view command, const ipc::json::CommandArguments& args) = 0;
  // Runs a command of a component that lives in the host (the native
  // dialogs); none when the host has no such component or command.
  virtual std::optional<std::expected<std::string, std::string>>
  host_command(std::string_view component, std::string_view command,
               const ipc::json::CommandArguments& args) {
    (void)component, (void)command, (void)args;
    return std::nullopt;
  }
};

// A window that exists only as state: the browser transport has no window,
// and the front end's window calls answer as the desktop would.
class HeadlessWindow : public WindowHost {
public:
  std::optional<std::expected<std::string, std::string>>
  window_command(std::string_view command, const ipc::json::CommandArguments& args) override;

private:
  std::mutex mutex_;
  bool visible_ = false, maximized_ = false, minimized_ = false;
};

void route_call(const AppHandle& app, WindowHost& window, std::string name,
                ipc::json::CommandArguments arguments, std::string window_label,
                permissions::ExecutionContext context, Reply reply);

} // namespace quillvane_lib::shell::ipc_router
