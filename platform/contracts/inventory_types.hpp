#pragma once
// The records of the installed-application inventory that cross the platform
// contract: installed applications with their source identities and removal
// methods, resolved tools, package-manager facts, the whole system inventory
// and the process list. The platform builds them (platform/linux/inventory),
// the core's catalog (core/applications/catalog) reads them.
//
// Threading: plain values; copy freely between threads.
#include "platform/command/controlled.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillvane_platform::contracts {

using command::ExecutableIdentity;

// Ordered: lists of source identities are sorted by it.
enum class ApplicationSourceKind : std::uint8_t {
  MacosBundle = 0,
  WindowsRegistry = 1,
  WindowsMsi = 2,
  WindowsAppx = 3,
  Winget = 4,
  Steam = 5,
  Scoop = 6,
  Chocolatey = 7,
};

// The camelCase word of the kind ("windowsRegistry", "steam", ...).
std::string_view application_source_kind_word(ApplicationSourceKind kind);

struct ApplicationSourceIdentity {
  ApplicationSourceKind source = ApplicationSourceKind::WindowsRegistry;
  std::string identifier;
  friend bool operator==(const ApplicationSourceIdentity&,
                         const ApplicationSourceIdentity&) = default;
};

struct MsiUninstaller {
  std::string product_code; // braced GUID, upper case
  std::uint64_t estimated_size_bytes = 0;
  bool per_machine = false;
  friend bool operator==(const MsiUninstaller&, const MsiUninstaller&) = default;
};

struct AppxUninstaller {
  std::string package_family_name;
  std::string package_full_name;
  std::uint64_t estimated_size_bytes = 0;
  friend bool operator==(const AppxUninstaller&, const AppxUninstaller&) = default;
};

struct ScoopUninstaller {
  std::string app_name;
  std::filesystem::path scoop_root;
  bool machine_scope = false;
  std::string app_marker;
  std::string scoop_script_marker;
  std::uint64_t estimated_size_bytes = 0;
  friend bool operator==(const ScoopUninstaller&, const ScoopUninstaller&) = default;
};

struct ChocolateyUninstaller {
  ExecutableIdentity executable; // choco as seen by the inventory
  std::string package_id;
  std::filesystem::path chocolatey_root;
  std::string marker;
  std::uint64_t estimated_size_bytes = 0;
  friend bool operator==(const ChocolateyUninstaller&, const ChocolateyUninstaller&) = default;
};

enum class RegisteredCommandKind : std::uint8_t {
  Executable = 0,
  UserPowershellScript = 1,
  WingetProduct = 2,
};

// "executable", "user-powershell-script", "winget-product".
std::string_view registered_command_kind_word(RegisteredCommandKind kind);

struct RegisteredUninstaller {
  std::string key_name;
  std::string identity; // 64 lowercase hexadecimal characters
  std::uint64_t estimated_size_bytes = 0;
  bool machine_scope = false;
  bool registry_64_bit = true;
  RegisteredCommandKind command_kind = RegisteredCommandKind::Executable;
  friend bool operator==(const RegisteredUninstaller&, const RegisteredUninstaller&) = default;
};

// How an application is removed; the variant order is fixed.
using NativeUninstallRequest = std::variant<MsiUninstaller, AppxUninstaller, ScoopUninstaller,
                                            ChocolateyUninstaller, RegisteredUninstaller>;

struct InstalledApplication {
  std::string id;
  std::string registration_key;
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> publisher;
  std::vector<std::string> identifiers;
  std::vector<ApplicationSourceIdentity> source_identities;
  std::optional<std::filesystem::path> install_location; // Linux path
  std::optional<std::filesystem::path> icon_path;        // Linux path
  std::vector<std::filesystem::path> executables;        // Linux paths
  std::uint64_t estimated_size_bytes = 0;                // 0: unknown
  std::optional<std::int64_t> installed_at_ms;
  std::optional<std::int64_t> last_used_at_ms;
  std::optional<NativeUninstallRequest> uninstaller;
  friend bool operator==(const InstalledApplication&, const InstalledApplication&) = default;
};

struct ResolvedTool {
  std::string name; // as written in the tool list
  ExecutableIdentity executable;
  friend bool operator==(const ResolvedTool&, const ResolvedTool&) = default;
};

struct SystemInventory {
  std::vector<InstalledApplication> applications;
  std::vector<ResolvedTool> tools;
  std::vector<std::string> file_systems;
  std::vector<std::string> capabilities;
  std::string system_version;
  bool applications_complete = false;
  bool tools_complete = false;
  bool file_systems_complete = false;
  bool capabilities_complete = false;
  friend bool operator==(const SystemInventory&, const SystemInventory&) = default;
};

// One package as Scoop, Steam, Chocolatey or winget reports it.
struct PackageSourceFact {
  ApplicationSourceKind source = ApplicationSourceKind::Scoop;
  std::string package_id;
  std::string display_name;
  std::optional<std::string> version;
  std::optional<std::filesystem::path> install_location;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> modified_at_ms;
  std::optional<NativeUninstallRequest> uninstaller;
  bool surface_when_unmatched = false;
  friend bool operator==(const PackageSourceFact&, const PackageSourceFact&) = default;
};

struct PackageSourceInventory {
  std::vector<PackageSourceFact> facts;
  std::vector<std::string> detected_sources; // "scoop", "steam", "chocolatey", "winget"
  bool complete = true;
};

// One running process as /proc shows it. `entry` is the text the catalog
// matches: the Windows image path of a program running under Wine (translated
// to its Linux path when its drive maps to one), else the executable's path,
// else the kernel's short name.
struct ProcessEntry {
  std::int32_t pid = 0;
  std::string name;                      // /proc/<pid>/comm
  std::optional<std::string> executable; // the target of /proc/<pid>/exe
  std::vector<std::string> command_line; // /proc/<pid>/cmdline, split at NUL
  std::string entry;
};

// The Installer and package-manager answers the inventory contract passes on.
enum class NativeUninstallFailureKind : std::uint8_t {
  Unsupported = 0,
  RequiresElevation = 1,
  UserCancelled = 2,
  RegistrationChanged = 3,
  NativeFailure = 4,
};

struct NativeUninstallFailure {
  NativeUninstallFailureKind kind = NativeUninstallFailureKind::NativeFailure;
  std::uint32_t native_code = 0;
};

enum class MsiProductState : std::uint8_t { Present, Absent, Unknown };

struct ScoopRoot {
  std::filesystem::path path;
  bool machine_scope = false;
  friend bool operator==(const ScoopRoot&, const ScoopRoot&) = default;
};

} // namespace quillvane_platform::contracts
