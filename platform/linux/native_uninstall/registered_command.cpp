/*
 * Turns a registered uninstall string into one of three command forms and derives a stable
 * identity from it. Parsing tries the winget product-code form first, then, outside machine scope,
 * a PowerShell script in the user's profile, then an absolute .exe path; the script and executable
 * forms resolve to existing regular files, so results depend on the file system. The identity
 * hashes the command kind with its case-folded path or product code and its parameters. Helpers
 * for PowerShell argument splitting, plain-argument checks, path containment and refused host
 * programs are shared by these parsers.
 */
#include "platform/linux/native_uninstall/registered_command.hpp"

#include "platform/linux/inventory/tool_search.hpp"
#include "platform/linux/inventory/windows_paths.hpp"
#include "platform/linux/known_directories.hpp"
#include "platform/support/blake3.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/unicode_text.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <sys/stat.h>
#include <system_error>
#include <utility>

namespace quillvane_platform::linux_host::native_uninstall {

namespace fs = std::filesystem;
using contracts::NativeUninstallFailureKind;
using contracts::RegisteredCommandKind;
using support::ascii_iequals;
using support::trim_unicode_white_space;

namespace {

// Matched without case against the final path component of an executable command.
constexpr std::array<std::string_view, 8> kRefusedHosts{
    "cmd.exe",     "powershell.exe", "pwsh.exe",     "cscript.exe",
    "wscript.exe", "mshta.exe",      "rundll32.exe", "regsvr32.exe"};

// Any of these anywhere in the string rejects the script form.
constexpr std::string_view kScriptStopCharacters = "<>\n\r;`|";

std::string_view final_component(std::string_view path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool names_regular_file(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Pieces of `text` between runs of white space.
std::vector<std::string_view> split_at_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 1;
    const auto c = support::decode_utf8_at(text, at, length);
    if (support::is_unicode_white_space(c)) {
      if (at > start) pieces.push_back(text.substr(start, at - start));
      start = at + length;
    }
    at += length;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

struct ProgramSplit {
  std::string_view program;
  std::string_view rest;
};

// The program of a command: between leading double quotes, else up to the
// first white space.
std::optional<ProgramSplit> split_program_at_white_space(std::string_view text) {
  if (text.starts_with('"')) {
    const auto close = text.find('"', 1);
    // An unclosed leading quote rejects the command.
    if (close == std::string_view::npos) return std::nullopt;
    return ProgramSplit{trim_unicode_white_space(text.substr(1, close - 1)),
                        trim_unicode_white_space(text.substr(close + 1))};
  }
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 1;
    if (support::is_unicode_white_space(support::decode_utf8_at(text, at, length))) break;
    at += length;
  }
  return ProgramSplit{text.substr(0, at), trim_unicode_white_space(text.substr(at))};
}

enum class Decision { NotThisForm, Nothing, Accepted };

struct FormAnswer {
  Decision decision = Decision::NotThisForm;
  std::optional<RegisteredUninstallCommand> command;
};

// NotThisForm lets the later parsers try; Nothing stops parsing altogether, with no fallback to
// the executable form.
FormAnswer parse_winget(std::string_view text, std::string_view key_name) {
  const auto pieces = split_at_white_space(text);
  if (pieces.size() != 4) return {};
  if (!ascii_iequals(pieces[0], "winget") && !ascii_iequals(pieces[0], "winget.exe")) return {};
  if (!ascii_iequals(pieces[1], "uninstall") || !ascii_iequals(pieces[2], "--product-code")) {
    return {};
  }
  // The product code must be the registry key's own name, and winget must be found on PATH.
  if (!ascii_iequals(pieces[3], key_name) || !resolve_winget_executable()) {
    return {Decision::Nothing, std::nullopt};
  }
  return {Decision::Accepted, WingetProductCommand{std::string(pieces[3])}};
}

bool is_powershell_program(std::string_view program) {
  return ascii_iequals(program, "powershell") || ascii_iequals(program, "powershell.exe") ||
         ascii_iequals(final_component(program), "powershell.exe");
}

// Index of the first argument in `names`, when every argument before it is
// an allowed option given at most once ("-ExecutionPolicy Bypass" is one).
std::optional<std::size_t> after_allowed_options(const std::vector<std::string>& arguments,
                                                 std::initializer_list<std::string_view> names) {
  std::array<bool, 4> seen{};
  constexpr std::array<std::string_view, 3> kFlags{"-NoLogo", "-NoProfile", "-NonInteractive"};
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto& argument = arguments[i];
    if (std::ranges::any_of(names, [&](auto name) { return argument == name; })) return i;
    bool matched = false;
    for (std::size_t f = 0; f < kFlags.size(); ++f) {
      if (ascii_iequals(argument, kFlags[f])) {
        if (seen[f]) return std::nullopt;
        seen[f] = matched = true;
      }
    }
    if (!matched && ascii_iequals(argument, "-ExecutionPolicy")) {
      if (seen[3] || i + 1 >= arguments.size() || !ascii_iequals(arguments[i + 1], "Bypass")) {
        return std::nullopt;
      }
      // The value "Bypass" is consumed with the option, so the loop skips it.
      seen[3] = matched = true;
      ++i;
    }
    if (!matched) return std::nullopt;
  }
  return std::nullopt;
}

struct ScriptText {
  std::string script;
  std::vector<std::string> arguments;
};

std::optional<ScriptText> file_variant(const std::vector<std::string>& arguments) {
  const auto at = after_allowed_options(arguments, {"-File"});
  if (!at || *at + 1 >= arguments.size()) return std::nullopt;
  ScriptText text{arguments[*at + 1], {}};
  for (std::size_t i = *at + 2; i < arguments.size(); ++i) {
    if (!is_plain_script_argument(arguments[i])) return std::nullopt;
    text.arguments.push_back(arguments[i]);
  }
  return text;
}

std::optional<ScriptText> command_variant(const std::vector<std::string>& arguments) {
  const auto at = after_allowed_options(arguments, {"-Command", "-c"});
  if (!at || *at + 1 >= arguments.size()) return std::nullopt;
  // Accepts only the call form "& 'path' args" (or double quotes); the path is the text between
  // the matching quotes.
  auto command = trim_unicode_white_space(arguments[*at + 1]);
  if (!command.starts_with('&')) return std::nullopt;
  command = trim_unicode_white_space(command.substr(1));
  if (command.empty() || (command[0] != '\'' && command[0] != '"')) return std::nullopt;
  const auto close = command.find(command[0], 1);
  if (close == std::string_view::npos) return std::nullopt;
  auto rest = split_powershell_arguments(command.substr(close + 1));
  if (!rest || !std::ranges::all_of(*rest, is_plain_script_argument)) return std::nullopt;
  return ScriptText{std::string(command.substr(1, close - 1)), std::move(*rest)};
}

std::optional<fs::path> final_path(const fs::path& path) {
  std::error_code error;
  // canonical resolves links and fails for a path that does not exist.
  auto resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

std::optional<RegisteredUninstallCommand> parse_user_script(std::string_view input) {
  const auto text = trim_unicode_white_space(input);
  if (text.find_first_of(kScriptStopCharacters) != std::string_view::npos) return std::nullopt;
  const auto split = split_program_at_white_space(text);
  if (!split || split->program.empty() || !is_powershell_program(split->program)) {
    return std::nullopt;
  }
  const auto arguments = split_powershell_arguments(split->rest);
  if (!arguments) return std::nullopt;
  auto script = file_variant(*arguments);
  if (!script) script = command_variant(*arguments);
  if (!script) return std::nullopt;
  const auto expanded = inventory::expand_environment_references(script->script);
  const auto directories = resolve_user_directories();
  if (!directories) return std::nullopt;
  const auto linux_script = inventory::linux_path_from_windows(expanded);
  if (!linux_script) return std::nullopt;
  const auto resolved = final_path(*linux_script);
  // The profile is canonicalized too, so containment compares resolved paths and a link out of the
  // profile is refused.
  const auto profile = final_path(directories->profile_directory);
  if (!resolved || !profile || !names_regular_file(*resolved)) return std::nullopt;
  // The extension is taken from the resolved path, so a .ps1 link to another kind of file is
  // refused.
  if (!ascii_iequals(resolved->extension().string(), ".ps1")) return std::nullopt;
  if (!path_is_within(resolved->string(), profile->string())) return std::nullopt;
  return UserPowershellScriptCommand{*resolved, std::move(script->arguments)};
}

std::optional<RegisteredUninstallCommand> parse_executable(std::string_view input) {
  const auto text = trim_unicode_white_space(input);
  if (text.empty()) return std::nullopt;
  std::string_view path;
  std::string_view parameters;
  if (text.starts_with('"')) {
    const auto close = text.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    path = trim_unicode_white_space(text.substr(1, close - 1));
    parameters = trim_unicode_white_space(text.substr(close + 1));
    if (path.empty()) return std::nullopt;
  } else {
    const auto lower = support::ascii_lower(text);
    const auto at = lower.find(".exe");
    if (at == std::string::npos) return std::nullopt;
    path = text.substr(0, at + 4);
    parameters = trim_unicode_white_space(text.substr(at + 4));
  }
  auto expanded = inventory::expand_environment_references(path);
  // A drive path or a single leading slash counts as absolute; a leading "//" does not.
  const bool absolute = inventory::is_windows_drive_path(expanded) ||
                        (expanded.starts_with('/') && !expanded.starts_with("//"));
  // A component of four characters or fewer would be ".exe" alone.
  if (!absolute || !support::ascii_iends_with(expanded, ".exe") ||
      final_component(expanded).size() <= 4 || is_refused_uninstaller_host(expanded)) {
    return std::nullopt;
  }
  auto linux_path = inventory::linux_path_from_windows(expanded);
  if (!linux_path || !names_regular_file(*linux_path)) return std::nullopt;
  return ExecutableCommand{std::move(expanded), std::string(parameters), std::move(*linux_path)};
}

} // namespace

// Relies on the variant's alternatives being in the same order as the enumeration's values.
RegisteredCommandKind command_kind(const RegisteredUninstallCommand& command) {
  return static_cast<RegisteredCommandKind>(command.index());
}

std::optional<RegisteredUninstallCommand>
parse_registered_uninstall_command(std::string_view uninstall_string, std::string_view key_name,
                                   bool machine_scope) {
  auto winget = parse_winget(uninstall_string, key_name);
  if (winget.decision != Decision::NotThisForm) return std::move(winget.command);
  if (!machine_scope) {
    if (auto script = parse_user_script(uninstall_string)) return script;
  }
  return parse_executable(uninstall_string);
}

namespace {
// The domain text and kind word keep identities of different forms apart; paths and product codes
// are lowercased, parameters are hashed as given.
std::string registered_command_identity(const RegisteredUninstallCommand& command) {
  support::Blake3Hasher hasher;
  hasher.update(std::string_view("quillvane-windows-registered-uninstaller-v2"));
  hasher.update(contracts::registered_command_kind_word(command_kind(command)));
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, ExecutableCommand>) {
          hasher.update(support::ascii_lower(value.path));
          hasher.update(value.parameters);
        } else if constexpr (std::is_same_v<T, UserPowershellScriptCommand>) {
          hasher.update(support::ascii_lower(value.script_path.string()));
          for (const auto& argument : value.arguments) {
            // A zero byte before each argument keeps {"a","b"} and {"ab"} apart.
            hasher.update_u8(0);
            hasher.update(argument);
          }
        } else {
          hasher.update(support::ascii_lower(value.product_code));
        }
      },
      command);
  return support::digest_hex(hasher.finalize());
}
} // namespace

