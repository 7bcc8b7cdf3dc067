/*
 * Wraps a GTK toplevel that holds the web view, as the main_window::Window that commands act on.
 * State owns all per-window data and is the user data for every signal handler. on_destroy sets
 * State's window pointer to null, and every method checks that pointer first and answers "the
 * window is closed" when it is null. Sizes and positions cross the interface in physical pixels
 * and are converted to GTK's logical pixels through the integer scale factor. Size and maximise
 * changes emit "window-resized"; primary presses on the page are kept so a later start_dragging
 * can begin a move.
 */
#include "app/shell/desktop_window.hpp"

#include "app/shell/desktop_shell.hpp"
#include "app/shell/native_dialogs.hpp"
#include "app/shell/web_view.hpp"

#include <cmath>
#include <fmt/format.h>
#include <gtk/gtk.h>

namespace quillvane_lib::shell::desktop_window {
namespace {

using ipc::json::string_text;
using main_window::PhysicalPosition;
using main_window::PhysicalSize;
using main_window::WindowResult;

constexpr const char* kClosed = "the window is closed";

// The doubled braces are fmt escapes: size_json(800, 600) yields {"width":800,"height":600}.
std::string size_json(std::uint32_t width, std::uint32_t height) {
  return fmt::format(R"({{"width":{},"height":{}}})", width, height);
}

std::string position_json(std::int32_t x, std::int32_t y) {
  return fmt::format(R"({{"x":{},"y":{}}})", x, y);
}

std::string bool_json(bool value) {
  return value ? "true" : "false";
}

} // namespace

// Kept behind a unique_ptr, so the address given to the GTK signal handlers stays fixed for the
// window's lifetime; owner points back to the DesktopWindow for the closing callback.
struct DesktopWindow::State {
  AppHandle app;
  std::string label;
  std::string title;
  GtkWindow* window = nullptr; // null once destroyed
  std::unique_ptr<web_view::WebView> view;
  // The flags from the latest window-state-event; is_minimized, is_fullscreen and is_always_on_top
  // read them.
  GdkWindowState window_state = GdkWindowState(0);
  bool shown = false;
  bool closing = false;
  // The last size seen in a configure-event, in logical pixels; it stays 0 until the first one
  // arrives and filters out configure-events that only move the window.
  int last_width = 0, last_height = 0;
  // The size last asked for, in logical pixels: before the window is mapped
  // the toolkit reports it already clamped to the minimum, which would hide
  // a restored size that needs repair.
  int requested_width = 0, requested_height = 0;
  // The last primary press on the page and whether its button is still down:
  // a move can only start from a press that is still held.
  GdkEvent* press = nullptr;
  bool press_held = false;
  // Set by the shell; the destructor clears both before it destroys the widget.
  std::function<void(DesktopWindow&)> closing_callback;
  std::function<void()> destroyed_callback;
  DesktopWindow* owner = nullptr;

  // An integer factor of at least 1, and 1 once the window is gone.
  int scale() const {
    return window == nullptr ? 1 : std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
  }
};

namespace {

// Runs while the widget still exists, so the closing callback can still read the window's size and
// position; returning FALSE lets GTK go on and destroy it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* s = static_cast<DesktopWindow::State*>(data);
  s->closing = true;
  if (s->closing_callback) s->closing_callback(*s->owner);
  return FALSE; // go on and destroy
}

// The pointer is cleared before the callback runs, so from then on alive() is false and every
// method answers kClosed.
void on_destroy(GtkWidget*, gpointer data) {
  auto* s = static_cast<DesktopWindow::State*>(data);
  s->window = nullptr;
  if (s->press != nullptr) gdk_event_free(s->press), s->press = nullptr;
  if (s->destroyed_callback) s->destroyed_callback();
}

// Only a change of size emits an event. At scale 2, a logical size of 800x600 is reported as
// {"width":1600,"height":1200}.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* s = static_cast<DesktopWindow::State*>(data);
  if (event->width != s->last_width || event->height != s->last_height) {
    s->last_width = event->width;
    s->last_height = event->height;
    const int scale = s->scale();
    (void)s->app->emit_event("window-resized",
                             size_json(static_cast<std::uint32_t>(event->width * scale),
                                       static_cast<std::uint32_t>(event->height * scale)));
  }
  return FALSE;
}

// The new state is always recorded, but an event is sent only when the maximised bit changed and a
// size is already known.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* s = static_cast<DesktopWindow::State*>(data);
  const bool maximize_changed = (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  s->window_state = event->new_window_state;
  if (maximize_changed && s->last_width > 0) {
    // The front end re-reads the maximised state on every resize.
    const int scale = s->scale();
    (void)s->app->emit_event("window-resized",
                             size_json(static_cast<std::uint32_t>(s->last_width * scale),
                                       static_cast<std::uint32_t>(s->last_height * scale)));
  }
  return FALSE;
}

