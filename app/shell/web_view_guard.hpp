#pragma once
// Keeps the web view from acting like a browser: the shortcuts that would
// search, reload, print, open files, show the source or the developer tools
// are swallowed before the page engine sees them, and the page's context menu
// never opens. Editing keys (copy, paste, Tab and Shift+Tab) pass untouched.
#include <string_view>

struct _WebKitWebView;

namespace quillvane_lib::shell::web_view_guard {

// A key press as the guard sees it: the key's name in lower case where it has
// one ("r", "f5", "tab", "iso_left_tab") and the held modifiers.
struct KeyPress {
  std::string_view key;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool meta = false;
};

// True when the press is one of the guarded shortcuts.
bool blocked_shortcut(const KeyPress& press);

// Applies the settings and connects the key and context-menu guards. Main thread.
void install(_WebKitWebView* view);

} // namespace quillvane_lib::shell::web_view_guard
