/*
 * Builds an application catalog from a system inventory and keeps the last captured inventory in
 * one process-wide cache entry, keyed by the revision the source reported. A catalog capture first
 * asks the source for a revision and reuses the cached inventory when it matches. Otherwise it
 * runs a full capture and stores the result when a revision is known. If that capture fails, the
 * last cached inventory is returned and marked incomplete. The cache sits behind a mutex, is
 * replaced on each stored capture and is emptied by clear_inventory_cache. Process entries and
 * paths have backslashes turned into slashes before normalized_key, so both separator forms give
 * the same key.
 */
#include "core/applications/catalog.hpp"

#include "core/shared/storage_paths.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/support/blake3.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace quillvane_core::applications::catalog {

namespace contracts = quillvane_platform::contracts;
namespace logging = quillvane_platform::logging;
using quillvane_platform::support::normalized_key;

namespace {

const logging::Logger& logger() {
  static const logging::Logger kLog("quillvane_core::applications::catalog");
  return kLog;
}

// The revision is the value the source returned before this inventory was captured.
struct CacheEntry {
  std::string revision;
  SystemInventory inventory;
};

struct InventoryCache {
  std::mutex mutex;
  std::optional<CacheEntry> entry;
};

// A function-local static, so the single cache is created once on first use.
InventoryCache& cache() {
  static InventoryCache instance;
  return instance;
}

SystemInventory empty_inventory() {
  return SystemInventory{};
}

std::string slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

} // namespace

// Forwards both calls to the platform. Capture also passes the configured runtime directory, or
// nullopt when no storage paths are configured.
InventorySource platform_inventory_source() {
  InventorySource source;
  source.revision = [](const std::function<bool()>& check) {
    return contracts::inventory_revision(check);
  };
  source.capture = [](const std::function<bool()>& check) {
    std::optional<std::filesystem::path> runtime;
    if (auto paths = shared::configured_storage_paths()) runtime = paths->runtime;
    return contracts::capture_application_inventory(check, runtime);
  };
  return source;
}

// An application's identifiers and its name all map to one shared version list, deduplicated in
// first-seen order. An application without a version adds names only. For tools, insert_or_assign
// lets a later tool with the same normalized name replace the earlier executable.
ApplicationCatalog build_application_catalog(SystemInventory inventory, bool system_complete) {
  ApplicationCatalog catalog;
  for (const auto& app : inventory.applications) {
    auto add_key = [&](const std::string& text) {
      const std::string key = normalized_key(text);
      catalog.application_names.insert(key);
      if (!app.version) return;
      auto& versions = catalog.application_versions[key];
      if (std::find(versions.begin(), versions.end(), *app.version) == versions.end())
        versions.push_back(*app.version);
    };
    for (const auto& identifier : app.identifiers)
      add_key(identifier);
    add_key(app.name);
  }
  for (const auto& tool : inventory.tools) {
    const std::string key = normalized_key(tool.name);
    catalog.tool_names.insert(key);
    catalog.tools.insert_or_assign(key, tool.executable);
  }
  for (const auto& name : inventory.file_systems)
    catalog.file_systems.insert(normalized_key(name));
  for (const auto& word : inventory.capabilities)
    catalog.capabilities.insert(normalized_key(word));
  // The count is taken before the applications are moved out on the next line.
  catalog.application_count = inventory.applications.size();
  catalog.applications = std::move(inventory.applications);
  catalog.system_version = std::move(inventory.system_version);
  catalog.applications_complete = inventory.applications_complete;
  catalog.tools_complete = inventory.tools_complete;
  catalog.file_systems_complete = inventory.file_systems_complete;
  catalog.capabilities_complete = inventory.capabilities_complete;
  // Completeness of the system comes from the caller, not from the inventory.
  catalog.system_complete = system_complete;
  return catalog;
}

void clear_inventory_cache() {
  std::lock_guard lock(cache().mutex);
  cache().entry.reset();
}

ApplicationCatalogCapture
capture_application_catalog_cancellable(const shared::CancellationToken& token) {
  return capture_application_catalog_cancellable(token, platform_inventory_source());
}

