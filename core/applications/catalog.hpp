#pragma once
// The installed-application catalog and the process snapshot: what is
// installed and what runs, as the cleanup engine, the tool cleaners and the
// uninstaller ask it.
//
// Catalog: `capture_application_catalog` turns the platform's SystemInventory
// into an ApplicationCatalog with trimmed, lower-cased lookup sets. The last
// inventory captured while its revision was known is kept in a process-wide
// cache; a later capture first asks for the current revision (cheap: registry
// key metadata, package folder listings, PATH and the tools' identities) and
// reuses the cached inventory while it holds. A capture never fails: a failed
// capture falls back to the cached inventory (marked `system_complete` false)
// or to an empty catalog; a cancelled one gives an empty catalog.
//
// Reading the flags: a lookup that finds its key is conclusive. A miss is
// conclusive only when its flag is set: tools with `tools_complete`, file
// systems with `file_systems_complete`, capabilities with
// `capabilities_complete`, applications only with both `system_complete` and
// `applications_complete`. Otherwise treat the miss as unknown.
//
// Process snapshot: the running processes' entries (/proc; a Wine program by
// its Windows image) as name variants: final component, lower case, with and
// without ".exe" / ".app".
//
// Threading: every function may run on any thread. The cache lock is held
// only to compare, copy or replace the cached entry, never while the revision
// or the inventory is computed; two concurrent captures that both miss capture
// twice and the later store wins. Catalogs and snapshots are plain values.
#include "core/shared/operation.hpp"
#include "platform/contracts/inventory_types.hpp"
#include "platform/error.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillvane_core::applications::catalog {

using quillvane_platform::contracts::ExecutableIdentity;
using quillvane_platform::contracts::InstalledApplication;
using quillvane_platform::contracts::SystemInventory;

struct ApplicationCatalog {
  std::vector<InstalledApplication> applications; // the inventory's order
  std::string system_version;
  std::unordered_set<std::string> application_names; // identifiers and names
  std::unordered_map<std::string, std::vector<std::string>> application_versions;
  std::unordered_set<std::string> tool_names;
  std::unordered_map<std::string, ExecutableIdentity> tools;
  std::unordered_set<std::string> file_systems;
  std::unordered_set<std::string> capabilities;
  std::uint64_t application_count = 0;
  bool applications_complete = false;
  bool tools_complete = false;
  bool file_systems_complete = false;
  bool capabilities_complete = false;
  bool system_complete = false; // rests on a current inventory
};

struct ApplicationCatalogCapture {
  ApplicationCatalog catalog;
  std::optional<std::string> revision; // present for a fresh capture or a cache hit
};

// Where the inventory comes from; the default is the platform contract. Tests
// wrap it to count or fail the calls.
struct InventorySource {
  std::function<quillvane_platform::PlatformResult<std::string>(const std::function<bool()>&)>
      revision;
  std::function<quillvane_platform::PlatformResult<SystemInventory>(const std::function<bool()>&)>
      capture;
};
InventorySource platform_inventory_source();

ApplicationCatalogCapture
capture_application_catalog_cancellable(const shared::CancellationToken& token);
ApplicationCatalogCapture
capture_application_catalog_cancellable(const shared::CancellationToken& token,
                                        const InventorySource& source);
ApplicationCatalog capture_application_catalog();

// The catalog of an inventory (lookup fields built, flags copied).
ApplicationCatalog build_application_catalog(SystemInventory inventory, bool system_complete);
// Forgets the cached inventory (tests that change prefix between cases).
void clear_inventory_cache();

// ---------------------------------------------------------------- processes

struct ProcessSnapshot {
  std::unordered_set<std::string> process_names;
  std::unordered_set<std::string> process_paths;
  std::uint64_t process_count = 0;
};

// The snapshot, or the platform's failure text.
std::expected<ProcessSnapshot, std::string>
capture_process_snapshot_cancellable(const shared::CancellationToken& token);
// The snapshot of given entry texts.
ProcessSnapshot build_process_snapshot(const std::vector<std::string>& entries);

std::vector<std::string> process_name_variants(std::string_view entry);
bool process_snapshot_contains_any(const ProcessSnapshot& snapshot,
                                   const std::vector<std::string>& names);
// The names (unchanged, in order, duplicates kept) of which a variant runs.
std::vector<std::string> running_executable_names(const ProcessSnapshot& snapshot,
                                                  const std::vector<std::string>& names);
// One application's running executables by name and by path, sorted and
// without ASCII-case duplicates.
std::vector<std::string> sorted_identity_keys(const ProcessSnapshot& snapshot,
                                              const std::vector<std::string>& names,
                                              const std::vector<std::filesystem::path>& paths);

} // namespace quillvane_core::applications::catalog
