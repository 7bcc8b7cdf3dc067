/*
 * Turns the parsed file-layout records of one volume into either a folder tree with direct totals
 * and candidate paths (analysis) or a stream of candidate paths handed to a consumer. Both entry
 * points first call prepare, which checks the environment switch, resolves the volume root, opens
 * the volume, reads the root's file reference and runs the record parser; any failure there ends
 * the call before anything is delivered. Directory paths are built on demand by
 * resolve_directory_path into a PathTable memo seeded with the root, so each parent chain is
 * walked only once. A directory that is not ordinary is stored with an empty path, and every
 * directory beneath it inherits that empty path.
 */
#include "platform/linux/file_layout/scan.hpp"

#include "platform/linux/file_layout/delivery.hpp"
#include "platform/linux/protected_locations.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/saturating.hpp"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <limits>
#include <ranges>
#include <unordered_set>

namespace quillvane_platform::linux_host::file_layout {

namespace {

using quillvane_platform::support::checked_add;
using quillvane_platform::support::saturating_add;

using contracts::CandidateStreamOutcome;
using contracts::VolumeLayoutOutcome;
using quillvane_platform::logging::LogLine;
using Clock = std::chrono::steady_clock;

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_platform::windows::file_layout");
  return kLogger;
}

// Bounds how many unresolved ancestors one lookup may collect, so a malformed but very deep parent
// chain ends with a fixed error word instead of growing without limit.
constexpr std::size_t kParentChainLimit = 4096;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Builds the log line only when Info is enabled. The reason field is the text before its first
// colon, so "open_volume:..." logs the reason "open_volume".
void log_fallback(std::string_view event, const std::string& text, Clock::time_point start) {
  if (!log().enabled(logging::Level::Info)) return;
  log().info(LogLine(event)
                 .field("reason", fast_path_failure_reason(text))
                 .error_digest("error_digest", text)
                 .field("elapsed_ms", ms_since(start)));
}

// Keeps the open page source next to the parsed records; callers reset volume once no further
// pages are needed, before delivering or finishing.
struct Prepared {
  std::unique_ptr<native_io::LayoutPageSource> volume;
  std::uint64_t root_reference = 0;
  FileLayoutRecords records;
};

// The preparation both entry points share. Answers the records, or an outcome
// kind with its text (unsupported, cancelled or a fast-path failure).
std::expected<Prepared, std::pair<contracts::LayoutOutcomeKind, std::string>>
prepare(native_io::VolumeAccess& access, const std::filesystem::path& root, std::uint64_t minimum,
        FileLayoutMode mode, const contracts::CancellationCheck& is_cancelled) {
  using Kind = contracts::LayoutOutcomeKind;
  // The switch is checked before any volume access, so a set variable answers unsupported without
  // opening anything.
  if (layout_switched_off()) return std::unexpected(std::pair{Kind::Unsupported, std::string()});
  auto paths = access.resolve_volume_root_paths(root.string());
  // A root that does not resolve to volume paths is unsupported rather than a failure, so its text
  // is empty.
  if (!paths) return std::unexpected(std::pair{Kind::Unsupported, std::string()});
  Prepared prepared;
  auto volume = access.open_volume_for_read(paths->device_path);
  if (!volume) {
    // Errors from open and from the root reference carry a prefix word before the colon, which
    // fast_path_failure_reason later cuts out for logging.
    return std::unexpected(
        std::pair{Kind::FastPathFailure, "open_volume:" + io_error_text(volume.error())});
  }
  prepared.volume = std::move(*volume);
  // The root's reference is where every parent walk stops and is the seed entry of each PathTable.
  auto reference = access.read_file_reference(paths->root_path);
  if (!reference) {
    return std::unexpected(
        std::pair{Kind::FastPathFailure, "volume_root_id:" + io_error_text(reference.error())});
  }
  prepared.root_reference = *reference;
  auto records = read_file_layout(*prepared.volume, minimum, mode, is_cancelled);
  if (!records) {
    // Parser cancellation becomes Cancelled with no text; any other parser error word passes
    // through unchanged as a fast-path failure.
    if (records.error().cancelled)
      return std::unexpected(std::pair{Kind::Cancelled, std::string()});
    return std::unexpected(std::pair{Kind::FastPathFailure, records.error().error});
  }
  prepared.records = std::move(*records);
  return prepared;
}

// An empty check counts as never cancelled.
bool cancelled(const contracts::CancellationCheck& check) {
  return check && check();
}

} // namespace

