#pragma once
// The Rust toolchain cleaner: the toolchains that rustup installed and that
// nothing is known to need (not the default, not active, no directory
// override, no known project's pin file), uninstalled through rustup one at a
// time and checked by listing them again.
//
// Pin files ("rust-toolchain.toml", "rust-toolchain") of every project root
// and its ancestors are read without following a link and without blocking,
// must be regular files of at most 1 MiB, and are only read. What rustup
// prints is parsed strictly: a toolchain line must end in an absolute path and
// a name may not begin with "-", so nothing rustup prints can turn into an
// option of a later rustup command.
//
// Threading: the preview runs on the engine's preview thread, the execution on
// its thread; each rustup run is one child of the controlled runner, strictly
// one after another. Nothing is kept between calls.
#include "core/cleanup/cleaners/registry.hpp"
#include "core/cleanup/cleaners/store_support.hpp"
#include "core/cleanup/cleaners/tool_cleaner.hpp"
#include "core/cleanup/models.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/shared/operation.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_core::cleanup::cleaners::rust_toolchains {

inline constexpr std::string_view kRuleId = "special.rust-toolchains";
inline constexpr std::size_t kMaxAncestors = 64;
inline constexpr std::uint64_t kPinFileLimit = 1024 * 1024;
inline constexpr std::size_t kMaxPreviewSources = 256;

// ---------------------------------------------------------------- pin files

struct RustToolchainSection {
  std::optional<std::string> channel;
};
struct RustToolchainFile {
  std::optional<RustToolchainSection> toolchain;
};
// A pin: a channel text, not empty and trimmed; none for no pin.
using DirectoryPin = std::optional<std::string>;

std::expected<DirectoryPin, std::string>
read_directory_toolchain_pin(const std::filesystem::path& directory);
// Fails (without detail) on a relative root, a root that needs a 65th
// directory, or a pin file that cannot be read or parsed.
std::expected<std::set<std::string>, std::monostate>
resolve_pinned_channels(const std::vector<std::filesystem::path>& roots);

// ---------------------------------------------------------------- discovery

struct RustToolchainRecord {
  std::string name;
  std::filesystem::path path;
  bool is_default = false;
  bool is_active = false;
};

struct RustToolchainCandidate {
  std::string name;
  std::filesystem::path path;
  bool is_default = false;
  bool is_active = false;
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  bool measurement_complete = true;
};

enum class RustToolchainDiscoveryError : std::uint8_t {
  Cancelled,
  CommandFailed,
  InvalidOutput,
  ProjectContextUnavailable,
};

// The toolchain list as rustup prints it ("toolchain list -v").
std::expected<std::vector<RustToolchainRecord>, RustToolchainDiscoveryError>
parse_rust_toolchain_list(std::string_view text);
void collect_rust_override_toolchains(std::string_view text, std::set<std::string>& into);
bool is_protected_toolchain(std::string_view name, const std::set<std::string>& protected_names);

// `stage`: the scan, or the execution's preflight (which does not wait again
// for a rustup command that timed out in the scan).
std::expected<std::vector<RustToolchainCandidate>, RustToolchainDiscoveryError>
discover_rust_toolchain_candidates(const ResolvedTool& tool,
                                   const std::vector<std::string>& project_roots,
                                   const IsCancelled& is_cancelled,
                                   const OnCurrentPath& on_current_path,
                                   const OnScannedItems& on_scanned_items,
                                   ToolRunStage stage = ToolRunStage::Other);

// ---------------------------------------------------------------- the rule

CleanupRuleSummary preview_rust_toolchains(const InstalledInventory& inventory,
                                           const std::vector<std::string>& project_roots,
                                           const IsCancelled& is_cancelled,
                                           const OnCurrentPath& on_current_path,
                                           const OnScannedItems& on_scanned_items);
CleanupActionResult clean_rust_toolchains(const InstalledInventory& inventory,
                                          const std::vector<std::string>& project_roots,
                                          const ResolvedSourceSelection* selection, bool dry_run,
                                          const shared::CancellationToken& token);

SpecialCleanerGroup rust_toolchains_group();

} // namespace quillvane_core::cleanup::cleaners::rust_toolchains
