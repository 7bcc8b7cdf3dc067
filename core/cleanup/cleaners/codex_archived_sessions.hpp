#pragma once
// The archived agent sessions cleaner: the JSON Lines files directly in
// ".codex/archived_sessions" under the profile that nobody has modified for 30
// days, offered as one rule and deleted permanently when selected.
//
// Nothing is kept between a preview and a clean: the clean discovers the files
// again and deletes only those that still qualify and whose size and
// modification time are still those discovered. A discovery that could not
// read everything gives no list at all.
//
// Threading: the preview runs on the engine's preview thread, the clean on the
// execution's thread; nothing is shared.
#include "core/cleanup/cleaners/registry.hpp"
#include "core/cleanup/cleaners/store_support.hpp"
#include "core/cleanup/models.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/shared/operation.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quillvane_core::cleanup::cleaners::codex_archived_sessions {

inline constexpr std::string_view kRuleId = "special.codex-archived-sessions";
inline constexpr std::int64_t kMinimumAgeSeconds = 2'592'000;
inline constexpr std::size_t kMaxPreviewSources = 256;

struct ArchivedSessionFile {
  std::optional<std::uint64_t> modified_at_ms;
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

enum class ArchivedSessionDiscoveryFailure : std::uint8_t { Cancelled, IncompleteDiscovery };

std::expected<std::vector<ArchivedSessionFile>, ArchivedSessionDiscoveryFailure>
discover_archived_sessions(const std::filesystem::path& folder,
                           std::chrono::system_clock::time_point now,
                           const IsCancelled& is_cancelled, const OnCurrentPath& on_current_path);

CleanupRuleSummary preview_codex_archived_sessions(const IsCancelled& is_cancelled,
                                                   const OnCurrentPath& on_current_path);
CleanupActionResult clean_codex_archived_sessions(const ResolvedSourceSelection* selection,
                                                  bool dry_run,
                                                  const shared::CancellationToken& token);
// The deletion step of a clean: each discovered file, checked once more just
// before it goes (still a plain file of the discovered size and modification
// time), then deleted permanently. `expected` is the sum the clean expects.
CleanupActionResult delete_archived_sessions(const std::vector<ArchivedSessionFile>& files,
                                             std::uint64_t expected,
                                             const shared::CancellationToken& token);

SpecialCleanerGroup codex_archived_sessions_group();

} // namespace quillvane_core::cleanup::cleaners::codex_archived_sessions