std::optional<RegisteredUninstallerIdentity>
registered_uninstaller_identity(std::string_view uninstall_string, std::string_view key_name,
                                bool machine_scope) {
  const auto command =
      parse_registered_uninstall_command(uninstall_string, key_name, machine_scope);
  // An unparsable string, or one whose files do not exist, has no identity.
  if (!command) return std::nullopt;
  return RegisteredUninstallerIdentity{command_kind(*command),
                                       registered_command_identity(*command)};
}

std::optional<fs::path> resolve_winget_executable() {
  const auto found = inventory::resolve_tool_on_path({"winget.exe"});
  // The first match on PATH is used.
  if (found.tools.empty()) return std::nullopt;
  return found.tools.front().executable.path;
}

contracts::NativeResult<fs::path> windows_system_directory() {
  const auto windows = windows_directory();
  if (!windows) {
    return std::unexpected(
        contracts::failure(NativeUninstallFailureKind::NativeFailure, contracts::kNoNativeCode));
  }
  return *windows / "system32";
}

// Either quote kind opens a span that only the same kind closes; quotes are removed and no escapes
// exist, so a'b c'd gives "ab cd", and '' alone gives no argument. An unclosed quote gives none.
std::optional<std::vector<std::string>> split_powershell_arguments(std::string_view text) {
  std::vector<std::string> arguments;
  std::string current;
  char quote = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 1;
    const auto c = support::decode_utf8_at(text, at, length);
    if (quote != 0) {
      // Bytes of multibyte characters are at least 0x80, so only a real quote byte can end the
      // span.
      if (text[at] == quote)
        quote = 0;
      else
        current.append(text.substr(at, length));
    } else if (text[at] == '"' || text[at] == '\'') {
      quote = text[at];
    } else if (support::is_unicode_white_space(c)) {
      if (!current.empty()) arguments.push_back(std::exchange(current, {}));
    } else {
      current.append(text.substr(at, length));
    }
    at += length;
  }
  if (quote != 0) return std::nullopt;
  if (!current.empty()) arguments.push_back(std::move(current));
  return arguments;
}

// Empty text is refused; only ASCII letters, digits and "-./:=\_" are allowed.
bool is_plain_script_argument(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-./:=\\_").find(c) != std::string_view::npos;
  });
}

namespace {
// Lowercases ASCII and turns forward slashes into backslashes, so both path styles compare alike.
std::string folded_path(std::string_view path) {
  auto text = support::ascii_lower(path);
  std::ranges::replace(text, '/', '\\');
  return text;
}
} // namespace

bool path_is_within(std::string_view path, std::string_view root) {
  const auto folded = folded_path(path);
  auto base = folded_path(root);
  // Trailing separators are dropped so the check below adds exactly one: root "/home/u/" holds
  // "/home/u/x" but not "/home/u2/x".
  while (base.ends_with('\\'))
    base.pop_back();
  if (folded == base) return true;
  return folded.starts_with(base + "\\");
}

bool is_refused_uninstaller_host(std::string_view path) {
  const auto name = final_component(path);
  // A path ending in a separator has no file name and is refused.
  if (name.empty()) return true;
  return std::ranges::any_of(kRefusedHosts, [&](auto host) { return ascii_iequals(name, host); });
}

} // namespace quillvane_platform::linux_host::native_uninstall
