#pragma once
// Is the installation that an uninstall request describes still registered,
// exactly as the inventory captured it? One check per installer kind, read from
// the prefix's registry files and the package managers' folders.
//
// The registry files are what Wine's server last saved; a caller that has just
// run a Windows program waits for the server first (wine.hpp).
//
// Threading: stateless; any thread. Starts nothing.
#include "platform/contracts/inventory_types.hpp"
#include "platform/contracts/uninstall_types.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillvane_platform::linux_host::native_uninstall {

using contracts::NativeRegistrationState;
using contracts::NativeResult;

// The "UninstallString" of an Uninstall subkey as stored (not expanded): none
// when the key does not exist; registration_changed when the value is missing
// or no text; native_failure 5 when the key cannot be opened, 1009 when the
// hive is not a registry.
NativeResult<std::optional<std::string>>
read_registered_uninstall_string(std::string_view key_name, bool machine_scope, bool view_64_bit);

NativeResult<NativeRegistrationState>
query_registered_registration_state(const contracts::RegisteredUninstaller& request);
NativeResult<NativeRegistrationState>
query_scoop_registration_state(const contracts::ScoopUninstaller& request);
NativeResult<NativeRegistrationState>
query_chocolatey_registration_state(const contracts::ChocolateyUninstaller& request);
NativeResult<NativeRegistrationState>
query_msi_registration_state(const contracts::MsiUninstaller& request);

} // namespace quillvane_platform::linux_host::native_uninstall
