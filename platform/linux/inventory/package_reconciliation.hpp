#pragma once
// Merges the package-source facts into the capture's application map: a fact
// tied to exactly one record (by source identity, by install location, by
// name tokens for winget, by name and version) enriches it; an unmatched Steam
// or Scoop fact, and a Chocolatey fact marked for it, becomes a record of its
// own; other unmatched facts are only counted.
//
// Threading: the capture's thread, after the package-source thread has ended.
#include "platform/contracts/inventory_types.hpp"
#include "platform/linux/inventory/uninstall_registry.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace quillvane_platform::linux_host::inventory {

void reconcile_package_sources(ApplicationMap& applications,
                               std::vector<contracts::PackageSourceFact> facts);

// The location key: the resolved path (links followed) when it exists, else
// the path as given; trailing separators removed, '/' as '\', ASCII lower case.
std::string canonical_path_key(const std::filesystem::path& path);

} // namespace quillvane_platform::linux_host::inventory
