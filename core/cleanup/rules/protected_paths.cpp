/*
 * Decides whether a rule's root may be cleaned. check_rule_root runs the platform guards and a
 * metadata check, then checks the root against the home folder both as written and resolved.
 * check_root_ownership splits root and home into components and refuses the home itself, anything
 * above it, and protected content below it. downloads_exception lets one narrow rule shape through
 * the guard's refusal of the Downloads folder. shared_temporary_folders lists the temporary
 * folders in written and canonical forms for is_in_shared_temporary_folder.
 */
#include "core/cleanup/rules/protected_paths.hpp"

#include "core/cleanup/rules/declarative_catalog.hpp"
#include "core/cleanup/rules/protected_names.hpp"
#include "core/filesystem/path_validation.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/path_text.hpp"

#include <algorithm>
#include <array>

namespace quillvane_core::cleanup::rules {

namespace contracts = quillvane_platform::contracts;
using MKind = DeclarativeMatcherSource::Kind;

namespace {
// "" for the root "/", then each name; fails for non-UTF-8 names and for "." or "..".
std::expected<std::vector<std::string>, std::string>
root_path_components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> components;
  std::size_t i = 0;
  // Runs of slashes collapse and a trailing slash adds nothing. For example, "/Users//me/" gives
  // "", "Users" and "me". A relative path has no leading "".
  if (!text.empty() && text.front() == '/') {
    components.emplace_back();
    while (i < text.size() && text[i] == '/')
      ++i;
  }
  while (i < text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + i, end - i);
    if (!quillvane_platform::support::is_valid_utf8(part)) {
      return std::unexpected("automatic cleanup requires Unicode path roots");
    }
    if (part == "." || part == "..")
      return std::unexpected("automatic cleanup requires normalized path roots");
    components.emplace_back(part);
    i = end;
    while (i < text.size() && text[i] == '/')
      ++i;
  }
  return components;
}
} // namespace

std::expected<void, std::string> check_root_ownership(const std::filesystem::path& root,
                                                      const std::filesystem::path& home) {
  // Either path failing to split refuses the root with that path's message.
  auto root_parts = root_path_components(root);
  if (!root_parts) return std::unexpected(root_parts.error());
  auto home_parts = root_path_components(home);
  if (!home_parts) return std::unexpected(home_parts.error());
  const std::size_t shared = std::min(root_parts->size(), home_parts->size());
  // The first differing component, compared with ASCII case ignored, means the root lies beside
  // the home, and no home rule applies to it.
  for (std::size_t i = 0; i < shared; ++i) {
    if (!quillvane_platform::support::ascii_iequals((*home_parts)[i], (*root_parts)[i])) return {};
  }
  // A root above the home holds it whole.
  if (root_parts->size() < home_parts->size()) {
    return std::unexpected("automatic cleanup cannot own the user home directory");
  }
  // Equal component counts with an equal prefix mean the root is the home itself.
  if (root_parts->size() == home_parts->size()) {
    return std::unexpected("automatic cleanup cannot own the user home directory");
  }
  // The components of the root below the home. For example, home /Users/me and root
  // /Users/me/Library/Caches give "Library" and "Caches", which are allowed.
  const std::vector<std::string> below(
      root_parts->begin() + static_cast<std::ptrdiff_t>(home_parts->size()), root_parts->end());
  if (is_protected_user_content_name(below)) {
    return std::unexpected("automatic cleanup cannot own protected user content");
  }
  return {};
}