// Only single primary presses are kept (GDK_BUTTON_PRESS, not the double-click event types); the
// previous copy is freed first.
gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* s = static_cast<DesktopWindow::State*>(data);
  if (event->button == 1 && event->type == GDK_BUTTON_PRESS) {
    if (s->press != nullptr) gdk_event_free(s->press);
    s->press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
    s->press_held = true;
  }
  return FALSE; // the page still gets it
}

// Any primary release clears press_held, so a later start_dragging does nothing until the next
// press.
gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* s = static_cast<DesktopWindow::State*>(data);
  if (event->button == 1) s->press_held = false;
  return FALSE;
}

} // namespace

DesktopWindow::DesktopWindow(AppHandle app, const configuration::WindowConfig& config)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.app = std::move(app);
  s.label = config.label;
  s.title = config.title;
  s.owner = this;

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  s.window = GTK_WINDOW(widget);
  gtk_window_set_title(s.window, config.title.c_str());
  // The window's role carries its label, so that other programs (and tests)
  // can tell it apart.
  gtk_window_set_role(s.window, config.label.c_str());
  gtk_window_set_decorated(s.window, config.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(s.window, config.resizable ? TRUE : FALSE);
  // Configured sizes are rounded to the nearest integer: 799.5 becomes 800.
  s.requested_width = static_cast<int>(std::lround(config.width));
  s.requested_height = static_cast<int>(std::lround(config.height));
  gtk_window_set_default_size(s.window, s.requested_width, s.requested_height);
  // Minimum-size hints are set only when either minimum is configured; a missing side gets 0.
  if (config.min_width || config.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(std::lround(config.min_width.value_or(0)));
    geometry.min_height = static_cast<int>(std::lround(config.min_height.value_or(0)));
    gtk_window_set_geometry_hints(s.window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (config.center) gtk_window_set_position(s.window, GTK_WIN_POS_CENTER);
  gtk_window_set_skip_taskbar_hint(s.window, config.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_keep_above(s.window, config.always_on_top ? TRUE : FALSE);

  // The handlers receive &s; the destructor destroys the widget while State still exists.
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), &s);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), &s);
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), &s);
  g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state), &s);

  // The dialogs read state_->window when they run, so after close an alert shows nothing and a
  // confirmation answers false.
  web_view::DialogHost dialogs;
  dialogs.alert = [this](const std::string& message) {
    if (state_->window != nullptr)
      native_dialogs::show_message(state_->window, state_->title, message);
  };
  dialogs.confirm = [this](const std::string& message, std::function<void(bool)> answer) {
    if (state_->window == nullptr) return answer(false);
    native_dialogs::ask_confirmation(state_->window, state_->title, message, std::move(answer));
  };
  s.view = std::make_unique<web_view::WebView>(s.app, *this, std::move(dialogs));
  GtkWidget* page = s.view->widget();
  // The page must ask for button events, or on_press and on_release would never fire.
  gtk_widget_add_events(page, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(page, "button-press-event", G_CALLBACK(on_press), &s);
  g_signal_connect(page, "button-release-event", G_CALLBACK(on_release), &s);
  gtk_container_add(GTK_CONTAINER(widget), page);
  gtk_widget_show(page);
  s.view->load(config.url);
  // show() sets shown, which keeps the shell's five-second fallback from showing the window again.
  if (config.visible) static_cast<void>(show());
}

// The callbacks are cleared first, so on_destroy does not call the shell's closing and destroyed
// hooks during teardown; the view is released after the widget.
DesktopWindow::~DesktopWindow() {
  State& s = *state_;
  s.closing_callback = nullptr;
  s.destroyed_callback = nullptr;
  if (s.window != nullptr) gtk_widget_destroy(GTK_WIDGET(s.window));
  s.view.reset();
}

void DesktopWindow::on_closing(std::function<void(DesktopWindow&)> callback) {
  state_->closing_callback = std::move(callback);
}

void DesktopWindow::on_destroyed(std::function<void()> callback) {
  state_->destroyed_callback = std::move(callback);
}

bool DesktopWindow::alive() const {
  return state_->window != nullptr;
}
bool DesktopWindow::shown() const {
  return state_->shown;
}

// gtk_window_close emits delete-event as a user's close does, so on_delete and the closing
// callback run.
void DesktopWindow::request_close() {
  if (state_->window != nullptr) gtk_window_close(state_->window);
}

std::string DesktopWindow::label() const {
  return state_->label;
}

std::expected<double, std::string> DesktopWindow::scale_factor() {
  if (state_->window == nullptr) return std::unexpected(std::string(kClosed));
  return static_cast<double>(state_->scale());
}

