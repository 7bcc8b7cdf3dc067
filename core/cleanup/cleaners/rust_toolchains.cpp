/*
 * Finds installed Rust toolchains that can be uninstalled, previews their size, and removes them
 * through rustup. Discovery runs `rustup toolchain list -v` and then `rustup override list`, and
 * reads the rust-toolchain pin files above every remembered or given project root. A toolchain
 * that is default, active, overridden or pinned is protected; every other one is measured on disk.
 * Preview turns the candidates into one rule summary, and execution runs discovery again before
 * uninstalling the chosen names and listing once more to confirm each removal.
 * `rust_toolchains_group` registers the preview and execute paths as a non-batch special cleaner.
 */
#include "core/cleanup/cleaners/rust_toolchains.hpp"

#include "core/cleanup/cleaners/project_artifacts/root_index.hpp"
#include "core/cleanup/rules/document_value.hpp"
#include "core/cleanup/rules/matcher.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"
#include "platform/support/unicode_text.hpp"

#include <algorithm>
#include <map>

namespace quillvane_core::cleanup::cleaners::rust_toolchains {

namespace fs = std::filesystem;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::saturating_add;
using quillvane_platform::support::trim_unicode_white_space;
using Error = RustToolchainDiscoveryError;

namespace {

// Built on first use and shared by every log line of the cleaner.
const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::cleanup::cleaners::rust_toolchains");
  return kLogger;
}

// Output limits handed to every rustup command spec below, for stdout and stderr respectively.
constexpr std::uint64_t kStdoutCap = 2 * 1024 * 1024;
constexpr std::uint64_t kStderrCap = 256 * 1024;
// The whole line rustup prints when nothing is installed; the list parser skips it instead of
// rejecting it as malformed.
constexpr std::string_view kNoToolchains = "no installed toolchains";

// Splits on '\n' and drops a '\r' just before each newline, so "a\r\nb" gives "a" and "b". The
// loop runs while start <= size, so "a\n" gives "a" and a final empty line, and empty text gives
// one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The first white-space character of a text, by Unicode's White_Space.
std::size_t find_white_space(std::string_view text) {
  // Walks whole UTF-8 code points. The step is at least one byte, so a decode that reports length
  // 0 cannot stall the loop.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const char32_t c = quillvane_platform::support::decode_utf8_at(text, at, length);
    if (quillvane_platform::support::is_unicode_white_space(c)) return at;
    at += std::max<std::size_t>(length, 1);
  }
  return std::string_view::npos;
}

// Trims before each piece, so "  /work/app   nightly " yields "/work/app" and "nightly", with no
// empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    text = trim_unicode_white_space(text);
    if (text.empty()) break;
    const auto end = find_white_space(text);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text = text.substr(end);
  }
  return pieces;
}

// Linear search that returns the first entry with the key, or null when the table has none.
const rules::DocumentValue* member(const rules::DocumentValue& table, std::string_view key) {
  for (const auto& e : table.entries)
    if (e.key == key) return &e.value;
  return nullptr;
}

// The pin of the plain form: the first line that is neither empty nor a comment.
DirectoryPin plain_pin(std::string_view text) {
  // For "# note\n\n  nightly  \n" the first two lines are skipped and "nightly" is the pin. A file
  // holding only blanks and comments gives no pin.
  for (auto line : split_lines(text)) {
    line = trim_unicode_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    return std::string(line);
  }
  return std::nullopt;
}

