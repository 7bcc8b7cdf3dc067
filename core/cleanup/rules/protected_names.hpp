#pragma once
// Name tests of the protected-path rules, shared by the rule compiler's root
// checks and the cleanup engine. Every comparison takes whole segments and
// ignores the case of the ASCII letters A-Z only.
#include <span>
#include <string>
#include <string_view>

namespace quillvane_core::cleanup::rules {

// ".git", ".hg", ".svn" or ".bzr".
bool is_vcs_directory_name(std::string_view segment);
// A protected Library name: "mail", "photos", "safari", "accounts", "messages",
// "calendars", "keychains", "addressbook", "cloudstorage", "mobile documents".
bool is_protected_user_data_name(std::string_view segment);
// Whether the segments of a template below the home folder (first first, at
// least one) reach protected user content: credentials, sync folders, projects,
// version-control folders, ".local/share" and the protected Library names.
bool is_protected_user_content_name(std::span<const std::string> segments);

} // namespace quillvane_core::cleanup::rules
