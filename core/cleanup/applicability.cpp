/*
 * Answers a cleanup rule's applicability probes with three-valued outcomes and holds the
 * process-wide source of installed-inventory and running-process facts. evaluate_applicability
 * combines a rule's top-level probes with all_outcome. evaluate_probe sends each probe kind to a
 * path check, an inventory set lookup, a version range test or a process-name test, and recurses
 * for AnyOf, AllOf and Not. Inventory misses go through lookup, which proves absence only when the
 * matching completeness flag is set. The source sits in a function-local static guarded by
 * source_mutex, and readers take a copy under that lock.
 */
#include "core/cleanup/applicability.hpp"

#include "platform/support/unicode_text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sys/stat.h>

namespace quillvane_core::cleanup {

namespace fs = std::filesystem;
using rules::ApplicabilityProbe;
using rules::CatalogRule;
using Kind = rules::ApplicabilityProbe::Kind;
using Outcome = ApplicabilityOutcome;

namespace {

// ASCII-only lower-casing: bytes outside A to Z, including every byte of a UTF-8 multibyte
// sequence, pass through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips only spaces and tabs at both ends before lower-casing, so inventory keys and probe values
// compare alike; other white space is kept.
std::string trimmed_lower(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return lower(text);
}

// True when any probe value, once trimmed and lower-cased, is a member of the inventory set; an
// empty value list gives false.
bool any_in(const std::unordered_set<std::string>& set, std::span<const std::string> values) {
  return std::any_of(values.begin(), values.end(),
                     [&](const std::string& v) { return set.contains(trimmed_lower(v)); });
}

// Turns a set lookup into an outcome: a hit applies, and a miss proves absence only when the
// inventory claims that kind of fact is complete; otherwise it is Unknown.
Outcome lookup(bool found, bool complete) {
  if (found) return Outcome::Applies;
  return complete ? Outcome::DoesNotApply : Outcome::Unknown;
}

// anyOf over outcomes produced lazily: the first Applies ends it.
template <class F> Outcome any_outcome(std::size_t count, F&& at) {
  // Zero items yield DoesNotApply, and Unknown outranks DoesNotApply. Example: DoesNotApply,
  // Unknown, DoesNotApply gives Unknown, while any Applies among them gives Applies.
  bool unknown = false;
  for (std::size_t i = 0; i < count; ++i) {
    const Outcome o = at(i);
    if (o == Outcome::Applies) return Outcome::Applies;
    unknown = unknown || o == Outcome::Unknown;
  }
  return unknown ? Outcome::Unknown : Outcome::DoesNotApply;
}

// The dual of any_outcome: the first DoesNotApply ends it, otherwise any Unknown yields Unknown.
// Zero items yield Applies, so an empty AllOf, or a rule without probes, applies.
template <class F> Outcome all_outcome(std::size_t count, F&& at) {
  bool unknown = false;
  for (std::size_t i = 0; i < count; ++i) {
    const Outcome o = at(i);
    if (o == Outcome::DoesNotApply) return Outcome::DoesNotApply;
    unknown = unknown || o == Outcome::Unknown;
  }
  return unknown ? Outcome::Unknown : Outcome::Applies;
}

// Takes each maximal run of ASCII digits as one number and skips everything between runs, so
// "v1.2-beta3" gives 1, 2, 3. A run that from_chars cannot convert is dropped, not failed.
std::vector<std::uint64_t> version_parts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] < '0' || text[i] > '9'))
      ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
      ++i;
    if (i > start) {
      std::uint64_t value = 0;
      auto [ptr, error] = std::from_chars(text.data() + start, text.data() + i, value);
      if (error == std::errc()) parts.push_back(value);
    }
  }
  return parts;
}

// Uses Unicode white space, unlike trimmed_lower, so a version made only of non-ASCII spaces also
// counts as blank.
bool blank(std::string_view text) {
  return quillvane_platform::support::trim_unicode_white_space(text).empty();
}

// A key that is known as installed but has no version entry gives Unknown. A key that is missing
// entirely gives DoesNotApply only when both the system and application inventories are complete.
// An empty recorded list gives DoesNotApply; otherwise the probe applies when any recorded version
// falls in range.
Outcome application_version(const ApplicabilityProbe& probe, const InstalledInventory& inventory) {
  const std::string key = trimmed_lower(probe.identifier);
  auto entry = inventory.versions.find(key);
  if (entry == inventory.versions.end()) {
    if (inventory.applications.contains(key)) return Outcome::Unknown;
    return lookup(false, inventory.system_complete && inventory.applications_complete);
  }
  if (entry->second.empty()) return Outcome::DoesNotApply;
  return any_outcome(entry->second.size(), [&](std::size_t i) {
    return version_in_range(entry->second[i], probe.minimum, probe.maximum_exclusive);
  });
}