// A channel that is missing or blank after trimming counts as no pin.
DirectoryPin trimmed_pin(const std::optional<std::string>& channel) {
  if (!channel) return std::nullopt;
  const auto trimmed = trim_unicode_white_space(*channel);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A pin file's text; none when the file does not exist.
std::expected<std::optional<std::string>, std::string> read_pin_file(const fs::path& file) {
  // A missing file is reported as "no file" rather than an error, so the caller can try the next
  // file name or directory. Any other read failure, and text that is not valid UTF-8, fails with a
  // message.
  auto text = read_small_regular_file(file, kPinFileLimit);
  if (!text) {
    if (text.error().kind == SmallFileFailure::NotFound) return std::nullopt;
    return std::unexpected(text.error().text);
  }
  if (!quillvane_platform::support::is_valid_utf8(*text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

// No parent at a filesystem root, where parent_path is empty or equal to the path itself. This is
// what ends the upward walk in resolve_pinned_channels.
std::optional<fs::path> parent_of(const fs::path& directory) {
  const fs::path parent = directory.parent_path();
  if (parent.empty() || quillvane_platform::support::paths_equal(parent, directory))
    return std::nullopt;
  return parent;
}

// The outcome of one rustup run as text.
std::expected<std::string, Error> command_text(const ResolvedTool& tool,
                                               const ToolCommandSpec& spec,
                                               const IsCancelled& is_cancelled,
                                               ToolRunStage stage = ToolRunStage::Other) {
  // Cancellation is kept apart from other failures so callers can report Blocked instead of
  // Failed. A nonzero exit counts as CommandFailed even when stdout is readable.
  auto output = run_tool_command(tool, spec, is_cancelled, stage);
  if (!output)
    return std::unexpected(output.error().failure == ToolCommandFailure::Cancelled
                               ? Error::Cancelled
                               : Error::CommandFailed);
  if (output->exit_code != 0) return std::unexpected(Error::CommandFailed);
  if (!quillvane_platform::support::is_valid_utf8(output->stdout_data))
    return std::unexpected(Error::InvalidOutput);
  return std::move(output->stdout_data);
}

ToolCommandSpec list_command() {
  return {"rustup.toolchain-list",
          {"toolchain", "list", "-v"},
          std::chrono::seconds(30),
          kStdoutCap,
          kStderrCap};
}

ToolCommandSpec override_command() {
  return {"rustup.override-list",
          {"override", "list"},
          std::chrono::seconds(30),
          kStdoutCap,
          kStderrCap};
}

// The name goes in as one argument. Names starting with '-' never reach here because the list
// parser rejects them.
ToolCommandSpec uninstall_command(const std::string& name) {
  return {"rustup.toolchain-uninstall",
          {"toolchain", "uninstall", name},
          std::chrono::seconds(300),
          kStdoutCap,
          kStderrCap};
}

// The channels pinned by the remembered and the given project roots.
std::expected<std::set<std::string>, Error> project_context(const std::vector<std::string>& given) {
  // Roots come from the remembered index plus the caller's roots. If the index cannot be loaded,
  // the whole context is unavailable; the code does not continue with only the given roots.
  const auto started = std::chrono::steady_clock::now();
  auto index = project_artifacts::load_project_root_index();
  if (!index) {
    log().warn(LogLine("rust_toolchain_project_index_load_failed")
                   .error_digest("error_digest", index.error()));
    return std::unexpected(Error::ProjectContextUnavailable);
  }
  std::vector<fs::path> roots = std::move(*index);
  for (const auto& text : given)
    roots.emplace_back(text);
  // std::unique removes only adjacent equal paths, so it needs the sort first. With fewer than two
  // roots there is nothing to merge.
  if (roots.size() >= 2) {
    std::sort(roots.begin(), roots.end(), path_component_less);
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  }
  auto pinned = resolve_pinned_channels(roots);
  if (!pinned) return std::unexpected(Error::ProjectContextUnavailable);
  log().info(LogLine("rust_toolchain_project_context_loaded")
                 .field("root_count", static_cast<std::uint64_t>(roots.size()))
                 .field("protected_channel_count", static_cast<std::uint64_t>(pinned->size()))
                 .field("elapsed_ms", quillvane_platform::support::elapsed_ms(started)));
  return std::move(*pinned);
}

// Every summary of this rule carries the same development category, group and Recoverable risk;
// only status, availability and elapsed time vary.
CleanupRuleSummary summary(CleanupRuleStatus status, bool available, std::uint64_t elapsed) {
  return store_rule_summary({kRuleId, CleanupRuleCategory::Development,
                             CleanupRuleGroup::Development, CleanupRisk::Recoverable, false},
                            status, available, elapsed);
}

// Every result of this rule reports the Command action kind.
CleanupActionResult result(CleanupActionStatus status, std::optional<CleanupReasonCode> reason,
                           std::uint64_t expected, std::uint64_t released, std::uint64_t affected,
                           std::uint64_t failed) {
  return store_action_result(kRuleId, CleanupActionKind::Command, status, reason, expected,
                             released, affected, failed);
}

// Both spellings are tried, so the lookup works whether or not the inventory records an executable
// suffix.
const std::vector<std::string_view>& tool_names() {
  static const std::vector<std::string_view> kNames = {"rustup", "rustup.exe"};
  return kNames;
}

} // namespace

// ---------------------------------------------------------------- pin files

namespace {
// A document with no `toolchain` key parses to a file without a section. A table may hold a string
// `channel` or none at all. An array form uses its first element, which must be a string. Any
// other shape is an error.
std::expected<RustToolchainFile, std::string> parse_rust_toolchain_file(std::string_view text) {
  auto document = rules::parse_toml_document(text);
  if (!document) return std::unexpected(document.error().message);
  RustToolchainFile file;
  const auto* toolchain = member(*document, "toolchain");
  if (!toolchain) return file;
  RustToolchainSection section;
  if (toolchain->kind == rules::DocumentValueKind::Table) {
    if (const auto* channel = member(*toolchain, "channel")) {
      if (channel->kind != rules::DocumentValueKind::String)
        return std::unexpected(std::string("invalid type: expected a string"));
      section.channel = channel->text;
    }
  } else if (toolchain->kind == rules::DocumentValueKind::Array) {
    if (toolchain->elements.empty())
      return std::unexpected(
          std::string("invalid length 0, expected struct RustToolchainSection with 1 element"));
    if (toolchain->elements.front().kind != rules::DocumentValueKind::String)
      return std::unexpected(std::string("invalid type: expected a string"));
    section.channel = toolchain->elements.front().text;
  } else {
    return std::unexpected(std::string("invalid type: expected struct RustToolchainSection"));
  }
  file.toolchain = std::move(section);
  return file;
}
} // namespace

// rust-toolchain.toml takes precedence over rust-toolchain. If it exists but has no section or no
// channel, the directory has no pin, and the plain file is not consulted.
std::expected<DirectoryPin, std::string> read_directory_toolchain_pin(const fs::path& directory) {
  auto toml = read_pin_file(directory / "rust-toolchain.toml");
  if (!toml) return std::unexpected(toml.error());
  if (*toml) {
    auto parsed = parse_rust_toolchain_file(**toml);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->toolchain) return DirectoryPin{};
    return trimmed_pin(parsed->toolchain->channel);
  }
  auto plain = read_pin_file(directory / "rust-toolchain");
  if (!plain) return std::unexpected(plain.error());
  if (!*plain) return DirectoryPin{};
  return plain_pin(**plain);
}

// Each root is walked upward from its normalized path, and the nearest directory with a pin wins
// and stops that walk. Directories are read at most once across all roots through the cache keyed
// by normalized path text. A relative root, an unreadable pin file or a walk that is too deep
// fails the whole call, so no toolchain is judged unprotected on partial evidence.
std::expected<std::set<std::string>, std::monostate>
resolve_pinned_channels(const std::vector<fs::path>& roots) {
  std::map<std::string, DirectoryPin> cache;
  std::set<std::string> pinned;
  for (const auto& given : roots) {
    if (!given.is_absolute()) return std::unexpected(std::monostate{});
    fs::path current = quillvane_platform::support::normalize_path(given);
    std::size_t counter = 0;
    for (;;) {
      const auto parent = parent_of(current);
      // The check runs before each directory is inspected, so at most kMaxAncestors directories
      // are read per root. With a limit of 3, a walk from /a/b/c reads /a/b/c, /a/b and /a, then
      // fails when / would be next.
      if (counter > kMaxAncestors - 1) {
        log().warn(LogLine("rust_toolchain_project_ancestor_limit_reached")
                       .field("max_ancestors", static_cast<std::uint64_t>(kMaxAncestors)));
        return std::unexpected(std::monostate{});
      }
      const std::string key = quillvane_platform::support::normalize_path_text(current.native());
      auto found = cache.find(key);
      if (found == cache.end()) {
        auto pin = read_directory_toolchain_pin(current);
        if (!pin) return std::unexpected(std::monostate{});
        found = cache.emplace(key, std::move(*pin)).first;
      }
      if (found->second) {
        pinned.insert(*found->second);
        break;
      }
      // Only directories without a pin are counted. A directory whose pin is cached from an
      // earlier root still ends this walk at once.
      ++counter;
      if (!parent) break;
      current = *parent;
    }
  }
  log().debug(LogLine("rust_toolchain_project_configs_resolved")
                  .field("root_count", static_cast<std::uint64_t>(roots.size()))
                  .field("inspected_directory_count", static_cast<std::uint64_t>(cache.size()))
                  .field("protected_channel_count", static_cast<std::uint64_t>(pinned.size())));
  return pinned;
}

// ---------------------------------------------------------------- discovery

namespace {
std::string_view discovery_error_word(Error error) {
  switch (error) {
  case Error::Cancelled: return "cancelled";
  case Error::CommandFailed: return "commandFailed";
  case Error::InvalidOutput: return "invalidOutput";
  case Error::ProjectContextUnavailable: return "projectContextUnavailable";
  }
  // Reached only for a value outside the listed enumerators.
  return "commandFailed";
}
} // namespace

// Each non-blank line must read "name [(markers)] /path", for example "stable-x (active, default)
// /r/toolchains/stable-x". Only "default" and "active" markers set flags; others are ignored. The
// path is the rest of the line and must start with '/'. One malformed line rejects the whole
// listing.
std::expected<std::vector<RustToolchainRecord>, Error>
parse_rust_toolchain_list(std::string_view text) {
  std::vector<RustToolchainRecord> records;
  for (auto line : split_lines(text)) {
    line = trim_unicode_white_space(line);
    if (line.empty() || line == kNoToolchains) continue;
    const auto space = find_white_space(line);
    if (space == std::string_view::npos) return std::unexpected(Error::InvalidOutput);
    RustToolchainRecord record;
    record.name = std::string(line.substr(0, space));
    // A name that reads as an option is never passed back to rustup.
    if (record.name.starts_with('-')) return std::unexpected(Error::InvalidOutput);
    std::string_view rest = trim_unicode_white_space(line.substr(space));
    if (rest.starts_with('(')) {
      const auto close = rest.find(')');
      if (close == std::string_view::npos) return std::unexpected(Error::InvalidOutput);
      std::string_view markers = rest.substr(1, close - 1);
      // The bound start <= size lets the piece after the last comma be read. "default, active"
      // sets both flags, and "()" gives one empty piece that matches nothing.
      for (std::size_t start = 0; start <= markers.size();) {
        const auto comma = markers.find(',', start);
        const auto piece = trim_unicode_white_space(markers.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (piece == "default") record.is_default = true;
        if (piece == "active") record.is_active = true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      rest = trim_unicode_white_space(rest.substr(close + 1));
    }
    if (rest.empty() || !rest.starts_with('/')) return std::unexpected(Error::InvalidOutput);
    record.path = fs::path(std::string(rest));
    records.push_back(std::move(record));
  }
  return records;
}

// Takes the last white-space-separated word of each line as a toolchain name, so "/work/app
// nightly" adds "nightly". Lines mentioning "no overrides" are skipped, and the set merges
// duplicates.
void collect_rust_override_toolchains(std::string_view text, std::set<std::string>& into) {
  for (auto line : split_lines(text)) {
    line = trim_unicode_white_space(line);
    if (line.empty() || line.find("no overrides") != std::string_view::npos) continue;
    auto pieces = split_white_space(line);
    if (!pieces.empty()) into.insert(std::string(pieces.back()));
  }
}

// A protected name covers itself and any longer name that continues with '-'. "stable" protects
// "stable-x86_64-unknown-linux-gnu" but not "stablex", so a bare pinned channel also shields its
// host-qualified toolchain.
bool is_protected_toolchain(std::string_view name, const std::set<std::string>& protected_names) {
  for (const auto& entry : protected_names) {
    if (name == entry) return true;
    if (name.size() > entry.size() && name.starts_with(entry) && name[entry.size()] == '-')
      return true;
  }
  return false;
}

namespace {
std::expected<std::vector<RustToolchainRecord>, Error>
list_rust_toolchains(const ResolvedTool& tool, const IsCancelled& is_cancelled,
                     ToolRunStage stage = ToolRunStage::Other) {
  auto text = command_text(tool, list_command(), is_cancelled, stage);
  if (!text) return std::unexpected(text.error());
  return parse_rust_toolchain_list(*text);
}
} // namespace

// Protection is gathered in a fixed order: default and active records, then overrides, then
// project pins. Any failure in that order aborts the discovery. Only the remaining records are
// measured.
std::expected<std::vector<RustToolchainCandidate>, Error> discover_rust_toolchain_candidates(
    const ResolvedTool& tool, const std::vector<std::string>& project_roots,
    const IsCancelled& is_cancelled, const OnCurrentPath& on_current_path,
    const OnScannedItems& on_scanned_items, ToolRunStage stage) {
  auto records = list_rust_toolchains(tool, is_cancelled, stage);
  if (!records) return std::unexpected(records.error());
  std::set<std::string> protected_names;
  for (const auto& r : *records)
    if (r.is_default || r.is_active) protected_names.insert(r.name);
  auto overrides = command_text(tool, override_command(), is_cancelled, stage);
  if (!overrides) return std::unexpected(overrides.error());
  collect_rust_override_toolchains(*overrides, protected_names);
  auto pinned = project_context(project_roots);
  if (!pinned) return std::unexpected(pinned.error());
  protected_names.insert(pinned->begin(), pinned->end());

  std::vector<RustToolchainCandidate> candidates;
  for (const auto& r : *records) {
    // Cancellation is tested once per record, before its measurement walk starts.
    if (is_cancelled && is_cancelled()) return std::unexpected(Error::Cancelled);
    if (is_protected_toolchain(r.name, protected_names)) continue;
    // rustup names the folder it would remove: one the guard refuses makes
    // the whole list untrustworthy.
    if (!cleanup_root_allowed(kRuleId, r.path)) return std::unexpected(Error::InvalidOutput);
    if (on_current_path) on_current_path(r.path);
    // The predicate accepts every entry, so the totals cover the whole toolchain folder. The
    // measurement is complete only when the walk skipped nothing.
    const auto totals = rules::walk_matching_entries(
        r.path, r.path, nullptr, [](const fs::path&, const rules::EntryFacts&) { return true; });
    if (on_scanned_items) on_scanned_items(r.path, totals.items, totals.bytes);
    candidates.push_back({r.name, r.path, r.is_default, r.is_active, totals.bytes, totals.items,
                          totals.skipped == 0});
  }
  // Largest first, with ties ordered by name, so the preview and the execution see the same order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.name < b.name;
  });
  return candidates;
}

// ---------------------------------------------------------------- the rule

namespace {
// Keeps the input order of the sorted candidates.
std::vector<RustToolchainCandidate>
filter_selected_toolchain_candidates(const std::vector<RustToolchainCandidate>& candidates,
                                     const ResolvedSourceSelection* selection) {
  std::vector<RustToolchainCandidate> chosen;
  for (const auto& c : candidates)
    if (selection_takes_source(selection, c.path)) chosen.push_back(c);
  return chosen;
}
} // namespace

CleanupRuleSummary preview_rust_toolchains(const InstalledInventory& inventory,
                                           const std::vector<std::string>& project_roots,
                                           const IsCancelled& is_cancelled,
                                           const OnCurrentPath& on_current_path,
                                           const OnScannedItems& on_scanned_items) {
  // Elapsed time is measured from here, so it includes tool lookup and both rustup runs.
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return quillvane_platform::support::elapsed_ms(started); };
  auto tool = find_inventory_tool(inventory, tool_names());
  // A missing tool means NotApplicable only when both the tool and system inventories are
  // complete. Otherwise rustup may exist unseen, and the rule stays Limited and available.
  if (!tool) {
    if (inventory.tools_complete && inventory.system_complete)
      return summary(CleanupRuleStatus::NotApplicable, false, elapsed());
    return summary(CleanupRuleStatus::Limited, true, elapsed());
  }
  auto candidates = discover_rust_toolchain_candidates(
      *tool, project_roots, is_cancelled, on_current_path, on_scanned_items, ToolRunStage::Scan);
  if (!candidates) {
    log().warn(LogLine("rust_toolchains_preview_limited")
                   .field("reason", discovery_error_word(candidates.error())));
    return summary(CleanupRuleStatus::Limited, true, elapsed());
  }
  if (candidates->empty()) return summary(CleanupRuleStatus::Clean, true, elapsed());
  // Starts from Found with elapsed 0. Bytes and counts are summed with saturation, and status,
  // selectability and elapsed time are set after the loop.
  auto s = summary(CleanupRuleStatus::Found, true, 0);
  bool any_complete = false;
  for (const auto& c : *candidates) {
    s.bytes = saturating_add(s.bytes, c.bytes);
    s.fileCount = saturating_add(s.fileCount, c.file_count);
    any_complete = any_complete || c.measurement_complete;
    // Sources are capped at kMaxPreviewSources, but the totals and sourceCount still include every
    // candidate.
    if (s.sources.size() < kMaxPreviewSources) {
      CleanupRuleSource source{quillvane_platform::support::display_path(c.path), c.bytes,
                               c.file_count, std::nullopt, std::nullopt};
      if (!c.measurement_complete)
        source.blockReason = CleanupSourceBlockReason::IncompleteMeasurement;
      s.sources.push_back(std::move(source));
    }
  }
  s.sourceCount = candidates->size();
  s.sourcesTruncated = candidates->size() > kMaxPreviewSources;
  // If no candidate was measured completely, the rule is ReviewOnly and cannot be selected. One
  // complete measurement is enough to make the rule Found.
  s.status = any_complete ? CleanupRuleStatus::Found : CleanupRuleStatus::ReviewOnly;
  s.selectable = any_complete;
  s.scanElapsedMs = elapsed();
  return s;
}

// Discovery runs again at the Preflight stage instead of reusing the preview. Protection and sizes
// therefore reflect the state at execution time.
CleanupActionResult clean_rust_toolchains(const InstalledInventory& inventory,
                                          const std::vector<std::string>& project_roots,
                                          const ResolvedSourceSelection* selection, bool dry_run,
                                          const shared::CancellationToken& token) {
  using S = CleanupActionStatus;
  using Reason = CleanupReasonCode;
  auto tool = find_inventory_tool(inventory, tool_names());
  // Reports one failed item without running anything, so a missing tool never reads as success.
  if (!tool) return result(S::Failed, Reason::RequiredToolUnavailable, 0, 0, 0, 1);
  const IsCancelled cancel = token.as_check();
  auto candidates = discover_rust_toolchain_candidates(*tool, project_roots, cancel, {}, {},
                                                       ToolRunStage::Preflight);
  if (!candidates) {
    // Cancellation during discovery blocks with no failed items. Any other discovery error fails
    // preflight.
    if (candidates.error() == Error::Cancelled)
      return result(S::Blocked, Reason::Cancelled, 0, 0, 0, 0);
    return result(S::Failed, Reason::PreflightFailed, 0, 0, 0, 1);
  }
  // A selection must match what this discovery offers, checked against the current candidate
  // paths. Otherwise the execution stops before any uninstall.
  if (selection) {
    std::vector<fs::path> offered;
    for (const auto& c : *candidates)
      offered.push_back(c.path);
    if (!check_selected_sources(*selection, offered))
      return result(S::Failed, Reason::PreflightFailed, 0, 0, 0, 1);
  }
  const auto chosen = filter_selected_toolchain_candidates(*candidates, selection);
  std::uint64_t expected = 0;
  for (const auto& c : chosen)
    expected = saturating_add(expected, c.bytes);
  // A dry run reports the expected bytes and the number of chosen toolchains, and uninstalls
  // nothing.
  if (dry_run) return result(S::Previewed, std::nullopt, expected, 0, chosen.size(), 0);

  std::uint64_t failed = 0, released = 0, affected = 0;
  bool cancelled = false;
  std::vector<const RustToolchainCandidate*> uninstalled;
  for (const auto& c : chosen) {
    if (token.is_cancelled()) {
      cancelled = true;
      break;
    }
    // Uninstalls run one at a time in candidate order. A cancelled run stops the loop, while any
    // other failure or a nonzero exit counts one failed toolchain and moves on.
    auto run = run_tool_command(*tool, uninstall_command(c.name), cancel);
    if (!run && run.error().failure == ToolCommandFailure::Cancelled) {
      cancelled = true;
      break;
    }
    if (!run || run->exit_code != 0) {
      failed = saturating_add(failed, 1);
      continue;
    }
    uninstalled.push_back(&c);
  }
  // The probe never cancels, so the confirming listing runs even after a cancellation. A toolchain
  // still listed counts as failed. If the listing itself fails, every uninstall is counted as
  // failed and no bytes are reported released.
  auto listed = list_rust_toolchains(*tool, [] { return false; });
  if (!listed) {
    failed = saturating_add(failed, uninstalled.size());
  } else {
    for (const auto* c : uninstalled) {
      const bool still =
          std::any_of(listed->begin(), listed->end(),
                      [&](const RustToolchainRecord& r) { return r.name == c->name; });
      if (still) {
        failed = saturating_add(failed, 1);
      } else {
        released = saturating_add(released, c->bytes);
        affected = saturating_add(affected, 1);
      }
    }
  }
  log().info(LogLine("rust_toolchains_uninstall_finished")
                 .field("expected_bytes", expected)
                 .field("released_bytes", released)
                 .field("affected_toolchains", affected)
                 .field("failed_toolchains", failed)
                 .field("cancelled", cancelled));
  // After a cancellation the result is Partial if anything was removed, otherwise Blocked. Without
  // one, no failures means Completed. Otherwise it is Failed or Partial, for example Partial with
  // affected 2 and failed 1 when one of three names is still listed.
  if (cancelled)
    return result(affected > 0 ? S::Partial : S::Blocked, Reason::Cancelled, expected, released,
                  affected, failed);
  if (failed == 0) return result(S::Completed, std::nullopt, expected, released, affected, 0);
  return result(affected == 0 ? S::Failed : S::Partial, Reason::ItemsSkipped, expected, released,
                affected, failed);
}

// Owns only kRuleId, exact match. Execute ignores the rule id it is given and uses the guard's
// token. No forget_previews or execute_batch is set, and batch keeps its default false, so the
// dispatch runs this rule as a single id.
SpecialCleanerGroup rust_toolchains_group() {
  SpecialCleanerGroup g;
  g.group = "rustToolchains";
  g.owns = [](std::string_view id) { return id == kRuleId; };
  g.descriptors = [] { return std::vector{summary(CleanupRuleStatus::Limited, true, 0)}; };
  g.preview = [](const CleanerPreviewContext& context) {
    return std::vector{preview_rust_toolchains(context.inventory, context.project_roots,
                                               context.is_cancelled, context.path_progress,
                                               context.measured_progress)};
  };
  g.action_kind = [](std::string_view) { return CleanupActionKind::Command; };
  g.takes_source_selection = true;
  g.execute = [](std::string_view, const ResolvedSourceSelection* selection,
                 const CleanerExecutionContext& context) {
    return clean_rust_toolchains(context.inventory, context.project_roots, selection,
                                 context.dry_run, context.guard.token());
  };
  return g;
}

} // namespace quillvane_core::cleanup::cleaners::rust_toolchains
