#pragma once
// The desktop window "main": a frameless GTK window holding the web view. It
// answers the front end's window commands and the native dialogs, and offers
// the setup hook and the window-state tracking what they need of a window.
//
// Threading: main thread only. Once the toolkit has destroyed the window every
// operation fails with "the window is closed".
#include "app/application.hpp"
#include "app/configuration.hpp"
#include "app/shell/ipc_router.hpp"
#include "app/shell/main_window.hpp"

#include <functional>
#include <memory>
#include <string>

struct _GtkWindow;

namespace quillvane_lib::shell::desktop_window {

using ComponentResult = std::optional<std::expected<std::string, std::string>>;

class DesktopWindow final : public main_window::Window, public ipc_router::WindowHost {
public:
  // Creates the window hidden, centred, at the configured size and minimum,
  // without the system frame, and starts loading the configured page.
  DesktopWindow(AppHandle app, const configuration::WindowConfig& config);
  ~DesktopWindow() override;
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // Called right before the window is destroyed, while its state can still
  // be read; then once it is gone.
  void on_closing(std::function<void(DesktopWindow&)> callback);
  void on_destroyed(std::function<void()> callback);

  bool alive() const;
  // True once anything has shown the window.
  bool shown() const;
  // Asks the window to close as a press of its close button would.
  void request_close();

  // main_window::Window
  std::string label() const override;
  std::expected<double, std::string> scale_factor() override;
  std::expected<main_window::PhysicalSize, std::string> inner_size() override;
  std::expected<main_window::PhysicalPosition, std::string> outer_position() override;
  std::expected<bool, std::string> is_maximized() override;
  std::expected<bool, std::string> is_visible() override;
  main_window::WindowResult set_inner_size_physical(main_window::PhysicalSize size) override;
  main_window::WindowResult set_size_logical(double width, double height) override;
  main_window::WindowResult set_outer_position(main_window::PhysicalPosition position) override;
  main_window::WindowResult maximize() override;
  main_window::WindowResult center() override;
  main_window::WindowResult unminimize() override;
  main_window::WindowResult show() override;
  main_window::WindowResult set_focus() override;

  // ipc_router::WindowHost
  ComponentResult window_command(std::string_view command,
                                 const ipc::json::CommandArguments& args) override;
  ComponentResult host_command(std::string_view component, std::string_view command,
                               const ipc::json::CommandArguments& args) override;

  struct State;

private:
  std::unique_ptr<State> state_;
};

} // namespace quillvane_lib::shell::desktop_window
