#pragma once
// What the setup hook, the single-instance callback and the window-state
// tracking need of a window. The desktop shell implements it over its GTK
// window; every call happens on the main thread, which owns the windows.
// Sizes and positions are physical pixels unless a name says logical.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quillvane_lib::shell::main_window {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Errors are the windowing layer's own description, written as it comes.
using WindowResult = std::expected<void, std::string>;

class Window {
public:
  virtual ~Window() = default;

  virtual std::string label() const = 0;

  virtual std::expected<double, std::string> scale_factor() = 0;
  virtual std::expected<PhysicalSize, std::string> inner_size() = 0;
  virtual std::expected<PhysicalPosition, std::string> outer_position() = 0;
  virtual std::expected<bool, std::string> is_maximized() = 0;
  virtual std::expected<bool, std::string> is_visible() = 0;

  virtual WindowResult set_inner_size_physical(PhysicalSize size) = 0;
  virtual WindowResult set_size_logical(double width, double height) = 0;
  virtual WindowResult set_outer_position(PhysicalPosition position) = 0;
  virtual WindowResult maximize() = 0;
  virtual WindowResult center() = 0;
  virtual WindowResult unminimize() = 0;
  virtual WindowResult show() = 0;
  virtual WindowResult set_focus() = 0;
};

// Finds a window by label; null when no such window exists (not yet
// created, or being closed).
using WindowLookup = std::function<Window*(std::string_view label)>;

} // namespace quillvane_lib::shell::main_window
