#pragma once
// The sync client's cache: the entries of ".dropbox.cache" in each Dropbox
// folder that the client's account files ("Dropbox/info.json" in the local
// and roaming application-data folders) name, offered as one rule.
//
// Discovery reads the account files (small regular files, no link on the way),
// lists each cache folder once and measures every entry with the cleanup
// walk; anything it cannot read or check completely gives no list at all. The
// preview keeps its entry list as the process-wide discovery cache; a clean
// needs that list, discovers again and deletes only when the folders still
// hold exactly it, with the client not running (asked again before each
// entry) and each entry measured again right before it goes.
//
// Threading: the preview runs on the engine's preview thread, the clean on the
// execution's thread; the discovery cache is read and replaced under its mutex
// and the clean works on a copy.
#include "core/cleanup/cleaners/registry.hpp"
#include "core/cleanup/cleaners/store_support.hpp"
#include "core/cleanup/models.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/shared/operation.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_core::cleanup::cleaners::dropbox_cache {

inline constexpr std::string_view kRuleId = "special.dropbox-cache";
inline constexpr std::size_t kMaxPreviewSources = 256;
inline constexpr std::uint64_t kAccountFileLimit = 1024 * 1024;

struct DropboxCacheEntry {
  std::optional<std::uint64_t> modified_at_ms;
  std::filesystem::path cache_directory;
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;

  friend bool operator==(const DropboxCacheEntry&, const DropboxCacheEntry&);
};

enum class DropboxDiscoveryFailure : std::uint8_t { NotFound, Cancelled, IncompleteDiscovery };

struct DropboxDeletionOutcome {
  std::vector<std::string> running_processes;
  std::uint64_t released_bytes = 0;
  std::uint64_t affected_items = 0;
  std::uint64_t failed_items = 0;
  bool cancelled = false;
  bool process_snapshot_unavailable = false;
};

std::string dropbox_path_key(const std::filesystem::path& path);
std::expected<std::vector<DropboxCacheEntry>, DropboxDiscoveryFailure>
discover_dropbox_cache_entries(const IsCancelled& is_cancelled,
                               const OnCurrentPath& on_current_path,
                               const OnScannedItems& on_scanned_items);
std::expected<std::vector<std::string>, std::string>
find_running_dropbox_processes(const IsCancelled& is_cancelled);

bool reset_dropbox_discovery_cache(std::optional<std::vector<DropboxCacheEntry>> entries);
CleanupRuleSummary preview_dropbox_cache(const IsCancelled& is_cancelled,
                                         const OnCurrentPath& on_current_path,
                                         const OnScannedItems& on_scanned_items);
CleanupActionResult clean_dropbox_cache(const ResolvedSourceSelection* selection, bool dry_run,
                                        const shared::CancellationToken& token);

// The result of a deletion run (status and reason by what stopped it).
CleanupActionResult dropbox_cleanup_result(const DropboxDeletionOutcome& outcome,
                                           std::uint64_t expected_bytes);

SpecialCleanerGroup dropbox_cache_group();

} // namespace quillvane_core::cleanup::cleaners::dropbox_cache
