#pragma once
// The component commands ("plugin:<component>|<command>") that the front end
// may call, resolved at build time for the window "main". The program's own
// commands need no entry; every component command is checked here.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_lib::permissions {

enum class ExecutionContext { Local, Remote };

struct Grant {
  std::vector<std::string> windows; // glob patterns over the calling window's label
  std::vector<std::string> webviews;
  ExecutionContext context = ExecutionContext::Local;
  std::optional<int> scope;
};

// Allowed values of a scope: each an object with a "url" glob.
struct Scope {
  std::vector<std::string> allowed_urls;
  std::vector<std::string> denied_urls;
};

struct PermissionTable {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed; // "plugin:window|show"
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  std::map<int, Scope> scopes;
};

PermissionTable resolved_permission_table();

// The grant that admits `key` from the window `label` in the given context,
// or the refusal "Command <key> not allowed by ACL".
struct Admission {
  const Grant* grant = nullptr;
  const Scope* scope = nullptr;
};
std::optional<Admission> admit(const PermissionTable& table, std::string_view key,
                               std::string_view window_label, ExecutionContext context);
std::string refusal_text(std::string_view key);

// Whether a URL is allowed by a scope: "Not allowed to open url <url>" otherwise.
bool url_allowed(const Scope& scope, std::string_view url);

} // namespace quillvane_lib::permissions
