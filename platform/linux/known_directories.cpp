/*
 * Finds the current user's Windows and content folders on a Linux host running Wine. Each lookup
 * first tries a Windows variable set to an absolute POSIX path, then a location derived from the
 * Wine prefix (drive_c, users/<name>), then $HOME or the password database. The temporary folder
 * can also come from TEMP in the prefix's registry, expanded here and translated through
 * linux_path_from_windows. XDG content folders are parsed from user-dirs.dirs. The public lookups
 * return nothing or a PlatformError when every source fails, and none of them checks that a folder
 * exists.
 */
#include "platform/linux/known_directories.hpp"

#include "platform/linux/inventory/registry.hpp"
#include "platform/linux/inventory/windows_paths.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/path_text.hpp"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace quillvane_platform::linux_host {
namespace {

namespace fs = std::filesystem;
using support::paths_equal;

// The HRESULT of a missing file (0x80070002), as a signed number.
constexpr std::int32_t kNotFoundCode = -2147024894;

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // Only values that start with '/' count. Unset, empty or relative values give nothing.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

struct PasswordEntry {
  std::string name;
  std::string home;
};

std::optional<PasswordEntry> password_entry() {
  // sysconf gives -1 when it has no limit; 16384 bytes is then the starting size.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd entry {};
  struct passwd* result = nullptr;
  // ERANGE means the buffer was too small, so it is doubled and the call repeated. Any other
  // failure, or no entry for the uid, leaves result null.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (result == nullptr) return std::nullopt;
  // A null name or home field becomes an empty string, which callers treat as absent.
  return PasswordEntry{result->pw_name ? result->pw_name : "",
                       result->pw_dir ? result->pw_dir : ""};
}

std::optional<std::string> user_name() {
  // USER is used only when it is non-empty and has no '/', because the name becomes a single
  // component under drive_c/users. Otherwise the password database supplies the name.
  if (const char* user = std::getenv("USER");
      user != nullptr && *user != '\0' &&
      std::string_view(user).find('/') == std::string_view::npos) {
    return std::string(user);
  }
  if (auto entry = password_entry(); entry && !entry->name.empty()) return entry->name;
  return std::nullopt;
}

std::optional<fs::path> wine_user_folder(std::string_view below) {
  auto prefix = wine_prefix();
  auto user = user_name();
  if (!prefix || !user) return std::nullopt;
  // Gives nothing unless both the prefix and the user name are known; below is appended as
  // relative path text.
  return *prefix / "drive_c/users" / *user / below;
}

std::optional<fs::path> local_app_data() {
  if (auto set = windows_environment_path("LOCALAPPDATA")) return set;
  return wine_user_folder("AppData/Local");
}

std::optional<fs::path> roaming_app_data() {
  if (auto set = windows_environment_path("APPDATA")) return set;
  return wine_user_folder("AppData/Roaming");
}

std::optional<fs::path> wine_drive_c(std::string_view below) {
  auto prefix = wine_prefix();
  if (!prefix) return std::nullopt;
  return *prefix / "drive_c" / below;
}

std::optional<fs::path> resolve_known(KnownFolder folder) {
  switch (folder) {
  case KnownFolder::Profile: return profile_directory();
  case KnownFolder::LocalAppData: return local_app_data();
  case KnownFolder::RoamingAppData: return roaming_app_data();
  case KnownFolder::ProgramData:
    if (auto set = windows_environment_path("PROGRAMDATA")) return set;
    return wine_drive_c("ProgramData");
  case KnownFolder::ProgramFiles:
    if (auto set = windows_environment_path("ProgramFiles")) return set;
    return wine_drive_c("Program Files");
  // Unlike the other prefix folders, Program Files (x86) has no environment override and always
  // comes from drive_c.
  case KnownFolder::ProgramFilesX86: return wine_drive_c("Program Files (x86)");
  case KnownFolder::Desktop: return xdg_user_directory(XdgUserDirectory::Desktop);
  case KnownFolder::Documents: return xdg_user_directory(XdgUserDirectory::Documents);
  case KnownFolder::Downloads: return xdg_user_directory(XdgUserDirectory::Download);
  case KnownFolder::Music: return xdg_user_directory(XdgUserDirectory::Music);
  case KnownFolder::Pictures: return xdg_user_directory(XdgUserDirectory::Pictures);
  case KnownFolder::Videos: return xdg_user_directory(XdgUserDirectory::Videos);
  }
  return std::nullopt;
}

// The value a %NAME% reference stands for inside the prefix's registry: the
// Windows variable when it holds an absolute POSIX path, else the prefix's own
// default in Windows form.
std::optional<std::string> prefix_variable(std::string_view name) {
  using support::ascii_iequals;
  const auto user = user_name();
  const auto set_or = [&](const char* variable,
                          std::optional<std::string> fallback) -> std::optional<std::string> {
    if (auto set = windows_environment_path(variable)) return set->native();
    return fallback;
  };
  const auto profile = [&]() -> std::optional<std::string> {
    if (!user) return std::nullopt;
    return "C:\\users\\" + *user;
  };
  // Only USERPROFILE, SystemDrive, SystemRoot/windir, LOCALAPPDATA and APPDATA are known. Any
  // other name gives nothing, and that makes the whole expansion fail.
  if (ascii_iequals(name, "USERPROFILE")) return set_or("USERPROFILE", profile());
  if (ascii_iequals(name, "SystemDrive")) return std::string("C:");
  if (ascii_iequals(name, "SystemRoot") || ascii_iequals(name, "windir"))
    return set_or("SystemRoot", std::string("C:\\windows"));
  if (ascii_iequals(name, "LOCALAPPDATA")) {
    auto base = profile();
    // Without a user name, base is empty and stays empty, so the default is absent unless
    // LOCALAPPDATA is set.
    return set_or("LOCALAPPDATA", base ? std::optional(*base + "\\AppData\\Local") : base);
  }
  if (ascii_iequals(name, "APPDATA")) {
    auto base = profile();
    return set_or("APPDATA", base ? std::optional(*base + "\\AppData\\Roaming") : base);
  }
  return std::nullopt;
}

// Every %NAME% replaced by its value; none when a name has no value.
std::optional<std::string> expand_prefix_references(std::string_view text) {
  std::string expanded;
  std::size_t position = 0;
  while (position < text.size()) {
    // A '%' with no closing partner stops the scan, and the rest of the text is appended as
    // written. "%%" asks for the empty name and so fails.
    const std::size_t open = text.find('%', position);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    auto value = prefix_variable(text.substr(open + 1, close - open - 1));
    if (!value) return std::nullopt;
    expanded.append(text.substr(position, open - position));
    expanded += *value;
    position = close + 1;
  }
  expanded.append(text.substr(position));
  return expanded;
}

// A "." or ".." component, with either separator: such a value could climb
// out of the prefix, so it is never taken.
bool has_dot_component(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find_first_of("\\/", start);
    const std::string_view part =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "." || part == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// TEMP under HKCU\Environment in the prefix's user.reg, expanded and
// translated; none when the prefix does not say or says something unusable.
std::optional<fs::path> registry_temp_directory() {
  using namespace inventory;
  // The value is read from the prefix's current-user hive without a registry view. A missing key
  // or value, or an empty value, falls back to the next source in temporary_directory.
  auto key = open_registry_key(RegistryHive::CurrentUser, "Environment", RegistryView::None);
  if (!key) return std::nullopt;
  auto value = read_optional_registry_string(*key, "TEMP");
  if (!value || value->empty()) return std::nullopt;
  auto expanded = expand_prefix_references(*value);
  // The dot check runs on the expanded text, so it also covers components that came from a
  // reference's value.
  if (!expanded || has_dot_component(*expanded)) return std::nullopt;
  return linux_path_from_windows(*expanded);
}

struct XdgName {
  std::string_view key;
  std::string_view fallback;
};

XdgName xdg_name(XdgUserDirectory which) {
  switch (which) {
  case XdgUserDirectory::Desktop: return {"XDG_DESKTOP_DIR", "Desktop"};
  case XdgUserDirectory::Documents: return {"XDG_DOCUMENTS_DIR", "Documents"};
  case XdgUserDirectory::Download: return {"XDG_DOWNLOAD_DIR", "Downloads"};
  case XdgUserDirectory::Music: return {"XDG_MUSIC_DIR", "Music"};
  case XdgUserDirectory::Pictures: return {"XDG_PICTURES_DIR", "Pictures"};
  case XdgUserDirectory::Videos: return {"XDG_VIDEOS_DIR", "Videos"};
  }
  // Reached only for a value outside the enum; an empty key never matches a line because a '='
  // must follow it.
  return {"", ""};
}

// One value of user-dirs.dirs: KEY="$HOME/relative" or KEY="/absolute", with
// backslash escapes. Anything else is ignored, as the format's own readers do.
std::optional<fs::path> parse_user_dirs_value(std::string_view value, const fs::path& home) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash escapes the next character and is dropped; a lone trailing backslash is kept as
    // written.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    text.push_back(value[i]);
  }
  // "$HOME" must be followed by '/' or nothing, so "$HOMEX" is rejected. Example: "$HOME/Desktop"
  // with home /home/u gives /home/u/Desktop; a bare "$HOME" gives home itself.
  if (text.rfind("$HOME", 0) == 0) {
    const std::string rest = text.substr(5);
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    return rest.empty() ? home : fs::path(home.native() + rest);
  }
  if (!text.empty() && text.front() == '/') return fs::path(text);
  return std::nullopt;
}

} // namespace