// Recurses into nested items, so a ProcessRunning probe under AnyOf, AllOf or Not is still found.
bool has_process_probe(const ApplicabilityProbe& probe) {
  if (probe.kind == Kind::ProcessRunning) return true;
  return std::any_of(probe.items.begin(), probe.items.end(), has_process_probe);
}

// Function-local static, so the mutex exists before its first use whatever the order of static
// initialisation.
std::mutex& source_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The running processes of this machine, read from /proc.
std::expected<RunningProcesses, std::string> capture_process_snapshot_from_proc() {
  // A /proc that cannot be listed fails the capture; an error during iteration only stops the
  // listing and keeps the names already read.
  std::error_code error;
  fs::directory_iterator it("/proc", error);
  if (error) return std::unexpected("failed to list processes: " + error.message());
  std::vector<std::string> executables;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    // Only entries whose names are all digits are process directories; others, such as self, are
    // skipped.
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    // argv[0] names a Windows program under Wine ("C:\...\app.exe"); comm is
    // the kernel's short name of everything else.
    std::ifstream cmdline(it->path() / "cmdline", std::ios::binary);
    // cmdline is NUL-separated, so reading up to the first NUL gives argv[0]; an empty result, for
    // example from a kernel thread, adds nothing.
    std::string first;
    std::getline(cmdline, first, '\0');
    if (!first.empty()) executables.push_back(first);
    // Both argv[0] and comm are kept, because a probe may name either form of the same process.
    std::ifstream comm(it->path() / "comm");
    std::string short_name;
    if (std::getline(comm, short_name) && !short_name.empty()) executables.push_back(short_name);
  }
  RunningProcesses processes(executables);
  return processes;
}

// Default source: an empty inventory with every completeness flag false, so inventory probes
// answer Unknown, and a /proc capture that ignores the cancel check.
InventorySource& source_cell() {
  static InventorySource source{
      [] { return InstalledInventory{}; },
      [](const std::function<bool()>&) { return capture_process_snapshot_from_proc(); }};
  return source;
}

// Keeps only the text after the last slash or backslash, so POSIX paths and Wine's Windows paths
// both reduce to a file name, then lower-cases it in ASCII.
std::string normalized_process_name(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return lower(name);
}
} // namespace

// Stores each normalised name and, when it ends in .exe or .app after at least one other
// character, its stem too: "C:\Apps\Foo.EXE" stores "foo.exe" and "foo".
RunningProcesses::RunningProcesses(const std::vector<std::string>& executables)
    : process_count_(executables.size()) {
  for (const auto& executable : executables) {
    const std::string name = normalized_process_name(executable);
    if (name.empty()) continue;
    names_.insert(name);
    for (std::string_view suffix : {std::string_view(".exe"), std::string_view(".app")}) {
      // The strict length test keeps a bare ".exe" from producing an empty stem.
      if (name.size() > suffix.size() && name.ends_with(suffix)) {
        names_.insert(name.substr(0, name.size() - suffix.size()));
      }
    }
  }
}

// Matches the query as given, or its stem when it has a suffix. A query "foo" matches a process
// stored from "foo.exe", and a query "foo.app" matches a process stored as "foo".
bool RunningProcesses::contains(std::string_view name) const {
  const std::string normal = normalized_process_name(name);
  if (names_.contains(normal)) return true;
  for (std::string_view suffix : {std::string_view(".exe"), std::string_view(".app")}) {
    if (normal.size() > suffix.size() && normal.ends_with(suffix) &&
        names_.contains(normal.substr(0, normal.size() - suffix.size()))) {
      return true;
    }
  }
  return false;
}

bool RunningProcesses::contains_any(std::span<const std::string> names) const {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return contains(n); });
}

std::vector<std::string>
RunningProcesses::running_executable_names(std::span<const std::string> names) const {
  std::vector<std::string> running;
  for (const auto& name : names) {
    if (contains(name)) running.push_back(name);
  }
  return running;
}

// Returns a copy, so callers run the captures without holding the lock, and a later
// set_inventory_source does not change a copy already taken.
InventorySource current_inventory_source() {
  std::lock_guard lock(source_mutex());
  return source_cell();
}

void set_inventory_source(InventorySource source) {
  std::lock_guard lock(source_mutex());
  source_cell() = std::move(source);
}

std::expected<RunningProcesses, std::string>
capture_running_processes(const std::function<bool()>& cancelled) {
  const InventorySource source = current_inventory_source();
  // An empty capture function gives an empty snapshot rather than an error, so process probes then
  // answer DoesNotApply.
  if (!source.capture_processes) return RunningProcesses{};
  return source.capture_processes(cancelled);
}