bool layout_switched_off() {
  return std::getenv("QUILLVANE_DISABLE_WINDOWS_FILE_LAYOUT") != nullptr;
}

bool protected_check_allows(const std::filesystem::path& path, const std::filesystem::path& root,
                            contracts::ProtectionLevel level) {
  return !classify_protected_path(path, root, level);
}

bool protected_text_allows(std::string_view path, const std::filesystem::path& root,
                           contracts::ProtectionLevel level) {
  return !classify_protected_text(path, root, level);
}

std::string fast_path_failure_reason(const std::string& text) {
  // Without a colon, find returns npos and substr keeps the whole text, so
  // "directory_parent_cycle" is its own reason.
  return text.substr(0, text.find(':'));
}

namespace {
// Answers a directory's path, an empty optional when it is or lies under a non-ordinary directory,
// or a failure word. It walks parents upward, collecting unresolved ids in chain, until it meets a
// memoised id, the root, or a non-ordinary record, then fills the table from the top down.
// Example: for C whose parent is B whose parent is root R, chain becomes [C, B], base is the root
// path, and the reverse pass stores B as root/B, then C as root/B/C.
std::expected<std::optional<std::filesystem::path>, FileLayoutFailure>
resolve_directory_path(std::uint64_t directory, std::uint64_t root_reference,
                       const std::filesystem::path& root_path,
                       const std::unordered_map<std::uint64_t, DirectoryRecord>& directories,
                       PathTable& paths, const contracts::CancellationCheck& is_cancelled) {
  const auto fail = [](const char* text) {
    return std::unexpected(FileLayoutFailure{false, text});
  };
  if (cancelled(is_cancelled)) return std::unexpected(FileLayoutFailure{true, {}});
  // A hit answers at once, including a stored empty optional, so repeated lookups for the same
  // directory cost one find.
  if (auto known = paths.find(directory); known != paths.end()) return known->second;
  std::vector<std::uint64_t> chain;
  std::unordered_set<std::uint64_t> visited;
  std::optional<std::filesystem::path> base;
  std::uint64_t at = directory;
  for (;;) {
    if (cancelled(is_cancelled)) return std::unexpected(FileLayoutFailure{true, {}});
    if (auto known = paths.find(at); known != paths.end()) {
      base = known->second;
      break;
    }
    if (at == root_reference) {
      base = root_path;
      break;
    }
    // visited catches a parent loop such as A to B to A and reports it as a cycle before the chain
    // limit is reached.
    if (!visited.insert(at).second) return fail("directory_parent_cycle");
    if (chain.size() >= kParentChainLimit) return fail("directory_parent_chain_limit_exceeded");
    auto record = directories.find(at);
    // A parent missing from the parsed directories fails the whole scan; the debug line keeps both
    // references for diagnosis.
    if (record == directories.end()) {
      log().debug(LogLine("windows_file_layout_parent_missing")
                      .field("record", at)
                      .field("root_record", root_reference));
      return fail("directory_parent_missing");
    }
    // A reparse point, remote placeholder or system-metadata directory is stored with an empty
    // path, and every collected descendant in chain inherits that empty path below.
    if (record->second.kind != DirectoryRecordKind::Ordinary) {
      paths[at] = std::nullopt;
      base = std::nullopt;
      break;
    }
    chain.push_back(at);
    at = record->second.parent_reference;
  }
  // Goes from the topmost collected ancestor down, so each parent's path exists before its
  // child's; once base is empty, every later path stays empty.
  for (const auto id : std::ranges::reverse_view(chain)) {
    std::optional<std::filesystem::path> path;
    if (base) path = *base / directories.at(id).name;
    paths[id] = path;
    base = std::move(path);
  }
  // With the root entry that callers seed, directory is always in the table here: it was either
  // found first, marked empty as non-ordinary, or pushed first into chain.
  return paths.at(directory);
}
} // namespace