std::optional<fs::path> windows_environment_path(const char* name) {
  return absolute_env(name);
}

std::optional<fs::path> wine_prefix() {
  // WINEPREFIX wins when it is absolute; otherwise ~/.wine is taken from $HOME, then from the
  // password database's home when that is absolute.
  if (auto set = absolute_env("WINEPREFIX")) return set;
  if (auto home = absolute_env("HOME")) return *home / ".wine";
  if (auto entry = password_entry(); entry && !entry->home.empty() && entry->home.front() == '/') {
    return fs::path(entry->home) / ".wine";
  }
  return std::nullopt;
}

std::optional<std::string> wine_user_name() {
  return user_name();
}

std::optional<fs::path> profile_directory() {
  if (auto set = windows_environment_path("USERPROFILE")) return set;
  if (auto home = absolute_env("HOME")) return home;
  if (auto entry = password_entry(); entry && !entry->home.empty() && entry->home.front() == '/') {
    return fs::path(entry->home);
  }
  return std::nullopt;
}

std::optional<fs::path> temporary_directory() {
  // The order matters: the environment, then the prefix's registry, then
  // drive_c/users/<name>/Temp. No step falls back to a system temporary folder.
  if (auto set = windows_environment_path("TEMP")) return set;
  if (auto from_registry = registry_temp_directory()) return from_registry;
  return wine_user_folder("Temp");
}