ApplicationCatalogCapture
capture_application_catalog_cancellable(const shared::CancellationToken& token,
                                        const InventorySource& source) {
  const auto start = std::chrono::steady_clock::now();
  const auto check = token.as_check();
  ApplicationCatalogCapture result;
  // Builds the catalog into the shared result, then moves the result out. Each return path below
  // calls it once.
  auto finish = [&](SystemInventory inventory, bool system_complete,
                    std::optional<std::string> revision) {
    result.catalog = build_application_catalog(std::move(inventory), system_complete);
    result.revision = std::move(revision);
    if (logger().enabled(logging::Level::Debug)) {
      logger().debug(logging::LogLine("application_inventory_ready")
                         .field("application_count", result.catalog.application_count)
                         .field("tool_count", result.catalog.tool_names.size())
                         .field("filesystem_count", result.catalog.file_systems.size())
                         .field("capability_count", result.catalog.capabilities.size())
                         .field("system_complete", result.catalog.system_complete)
                         .field("elapsed_ms", quillvane_platform::support::elapsed_ms(start)));
    }
    return std::move(result);
  };
  // A token already cancelled returns an empty, incomplete catalog without asking the source or
  // reading the cache.
  if (token.is_cancelled()) return finish(empty_inventory(), false, std::nullopt);

  std::optional<std::string> revision;
  // If the revision call fails, revision stays empty, which skips both the cache lookup here and
  // the cache store after capture.
  if (auto current = source.revision(check)) revision = std::move(*current);
  if (revision) {
    std::optional<SystemInventory> cached;
    {
      std::lock_guard lock(cache().mutex);
      // The cached inventory is copied under the lock, so the mutex is not held while the catalog
      // is built.
      if (cache().entry && cache().entry->revision == *revision) cached = cache().entry->inventory;
    }
    if (cached) return finish(std::move(*cached), true, revision);
  }

  auto captured = source.capture(check);
  if (captured) {
    if (revision) {
      std::lock_guard lock(cache().mutex);
      // The captured inventory is copied into the cache, so the original can still be moved into
      // the catalog.
      cache().entry = CacheEntry{*revision, *captured};
    }
    return finish(std::move(*captured), true, revision);
  }
  // A capture that failed because of cancellation returns an empty catalog without logging or
  // using the stale entry.
  if (token.is_cancelled()) return finish(empty_inventory(), false, std::nullopt);
  logger().warn(logging::LogLine("application_inventory_capture_failed")
                    .error_digest("error_digest", captured.error().message));
  // The fallback takes whatever entry is cached, whatever its revision, marks it incomplete and
  // reports no revision.
  std::optional<SystemInventory> stale;
  {
    std::lock_guard lock(cache().mutex);
    if (cache().entry) stale = cache().entry->inventory;
  }
  if (stale) return finish(std::move(*stale), false, std::nullopt);
  return finish(empty_inventory(), false, std::nullopt);
}

// Keeps only the catalog and drops the revision.
ApplicationCatalog capture_application_catalog() {
  return capture_application_catalog_cancellable(shared::CancellationToken{}).catalog;
}

// ---------------------------------------------------------------- processes

std::vector<std::string> process_name_variants(std::string_view entry) {
  // Takes the text after the last slash as the base name. A base ending in .app or .exe also
  // yields a variant without those four characters; for example game.exe gives game.exe and game.
  // A base of exactly .exe gives an empty variant.
  const std::string text = slashes(std::string(entry));
  const auto slash = text.rfind('/');
  const std::string base =
      normalized_key(slash == std::string::npos ? text : text.substr(slash + 1));
  std::vector<std::string> variants{base};
  for (const std::string_view suffix : {".app", ".exe"}) {
    if (base.size() >= 4 && base.ends_with(suffix))
      variants.push_back(base.substr(0, base.size() - 4));
  }
  return variants;
}

ProcessSnapshot build_process_snapshot(const std::vector<std::string>& entries) {
  ProcessSnapshot snapshot;
  for (const auto& entry : entries) {
    // Full paths go into process_paths as one normalized key each, while process_names receives
    // every name variant.
    snapshot.process_paths.insert(normalized_key(slashes(entry)));
    for (auto& variant : process_name_variants(entry))
      snapshot.process_names.insert(std::move(variant));
  }
  // Counts entries as given, duplicates included.
  snapshot.process_count = entries.size();
  return snapshot;
}

std::expected<ProcessSnapshot, std::string>
capture_process_snapshot_cancellable(const shared::CancellationToken& token) {
  auto processes = contracts::process_snapshot(token.as_check());
  if (!processes) return std::unexpected(processes.error().message);
  std::vector<std::string> entries;
  entries.reserve(processes->size());
  for (const auto& process : *processes)
    entries.push_back(process.entry);
  return build_process_snapshot(entries);
}

// Query names get the same variant expansion as the snapshot, so game.exe matches a running game,
// and game matches a running game.exe.
bool process_snapshot_contains_any(const ProcessSnapshot& snapshot,
                                   const std::vector<std::string>& names) {
  for (const auto& name : names) {
    for (const auto& variant : process_name_variants(name)) {
      if (snapshot.process_names.contains(variant)) return true;
    }
  }
  return false;
}

std::vector<std::string> running_executable_names(const ProcessSnapshot& snapshot,
                                                  const std::vector<std::string>& names) {
  std::vector<std::string> running;
  for (const auto& name : names) {
    // Each matching name keeps its spelling as passed in, not its normalized form.
    if (process_snapshot_contains_any(snapshot, {name})) running.push_back(name);
  }
  return running;
}

std::vector<std::string> sorted_identity_keys(const ProcessSnapshot& snapshot,
                                              const std::vector<std::string>& names,
                                              const std::vector<std::filesystem::path>& paths) {
  // Keys come from the running names plus each path whose normalized full form is a running
  // process path. A path adds its file name, or the full key when its file name is empty.
  std::vector<std::string> keys = running_executable_names(snapshot, names);
  for (const auto& path : paths) {
    const std::string key =
        normalized_key(slashes(quillvane_platform::support::lossy_utf8(path.string())));
    if (!snapshot.process_paths.contains(key)) continue;
    const auto name = path.filename().string();
    keys.push_back(name.empty() ? key : quillvane_platform::support::lossy_utf8(name));
  }
  // The stable sort keeps input order among names equal ignoring ASCII case. The loop then keeps
  // only the first of each such run. For example, Steam, steam.exe and STEAM sort to Steam, STEAM,
  // steam.exe and reduce to Steam and steam.exe.
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return quillvane_platform::support::ascii_iless(a, b);
  });
  std::vector<std::string> unique;
  for (auto& key : keys) {
    if (!unique.empty() && quillvane_platform::support::ascii_iequals(unique.back(), key)) continue;
    unique.push_back(std::move(key));
  }
  return unique;
}

} // namespace quillvane_core::applications::catalog
