/*
 * Implements the main window contract purely in memory, with public fields that tests set
 * beforehand and inspect afterwards. Each overridden query and operation except label() passes
 * through fail(), which records its name and answers the error text configured for that name.
 * Operations go on through act(), which applies their change only when fail() found no error, so a
 * failed operation leaves every field as it was. Queries return the fields unchanged.
 */
#pragma once
// A window that exists only as state, for the code that drives a window
// through its contract: sizes follow the scale factor as on a real display,
// every operation is recorded in order, and any operation can be made to fail.
#include "app/shell/main_window.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_test {

class StateWindow : public quillvane_lib::shell::main_window::Window {
public:
  using PhysicalSize = quillvane_lib::shell::main_window::PhysicalSize;
  using PhysicalPosition = quillvane_lib::shell::main_window::PhysicalPosition;
  using WindowResult = quillvane_lib::shell::main_window::WindowResult;

  explicit StateWindow(std::string label = "main") : label_(std::move(label)) {}

  // Only set_size_logical reads this; inner_size and scale_factor hand back stored values without
  // applying it.
  double scale = 1.0;
  PhysicalSize size{1280, 800};
  PhysicalPosition position{0, 0};
  // Operations only ever set these flags in one direction (unminimize clears minimized, the rest
  // set true), and centred only records that center() ran without moving position.
  bool maximized = false, visible = false, minimized = false, focused = false, centred = false;
  // A name stays failing for every later call until the test erases it from the map.
  std::map<std::string, std::string> failures; // operation name → error text
  // Names are appended in call order before the failure lookup, so failed calls and plain queries
  // are listed too.
  std::vector<std::string> calls;

  std::string label() const override { return label_; }
  std::expected<double, std::string> scale_factor() override {
    if (auto e = fail("scale_factor")) return std::unexpected(*e);
    return scale;
  }
  std::expected<PhysicalSize, std::string> inner_size() override {
    if (auto e = fail("inner_size")) return std::unexpected(*e);
    return size;
  }
  std::expected<PhysicalPosition, std::string> outer_position() override {
    if (auto e = fail("outer_position")) return std::unexpected(*e);
    return position;
  }
  std::expected<bool, std::string> is_maximized() override {
    if (auto e = fail("is_maximized")) return std::unexpected(*e);
    return maximized;
  }
  std::expected<bool, std::string> is_visible() override {
    if (auto e = fail("is_visible")) return std::unexpected(*e);
    return visible;
  }
  WindowResult set_inner_size_physical(PhysicalSize s) override {
    return act("set_inner_size_physical", [&] { size = s; });
  }
  WindowResult set_size_logical(double w, double h) override {
    return act("set_size_logical", [&] {
      // Logical sizes become physical through the scale, rounded half away from zero: at scale
      // 1.5, a width of 801 gives 1201.5 and is stored as 1202.
      size = {static_cast<std::uint32_t>(std::lround(w * scale)),
              static_cast<std::uint32_t>(std::lround(h * scale))};
    });
  }
  WindowResult set_outer_position(PhysicalPosition p) override {
    return act("set_outer_position", [&] { position = p; });
  }
  WindowResult maximize() override {
    return act("maximize", [&] { maximized = true; });
  }
  WindowResult center() override {
    return act("center", [&] { centred = true; });
  }
  WindowResult unminimize() override {
    return act("unminimize", [&] { minimized = false; });
  }
  WindowResult show() override {
    return act("show", [&] { visible = true; });
  }
  WindowResult set_focus() override {
    return act("set_focus", [&] { focused = true; });
  }

private:
  std::optional<std::string> fail(const std::string& name) {
    calls.push_back(name);
    auto it = failures.find(name);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }
  // The change runs strictly after the failure check, which is why a configured failure never
  // alters state.
  template <class F> WindowResult act(const std::string& name, F change) {
    if (auto e = fail(name)) return std::unexpected(*e);
    change();
    return {};
  }
  std::string label_;
};

} // namespace quillvane_test