PlatformResult<UserDirectories> resolve_user_directories() {
  const auto refused = [](const char* message) {
    return std::unexpected(PlatformError{message, PlatformErrorKind::Refused});
  };
  auto profile = profile_directory();
  if (!profile) return refused("Windows user profile is unavailable");
  auto local = local_app_data();
  if (!local) return refused("Windows local application data is unavailable");
  auto roaming = roaming_app_data();
  if (!roaming) return refused("Windows roaming application data is unavailable");
  auto temporary = temporary_directory();
  if (!temporary) return refused("Windows temporary directory is unavailable");
  // The application data list always starts with local data; roaming data is added after it only
  // when it is a different path.
  UserDirectories directories{*profile, *temporary, *local, {*local}};
  if (!paths_equal(*roaming, *local)) directories.application_data_directories.push_back(*roaming);
  return directories;
}

PlatformResult<fs::path> windows_directory() {
  if (auto set = windows_environment_path("SystemRoot")) return *set;
  // wine_drive_c fails only when there is no prefix, so that is the only case that reaches the
  // error.
  if (auto folder = wine_drive_c("windows")) return *folder;
  return std::unexpected(
      PlatformError{"Windows system directory lookup failed", PlatformErrorKind::Failed});
}

PlatformResult<fs::path> known_folder_path(KnownFolder folder, std::string_view label) {
  // label only names the folder in the error text.
  if (auto path = resolve_known(folder)) return *path;
  return std::unexpected(PlatformError{"Windows " + std::string(label) +
                                           " lookup failed code=" + std::to_string(kNotFoundCode),
                                       PlatformErrorKind::Failed});
}

