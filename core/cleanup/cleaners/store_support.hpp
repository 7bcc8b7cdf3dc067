#pragma once
// What the store cleaners (model stores, archived sessions, the sync client's
// cache, toolchains) share: a sorted one-level listing through the tree walk,
// the extension of a name, the order of a summary's sources, the three
// preview callbacks, and the builders of a rule's summary and action result.
//
// Threading: pure functions and reads of the file system; any thread.
#include "core/cleanup/models.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_core::cleanup::cleaners {

using IsCancelled = std::function<bool()>;
using OnCurrentPath = std::function<void(const std::filesystem::path&)>;
using OnScannedItems =
    std::function<void(const std::filesystem::path&, std::uint64_t items, std::uint64_t bytes)>;

// The direct children of a directory, in byte order of their names; the
// failure text names what broke (opening the directory or reading an entry).
std::expected<std::vector<std::filesystem::path>, std::string>
list_sorted_child_paths(const std::filesystem::path& directory);

// The text after the last full stop of a name; none when there is none or the
// only full stop begins the name.
std::optional<std::string_view> name_extension(std::string_view name);

// Paths in component order (byte by byte within a component).
bool path_component_less(const std::filesystem::path& a, const std::filesystem::path& b);

// Largest first; equal sizes by path in component order.
void sort_sources_by_size(std::vector<CleanupRuleSource>& sources);

// Whether the cleanup-root guard (platform/contracts/cleanup_root.hpp) lets a
// cleaner delete at or below this root; a refusal is logged with the cleaner's
// id and the refusal text. Every root a cleaner reads from outside (the
// environment, a settings or account file, a tool's output) passes it when it
// is previewed and again just before anything below it is deleted.
bool cleanup_root_allowed(std::string_view cleaner_id, const std::filesystem::path& root);

// A small document read whole: opened without following a link and without
// blocking (a FIFO in its place never hangs the reader), a regular file, at
// most `cap` bytes by its size and by what was read.
enum class SmallFileFailure : std::uint8_t { NotFound, Unreadable, NotRegular, TooLarge };
struct SmallFileError {
  SmallFileFailure kind = SmallFileFailure::Unreadable;
  std::string text; // for digests only
};
std::expected<std::string, SmallFileError>
read_small_regular_file(const std::filesystem::path& path, std::uint64_t cap);

// The final component as text, invalid sequences replaced; empty when none.
std::string final_name_text(const std::filesystem::path& path);

// What tells one store cleaner's rule lines apart.
struct StoreRuleIdentity {
  std::string_view rule_id;
  CleanupRuleCategory category = CleanupRuleCategory::System;
  CleanupRuleGroup group = CleanupRuleGroup::System;
  CleanupRisk risk = CleanupRisk::Safe;
  bool requires_app_close = false;
};

// A summary carrying the identity, the status, whether the rule is available
// and the scan time; everything else at its default.
CleanupRuleSummary store_rule_summary(const StoreRuleIdentity& identity, CleanupRuleStatus status,
                                      bool available, std::uint64_t elapsed_ms);

// An action result with its counts; everything else at its default.
CleanupActionResult store_action_result(std::string_view rule_id, CleanupActionKind kind,
                                        CleanupActionStatus status,
                                        std::optional<CleanupReasonCode> reason,
                                        std::uint64_t expected, std::uint64_t released,
                                        std::uint64_t affected, std::uint64_t failed);

} // namespace quillvane_core::cleanup::cleaners