// An unmapped window reports the last requested size; either size is multiplied by the scale, so
// 800x600 at scale 2 gives 1600x1200.
std::expected<PhysicalSize, std::string> DesktopWindow::inner_size() {
  if (state_->window == nullptr) return std::unexpected(std::string(kClosed));
  int width = state_->requested_width, height = state_->requested_height;
  if (gtk_widget_get_mapped(GTK_WIDGET(state_->window)))
    gtk_window_get_size(state_->window, &width, &height);
  const int scale = state_->scale();
  return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * scale)),
                      static_cast<std::uint32_t>(std::max(0, height * scale))};
}

std::expected<PhysicalPosition, std::string> DesktopWindow::outer_position() {
  if (state_->window == nullptr) return std::unexpected(std::string(kClosed));
  int x = 0, y = 0;
  gtk_window_get_position(state_->window, &x, &y);
  const int scale = state_->scale();
  return PhysicalPosition{x * scale, y * scale};
}

std::expected<bool, std::string> DesktopWindow::is_maximized() {
  if (state_->window == nullptr) return std::unexpected(std::string(kClosed));
  return gtk_window_is_maximized(state_->window) != FALSE;
}

std::expected<bool, std::string> DesktopWindow::is_visible() {
  if (state_->window == nullptr) return std::unexpected(std::string(kClosed));
  return gtk_widget_get_visible(GTK_WIDGET(state_->window)) != FALSE;
}

// Physical pixels are divided by the scale: 1601x1200 at scale 2 becomes 800.5x600, which
// set_size_logical rounds to 801x600.
WindowResult DesktopWindow::set_inner_size_physical(PhysicalSize size) {
  if (state_->window == nullptr) return std::unexpected(std::string(kClosed));
  const double scale = state_->scale();
  return set_size_logical(size.width / scale, size.height / scale);
}

WindowResult DesktopWindow::set_size_logical(double width, double height) {
  if (state_->window == nullptr) return std::unexpected(std::string(kClosed));
  // The negated comparisons also reject NaN; isfinite rejects infinities.
  if (!(width >= 1) || !(height >= 1) || !std::isfinite(width) || !std::isfinite(height)) {
    return std::unexpected(fmt::format("invalid window size {}x{}", width, height));
  }
  const int w = static_cast<int>(std::lround(width));
  const int h = static_cast<int>(std::lround(height));
  state_->requested_width = w;
  state_->requested_height = h;
  // Before the window is mapped the default size is what it opens with.
  gtk_window_set_default_size(state_->window, w, h);
  gtk_window_resize(state_->window, w, h);
  return {};
}

// Integer division truncates: x = 1601 at scale 2 moves the window to logical x 800. Setting
// GTK_WIN_POS_NONE drops the centred placement taken from the configuration.
WindowResult DesktopWindow::set_outer_position(PhysicalPosition position) {
  if (state_->window == nullptr) return std::unexpected(std::string(kClosed));
  const int scale = state_->scale();
  gtk_window_set_position(state_->window, GTK_WIN_POS_NONE);
  gtk_window_move(state_->window, position.x / scale, position.y / scale);
  return {};
}

WindowResult DesktopWindow::maximize() {
  if (state_->window == nullptr) return std::unexpected(std::string(kClosed));
  gtk_window_maximize(state_->window);
  return {};
}

// Uses the window's monitor once it is realised, otherwise the primary monitor, otherwise the
// first one. Offsets are clamped at 0, so on a 1920-wide work area at x 0, an 800-wide window goes
// to x 560, and a window wider than the area goes to its left edge.
WindowResult DesktopWindow::center() {
  if (state_->window == nullptr) return std::unexpected(std::string(kClosed));
  GtkWidget* widget = GTK_WIDGET(state_->window);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  GdkMonitor* monitor = gdk_window != nullptr
                            ? gdk_display_get_monitor_at_window(display, gdk_window)
                            : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::unexpected(std::string("no monitor to centre the window on"));
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(state_->window, &width, &height);
  gtk_window_move(state_->window, area.x + std::max(0, (area.width - width) / 2),
                  area.y + std::max(0, (area.height - height) / 2));
  return {};
}

WindowResult DesktopWindow::unminimize() {
  if (state_->window == nullptr) return std::unexpected(std::string(kClosed));
  gtk_window_deiconify(state_->window);
  return {};
}

// There is no hide method here, so once shown is set it stays true.
WindowResult DesktopWindow::show() {
  if (state_->window == nullptr) return std::unexpected(std::string(kClosed));
  state_->shown = true;
  gtk_widget_show(GTK_WIDGET(state_->window));
  return {};
}

WindowResult DesktopWindow::set_focus() {
  if (state_->window == nullptr) return std::unexpected(std::string(kClosed));
  gtk_window_present(state_->window);
  return {};
}

