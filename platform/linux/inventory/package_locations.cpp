/*
 * Resolves install roots and tool paths from the environment, the registry and the file system on
 * every call, keeping no state. scoop_roots picks one candidate per scope, orders them by a
 * lower-cased backslash key and drops a later root whose key repeats. chocolatey_root prefers a
 * translated registry value over a default folder. find_program_on_path walks PATH for an
 * executable regular file, and the choco and winget lookups reuse it.
 */
#include "platform/linux/inventory/package_locations.hpp"

#include "platform/linux/inventory/registry.hpp"
#include "platform/linux/inventory/windows_paths.hpp"
#include "platform/linux/known_directories.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/unicode_text.hpp"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>

namespace quillvane_platform::linux_host::inventory {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  // An unset, empty or relative value counts as absent, so the caller falls back to its default
  // folder.
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> program_data() {
  auto folder = known_folder_path(KnownFolder::ProgramData, "ProgramData");
  if (!folder) return std::nullopt;
  return *folder;
}

// Slashes as back slashes, trailing separators removed, ASCII lower case.
std::string package_path_key(const fs::path& path) {
  std::string text = path.string();
  // Example: "C:/Scoop/" gives "c:\scoop", the same key as "C:\SCOOP".
  std::replace(text.begin(), text.end(), '/', '\\');
  while (!text.empty() && text.back() == '\\')
    text.pop_back();
  return support::ascii_lower(text);
}
} // namespace

std::vector<ScoopRoot> scoop_roots() {
  std::vector<ScoopRoot> roots;
  if (auto scoop = absolute_variable("SCOOP")) {
    roots.push_back({*scoop, false});
  } else if (auto profile = profile_directory(); profile && profile->is_absolute()) {
    roots.push_back({*profile / "scoop", false});
  }
  if (auto global = absolute_variable("SCOOP_GLOBAL")) {
    roots.push_back({*global, true});
  } else if (auto data = program_data()) {
    roots.push_back({*data / "scoop", true});
  }
  std::stable_sort(roots.begin(), roots.end(), [](const ScoopRoot& a, const ScoopRoot& b) {
    const auto ka = package_path_key(a.path);
    const auto kb = package_path_key(b.path);
    if (ka != kb) return ka < kb;
    // On equal keys the machine-scope root sorts first, so the dedupe below keeps it and drops the
    // user root that names the same folder.
    return a.machine_scope && !b.machine_scope;
  });
  std::vector<ScoopRoot> unique;
  for (auto& root : roots) {
    if (!unique.empty() && package_path_key(unique.back().path) == package_path_key(root.path))
      continue;
    unique.push_back(std::move(root));
  }
  return unique;
}

std::optional<fs::path> chocolatey_root() {
  auto key = open_registry_key(RegistryHive::LocalMachine,
                               R"(SYSTEM\CurrentControlSet\Control\Session Manager\Environment)",
                               RegistryView::None);
  if (key) {
    if (auto text = read_optional_registry_string(*key, "ChocolateyInstall")) {
      std::string_view value = support::trim_unicode_white_space(*text);
      // Quotes are stripped repeatedly from both ends; the value is then used only if it is a
      // drive path or starts with '/', and a failed translation falls through to ProgramData's
      // "chocolatey".
      while (!value.empty() && value.front() == '"')
        value.remove_prefix(1);
      while (!value.empty() && value.back() == '"')
        value.remove_suffix(1);
      if (!value.empty() && (is_windows_drive_path(value) || value.starts_with("/"))) {
        if (auto path = linux_path_from_windows(value)) return path;
      }
    }
  }
  if (auto data = program_data()) return *data / "chocolatey";
  return std::nullopt;
}

std::vector<fs::path> scoop_apps_directories(std::vector<ScoopRoot> roots) {
  std::vector<fs::path> folders;
  for (auto& root : roots)
    folders.push_back(root.path / "apps");
  return folders;
}

std::optional<fs::path> find_program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view folders(path);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= folders.size(); ++i) {
    // Letting i reach size() makes the text after the last colon its own folder; empty and
    // relative entries are skipped, so the current directory is never searched.
    if (i != folders.size() && folders[i] != ':') continue;
    const auto folder = folders.substr(start, i - start);
    start = i + 1;
    if (folder.empty() || folder.front() != '/') continue;
    const fs::path candidate = fs::path(std::string(folder)) / std::string(name);
    struct stat st {};
    // stat follows links, and any one of the three execute bits is enough; the first match in PATH
    // order wins.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
      return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_chocolatey_executable() {
  return find_program_on_path("choco");
}
std::optional<fs::path> resolve_winget_executable() {
  return find_program_on_path("winget");
}

} // namespace quillvane_platform::linux_host::inventory