// Builds the analysis view: every directory and every file parent must resolve, then folders are
// laid out with the root at index 0, linked to parents by index, given their direct totals, and
// passed with the candidate paths to deliver_volume_layout.
VolumeLayoutOutcome aggregate_volume_layout(native_io::VolumeAccess& volume_access,
                                            const contracts::VolumeLayoutRequest& request,
                                            const contracts::VolumeLayoutConsumer& consumer) {
  const auto start = Clock::now();
  const auto& is_cancelled = request.is_cancelled;
  auto prepared = prepare(volume_access, request.root, request.minimum_candidate_size,
                          FileLayoutMode::Analysis, is_cancelled);
  const auto failure = [&](std::string text) {
    return volume_layout_failure(std::move(text), start);
  };
  if (!prepared) {
    switch (prepared.error().first) {
    case contracts::LayoutOutcomeKind::Unsupported: return VolumeLayoutOutcome::unsupported();
    case contracts::LayoutOutcomeKind::Cancelled: return VolumeLayoutOutcome::cancelled();
    default: return failure(prepared.error().second);
    }
  }
  auto& records = prepared->records;
  const auto root_ref = prepared->root_reference;
  const std::filesystem::path& root = request.root;
  PathTable paths{{root_ref, root}};

  // 1. Paths of every directory.
  for (const auto& [reference, record] : records.directories) {
    // Resolving every directory before building anything surfaces cycles, missing parents and
    // chain-limit failures before delivery; the results stay in paths for the steps below.
    auto resolved =
        resolve_directory_path(reference, root_ref, root, records.directories, paths, is_cancelled);
    if (!resolved) {
      if (resolved.error().cancelled) return VolumeLayoutOutcome::cancelled();
      return failure(resolved.error().error);
    }
  }
  // 2. Every file parent is known.
  for (const auto& [parent, totals] : records.parent_totals) {
    // Totals whose parent is neither the root nor a known directory would have no folder to land
    // on, so the scan fails instead of dropping them.
    if (parent != root_ref && !records.directories.contains(parent))
      return failure("file_parent_directory_missing");
  }
  // 3. The folders of the tree, the root first, and the candidates' paths.
  std::unordered_map<std::uint64_t, std::uint32_t> index_of{{root_ref, 0}};
  // Index 0 is the root, matching the seed of index_of; its name is the root path as given.
  std::vector<LayoutFolder> folders(1);
  folders[0].name = root.native();
  folders[0].whole_path = true;
  for (const auto& [reference, record] : records.directories) {
    if (reference == root_ref) continue;
    // Indexes follow the map's unordered iteration, so only the root's index is fixed; every index
    // is assigned before the next loop links parents by lookup.
    index_of.emplace(reference, static_cast<std::uint32_t>(folders.size()));
    LayoutFolder folder;
    const auto& path = paths.at(reference);
    // A directory with an empty path is still a folder, but it is not eligible and gets no name.
    folder.eligible = path.has_value();
    if (path) folder.name = path->native(); // the table keeps it alive
    folder.whole_path = true;
    folder.counts_when_hidden = record.kind != DirectoryRecordKind::SystemMetadata;
    folders.push_back(folder);
  }
  for (const auto& [reference, record] : records.directories) {
    if (reference == root_ref) continue;
    auto& folder = folders[index_of.at(reference)];
    // Linking runs as a separate pass because a parent may come later in the map than its child.
    if (auto parent = index_of.find(record.parent_reference); parent != index_of.end()) {
      folder.parent = parent->second;
    }
  }
  for (auto& [reference, index] : index_of) {
    if (auto totals = records.parent_totals.find(reference);
        totals != records.parent_totals.end()) {
      folders[index].direct = totals->second;
    }
  }
  // The totals now live in folders, so the map is emptied before the candidate list is built.
  records.parent_totals.clear();
  std::vector<LayoutCandidate> candidates;
  for (const auto& candidate : records.candidates) {
    for (const auto& name : candidate) {
      // Each name of a candidate becomes its own path, so a file with two names gives two entries;
      // names whose parent has no path are dropped.
      auto parent = paths.find(name.parent_reference);
      if (parent == paths.end() || !parent->second) continue;
      candidates.push_back({*parent->second / name.name, std::nullopt});
    }
  }
  const LayoutCounts counts{records.pages, records.entries, records.returned_bytes, 0, 0};
  // No pages are read after this point, so the volume is released before delivery.
  prepared->volume.reset();
  return deliver_volume_layout(std::move(folders), std::move(candidates), counts, request, consumer,
                               start);
}

