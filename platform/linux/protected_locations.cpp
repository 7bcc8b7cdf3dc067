#include "platform/linux/protected_locations.hpp"

#include "platform/linux/known_directories.hpp"
#include "platform/support/path_text.hpp"

#include <array>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

namespace quillvane_platform::linux_host {
namespace {

namespace fs = std::filesystem;
using support::is_same_or_within;
using support::normal_components;

constexpr std::array<std::string_view, 2> kRootFiles{"swapfile", "swap.img"};
constexpr std::array<std::string_view, 6> kAlways{"proc", "sys", "dev", "run", "boot", "efi"};
constexpr std::array<std::string_view, 8> kSystemParts{"bin",   "sbin",    "lib",     "lib32",
                                                       "lib64", "libexec", "include", "share"};
// The system's own folders outside /usr: the configuration, and the program
// folders of a system whose /usr is not merged (where it is, they are links).
constexpr std::array<std::string_view, 7> kCoreRoots{"etc",   "bin",   "sbin",  "lib",
                                                     "lib32", "lib64", "libx32"};
// Folders that are never deleted whole from the analysis page, though what lies
// below them may be.
constexpr std::array<std::string_view, 8> kWholeFolders{"var", "opt",   "srv",  "tmp",
                                                        "mnt", "media", "home", "root"};
constexpr std::array<std::string_view, 12> kSystemTrees{
    "usr", "etc", "bin", "sbin", "lib", "lib32", "lib64", "libx32", "opt", "var", "srv", "snap"};

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  for (const auto candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

PlatformError refused(std::string_view message) {
  return PlatformError{std::string(message), PlatformErrorKind::Refused};
}

// The canonical form of a path when it resolves, else the path as given: a
// protected folder reached through a link must still match.
std::vector<fs::path> with_canonical(const fs::path& path) {
  std::vector<fs::path> forms{path};
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (!error && !support::paths_equal(canonical, path)) forms.push_back(std::move(canonical));
  return forms;
}

bool within_any(const fs::path& root, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    for (const auto& form : with_canonical(folder)) {
      if (is_same_or_within(root, form)) return true;
    }
  }
  return false;
}

bool is_mount_root(const fs::path& canonical) {
  struct statx info {};
  if (::statx(AT_FDCWD, canonical.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE,
              &info) != 0) {
    return false;
  }
  if ((info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct statx parent {};
  if (::statx(AT_FDCWD, canonical.parent_path().c_str(), AT_NO_AUTOMOUNT, STATX_TYPE, &parent) !=
      0) {
    return false;
  }
  return info.stx_dev_major != parent.stx_dev_major || info.stx_dev_minor != parent.stx_dev_minor;
}

// The user's home folder in every form it may take: $HOME and the profile
// (USERPROFILE when set elsewhere), each as given and as resolved through links.
std::vector<fs::path> home_forms() {
  std::vector<fs::path> forms;
  const auto add = [&](const fs::path& home) {
    for (auto& form : with_canonical(home)) {
      forms.push_back(std::move(form));
    }
  };
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') add(fs::path(home));
  if (auto profile = profile_directory()) add(*profile);
  return forms;
}

// The user's home folder wherever it lies, or a folder that holds it.
bool is_home_or_above(const fs::path& path) {
  for (const auto& form : home_forms()) {
    if (is_same_or_within(form, path)) return true;
  }
  return false;
}

// A folder of the list (given or resolved) lies at the root or strictly below it.
bool holds_any(const fs::path& root, const std::vector<fs::path>& folders, bool strictly) {
  for (const auto& folder : folders) {
    for (const auto& form : with_canonical(folder)) {
      if (strictly ? support::is_strictly_within(form, root) : is_same_or_within(form, root))
        return true;
    }
  }
  return false;
}

std::vector<fs::path> content_folders() {
  std::vector<fs::path> content = user_content_directories();
  if (auto user = resolve_user_directories()) {
    for (const char* name : {"Desktop", "Documents", "Downloads", "Pictures", "Videos", "Music",
                             "OneDrive", "Saved Games"}) {
      content.push_back(user->profile_directory / name);
    }
  }
  return content;
}

// The guard over one form of a root (lexically normal, or resolved): first the
// system's and the home's part, then the content folders'.
PlatformResult<void> guard_system_form(const fs::path& root) {
  if (normal_components(root.native()).empty())
    return std::unexpected(refused("cleanup root is a volume root"));
  if (is_home_or_above(root)) return std::unexpected(refused(kCleanupRootHoldsHome));
  if (is_protected_or_ancestor(root, "/", ProtectionLevel::Core))
    return std::unexpected(refused("cleanup root is system protected"));
  return {};
}

PlatformResult<void> guard_content_form(const fs::path& root) {
  const std::vector<fs::path> content = content_folders();
  if (holds_any(root, content, true)) return std::unexpected(refused(kCleanupRootHoldsContent));
  if (holds_any(root, content, false)) return std::unexpected(refused(kCleanupRootContainsContent));
  return {};
}

using FormCheck = PlatformResult<void> (*)(const fs::path&);

// The check over the root as written (made lexically normal) and as resolved
// through links, when it resolves.
PlatformResult<void> check_both_forms(const fs::path& root, FormCheck check) {
  if (auto checked = check(root.lexically_normal()); !checked) return checked;
  std::error_code error;
  const fs::path canonical = fs::canonical(root, error);
  if (!error) return check(canonical);
  return {};
}

} // namespace

bool is_leftover(std::string_view name) {
  return name == "lost+found" || name.starts_with(".Trash-");
}

namespace {
// First component "tmp"; or a component beginning with "." directly below a home
// folder (/home/<user>/.x, /root/.x).
bool is_temporary_or_app_data_path(const fs::path& path) {
  const auto parts = normal_components(path.native());
  if (parts.empty()) return false;
  if (parts[0] == "tmp") return true;
  if (parts[0] == "home") return parts.size() >= 3 && parts[2].starts_with('.');
  if (parts[0] == "root") return parts.size() >= 2 && parts[1].starts_with('.');
  return false;
}

// The first two normal components of a path text and how many there are
// (counted up to three): all that the levels below Strict look at, read without
// splitting the whole path.
struct LeadingParts {
  std::string_view first;
  std::string_view second;
  std::size_t count = 0;
};

LeadingParts leading_parts(std::string_view text) {
  LeadingParts parts;
  std::size_t position = 0;
  while (parts.count < 3) {
    const std::string_view part = support::next_normal_component(text, position);
    if (part.empty()) break;
    if (parts.count == 0) parts.first = part;
    if (parts.count == 1) parts.second = part;
    ++parts.count;
  }
  return parts;
}

// The levels below Strict, from the leading components alone.
bool classify_by_leading_parts(std::string_view text, ProtectionLevel level) {
  const LeadingParts parts = leading_parts(text);
  if (level != ProtectionLevel::Core && parts.count == 1 && one_of(parts.first, kRootFiles)) {
    return true;
  }
  if (parts.count >= 1 && one_of(parts.first, kAlways)) return true;
  if (parts.count >= 2 && parts.first == "usr" && one_of(parts.second, kSystemParts)) return true;
  if (parts.count >= 1 && one_of(parts.first, kCoreRoots)) return true;
  if (parts.count >= 2 && parts.first == "var" && parts.second == "lib") return true;
  if (level == ProtectionLevel::Core) return false;
  return parts.count >= 1 && one_of(parts.first, kSystemTrees);
}

} // namespace

bool classify_protected_text(std::string_view path, const fs::path& reference_root,
                             ProtectionLevel level) {
  if (level == ProtectionLevel::Off) return false;
  if (level != ProtectionLevel::Strict) return classify_by_leading_parts(path, level);
  return classify_protected_path(fs::path(path), reference_root, level);
}

bool classify_protected_path(const fs::path& path, const fs::path& reference_root,
                             ProtectionLevel level) {
  if (level == ProtectionLevel::Off) return false;
  if (level != ProtectionLevel::Strict) return classify_by_leading_parts(path.native(), level);
  const auto parts = normal_components(path.native());
  if (level != ProtectionLevel::Core && parts.size() == 1 && one_of(parts[0], kRootFiles)) {
    return true;
  }
  if (level == ProtectionLevel::Strict) {
    for (const auto part : parts) {
      if (is_leftover(part)) return true;
    }
  }
  if (!parts.empty() && one_of(parts[0], kAlways)) return true;
  if (parts.size() >= 2 && parts[0] == "usr" && one_of(parts[1], kSystemParts)) return true;
  if (!parts.empty() && one_of(parts[0], kCoreRoots)) return true;
  if (parts.size() >= 2 && parts[0] == "var" && parts[1] == "lib") return true;
  if (level == ProtectionLevel::Core) return false;
  if (!parts.empty() && one_of(parts[0], kSystemTrees)) return true;
  if (level == ProtectionLevel::Strict && is_temporary_or_app_data_path(path) &&
      !is_temporary_or_app_data_path(reference_root)) {
    return true;
  }
  return false;
}

bool is_protected_or_ancestor(const fs::path& path, const fs::path& reference_root,
                              ProtectionLevel level) {
  if (level == ProtectionLevel::Off) return false;
  if (classify_protected_path(path, reference_root, level)) return true;
  const auto parts = normal_components(path.native());
  if (parts.empty()) return true;
  if (parts.size() == 1 && (parts[0] == "usr" || one_of(parts[0], kWholeFolders))) return true;
  if (parts.size() == 2 && ((parts[0] == "usr" && parts[1] == "local") || parts[0] == "home")) {
    return true;
  }
  return is_home_or_above(path);
}

PlatformResult<void> check_cleanup_root(const fs::path& root) {
  if (!root.is_absolute()) return std::unexpected(refused("cleanup root is not absolute"));
  if (auto checked = check_both_forms(root, guard_system_form); !checked) return checked;
  return check_both_forms(root, guard_content_form);
}

PlatformResult<void> validate_cleanup_root(const fs::path& directory) {
  std::error_code error;
  const fs::path canonical = fs::canonical(directory, error);
  if (error) {
    return std::unexpected(
        platform_io_error("canonicalize path", IoError::from_errno(error.value())));
  }
  if (normal_components(canonical.native()).empty() || is_mount_root(canonical)) {
    return std::unexpected(refused("cleanup root is a volume root"));
  }
  if (auto guarded = check_both_forms(directory, guard_system_form); !guarded) return guarded;

  auto windows = windows_directory();
  if (!windows) return std::unexpected(windows.error());
  auto program_files = program_files_directories();
  if (!program_files) return std::unexpected(program_files.error());
  std::vector<fs::path> system{*windows};
  system.insert(system.end(), program_files->begin(), program_files->end());
  // Above the prefix's Windows folders lies the whole installation.
  if (holds_any(canonical, system, true)) {
    return std::unexpected(refused("cleanup root is system protected"));
  }
  for (const char* linux_tree : {"/usr", "/etc", "/opt", "/var"})
    system.emplace_back(linux_tree);
  if (within_any(canonical, system)) {
    return std::unexpected(refused("cleanup root is system protected"));
  }

  auto user = resolve_user_directories();
  if (!user) return std::unexpected(user.error());
  // Last, so that the Downloads exception of the rule execution can lift only
  // this refusal of the folder itself.
  if (auto guarded = check_both_forms(directory, guard_content_form); !guarded) return guarded;
  if (within_any(canonical, content_folders())) {
    return std::unexpected(refused(kCleanupRootContainsContent));
  }
  return {};
}

} // namespace quillvane_platform::linux_host
