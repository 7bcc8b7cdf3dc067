/*
 * Turns Windows path text from a Wine prefix's data into Linux paths.
 * expand_environment_references substitutes %NAME% references, first from the prefix's default
 * Windows folder variables (or their absolute POSIX overrides), then from the rest of the process
 * environment. linux_path_from_windows strips a verbatim prefix, normalises the components,
 * resolves the drive letter through the prefix's dosdevices link and joins each component against
 * what is on disk. Each call reads the environment, the links and the folders afresh.
 */
#include "platform/linux/inventory/windows_paths.hpp"

#include "platform/linux/known_directories.hpp"
#include "platform/support/case_folding.hpp"

#include <algorithm>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

// The process environment, walked directly so that every variable can be expanded, not just the
// known Windows names.
extern char** environ;

namespace quillvane_platform::linux_host::inventory {

namespace fs = std::filesystem;

namespace {

std::string_view strip_verbatim(std::string_view text) {
  // Both forms of the verbatim prefix are four characters long, so one remove_prefix serves both:
  // "\\?\C:\x" becomes "C:\x".
  if (text.starts_with(R"(\\?\)") || text.starts_with("//?/")) text.remove_prefix(4);
  return text;
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The components below the drive root, made lexically normal as Windows does
// before it looks a path up: "." goes, ".." takes the previous component away
// and never climbs above the root ("C:\..\x" is "C:\x").
std::vector<std::string_view> normal_components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last component is closed without a trailing separator.
  // Doubled separators give empty parts, which are dropped. Example: "\a\.\b\..\c" gives ["a",
  // "c"].
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\\' || text[i] == '/') {
      const auto part = text.substr(start, i - start);
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      start = i + 1;
    }
  }
  return parts;
}

std::optional<fs::path> drive_folder(char letter) {
  const auto prefix = wine_prefix();
  if (!prefix) return std::nullopt;
  const fs::path devices = *prefix / "dosdevices";
  // OR-ing 0x20 lowers an ASCII letter ('C' becomes 'c'), so "C:" and "c:" both look up the same
  // "c:" link.
  const std::string name = std::string(1, static_cast<char>(letter | 0x20)) + ":";
  std::error_code error;
  // A missing entry or one that is not a link leaves no drive. A relative target is resolved
  // against dosdevices itself, so "../drive_c" gives <prefix>/drive_c.
  const auto target = fs::read_symlink(devices / name, error);
  if (error) return std::nullopt;
  return (target.is_absolute() ? target : devices / target).lexically_normal();
}

fs::path join_component(const fs::path& folder, std::string_view name) {
  fs::path exact = folder / std::string(name);
  std::error_code error;
  // symlink_status does not follow links, so a dangling link still counts as present and is kept
  // under its exact name.
  if (fs::symlink_status(exact, error).type() != fs::file_type::not_found) return exact;
  // Otherwise the first entry, in directory order, whose name matches ignoring ASCII case wins. A
  // folder that is missing or unreadable ends the scan and the name is kept as written, so every
  // later component also passes through unchanged.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (support::ascii_iequals(it->path().filename().string(), name)) return it->path();
  }
  return exact;
}

// Replaces every %NAME% (ASCII case ignored), left to right, by `value`.
void replace_reference(std::string& text, std::string_view name, std::string_view value) {
  const std::string pattern = "%" + support::ascii_lower(name) + "%";
  // Matches are searched in a lowered copy and their offsets are applied to text, which relies on
  // ascii_lower keeping every character in its place. The search runs over the original text only,
  // so a %NAME% inside value is not expanded by this call.
  const std::string lower = support::ascii_lower(text);
  if (lower.find(pattern) == std::string::npos) return;
  std::string result;
  std::size_t at = 0;
  for (auto found = lower.find(pattern); found != std::string::npos;
       found = lower.find(pattern, at)) {
    result.append(text, at, found - at);
    result.append(value);
    at = found + pattern.size();
  }
  result.append(text, at);
  text = std::move(result);
}