// Runs two passes over the candidates. The first resolves every name's parent and counts hidden
// names, so any consistency failure surfaces before the consumer sees a path; the second hands
// each visible path to the consumer. Failures in either stage are logged and answered as
// unsupported.
CandidateStreamOutcome stream_volume_layout_candidates(
    native_io::VolumeAccess& volume_access, const std::filesystem::path& root,
    std::uint64_t minimum_candidate_size, const contracts::CancellationCheck& is_cancelled,
    const contracts::CandidateConsumer& consumer) {
  const auto start = Clock::now();
  auto prepared = prepare(volume_access, root, minimum_candidate_size, FileLayoutMode::Candidates,
                          is_cancelled);
  const auto failure = [&](const std::string& text) {
    log_fallback("windows_file_layout_scan_fallback", text, start);
    return CandidateStreamOutcome::unsupported();
  };
  if (!prepared) {
    switch (prepared.error().first) {
    case contracts::LayoutOutcomeKind::Unsupported: return CandidateStreamOutcome::unsupported();
    case contracts::LayoutOutcomeKind::Cancelled: return CandidateStreamOutcome::cancelled();
    default: return failure(prepared.error().second);
    }
  }
  auto& records = prepared->records;
  PathTable paths{{prepared->root_reference, root}};
  contracts::CandidateStreamSummary summary;
  summary.strategy = "windows_file_layout_stream";
  // All candidate names are held in memory before streaming starts, so the peak equals their total
  // count.
  summary.peak_in_flight_candidates = records.candidate_name_count;
  for (const auto& candidate : records.candidates) {
    if (cancelled(is_cancelled)) return CandidateStreamOutcome::cancelled();
    for (const auto& name : candidate) {
      auto parent = resolve_directory_path(name.parent_reference, prepared->root_reference, root,
                                           records.directories, paths, is_cancelled);
      if (!parent) {
        if (parent.error().cancelled) return CandidateStreamOutcome::cancelled();
        return failure(parent.error().error);
      }
      // Hidden means the name lies under a non-ordinary directory or the protected-location check
      // refuses it at System level.
      if (!*parent ||
          !protected_check_allows(**parent / name.name, root, contracts::ProtectionLevel::System)) {
        summary.hidden_candidates = saturating_add(summary.hidden_candidates, 1);
      }
    }
  }
  std::uint64_t consumer_ns = 0;
  for (const auto& candidate : records.candidates) {
    if (cancelled(is_cancelled)) return CandidateStreamOutcome::cancelled();
    for (const auto& name : candidate) {
      // at() cannot miss, because the first pass resolved every parent into paths.
      const auto& parent = paths.at(name.parent_reference);
      if (!parent) continue;
      auto path = *parent / name.name;
      // Refused paths are skipped without a consumer call; the first pass already counted them as
      // hidden.
      if (!protected_check_allows(path, root, contracts::ProtectionLevel::System)) continue;
      const auto before = Clock::now();
      auto accepted = consumer(std::move(path));
      // Only time spent inside the consumer is summed, in nanoseconds, saturating rather than
      // wrapping.
      consumer_ns = saturating_add(
          consumer_ns,
          static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count()));
      // A consumer error stops the stream at once; paths handed over earlier stay delivered.
      if (!accepted) return CandidateStreamOutcome::consumer_failure(std::move(accepted.error()));
      summary.candidates = saturating_add(summary.candidates, 1);
    }
  }
  prepared->volume.reset();
  // The consumer runs inline, so its time is reported as both consumer and backpressure time;
  // 2,500,000 ns becomes 2 ms by truncating division.
  summary.consumer_ms = summary.producer_backpressure_ms = consumer_ns / 1'000'000;
  log().info(LogLine("windows_file_layout_scan_finished")
                 .field("pages", records.pages)
                 .field("entries", records.entries)
                 .field("candidates", summary.candidates)
                 .field("returned_bytes", records.returned_bytes)
                 .field("elapsed_ms", ms_since(start)));
  return CandidateStreamOutcome::completed(std::move(summary));
}

} // namespace quillvane_platform::linux_host::file_layout
