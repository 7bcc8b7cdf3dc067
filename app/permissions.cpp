/*
 * Builds the fixed permission table, which grants every listed component command to the window
 * labelled "main" in the local context, and answers whether a call or a URL passes it.
 * resolved_permission_table turns kAllowed into keys of the form "plugin:<component>|<command>"
 * and attaches the URL scope to the opener's open_url grant alone. admit checks denied grants
 * before allowed ones and returns pointers into the table, so the table must outlive each
 * admission. glob_match serves both window labels and URLs.
 */
#include "app/permissions.hpp"

#include "platform/support/path_text.hpp"

#include <initializer_list>

namespace quillvane_lib::permissions {
namespace {

// One row of kAllowed: a component name and the command names granted under it.
struct ComponentCommands {
  std::string_view component;
  std::initializer_list<std::string_view> commands;
};

// What the grant for "main" resolves to: the default sets of the core
// components plus the few extra window, dialog, log, opener, os, process,
// store and updater commands the front end uses; nothing of window-state.
const ComponentCommands kAllowed[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
      "supports_multiple_windows", "version"}},
    {"dialog", {"open"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"log", {"log"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"opener", {"open_url"}},
    {"os", {"locale", "platform"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"process", {"restart"}},
    {"resources", {"close"}},
    {"store",
     {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
      "reset", "save", "set", "values"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "close",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "show",
      "start_dragging",
      "theme",
      "title",
      "toggle_maximize"}},
};

// Links the open_url grant to its Scope in table.scopes; the number means nothing beyond both uses
// agreeing.
constexpr int kOpenUrlScope = 1;

} // namespace

// Yields one grant per listed command, for example the key "plugin:opener|open_url" holding a
// grant with scope 1; the denied map stays empty.
PermissionTable resolved_permission_table() {
  PermissionTable table;
  for (const auto& component : kAllowed) {
    for (const auto command : component.commands) {
      Grant grant;
      // "main" holds no wildcard, so glob_match admits only the exact label "main".
      grant.windows = {"main"};
      grant.context = ExecutionContext::Local;
      if (component.component == "opener" && command == "open_url") grant.scope = kOpenUrlScope;
      std::string key = "plugin:";
      key.append(component.component).append("|").append(command);
      // A command listed twice would get a second grant under the same key; admit takes the first
      // one that matches.
      table.allowed[key].push_back(std::move(grant));
    }
  }
  table.scopes[kOpenUrlScope] = Scope{{"https://*", "http://*", "mailto:*"}, {}};
  return table;
}

namespace {
// Glob match with * (any run) and ? (one character).
bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy match with one backtrack point: star keeps the last '*' seen and mark the text position
  // it began at, and on a mismatch the star swallows one more character. For "a*c" against "abbc",
  // 'a' matches, '*' sets mark=1, both 'b's retry with mark 2 and 3, then 'c' matches and the
  // pattern ends. Matching is case-sensitive and has no escape.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}
} // namespace

std::optional<Admission> admit(const PermissionTable& table, std::string_view key,
                               std::string_view window_label, ExecutionContext context) {
  // A matching deny refuses whatever the context, since denied grants are checked by window label
  // alone.
  if (auto denied = table.denied.find(key); denied != table.denied.end()) {
    for (const auto& grant : denied->second) {
      for (const auto& pattern : grant.windows) {
        if (glob_match(pattern, window_label)) return std::nullopt;
      }
    }
  }
  auto it = table.allowed.find(key);
  // An unknown key is refused; callers build the message with refusal_text.
  if (it == table.allowed.end()) return std::nullopt;
  for (const auto& grant : it->second) {
    // The context must match exactly: the grants built here are all Local, so a Remote call never
    // passes them.
    if (grant.context != context) continue;
    for (const auto& pattern : grant.windows) {
      if (!glob_match(pattern, window_label)) continue;
      Admission admission{&grant, nullptr};
      if (grant.scope) {
        auto scope = table.scopes.find(*grant.scope);
        // A scope id absent from table.scopes still admits the call, with a null scope.
        if (scope != table.scopes.end()) admission.scope = &scope->second;
      }
      return admission;
    }
  }
  return std::nullopt;
}

std::string refusal_text(std::string_view key) {
  // The key passes through lossy_utf8, so invalid bytes become replacement characters rather than
  // breaking the message.
  return "Command " + quillvane_platform::support::lossy_utf8(key) + " not allowed by ACL";
}

// Denied patterns win over allowed ones, and a URL matching neither is refused, so an empty scope
// refuses everything.
bool url_allowed(const Scope& scope, std::string_view url) {
  for (const auto& pattern : scope.denied_urls) {
    if (glob_match(pattern, url)) return false;
  }
  for (const auto& pattern : scope.allowed_urls) {
    if (glob_match(pattern, url)) return true;
  }
  return false;
}

} // namespace quillvane_lib::permissions