// The Windows variables a registry value refers to, with the values the
// prefix gives them; a variable set to an absolute POSIX path in this
// process's environment keeps that value. Without a user name the profile's
// variables are left out, so their references stay as written.
std::vector<std::pair<std::string, std::string>> windows_variables() {
  std::vector<std::pair<std::string, std::string>> defaults = {
      {"ProgramFiles", R"(C:\Program Files)"},
      {"ProgramW6432", R"(C:\Program Files)"},
      {"ProgramFiles(x86)", R"(C:\Program Files (x86))"},
      {"CommonProgramFiles", R"(C:\Program Files\Common Files)"},
      {"CommonProgramFiles(x86)", R"(C:\Program Files (x86)\Common Files)"},
      {"ProgramData", R"(C:\ProgramData)"},
      {"ALLUSERSPROFILE", R"(C:\ProgramData)"},
      {"PUBLIC", R"(C:\users\Public)"},
      {"SystemRoot", R"(C:\windows)"},
      {"windir", R"(C:\windows)"},
      {"SystemDrive", "C:"},
  };
  if (const auto user = wine_user_name()) {
    const std::string profile = R"(C:\users\)" + *user;
    // Inserted at the front so that the profile variables are substituted before the folder
    // defaults.
    defaults.insert(defaults.begin(), {{"USERPROFILE", profile},
                                       {"APPDATA", profile + R"(\AppData\Roaming)"},
                                       {"LOCALAPPDATA", profile + R"(\AppData\Local)"},
                                       {"TEMP", profile + R"(\Temp)"},
                                       {"TMP", profile + R"(\Temp)"}});
  }
  for (auto& [name, value] : defaults) {
    if (auto set = windows_environment_path(name.c_str())) value = set->string();
  }
  return defaults;
}

} // namespace

std::string expand_environment_references(std::string_view input) {
  std::string text(input);
  // Text without '%' has nothing to replace, so neither the prefix nor the environment is
  // consulted.
  if (text.find('%') == std::string::npos) return text;
  const auto variables = windows_variables();
  for (const auto& [name, value] : variables)
    replace_reference(text, name, value);
  // Names that match a Windows variable in any case are skipped. An environment value that is not
  // an absolute POSIX path therefore never overrides the prefix's default. Entries with no '=' or
  // with an empty name are ignored.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view variable(*entry);
    const auto equals = variable.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    const auto name = variable.substr(0, equals);
    if (std::ranges::any_of(variables, [&](const auto& known) {
          return support::ascii_iequals(known.first, name);
        }))
      continue;
    replace_reference(text, name, variable.substr(equals + 1));
  }
  return text;
}

bool is_windows_drive_path(std::string_view text) {
  text = strip_verbatim(text);
  return text.size() >= 3 && is_letter(text[0]) && text[1] == ':' &&
         (text[2] == '\\' || text[2] == '/');
}

std::optional<fs::path> linux_path_from_windows(std::string_view input) {
  // One leading slash marks POSIX text, for instance a reference that expanded to an absolute
  // path. "//" is left to the drive check, so "//?/C:/x" is read as verbatim and "//server/share"
  // yields nothing.
  if (input.starts_with("/") && !input.starts_with("//")) {
    std::string posix(input);
    for (auto& c : posix) {
      if (c == '\\') c = '/';
    }
    return fs::path(posix).lexically_normal();
  }
  if (!is_windows_drive_path(input)) return std::nullopt;
  const auto text = strip_verbatim(input);
  auto folder = drive_folder(text[0]);
  if (!folder) return std::nullopt;
  fs::path path = *folder;
  // substr(2) drops "C:". For example, "C:\Program Files\..\windows" joins only "windows" onto the
  // folder behind the c: link.
  for (const auto part : normal_components(text.substr(2)))
    path = join_component(path, part);
  return path.lexically_normal();
}

} // namespace quillvane_platform::linux_host::inventory
