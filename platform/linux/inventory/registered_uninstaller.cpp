/*
 * Derives a stable identity for a registered uninstall command. The command text is split into a
 * program path and its parameters, and the program must be an existing regular ".exe" file that is
 * not one of the refused script or command hosts. The identity is a BLAKE3 digest, in hex, of a
 * fixed domain word, the executable kind word, the lower-cased path and the parameters. The key
 * name and scope arguments do not affect the result.
 */
#include "platform/linux/inventory/registered_uninstaller.hpp"

#include "platform/linux/inventory/windows_paths.hpp"
#include "platform/support/blake3.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/unicode_text.hpp"

#include <array>
#include <sys/stat.h>

namespace quillvane_platform::linux_host::inventory {

namespace {

// Refused by file name alone, compared case-insensitively, whatever directory holds them.
constexpr std::array<std::string_view, 8> refused_hosts{
    "cmd.exe",     "powershell.exe", "pwsh.exe",     "cscript.exe",
    "wscript.exe", "mshta.exe",      "rundll32.exe", "regsvr32.exe"};

// Either slash kind ends a component, since Windows paths mix them. A path that ends in a
// separator yields an empty name.
std::string_view final_component(std::string_view path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool acceptable_program(std::string_view windows_path) {
  const auto name = final_component(windows_path);
  // The size test rejects a bare ".exe" that has no stem.
  if (name.empty() || !support::ascii_iends_with(name, ".exe") || name.size() <= 4) return false;
  for (const auto host : refused_hosts) {
    if (support::ascii_iequals(name, host)) return false;
  }
  // Environment references are expanded before the path is mapped to Linux. A missing path, a
  // directory, or a path that cannot be mapped fails.
  const auto expanded = expand_environment_references(windows_path);
  const auto linux_path = linux_path_from_windows(expanded);
  if (!linux_path) return false;
  struct stat st {};
  return ::stat(linux_path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct ParsedCommand {
  std::string path;
  std::string parameters;
};

std::optional<ParsedCommand> parse_executable(std::string_view text) {
  text = support::trim_unicode_white_space(text);
  if (text.starts_with("\"")) {
    const auto close = text.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    ParsedCommand command{std::string(text.substr(1, close - 1)),
                          std::string(support::trim_unicode_white_space(text.substr(close + 1)))};
    if (!acceptable_program(command.path)) return std::nullopt;
    return command;
  }
  // Unquoted: the shortest prefix ending in ".exe" before white space or the
  // end that names an existing program (paths may hold spaces).
  for (std::size_t at = text.find_first_of("eE"); at != std::string_view::npos;
       at = text.find_first_of("eE", at + 1)) {
    // An 'e' before index 3 cannot close ".exe".
    if (at < 3) continue;
    const auto end = at + 1;
    if (!support::ascii_iends_with(text.substr(0, end), ".exe")) continue;
    // The match must be followed by a blank or the end, so "a.exe.bak" is skipped at its first
    // 'e'.
    if (end < text.size() && text[end] != ' ' && text[end] != '\t') continue;
    const auto path = text.substr(0, end);
    // A prefix that does not exist keeps the scan going to a longer one, as in "C:\My.exe
    // Tools\run.exe".
    if (!acceptable_program(path)) continue;
    return ParsedCommand{std::string(path),
                         std::string(support::trim_unicode_white_space(text.substr(end)))};
  }
  return std::nullopt;
}

} // namespace

std::optional<RegisteredUninstallerIdentity>
registered_uninstaller_identity(std::string_view uninstall_string, std::string_view /*key_name*/,
                                bool /*machine_scope*/) {
  auto command = parse_executable(uninstall_string);
  if (!command) return std::nullopt;
  support::Blake3Hasher hasher;
  // Changing the domain word or the order of the updates changes every identity already recorded.
  hasher.update(std::string_view("quillvane-windows-registered-uninstaller-v2"));
  hasher.update(
      contracts::registered_command_kind_word(contracts::RegisteredCommandKind::executable));
  hasher.update(support::ascii_lower(command->path));
  hasher.update(command->parameters);
  return RegisteredUninstallerIdentity{contracts::RegisteredCommandKind::executable,
                                       support::digest_hex(hasher.finalize())};
}

} // namespace quillvane_platform::linux_host::inventory
