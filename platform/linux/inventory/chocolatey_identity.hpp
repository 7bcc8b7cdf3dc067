#pragma once
// Chocolatey packages as uninstall targets: the package of an install path,
// and the request that has Chocolatey remove a package (the identity of the
// choco program, the package id, the root and the marker over the package's
// ".nuspec"). A package id is 1 to 128 ASCII letters, digits, '-', '.' or '_'
// and never "chocolatey": it becomes a folder name below the root, so
// nothing else may pass.
//
// Threading: any thread; stateless.
#include "platform/contracts/inventory_types.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillvane_platform::linux_host::inventory {

bool is_valid_chocolatey_package_id(std::string_view id);

// "InstallSource" → the lower-case package whose folder holds it, when that
// folder has a .nuspec or .nupkg of the package's name.
std::optional<std::string> chocolatey_package_from_path(std::string_view install_source);

std::optional<contracts::ChocolateyUninstaller>
chocolatey_uninstaller_for_package(std::string_view package_id, std::uint64_t size_bytes);
std::optional<contracts::ChocolateyUninstaller>
build_chocolatey_uninstaller(std::string_view package_id, const std::filesystem::path& root,
                             const contracts::ExecutableIdentity& choco, std::uint64_t size_bytes);

} // namespace quillvane_platform::linux_host::inventory