PlatformResult<std::vector<fs::path>> program_files_directories() {
  auto first = known_folder_path(KnownFolder::ProgramFiles, "Program Files");
  // A failure of either lookup is returned as it is, and no partial list is given.
  if (!first) return std::unexpected(first.error());
  auto second = known_folder_path(KnownFolder::ProgramFilesX86, "Program Files (x86)");
  if (!second) return std::unexpected(second.error());
  std::vector<fs::path> directories{*first};
  if (!paths_equal(*first, *second)) directories.push_back(*second);
  return directories;
}

std::optional<fs::path> xdg_user_directory(XdgUserDirectory which) {
  std::optional<fs::path> home = absolute_env("HOME");
  // A home from profile_directory can be USERPROFILE when HOME is not absolute.
  if (!home) home = profile_directory();
  if (!home) return std::nullopt;
  const XdgName name = xdg_name(which);
  auto config_home = absolute_env("XDG_CONFIG_HOME");
  const fs::path config = config_home ? *config_home : *home / ".config";

  std::optional<fs::path> found;
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  // Each matching line overwrites the previous one, so the last valid entry for the key wins. A
  // missing file leaves the loop at once and the fallback name is used.
  while (in && std::getline(in, line)) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const std::string_view text = std::string_view(line).substr(start);
    // The key must be followed directly by '=': "XDG_DESKTOP_DIR =..." is not matched, and a
    // longer key sharing the prefix fails the '=' test.
    if (text.substr(0, name.key.size()) != name.key || text.size() <= name.key.size() ||
        text[name.key.size()] != '=') {
      continue;
    }
    std::string_view value = text.substr(name.key.size() + 1);
    // Trailing spaces, tabs and CR are trimmed so that the closing quote is the last character
    // that parse_user_dirs_value sees.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.remove_suffix(1);
    if (auto parsed = parse_user_dirs_value(value, *home)) found = parsed;
  }
  if (!found) return *home / name.fallback;
  // A directory set to the home itself is treated as disabled and gives nothing, while the
  // fallback is answered without this check.
  if (paths_equal(*found, *home)) return std::nullopt;
  return found;
}

std::vector<fs::path> user_content_directories() {
  std::vector<fs::path> directories;
  // Duplicates are detected with paths_equal by a linear scan, so each path is kept only once, at
  // its first position.
  const auto add = [&](const fs::path& path) {
    for (const auto& known : directories) {
      if (paths_equal(known, path)) return;
    }
    directories.push_back(path);
  };
  for (const auto which :
       {XdgUserDirectory::Desktop, XdgUserDirectory::Documents, XdgUserDirectory::Download,
        XdgUserDirectory::Pictures, XdgUserDirectory::Videos, XdgUserDirectory::Music}) {
    if (auto path = xdg_user_directory(which)) add(*path);
  }
  // $HOME and, when USERPROFILE points elsewhere, that profile too.
  for (const auto& home : {absolute_env("HOME"), profile_directory()}) {
    if (!home) continue;
    for (const char* name : {"Desktop", "Documents", "Downloads", "Pictures", "Videos", "Music",
                             "OneDrive", "Saved Games"}) {
      add(*home / name);
    }
  }
  return directories;
}

} // namespace quillvane_platform::linux_host