namespace {
// lstat rather than stat, so a dangling symlink still counts as existing. Only ENOENT or ENOTDIR
// proves absence; other errors, such as EACCES, give Unknown.
Outcome probe_path_exists(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return Outcome::Applies;
  if (errno == ENOENT || errno == ENOTDIR) return Outcome::DoesNotApply;
  return Outcome::Unknown;
}
} // namespace

// Compares the numeric runs one by one and pads the shorter list with zeros, so "1.2" equals
// "1.2.0" and "1.10" is above "1.9".
int compare_versions(std::string_view a, std::string_view b) {
  const auto pa = version_parts(a), pb = version_parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The range includes the minimum and excludes the maximum: with 2.0 and 3.0, versions 2.0 and
// 2.9.9 apply, while 3 and 1.9 do not. A version without digits is Unknown.
Outcome version_in_range(std::string_view version, const std::optional<std::string>& minimum,
                         const std::optional<std::string>& maximum_exclusive) {
  if (blank(version)) return Outcome::Unknown;
  // The size test avoids lower-casing long strings only to compare them with the word.
  if (version.size() == 7 && lower(version) == "unknown") return Outcome::Unknown;
  if (version_parts(version).empty()) return Outcome::Unknown;
  if (minimum && compare_versions(version, *minimum) < 0) return Outcome::DoesNotApply;
  if (maximum_exclusive) {
    return compare_versions(version, *maximum_exclusive) < 0 ? Outcome::Applies
                                                             : Outcome::DoesNotApply;
  }
  return Outcome::Applies;
}

namespace {
Outcome evaluate_probe(const ApplicabilityProbe& probe, const CatalogRule& rule,
                       const InstalledInventory& inventory, const RunningProcesses* processes) {
  switch (probe.kind) {
  case Kind::AnyRootExists: {
    // A withheld root still makes the rule apply: its line shows it limited.
    const std::size_t kept = rule.roots.size();
    return any_outcome(kept + rule.withheld_roots.size(), [&](std::size_t i) {
      return probe_path_exists(i < kept ? rule.roots[i] : rule.withheld_roots[i - kept]);
    });
  }
  case Kind::PathExists: return probe_path_exists(probe.path);
  case Kind::ApplicationInstalled:
    return lookup(any_in(inventory.applications, probe.identifiers),
                  inventory.system_complete && inventory.applications_complete);
  case Kind::ExecutableAvailable:
    return lookup(any_in(inventory.tools, probe.names), inventory.tools_complete);
  case Kind::ApplicationVersion: return application_version(probe, inventory);
  case Kind::SystemVersion:
    return version_in_range(inventory.system_version, probe.minimum, probe.maximum_exclusive);
  case Kind::FileSystemIn:
    return lookup(any_in(inventory.file_systems, probe.values), inventory.file_systems_complete);
  case Kind::CapabilityAvailable:
    return lookup(any_in(inventory.capabilities, probe.values), inventory.capabilities_complete);
  case Kind::ProcessRunning:
    // Without a snapshot, whether a process runs cannot be told.
    if (!processes) return Outcome::Unknown;
    return processes->contains_any(probe.values) ? Outcome::Applies : Outcome::DoesNotApply;
  case Kind::AnyOf:
    return any_outcome(probe.items.size(), [&](std::size_t i) {
      return evaluate_probe(probe.items[i], rule, inventory, processes);
    });
  case Kind::AllOf:
    return all_outcome(probe.items.size(), [&](std::size_t i) {
      return evaluate_probe(probe.items[i], rule, inventory, processes);
    });
  case Kind::Not: {
    // A Not with no operand is Unknown; otherwise only its first item is negated, and Unknown
    // stays Unknown.
    if (probe.items.empty()) return Outcome::Unknown;
    const Outcome inner = evaluate_probe(probe.items.front(), rule, inventory, processes);
    if (inner == Outcome::Unknown) return inner;
    return inner == Outcome::Applies ? Outcome::DoesNotApply : Outcome::Applies;
  }
  }
  // Reached only for a kind value outside the enumerators.
  return Outcome::Unknown;
}
} // namespace

// Every top-level probe must hold; the folding rules of all_outcome decide empty and Unknown
// cases.
Outcome evaluate_applicability(const InstalledInventory& inventory, const CatalogRule& rule,
                               const RunningProcesses* processes) {
  return all_outcome(rule.applicability.size(), [&](std::size_t i) {
    return evaluate_probe(rule.applicability[i], rule, inventory, processes);
  });
}

bool applicability_has_process_probe(const CatalogRule& rule) {
  return std::any_of(rule.applicability.begin(), rule.applicability.end(), has_process_probe);
}

} // namespace quillvane_core::cleanup
