/*
 * Runs the GTK loop on the main thread around the single window "main". `run_desktop` builds that
 * window from the configuration and connects its closing callback to the hooks and its destroyed
 * callback to quitting the loop. It then runs the setup hook with a lookup that resolves only a
 * live "main", and arms a show-fallback timer and SIGINT/SIGTERM handlers before entering
 * `gtk_main`. `post_to_main_thread` lets any thread queue work onto that same loop.
 */
#include "app/shell/desktop_shell.hpp"

#include "app/shell/desktop_window.hpp"
#include "platform/support/logging.hpp"

#include <cstdio>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

namespace quillvane_lib::shell::desktop_shell {
namespace {

using quillvane_platform::logging::LogLine;

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger("quillvane_lib::shell");
  return kLogger;
}

// Only a 32x32 RGBA buffer (4096 bytes, 128 bytes per row) is used; a buffer of any other size
// leaves the default icon unset.
void set_default_icon(const std::vector<std::uint8_t>& rgba) {
  if (rgba.size() != 32 * 32 * 4) return;
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

// Lives on run_desktop's stack and is handed by address to the timer and signal sources, so each
// of those sources is removed before run_desktop returns. show_fallback is the pending timer's id,
// or 0 when none is pending.
struct Shell {
  std::unique_ptr<desktop_window::DesktopWindow> main;
  bool loop_running = false;
  guint show_fallback = 0;
};

// A live window is asked to close, which runs the closing hook first; with no window left, the
// loop is quit directly. Returning G_SOURCE_CONTINUE keeps the handler in place for later signals.
gboolean close_on_signal(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->main && shell->main->alive()) {
    shell->main->request_close();
  } else if (shell->loop_running) {
    gtk_main_quit();
  }
  return G_SOURCE_CONTINUE;
}

} // namespace

// The job is moved to the heap and owned by the idle source. The destroy notifier deletes it after
// it has run, or if the source is removed before running.
void post_to_main_thread(std::function<void()> job) {
  auto* heap = new std::function<void()>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::expected<void, std::string> open_display() {
  // The toolkit would otherwise claim the process's name for its own folders.
  g_set_prgname("quillvane");
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    const char* display = g_getenv("DISPLAY");
    return std::unexpected(std::string("cannot open display ") +
                           (display == nullptr ? "(DISPLAY is not set)" : display));
  }
  return {};
}

int run_desktop(const AppHandle& app, DesktopHooks hooks) {
  const auto& config = app->configuration();
  set_default_icon(config.default_window_icon);
  g_set_application_name(config.product_name.c_str());

  const configuration::WindowConfig* window_config = config.window("main");
  if (window_config == nullptr) {
    std::fprintf(stderr, "Failed to setup app: the configuration has no window \"main\"\n");
    return 101;
  }
  Shell shell;
  shell.main = std::make_unique<desktop_window::DesktopWindow>(app, *window_config);
  // hooks is run_desktop's own parameter, so the reference captured here stays valid for as long
  // as the loop runs.
  shell.main->on_closing([&hooks](desktop_window::DesktopWindow& window) {
    if (hooks.window_closing) hooks.window_closing(window);
  });
  shell.main->on_destroyed([&shell] {
    // "main" is the only window: the loop ends with it.
    if (shell.loop_running) gtk_main_quit();
  });

  if (hooks.window_created) hooks.window_created(*shell.main);

  // Returns null unless "main" still exists and the label matches exactly; the lookup captures
  // shell by reference, so it is only valid while run_desktop runs.
  main_window::WindowLookup lookup = [&shell](std::string_view label) -> main_window::Window* {
    if (!shell.main || !shell.main->alive() || label != shell.main->label()) return nullptr;
    return shell.main.get();
  };
  if (hooks.setup) {
    if (auto done = hooks.setup(lookup); !done) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                   done.error().c_str());
      return 101;
    }
  }

  // A front end that fails before it shows the window must not leave an
  // invisible process behind.
  shell.show_fallback = g_timeout_add_seconds(
      static_cast<guint>(kShowFallback.count()),
      [](gpointer data) -> gboolean {
        // The id is cleared first, so the cleanup after the loop does not try to remove a source
        // that has already finished.
        auto* shell = static_cast<Shell*>(data);
        shell->show_fallback = 0;
        if (shell->main && shell->main->alive() && !shell->main->shown()) {
          log().warn(LogLine("main_window_show_fallback"));
          static_cast<void>(shell->main->show());
        }
        return G_SOURCE_REMOVE;
      },
      &shell);
  const guint sigterm = g_unix_signal_add(SIGTERM, &close_on_signal, &shell);
  const guint sigint = g_unix_signal_add(SIGINT, &close_on_signal, &shell);

  // The flag tells close_on_signal and the destroyed callback whether gtk_main_quit may be called.
  shell.loop_running = true;
  gtk_main();
  shell.loop_running = false;
  g_source_remove(sigterm);
  g_source_remove(sigint);
  if (shell.show_fallback != 0) g_source_remove(shell.show_fallback);
  // The window's destructor clears its callbacks before destroying the widget, so this teardown
  // does not call gtk_main_quit again.
  shell.main.reset();
  return 0;
}

} // namespace quillvane_lib::shell::desktop_shell
