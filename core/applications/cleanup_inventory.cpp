/*
 * Adapts the application catalog into the cleanup engine's inventory source. One helper copies a
 * catalog's lookup sets and completeness flags into the engine's InstalledInventory. Another wraps
 * the platform process snapshot as RunningProcesses, and install_catalog_inventory_source hands
 * both to the engine. Each call of the source captures the catalog again, so the catalog's
 * revision cache decides whether the inventory is recomputed.
 */
#include "core/applications/cleanup_inventory.hpp"

#include "platform/contracts/platform.hpp"

namespace quillvane_core::applications {

namespace {
// A field-for-field copy. The completeness flags travel unchanged, so a miss stays conclusive or
// unknown exactly as it was in the catalog.
cleanup::InstalledInventory installed_inventory_of(const catalog::ApplicationCatalog& catalog) {
  cleanup::InstalledInventory inventory;
  inventory.applications = catalog.application_names;
  inventory.versions = catalog.application_versions;
  inventory.tools = catalog.tool_names;
  inventory.resolved_tools = catalog.tools;
  inventory.file_systems = catalog.file_systems;
  inventory.capabilities = catalog.capabilities;
  inventory.system_version = catalog.system_version;
  inventory.applications_complete = catalog.applications_complete;
  inventory.tools_complete = catalog.tools_complete;
  inventory.file_systems_complete = catalog.file_systems_complete;
  inventory.capabilities_complete = catalog.capabilities_complete;
  inventory.system_complete = catalog.system_complete;
  inventory.application_count = catalog.application_count;
  return inventory;
}

cleanup::InventorySource catalog_inventory_source() {
  cleanup::InventorySource source;
  // Takes no cancellation callback and uses the non-cancellable catalog capture, which falls back
  // to a cached or empty catalog instead of failing.
  source.capture_inventory = [] {
    return installed_inventory_of(catalog::capture_application_catalog());
  };
  source.capture_processes = [](const std::function<bool()>& cancelled)
      -> std::expected<cleanup::RunningProcesses, std::string> {
    auto processes = quillvane_platform::contracts::process_snapshot(cancelled);
    // A platform failure is passed on as its message text only.
    if (!processes) return std::unexpected(processes.error().message);
    std::vector<std::string> entries;
    entries.reserve(processes->size());
    // Only each process's entry text is kept; the name variants are built from these.
    for (const auto& process : *processes)
      entries.push_back(process.entry);
    return cleanup::RunningProcesses(entries);
  };
  return source;
}
} // namespace

void install_catalog_inventory_source() {
  cleanup::set_inventory_source(catalog_inventory_source());
}

} // namespace quillvane_core::applications