// Answers with JSON text: "null" for actions and a value for queries. An unknown command gives
// nullopt, so that it can be handled elsewhere.
ComponentResult DesktopWindow::window_command(std::string_view command,
                                              const ipc::json::CommandArguments&) {
  State& s = *state_;
  if (s.window == nullptr) return std::unexpected(std::string(kClosed));
  auto done = [](WindowResult result) -> ComponentResult {
    if (!result) return std::unexpected(result.error());
    return std::string("null");
  };
  if (command == "show") {
    // The show command also presents the window, which raises it and gives it focus.
    auto shown = show();
    if (shown) gtk_window_present(s.window);
    return done(shown);
  }
  if (command == "minimize") return gtk_window_iconify(s.window), std::string("null");
  if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(s.window)) {
      gtk_window_unmaximize(s.window);
    } else {
      gtk_window_maximize(s.window);
    }
    return std::string("null");
  }
  if (command == "close") {
    // Closed from the loop, after this call has been answered.
    GtkWindow* window = s.window;
    // The extra reference keeps the window object valid until the queued job has run and released
    // it.
    g_object_ref(window);
    desktop_shell::post_to_main_thread([window] {
      gtk_window_close(window);
      g_object_unref(window);
    });
    return std::string("null");
  }
  // The move starts from the held press's button, root coordinates and timestamp. press_held is
  // then cleared, so a second call cannot start another move from the same press.
  if (command == "start_dragging") {
    if (s.press == nullptr || !s.press_held) return std::string("null"); // nothing to drag with
    const GdkEventButton& press = s.press->button;
    gtk_window_begin_move_drag(s.window, static_cast<int>(press.button),
                               static_cast<int>(press.x_root), static_cast<int>(press.y_root),
                               press.time);
    s.press_held = false;
    return std::string("null");
  }
  if (command == "is_maximized") return bool_json(gtk_window_is_maximized(s.window) != FALSE);
  if (command == "is_minimized") {
    return bool_json((s.window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  }
  if (command == "is_visible")
    return bool_json(gtk_widget_get_visible(GTK_WIDGET(s.window)) != FALSE);
  if (command == "is_focused") return bool_json(gtk_window_is_active(s.window) != FALSE);
  if (command == "is_fullscreen") {
    return bool_json((s.window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  }
  if (command == "is_decorated") return bool_json(gtk_window_get_decorated(s.window) != FALSE);
  if (command == "is_resizable") return bool_json(gtk_window_get_resizable(s.window) != FALSE);
  // These four are always answered true here.
  if (command == "is_maximizable" || command == "is_minimizable" || command == "is_closable" ||
      command == "is_enabled") {
    return std::string("true");
  }
  if (command == "is_always_on_top") {
    return bool_json((s.window_state & GDK_WINDOW_STATE_ABOVE) != 0);
  }
  // The integer scale factor as JSON number text.
  if (command == "scale_factor") return std::to_string(s.scale());
  if (command == "inner_size") {
    // The window was checked above, so inner_size holds a value here.
    auto size = inner_size();
    return size_json(size->width, size->height);
  }
  // When the window is realised and visible, the frame extents include the decorations; otherwise
  // the inner size is returned instead.
  if (command == "outer_size") {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(s.window));
    const int scale = s.scale();
    if (gdk_window != nullptr && gtk_widget_get_visible(GTK_WIDGET(s.window))) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk_window, &frame);
      return size_json(static_cast<std::uint32_t>(frame.width * scale),
                       static_cast<std::uint32_t>(frame.height * scale));
    }
    auto size = inner_size();
    return size_json(size->width, size->height);
  }
  // Both names return the same position, the one gtk_window_get_position reports, multiplied by
  // the scale.
  if (command == "inner_position" || command == "outer_position") {
    auto position = outer_position();
    return position_json(position->x, position->y);
  }
  if (command == "title") return string_text(gtk_window_get_title(s.window));
  return std::nullopt;
}

// Handles only dialog.open; every other pair gives nullopt. Bad options are reported through
// argument_error_text under "open" and "options".
ComponentResult DesktopWindow::host_command(std::string_view component, std::string_view command,
                                            const ipc::json::CommandArguments& args) {
  if (component != "dialog" || command != "open") return std::nullopt;
  if (state_->window == nullptr) return std::unexpected(std::string(kClosed));
  auto options = native_dialogs::read_open_options(args);
  if (!options)
    return std::unexpected(ipc::json::argument_error_text("open", {"options", options.error()}));
  auto answer = native_dialogs::run_open_dialog(state_->window, *options);
  if (!answer) return std::unexpected(answer.error());
  return *answer;
}

} // namespace quillvane_lib::shell::desktop_window
