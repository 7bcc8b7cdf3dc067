/*
 * Locks down a web view's browser features. install turns off developer extras, caret browsing,
 * script-opened windows, navigation gestures and console echo, suppresses the context menu, and
 * connects a key handler. The handler lower-cases the key name into a KeyPress, and
 * blocked_shortcut swallows exact matches of key, Ctrl and Shift from kShortcuts.
 */
#include "app/shell/web_view_guard.hpp"

#include <array>
#include <cctype>
#include <string>
#include <webkit2/webkit2.h>

namespace quillvane_lib::shell::web_view_guard {
namespace {

struct Shortcut {
  std::string_view key;
  bool ctrl;
  bool shift;
};

// find, caret browsing, developer tools, downloads, reload, view source, open
// and print. Shift+Tab is deliberately absent: backwards keyboard navigation
// must keep working.
constexpr std::array kShortcuts{
    Shortcut{"f3", false, false}, Shortcut{"f", true, false},   Shortcut{"g", true, false},
    Shortcut{"g", true, true},    Shortcut{"f7", false, false}, Shortcut{"i", true, true},
    Shortcut{"j", true, false},   Shortcut{"f5", false, false}, Shortcut{"f5", true, false},
    Shortcut{"f5", false, true},  Shortcut{"r", true, false},   Shortcut{"r", true, true},
    Shortcut{"u", true, false},   Shortcut{"o", true, false},   Shortcut{"p", true, false},
    Shortcut{"p", true, true},
};

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
  // Lower-casing the keyval turns Shift+G into g, so Ctrl+Shift+G matches {"g", true, true};
  // returning TRUE stops the event.
  const guint keyval = gdk_keyval_to_lower(event->keyval);
  const char* name = gdk_keyval_name(keyval);
  if (name == nullptr) return FALSE;
  std::string key(name);
  for (char& c : key)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto state = static_cast<GdkModifierType>(event->state);
  const KeyPress press{key, (state & GDK_CONTROL_MASK) != 0, (state & GDK_SHIFT_MASK) != 0,
                       (state & GDK_MOD1_MASK) != 0,
                       (state & (GDK_META_MASK | GDK_SUPER_MASK)) != 0};
  return blocked_shortcut(press) ? TRUE : FALSE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE; // handled: no menu
}

} // namespace

bool blocked_shortcut(const KeyPress& press) {
  // A press with Alt or Meta/Super is never blocked. Ctrl+F is blocked but Ctrl+Alt+F passes, and
  // Ctrl+Shift+F passes because only {"f", true, false} exists.
  if (press.alt || press.meta) return false;
  for (const auto& shortcut : kShortcuts) {
    if (shortcut.key == press.key && shortcut.ctrl == press.ctrl && shortcut.shift == press.shift) {
      return true;
    }
  }
  return false;
}

void install(_WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_caret_browsing(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  // Key presses reach the widget's handler before the page engine gets them.
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

} // namespace quillvane_lib::shell::web_view_guard
