/*
 * Holds fixed lowercase name lists and tests whole path segments against them with ASCII-only case
 * folding. is_vcs_directory_name and is_protected_user_data_name are plain membership tests.
 * is_protected_user_content_name combines both with the home-folder list and adds special cases
 * for OneDrive folders, ".local/share" and Library to judge a template path below the home folder.
 */
#include "core/cleanup/rules/protected_names.hpp"

#include "core/cleanup/rules/rule_text.hpp"

#include <array>

namespace quillvane_core::cleanup::rules {
namespace {

constexpr std::array<std::string_view, 4> kVcsNames = {".git", ".hg", ".svn", ".bzr"};

// These names are tested only as the second segment, right below a first segment "library".
constexpr std::array<std::string_view, 10> kProtectedUserDataNames = {
    "mail",      "photos",    "safari",      "accounts",     "messages",
    "calendars", "keychains", "addressbook", "cloudstorage", "mobile documents"};

// Names tested only against the first segment below the home. The entries are lowercase because
// the comparison ignores ASCII case.
constexpr std::array<std::string_view, 39> kProtectedHomeNames = {".ansible",
                                                                  ".aws",
                                                                  ".azure",
                                                                  ".config",
                                                                  ".docker",
                                                                  ".env",
                                                                  ".gcloud",
                                                                  ".git-credentials",
                                                                  ".gnupg",
                                                                  ".idea",
                                                                  ".kube",
                                                                  ".netrc",
                                                                  ".password-store",
                                                                  ".ssh",
                                                                  ".vscode",
                                                                  "backup",
                                                                  "backups",
                                                                  "box",
                                                                  "code",
                                                                  "creative cloud files",
                                                                  "dev",
                                                                  "dropbox",
                                                                  "google drive",
                                                                  "icloud drive",
                                                                  "my virtual machines",
                                                                  "nextcloud",
                                                                  "onedrive",
                                                                  "owncloud",
                                                                  "projects",
                                                                  "repos",
                                                                  "repositories",
                                                                  "saved games",
                                                                  "source",
                                                                  "src",
                                                                  "sync",
                                                                  "virtualbox vms",
                                                                  "vms",
                                                                  "workspace",
                                                                  "workspaces"};

template <std::size_t N>
bool is_one_of(std::string_view segment, const std::array<std::string_view, N>& names) {
  // A linear scan, because the lists are short and fixed.
  for (std::string_view name : names) {
    if (equals_ignore_ascii_case(segment, name)) return true;
  }
  return false;
}

} // namespace

bool is_vcs_directory_name(std::string_view segment) {
  return is_one_of(segment, kVcsNames);
}

bool is_protected_user_data_name(std::string_view segment) {
  return is_one_of(segment, kProtectedUserDataNames);
}

bool is_protected_user_content_name(std::span<const std::string> segments) {
  if (segments.empty()) return false;
  // The first segment is lowered once for the literal OneDrive tests and the ".local" and
  // "library" tests below.
  const std::string first = ascii_lower(segments[0]);
  // This accepts "onedrive" itself and any first segment beginning with "onedrive - " in any ASCII
  // case.
  if (first == "onedrive" || (first.size() > 10 && first.starts_with("onedrive - "))) return true;
  if (is_one_of(segments[0], kProtectedHomeNames)) return true;
  // A version-control folder at any depth protects the whole template, for example
  // "Projects2/app/.git".
  for (const std::string& segment : segments) {
    if (is_vcs_directory_name(segment)) return true;
  }
  // A single segment that passed neither test above is not protected, so ".local" alone or
  // "Library" alone is allowed.
  if (segments.size() == 1) return false;
  // Below ".local", only ".local/share" and what lies under it are protected, so ".local/bin"
  // passes.
  if (first == ".local") {
    if (!equals_ignore_ascii_case(segments[1], "share")) return false;
    // Exactly ".local/share/NuGet/v3-cache" or ".local/share/NuGet/http-cache" is let through.
    // Anything deeper inside them has more than four segments and stays protected.
    if (segments.size() == 4 && equals_ignore_ascii_case(segments[2], "nuget")) {
      const std::string fourth = ascii_lower(segments[3]);
      if (fourth == "v3-cache" || fourth == "http-cache") return false;
    }
    return true;
  }
  // Only the second segment is tested, so "Library/Mail/Downloads" is protected while
  // "Library/Caches" is not.
  return first == "library" && is_protected_user_data_name(segments[1]);
}

} // namespace quillvane_core::cleanup::rules
