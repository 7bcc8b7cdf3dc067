#pragma once
// The uninstall catalog: what one catalog scan found, as the App Uninstaller
// lists it and the planning reads it. Whatever holds a catalog copies it
// whole; its revision names the inventory it stands for.
#include "core/applications/uninstall/models.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_core::applications::uninstall {

struct ApplicationUninstallCatalog {
  // Names the catalog a plan was prepared against; absent when the scan
  // could not compute one. First, so a catalog can be made from it alone.
  std::optional<std::string> catalogRevision;
  std::uint32_t schemaVersion = 8;
  std::uint64_t scannedAtMs = 0;
  bool supported = true;
  bool executionSupported = true;
  bool inventoryComplete = false;
  std::vector<ApplicationUninstallCatalogEntry> candidates;
  std::uint64_t readyCount = 0;
  std::uint64_t blockedCount = 0;
  std::uint64_t hiddenCount = 0;
  std::uint64_t relatedDirectoryCount = 0;
  std::uint64_t relatedPathScanElapsedMs = 0;
  std::uint64_t elapsedMs = 0;

  bool operator==(const ApplicationUninstallCatalog&) const = default;
};

} // namespace quillvane_core::applications::uninstall
