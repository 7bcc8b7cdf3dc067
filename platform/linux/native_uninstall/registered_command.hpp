#pragma once
// Registered uninstall commands: the "UninstallString" an application wrote
// under the registry's Uninstall key, accepted in exactly three forms and
// refused otherwise. The text is parsed as written (never through a shell):
//
// - a winget removal by product code ("winget uninstall --product-code X"),
//   where X names the application's own uninstall key;
// - for a per-user registration, Windows PowerShell running a script that lies
//   inside the user's own profile folder, with plain arguments only;
// - a plain Windows program (".exe") at an absolute path that exists in the
//   prefix and is not a script host or shell, followed by its parameter text.
//
// The identity digest of an accepted command is what the uninstaller compares
// before and after it runs one: a changed registration never runs.
//
// Threading: stateless; any thread. Reads the environment and the file system
// at the time of the call; starts nothing and writes nothing.
#include "platform/contracts/inventory_types.hpp"
#include "platform/contracts/uninstall_types.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillvane_platform::linux_host::native_uninstall {

struct ExecutableCommand {
  std::string path;                 // Windows form, environment references expanded
  std::string parameters;           // trimmed, never expanded or split
  std::filesystem::path linux_path; // the existing file it names in the prefix
  friend bool operator==(const ExecutableCommand&, const ExecutableCommand&) = default;
};

struct UserPowershellScriptCommand {
  std::filesystem::path script_path; // final path, links followed
  std::vector<std::string> arguments;
  friend bool operator==(const UserPowershellScriptCommand&,
                         const UserPowershellScriptCommand&) = default;
};

struct WingetProductCommand {
  std::string product_code; // as written in the command
  friend bool operator==(const WingetProductCommand&, const WingetProductCommand&) = default;
};

// Alternative order is the command kind's number.
using RegisteredUninstallCommand =
    std::variant<ExecutableCommand, UserPowershellScriptCommand, WingetProductCommand>;

contracts::RegisteredCommandKind command_kind(const RegisteredUninstallCommand& command);

std::optional<RegisteredUninstallCommand>
parse_registered_uninstall_command(std::string_view uninstall_string, std::string_view key_name,
                                   bool machine_scope);

struct RegisteredUninstallerIdentity {
  contracts::RegisteredCommandKind kind = contracts::RegisteredCommandKind::Executable;
  std::string identity; // 64 lowercase hexadecimal characters
  friend bool operator==(const RegisteredUninstallerIdentity&,
                         const RegisteredUninstallerIdentity&) = default;
};

std::optional<RegisteredUninstallerIdentity>
registered_uninstaller_identity(std::string_view uninstall_string, std::string_view key_name,
                                bool machine_scope);

// winget as this host runs it: the tool of that name on PATH.
std::optional<std::filesystem::path> resolve_winget_executable();
// The prefix's windows\system32 folder.
contracts::NativeResult<std::filesystem::path> windows_system_directory();

// Splits at white space outside quotes; quotes only group and are dropped;
// no escapes. An unclosed quote answers nothing.
std::optional<std::vector<std::string>> split_powershell_arguments(std::string_view text);
bool is_plain_script_argument(std::string_view text);
// Separators and ASCII case folded; equal, or below the root.
bool path_is_within(std::string_view path, std::string_view root);
bool is_refused_uninstaller_host(std::string_view path);

} // namespace quillvane_platform::linux_host::native_uninstall