namespace {

// Leading dots are stripped and A-Z lowered first, so ".PART" and "part" both count.
bool is_partial_download_extension(std::string value) {
  static constexpr std::array<std::string_view, 4> kPartial = {"crdownload", "download", "partial",
                                                               "part"};
  while (!value.empty() && value.front() == '.')
    value.erase(value.begin());
  for (char& c : value)
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return std::find(kPartial.begin(), kPartial.end(), value) != kPartial.end();
}

// Only a rule that removes stale partial downloads entry by entry may clean
// inside the Downloads folder; never a whole-root rule.
bool downloads_exception(const CatalogRule& rule, const std::filesystem::path& canonical_root) {
  if (rule.execution_kind != ExecutionKind::DeleteMatchingContents) return false;
  // Only the top-level items of an AllOf are inspected.
  if (rule.matcher.kind != MKind::AllOf) return false;
  auto directories = contracts::user_directories();
  if (!directories) return false;
  // The Downloads folder is resolved through validate_existing_path, so it is compared in the same
  // canonical form as the root.
  auto downloads = filesystem::validate_existing_path(directories->profile_directory / "Downloads");
  if (!downloads || !quillvane_platform::support::paths_equal(*downloads, canonical_root))
    return false;
  bool old_enough = false, partial_only = false;
  for (const auto& item : rule.matcher.items) {
    // Any OlderThan item of at least 7 days qualifies. The ExtensionIn verdict is overwritten by
    // each such item, so the last one decides.
    if (item.kind == MKind::OlderThan && item.days >= 7) old_enough = true;
    if (item.kind == MKind::ExtensionIn && !item.values.empty()) {
      partial_only =
          std::all_of(item.values.begin(), item.values.end(), is_partial_download_extension);
    }
  }
  return old_enough && partial_only;
}

} // namespace

std::vector<std::filesystem::path> shared_temporary_folders(bool rules_only) {
  std::vector<std::filesystem::path> given;
  // With rules_only, /tmp and /var/tmp are left out and only the user's temporary directory
  // remains.
  if (!rules_only) given = {"/tmp", "/var/tmp"};
  if (auto directories = contracts::user_directories())
    given.push_back(directories->temporary_directory);
  std::vector<std::filesystem::path> forms;
  for (const auto& folder : given) {
    forms.push_back(folder);
    // Each folder is listed as given and, when it validates, also in canonical form, so a root
    // reached through either spelling is caught.
    if (auto canonical = filesystem::validate_existing_path(folder)) forms.push_back(*canonical);
  }
  return forms;
}

bool is_in_shared_temporary_folder(const std::filesystem::path& canonical_root) {
  for (const auto& folder : shared_temporary_folders()) {
    // A root equal to a temporary folder counts as well as one inside it.
    if (quillvane_platform::support::is_same_or_within(canonical_root, folder)) return true;
  }
  return false;
}

std::expected<void, std::string> check_rule_root(const CatalogRule& rule,
                                                 const std::filesystem::path& root,
                                                 const std::filesystem::path* canonical) {
  // Without a canonical form only the platform root check applies, and the steps below are not
  // reached.
  if (canonical == nullptr) {
    if (auto guarded = contracts::check_cleanup_root(root); !guarded)
      return std::unexpected(guarded.error().message);
    return {};
  }
  // A link or a redirecting mount on the way: the execution refuses the root,
  // so the scan must not count what lies below it either.
  if (auto checked = filesystem::validate_path_metadata(root); !checked)
    return std::unexpected(checked.error().message);
  // Given as written, so that the guard judges both forms of the root.
  if (auto allowed = contracts::validate_cleanup_root(root); !allowed) {
    // The exception lifts only the refusal of the Downloads folder itself, never
    // one of a folder above the home or above other content.
    if (allowed.error().message != contracts::kCleanupRootContainsContent ||
        !downloads_exception(rule, *canonical)) {
      return std::unexpected(allowed.error().message);
    }
  }
  auto directories = contracts::user_directories();
  if (!directories) return std::unexpected(directories.error().message);
  const std::filesystem::path& home = directories->profile_directory;
  // The root is checked against the home as written, then against its resolved form, since the
  // home may be reached through a link. If canonical fails, only the first check applies.
  if (auto owned = check_root_ownership(*canonical, home); !owned) return owned;
  std::error_code error;
  const std::filesystem::path resolved_home = std::filesystem::canonical(home, error);
  if (!error) {
    if (auto owned = check_root_ownership(*canonical, resolved_home); !owned) return owned;
  }
  return {};
}

} // namespace quillvane_core::cleanup::rules
