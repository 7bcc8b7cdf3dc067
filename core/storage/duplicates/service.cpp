/*
 * Runs a duplicate-file scan and deletes the selected copies. The scan claims an operation,
 * normalizes the roots, plans the hash workers and captures the roots' change tokens. It loads a
 * hash cache snapshot and validates it on a background thread while candidates are collected. It
 * hashes, using the snapshot only when that validation succeeded and hashing again without it when
 * cached digests cannot be confirmed. Digests are published under the publication rule, and the
 * file groups are aggregated into folders, sorted, totalled and partly streamed. Deletion checks a
 * kept copy for each request before deleting a file or folder copy, then updates the index, the
 * cache, the stored session and the history.
 */
#include "core/storage/duplicates/service.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_validation.hpp"
#include "core/history/builders.hpp"
#include "core/history/service.hpp"
#include "core/shared/operation.hpp"
#include "core/storage/duplicates/cache_validation.hpp"
#include "core/storage/duplicates/candidates.hpp"
#include "core/storage/duplicates/digests.hpp"
#include "core/storage/duplicates/directory_aggregation.hpp"
#include "core/storage/duplicates/hash_cache.hpp"
#include "core/storage/duplicates/hashing.hpp"
#include "core/storage/duplicates/reporter.hpp"
#include "core/storage/duplicates/roots.hpp"
#include "core/storage/duplicates/session.hpp"
#include "core/storage/index/cache.hpp"
#include "core/storage/large_files/file_deletion.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/support/json_text.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"

#include <chrono>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unordered_set>

namespace quillvane_core::storage::duplicates {
namespace {

namespace support = quillvane_platform::support;
namespace contracts = quillvane_platform::contracts;
using quillvane_platform::logging::LogLine;
using shared::CoreError;
using shared::OperationStage;
using support::saturating_add;
using SteadyClock = std::chrono::steady_clock;

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::storage::duplicates::service");
  return kLogger;
}

std::uint64_t ms_of(SteadyClock::duration d) {
  // A negative duration counts as 0 ms; otherwise milliseconds are truncated.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
std::uint64_t ms_since(SteadyClock::time_point start) {
  return ms_of(SteadyClock::now() - start);
}
std::uint64_t floored(std::uint64_t a, std::uint64_t b) {
  // Subtraction floored at 0, so 3 minus 5 gives 0.
  return a > b ? a - b : 0;
}

std::string label_list(const std::vector<std::string>& labels) {
  // Builds a JSON array of escaped strings, such as ["a", "b"]; no labels give "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ", ";
    support::append_json_string(out, labels[i]);
  }
  return out + "]";
}

void copy_statistics(const HashStageStatistics& s, DuplicateScanDiagnostics& d) {
  d.sample_hash_ms = s.sample_hash_ms;
  d.full_hash_ms = s.full_hash_ms;
  d.sample_bytes = s.sample_bytes;
  d.full_bytes = s.full_bytes;
  d.sample_candidates = s.sample_candidates;
  d.full_candidates = s.full_candidates;
  d.sample_cache_hits = s.sample_cache_hits;
  d.full_cache_hits = s.full_cache_hits;
  d.cache_candidate_matches = s.cache_candidate_matches;
  d.sample_workers = s.sample_workers;
  d.sample_peak_in_flight = s.sample_peak_in_flight;
  d.full_workers = s.full_workers;
  d.full_peak_in_flight = s.full_peak_in_flight;
  d.hash_queue_capacity = s.hash_queue_capacity;
}

void log_scan_summary(std::uint64_t operation_id, const std::vector<std::filesystem::path>& roots,
                      const DuplicateFileScanResult& result, std::uint64_t scanned,
                      std::uint64_t skipped, const DuplicateScanDiagnostics& d,
                      SteadyClock::time_point start) {
  // Nothing is built when Info lines are not written.
  if (!log().enabled(quillvane_platform::logging::Level::Info)) return;
  std::vector<std::string> sample;
  // At most the first three roots are named; root_count carries the full number.
  for (std::size_t i = 0; i < roots.size() && i < 3; ++i)
    sample.push_back(support::path_log_label(roots[i]));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count();
  LogLine line("duplicate_scan_finished");
  line.field("operation_id", operation_id)
      .field("root_count", roots.size())
      .field("root_sample", label_list(sample))
      .field("candidate_strategy", d.candidate_strategy)
      .field("scanned_files", scanned)
      .field("duplicate_groups", result.totalGroupCount)
      .field("returned_groups", result.returnedGroupCount)
      .field("duplicate_files", result.duplicateFileCount)
      .field("reclaimable_bytes", result.reclaimableBytes)
      .field("skipped_count", skipped)
      .field("enumeration_ms", d.enumeration_ms)
      .field("group_identity_ms", d.group_identity_ms)
      .field("sample_hash_ms", d.sample_hash_ms)
      .field("full_hash_ms", d.full_hash_ms)
      .field("result_sort_ms", d.result_sort_ms)
      .field("sample_plan", d.sample_plan)
      .field("size_candidates", d.size_candidates)
      .field("aliases_filtered", d.aliases_filtered)
      .field("identity_unavailable", d.identity_unavailable)
      .field("sample_candidates", d.sample_candidates)
      .field("sample_bytes", d.sample_bytes)
      .field("sample_workers", d.sample_workers)
      .field("sample_peak_in_flight", d.sample_peak_in_flight)
      .field("full_candidates", d.full_candidates)
      .field("full_bytes", d.full_bytes)
      .field("full_workers", d.full_workers)
      .field("full_peak_in_flight", d.full_peak_in_flight)
      .field("hash_queue_capacity", d.hash_queue_capacity)
      .field("cache_snapshot_found", d.cache_snapshot_found)
      .field("cache_candidate_matches", d.cache_candidate_matches)
      .field("sample_cache_hits", d.sample_cache_hits)
      .field("full_cache_hits", d.full_cache_hits)
      .field("cache_load_ms", d.cache_load_ms)
      .field("cache_validation_ms", d.cache_validation_ms)
      .field("cache_fallbacks", d.cache_fallbacks)
      .field("cache_write_entries", d.cache_write_entries)
      .field("cache_write_ms", d.cache_write_ms)
      .field("directory_candidates", d.directory_candidates)
      .field("directory_groups", d.directory_groups)
      .field("aggregated_file_entries", d.aggregated_file_entries)
      .field("directory_aggregation_ms", d.directory_aggregation_ms)
      .field("stream_batches", d.stream_batches)
      .field("streamed_groups", d.streamed_groups)
      .field("first_stream_group_ms", d.first_stream_group_ms
                                          ? "Some(" + std::to_string(*d.first_stream_group_ms) + ")"
                                          : std::string("None"))
      .field("elapsed_ms", static_cast<std::uint64_t>(elapsed / 1'000'000));
  log().info(line);
}

// The publication rule: digests go into the cache only when the roots were
// clean from the capture of their tokens to the end of the scan.
shared::CoreResult<void>
publish_when_allowed(const std::optional<std::vector<RootChangeToken>>& tokens,
                     bool snapshot_matched, bool snapshot_confirmed, std::uint64_t minimum_bytes,
                     const std::vector<DuplicateCandidate>& candidates,
                     const HashStageOutcome& outcome, const shared::OperationGuard& guard,
                     DuplicateScanDiagnostics& diagnostics) {
  const auto& s = outcome.statistics;
  // When a confirmed snapshot supplied every sample and full digest, there is nothing new to
  // store.
  if (snapshot_matched && snapshot_confirmed && s.sample_cache_hits == s.sample_candidates &&
      s.full_cache_hits == s.full_candidates) {
    return {};
  }
  // Without tokens captured at the start, the roots' cleanliness over the scan is unknown, so
  // nothing is published.
  if (!tokens) return {};
  const auto& token = guard.token();
  auto started = SteadyClock::now();
  // The lambda copies the token and polls it, so a cancellation stops the check.
  auto validated = check_root_change_tokens(
      *tokens, guard.id(), [token] { return token.is_cancelled(); },
      CacheValidationPhase::FreshEnd);
  diagnostics.cache_validation_ms =
      saturating_add(diagnostics.cache_validation_ms, ms_since(started));
  // Any failure of the check is reported as a cancellation.
  if (!validated) return std::unexpected(CoreError::cancelled());
  // Roots that changed, or tokens that are no longer valid, skip publication without failing the
  // scan.
  if (!*validated) return {};
  // Only when no snapshot was loaded are the fresh tokens confirmed here as well.
  if (!snapshot_matched) {
    started = SteadyClock::now();
    auto confirmed = confirm_root_change_tokens(**validated, guard, CacheValidationPhase::FreshEnd);
    diagnostics.cache_validation_ms =
        saturating_add(diagnostics.cache_validation_ms, ms_since(started));
    if (!confirmed) return std::unexpected(CoreError::cancelled());
    if (!*confirmed) return {};
  }
  std::vector<DuplicateHashCacheEntry> entries;
  entries.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    // Candidates without an identity or a sample digest are left out; the full digest may be
    // empty.
    if (!c.identity || !outcome.sample_digests[i]) continue;
    entries.push_back(DuplicateHashCacheEntry{c.path.native(), c.root_position, c.size, *c.identity,
                                              c.last_write, *outcome.sample_digests[i],
                                              outcome.full_digests[i]});
  }
  const auto root_count = (*validated)->root_tokens.size();
  auto stored = store_duplicate_hash_cache((*validated)->root_tokens, minimum_bytes, kSamplePlan,
                                           std::move(entries), guard);
  // A failed write fails the scan only when it was cancelled; otherwise it is logged and the scan
  // goes on.
  if (!stored) {
    if (guard.token().is_cancelled()) return std::unexpected(CoreError::cancelled());
    log_duplicate_hash_cache_error(guard.id(), "write", stored.error());
    return {};
  }
  diagnostics.cache_write_entries = stored->stored;
  diagnostics.cache_write_ms = stored->elapsed_ms;
  log().info(LogLine("duplicate_hash_cache_published")
                 .field("operation_id", guard.id())
                 .field("root_count", root_count)
                 .field("entry_count", stored->stored)
                 .field("elapsed_ms", stored->elapsed_ms));
  return {};
}

// Held outside the scan's steps so that Release can drop both on every return.
struct ScanState {
  std::optional<DuplicateHashCacheSnapshot> snapshot;
  std::optional<CacheValidationHandle> validation;
};

// The identities of the result's entries, by their own bytes: the candidates'
// for files, the folders' own for folders.
EntryIdentities entry_identities(const std::vector<DuplicateFileGroup>& groups,
                                 const std::vector<DuplicateCandidate>& candidates) {
  EntryIdentities identities;
  for (const auto& group : groups) {
    for (const auto& entry : group.entries) {
      if (group.kind == DuplicateEntryKind::File) {
        // File entries get a zero placeholder, filled from their candidate below.
        identities.emplace(entry.nativePath, FileIdentity{});
        continue;
      }
      struct stat info {};
      // Folders are looked up on disk; a folder that lstat cannot read gets no identity.
      if (::lstat(entry.nativePath.c_str(), &info) == 0) {
        identities.emplace(entry.nativePath, FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                                                          static_cast<std::uint64_t>(info.st_ino)});
      }
    }
  }
  // Only the files of the result are looked up, not every candidate.
  for (const auto& c : candidates) {
    if (!c.identity) continue;
    // emplace keeps the first entry for a repeated path, and the candidate overwrites only its
    // placeholder.
    if (auto it = identities.find(c.path.native()); it != identities.end())
      it->second = *c.identity;
  }
  // Entries still zero, such as files whose candidate had no identity, are removed, so a missing
  // key means no identity is known.
  std::erase_if(identities, [](const auto& item) { return item.second == FileIdentity{}; });
  return identities;
}

// A scan's working state (every candidate with its path, the passes' digest
// tables, the groups before they are ordered) is freed as the scan returns,
// scattered between what outlives it (the hash cache, the stored result). The
// allocator keeps such free pages resident and each later scan lays its own
// state out elsewhere, so the process grew from scan to scan; the pages go back
// to the system once the scan is done.
void return_free_pages() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

shared::CoreResult<DuplicateScanOutcome>
run_duplicate_scan(const std::vector<std::string>& requested_roots, std::uint64_t minimum_bytes,
                   shared::ProgressSink progress_sink, DuplicateGroupSink group_sink,
                   const ScanBegunHook& on_begun) {
  auto begun = shared::begin_operation(shared::OperationKind::DuplicateFiles);
  // A refused start, for example a busy operation, returns before anything runs.
  if (!begun) return std::unexpected(std::move(begun.error()));
  shared::OperationGuard guard = std::move(*begun);
  if (on_begun) {
    // A failing begun hook fails the scan, and its message becomes an operation failure.
    if (auto ready = on_begun(); !ready)
      return std::unexpected(CoreError::operation_failed(std::move(ready.error())));
  }
  const auto token = guard.token();
  // Once cancelled, any stage failure is reported as a cancellation.
  const auto stage_error = [&](CoreError error) {
    return token.is_cancelled() ? CoreError::cancelled() : std::move(error);
  };
  const auto start = SteadyClock::now();
  DuplicateScanDiagnostics diagnostics;
  auto normalized = normalize_duplicate_roots(requested_roots);
  if (!normalized)
    return std::unexpected(stage_error(CoreError::operation_failed(std::move(normalized.error()))));
  const std::vector<std::filesystem::path> roots = std::move(*normalized);
  // Every requested text was blank.
  if (roots.empty())
    return std::unexpected(
        CoreError::invalid_input("at least one duplicate-file scan root is required"));
  const auto plan = plan_hash_workers(roots);
  log().info(LogLine("duplicate_hash_scheduler_configured")
                 .field("operation_id", guard.id())
                 .field("worker_count", plan.worker_count)
                 .field("device_classes", plan.device_classes));
  DuplicateProgressReporter reporter(std::move(progress_sink), guard.id(), filesystem::now_ms());
  DuplicateGroupStream stream(std::move(group_sink), guard.id(), filesystem::now_ms());
  ScanState state;
  // Sinks, snapshot and validation thread are released before the guard on every path.
  struct Release {
    DuplicateProgressReporter& reporter;
    DuplicateGroupStream& stream;
    ScanState& state;
    ~Release() {
      stream.release_sink();
      reporter.release_sink();
      state.validation.reset();
      state.snapshot.reset();
    }
  } release{reporter, stream, state};

  // A forced first record tells the sink the scan started.
  reporter.report(OperationStage::Analyzing, roots.front(), true, 0, 0);
  // Tokens are captured before enumeration, so publication covers every read of the scan.
  const auto tokens = capture_root_change_tokens(roots, guard);
  // A cache that cannot load is logged and the scan goes on without it.
  if (auto lookup = snapshot_duplicate_hash_cache(roots, minimum_bytes, kSamplePlan); !lookup) {
    log_duplicate_hash_cache_error(guard.id(), "load", lookup.error());
  } else {
    diagnostics.cache_load_ms = lookup->elapsed_ms;
    if (lookup->snapshot) {
      diagnostics.cache_snapshot_found = 1;
      state.snapshot = std::move(lookup->snapshot);
      // Validating the existing snapshot runs on its own thread while the candidates are collected
      // below.
      if (auto handle = spawn_cache_validation(state.snapshot->root_tokens, guard,
                                               CacheValidationPhase::ExistingStart)) {
        state.validation.emplace(std::move(*handle));
      }
    }
  }
  auto collected = collect_duplicate_candidates(roots, minimum_bytes, guard, reporter);
  if (!collected) return std::unexpected(stage_error(std::move(collected.error())));
  diagnostics.candidate_strategy = collected->candidate_strategy;
  diagnostics.enumeration_ms = collected->enumeration_ms;
  diagnostics.size_candidates = collected->size_candidates;
  diagnostics.aliases_filtered = collected->aliases_filtered;
  diagnostics.identity_unavailable = collected->identity_unavailable;
  const auto& candidates = collected->candidates;
  std::uint64_t skipped = collected->skipped;

  std::optional<ValidatedRootTokens> start_result;
  if (state.snapshot && state.validation) {
    const auto waited = SteadyClock::now();
    // The join waits for that validation; a failed join is a cancellation.
    auto joined = join_cache_validation(std::move(*state.validation), guard);
    state.validation.reset();
    diagnostics.cache_validation_ms =
        saturating_add(diagnostics.cache_validation_ms, ms_since(waited));
    if (!joined) return std::unexpected(CoreError::cancelled());
    start_result = std::move(*joined);
  }
  const DuplicateHashCacheSnapshot* usable =
      state.snapshot && start_result ? &*state.snapshot : nullptr;
  auto hashed = hash_duplicate_candidates(candidates, usable, guard, reporter, plan.worker_count);
  if (!hashed) return std::unexpected(stage_error(std::move(hashed.error())));
  bool confirmed = false;
  if (start_result) {
    const auto started = SteadyClock::now();
    // A second confirmation after hashing shows whether the roots stayed unchanged while cached
    // digests were used.
    auto answer =
        confirm_root_change_tokens(*start_result, guard, CacheValidationPhase::ExistingEnd);
    diagnostics.cache_validation_ms =
        saturating_add(diagnostics.cache_validation_ms, ms_since(started));
    if (!answer) return std::unexpected(CoreError::cancelled());
    confirmed = *answer;
  }
  const auto& first = hashed->statistics;
  // If any digest came from the cache but the snapshot was not confirmed, every candidate is
  // hashed again with no snapshot, and the first outcome is replaced.
  if ((first.sample_cache_hits > 0 || first.full_cache_hits > 0) &&
      !(state.snapshot && confirmed)) {
    diagnostics.cache_fallbacks = 1;
    log().info(LogLine("duplicate_hash_cache_fallback")
                   .field("operation_id", guard.id())
                   .field("reason", "validation_failed"));
    hashed = hash_duplicate_candidates(candidates, nullptr, guard, reporter, plan.worker_count);
    if (!hashed) return std::unexpected(stage_error(std::move(hashed.error())));
  }
  HashStageOutcome outcome = std::move(*hashed);
  copy_statistics(outcome.statistics, diagnostics);
  log_hash_stage_failures(outcome.sample_failures, guard.id(), "sample");
  log_hash_stage_failures(outcome.full_failures, guard.id(), "full");
  // Files that failed to hash count as skipped.
  skipped = saturating_add(skipped, outcome.total_failure_count);

  // Only a cancellation from publication fails the scan.
  if (auto published = publish_when_allowed(tokens, state.snapshot.has_value(), confirmed,
                                            minimum_bytes, candidates, outcome, guard, diagnostics);
      !published) {
    return std::unexpected(published.error());
  }

  std::vector<DuplicateFileGroup> file_groups;
  for (auto& [key, positions] : outcome.full_digest_map) {
    // Positions are moved out of the map; build_file_group drops keys held by a single candidate.
    if (auto group = build_file_group(candidates, key.size, key.digest, std::move(positions))) {
      file_groups.push_back(std::move(*group));
    }
  }
  const auto aggregation_start = SteadyClock::now();
  // Aggregation may fold file groups into folder groups, so the group list is replaced by its
  // answer.
  auto aggregated = aggregate_identical_directories(roots, std::move(file_groups), token);
  if (!aggregated)
    return std::unexpected(stage_error(CoreError::operation_failed(std::move(aggregated.error()))));
  diagnostics.directory_aggregation_ms = ms_since(aggregation_start);
  diagnostics.directory_candidates = aggregated->directory_candidates;
  diagnostics.directory_groups = aggregated->directory_groups;
  diagnostics.aggregated_file_entries = aggregated->aggregated_file_entries;
  std::vector<DuplicateFileGroup> groups = std::move(aggregated->groups);

  const auto sort_start = SteadyClock::now();
  sort_result_groups(groups);
  const auto sort_time = SteadyClock::now() - sort_start;
  diagnostics.result_sort_ms = ms_of(sort_time);
  // Identity time is whatever else passed since enumeration ended. For example, 1000 ms less 50 ms
  // of sorting, 400 ms of sample hashing and 300 ms of full hashing gives 250, floored at 0 after
  // each part.
  std::uint64_t identity_ms = ms_of(SteadyClock::now() - collected->enumeration_end - sort_time);
  for (const auto part : {diagnostics.sample_hash_ms, diagnostics.full_hash_ms,
                          diagnostics.cache_load_ms, diagnostics.cache_validation_ms,
                          diagnostics.cache_write_ms, diagnostics.directory_aggregation_ms}) {
    identity_ms = floored(identity_ms, part);
  }
  diagnostics.group_identity_ms = identity_ms;

  DuplicateFileScanResult result;
  result.scanId = guard.id();
  for (const auto& root : roots)
    result.roots.push_back(support::lossy_utf8(root.native()));
  result.scannedFileCount = collected->scanned;
  result.skippedCount = skipped;
  apply_result_totals(result, groups);

  // Only the first 40 groups in final order are streamed; the result holds them all.
  const std::size_t streamed = std::min(groups.size(), kFirstAnswerGroupLimit);
  stream.push_groups(std::vector<DuplicateFileGroup>(
      groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(streamed)));
  stream.finish();
  diagnostics.stream_batches = stream.batches_sent();
  diagnostics.streamed_groups = stream.groups_sent();
  diagnostics.first_stream_group_ms = stream.first_group_ms();
  // A forced last record carries the found files and reclaimable bytes.
  reporter.report(OperationStage::Analyzing, roots.front(), true, result.duplicateFileCount,
                  result.reclaimableBytes);
  log_scan_summary(guard.id(), roots, result, collected->scanned, skipped, diagnostics, start);
  // The operation is marked completed before the scan time is stamped and the identities are
  // gathered.
  shared::mark_operation_completed(guard);
  result.scannedAtMs = filesystem::now_ms();
  // Identities are read from the groups before the groups move into the result.
  DuplicateScanOutcome scan{std::move(result), entry_identities(groups, candidates)};
  scan.result.groups = std::move(groups);
  return scan;
}

} // namespace

shared::CoreResult<DuplicateScanOutcome>
scan_duplicate_files(const std::vector<std::string>& requested_roots, std::uint64_t minimum_bytes,
                     shared::ProgressSink progress_sink, DuplicateGroupSink group_sink,
                     const ScanBegunHook& on_begun) {
  auto scan = run_duplicate_scan(requested_roots, minimum_bytes, std::move(progress_sink),
                                 std::move(group_sink), on_begun);
  // A scan refused as busy ran nothing; the one running gives back its own.
  if (scan || scan.error().code != shared::CoreErrorCode::OperationBusy) return_free_pages();
  return scan;
}

namespace {

constexpr std::string_view kKeeperGone =
    "no copy of this duplicate group is left unchanged to keep; nothing of the group was deleted";

struct CopyOutcome {
  std::filesystem::path resolved;
  std::uint64_t released = 0;
  std::uint64_t files = 0;
};
using CopyResult = std::expected<CopyOutcome, std::string>;

// Deletes one file copy through the shared checked deletion and reports its path, released bytes
// and a count of 1.
CopyResult delete_file_copy(const DuplicateDeletionRequest& request,
                            const DuplicateDeletionHooks& hooks) {
  std::uint64_t links = 1;
  filesystem::DeletionCheckHooks checks;
  checks.deletion = hooks.deletion;
  // Read after every check has passed, just before the item goes: a file with
  // other links keeps its data, so removing this name releases nothing.
  checks.before_delete = [&](const std::filesystem::path& path) {
    struct stat info {};
    // If lstat fails here, links stays 1 and the released bytes count.
    if (::lstat(path.c_str(), &info) == 0) links = info.st_nlink;
  };
  auto deleted = filesystem::delete_requested_file_permanently(
      {request.path, request.expected_bytes, request.expected_modified_at_ms,
       request.expected_modified_time, request.identity, request.changed_time},
      checks);
  if (!deleted) return std::unexpected(std::move(deleted.error().message));
  // With st_nlink at 2, the data stays on disk, so 0 bytes are counted as released.
  return CopyOutcome{deleted->canonicalPath, links <= 1 ? deleted->releasedBytes : 0, 1};
}

CopyResult delete_folder_copy(const DuplicateDeletionRequest& request,
                              const shared::OperationGuard& guard,
                              const DuplicateDeletionHooks& hooks) {
  // The target is opened first, and the same handle is deleted at the end, so each check concerns
  // the item that is removed.
  auto target = filesystem::open_deletion_target(request.path);
  if (!target) return std::unexpected(std::move(target.error().message));
  if (auto checked = filesystem::validate_path_metadata(request.path); !checked) {
    return std::unexpected(std::move(checked.error().message));
  }
  if (!target->metadata().is_directory)
    return std::unexpected(std::string("only regular directories can be permanently deleted"));
  // Device and inode must match what the scan saw; without a recorded identity this check is
  // skipped.
  if (request.identity && (target->device() != request.identity->volume ||
                           target->inode() != request.identity->index)) {
    return std::unexpected(std::string("the directory changed after scanning"));
  }
  // The time as the scan read it, to the nanosecond: a folder dated before
  // 1970 has no milliseconds to compare.
  const filesystem::ModifiedTime modified{target->metadata().modified_seconds,
                                          target->metadata().modified_nanoseconds};
  if (modified != request.expected_modified_time)
    return std::unexpected(std::string("the directory changed after scanning"));
  auto resolved = filesystem::validate_existing_path(request.path);
  if (!resolved)
    return std::unexpected("failed to access the requested directory: " + resolved.error().message);
  auto root = filesystem::validate_existing_path(request.scan_root);
  if (!root)
    return std::unexpected("failed to access the duplicate scan root: " + root.error().message);
  // Strictly within: the scan root itself can never be deleted as a copy.
  if (!support::is_strictly_within(*resolved, *root)) {
    return std::unexpected(std::string("the directory is outside the current duplicate scan root"));
  }
  if (contracts::classify_protected_path(*resolved, *root, contracts::ProtectionLevel::Strict)) {
    return std::unexpected(std::string("QuillVane cannot process a protected duplicate directory"));
  }
  // The folder's content must still hash to the group and match its byte and file counts.
  if (auto verified =
          verify_directory_unchanged(*resolved, request.group_hash, request.expected_bytes,
                                     request.entry_file_count, guard.token());
      !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  // The path is resolved again after the content check and must resolve to the same place, so a
  // swap during the check is refused.
  auto again = filesystem::validate_existing_path(request.path);
  if (!again) return std::unexpected(std::move(again.error().message));
  if (!support::paths_equal(*again, *resolved))
    return std::unexpected(std::string("the directory changed during safety validation"));
  auto deleted = filesystem::delete_target_permanently(std::move(*target), request.expected_bytes,
                                                       request.entry_file_count, hooks.deletion);
  if (deleted) return CopyOutcome{*resolved, request.expected_bytes, request.entry_file_count};
  const auto& failure = deleted.error();
  // A folder that stopped part-way counts as removed only once its path is gone.
  struct stat info {};
  // A partial deletion counts as removed, with the bytes it did release, only when lstat reports
  // the path gone with ENOENT.
  if (failure.partial && ::lstat(request.path.c_str(), &info) != 0 && errno == ENOENT) {
    log().warn(LogLine("duplicate_directory_staging_cleanup_partial")
                   .field("operation_id", guard.id())
                   .field("released_bytes", failure.releasedBytes)
                   .error_digest("error_digest", failure.message));
    return CopyOutcome{*resolved, failure.releasedBytes, failure.affectedItemCount};
  }
  return std::unexpected(failure.message);
}

// True when at least one copy that stays is still the one the scan found: the
// same identity and size, and for a folder the same verified content.
bool kept_copy_remains(const DuplicateDeletionRequest& request,
                       const shared::OperationGuard& guard) {
  for (const auto& kept : request.kept_copies) {
    struct stat info {};
    // Copies without a recorded identity, or that cannot be read, are passed over.
    if (!kept.identity || ::lstat(kept.path.c_str(), &info) != 0) continue;
    if (static_cast<std::uint64_t>(info.st_dev) != kept.identity->volume ||
        static_cast<std::uint64_t>(info.st_ino) != kept.identity->index) {
      continue;
    }
    if (request.kind == DuplicateEntryKind::File) {
      // A file copy must still be a regular file of the recorded size.
      if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == kept.bytes)
        return true;
      continue;
    }
    // A folder copy must still be a directory whose content verifies against the group.
    if (S_ISDIR(info.st_mode) &&
        verify_directory_unchanged(kept.path, request.group_hash, kept.bytes,
                                   request.entry_file_count, guard.token())) {
      return true;
    }
  }
  return false;
}

} // namespace

shared::CoreResult<PermanentDeleteBatchResult>
delete_duplicate_files(std::uint64_t scan_id,
                       std::vector<filesystem::PermanentDeleteCandidate> candidates,
                       const DuplicateDeletionHooks& hooks) {
  // The selection is checked before an operation is claimed, so a bad selection never holds the
  // operation slot.
  auto requests = validate_duplicate_selection(scan_id, std::move(candidates));
  if (!requests) return std::unexpected(CoreError::operation_failed(std::move(requests.error())));
  auto begun = shared::begin_operation(shared::OperationKind::PermanentDelete);
  if (!begun) return std::unexpected(std::move(begun.error()));
  shared::OperationGuard guard = std::move(*begun);
  const auto start = SteadyClock::now();
  const std::uint64_t started_at_ms = filesystem::now_ms();
  std::uint64_t expected_bytes = 0;
  std::vector<std::string> requested;
  std::vector<std::string> sample;
  for (const auto& request : *requests) {
    expected_bytes = saturating_add(expected_bytes, request.expected_bytes);
    requested.push_back(request.path);
    if (sample.size() < 3) sample.push_back(support::path_log_label(request.path));
  }

  PermanentDeleteBatchResult batch;
  // Whether the group's kept copy was found for folders (verified once per group).
  std::unordered_map<std::size_t, bool> folder_keeper;
  for (const auto& request : *requests) {
    bool keeper = false;
    if (request.kind == DuplicateEntryKind::Directory) {
      auto [it, fresh] = folder_keeper.try_emplace(request.group_index, false);
      // A folder group's keeper is checked only on the group's first request; file requests check
      // every time.
      if (fresh) it->second = kept_copy_remains(request, guard);
      keeper = it->second;
    } else {
      keeper = kept_copy_remains(request, guard);
    }
    // With no kept copy left, the request fails and nothing is deleted for it.
    if (!keeper) {
      batch.failed.push_back({request.path, std::string(kKeeperGone)});
      continue;
    }
    if (hooks.before_copy) hooks.before_copy(request);
    auto done = request.kind == DuplicateEntryKind::Directory
                    ? delete_folder_copy(request, guard, hooks)
                    : delete_file_copy(request, hooks);
    if (!done) {
      batch.failed.push_back({request.path, std::move(done.error())});
      continue;
    }
    batch.removedPaths.push_back(request.path);
    // Released bytes saturate; a file with other links adds 0.
    batch.releasedBytes = saturating_add(batch.releasedBytes, done->released);
    index::apply_deletions_to_index(done->resolved, done->released, done->files,
                                    request.kind == DuplicateEntryKind::Directory);
    // Each removed path is dropped from the index and the hash cache as it goes.
    invalidate_duplicate_hash_cache(done->resolved);
  }
  // The copies are gone whatever happens to the stored result: a session that
  // cannot be pruned is logged, and the history and the answer still tell
  // what was deleted.
  if (!batch.removedPaths.empty()) {
    if (auto pruned = prune_duplicate_session(scan_id, batch.removedPaths); !pruned) {
      log().warn(LogLine("duplicate_session_prune_failed")
                     .field("operation_id", guard.id())
                     .error_digest("error_digest", pruned.error()));
    }
  }
  // The history id joins the operation id and the current time in milliseconds.
  const std::string history_id = "duplicate-file-cleanup-" + std::to_string(guard.id()) + "-" +
                                 std::to_string(filesystem::now_ms());
  auto record = history::build_file_cleanup_details(
      history_id, history::FileCleanupKind::Duplicates, started_at_ms, filesystem::now_ms(),
      requested, expected_bytes, large_files::file_deletion_summary(batch));
  // A history record that cannot be saved is logged; the batch answer still stands.
  if (auto appended = history::append_history_record(std::move(record)); !appended) {
    log().warn(LogLine("duplicate_file_history_save_failed")
                   .field("operation_id", guard.id())
                   .error_digest("error_digest", appended.error().diagnostic));
  }
  log().info(LogLine("duplicate_permanent_delete_finished")
                 .field("operation_id", guard.id())
                 .field("scan_id", scan_id)
                 .field("requested_count", requests->size())
                 .field("path_sample", label_list(sample))
                 .field("removed_count", batch.removedPaths.size())
                 .field("failed_count", batch.failed.size())
                 .field("released_bytes", batch.releasedBytes)
                 .field("elapsed_ms", ms_since(start)));
  // The batch is returned even when some requests failed; each failure is listed with its path.
  shared::mark_operation_completed(guard);
  return batch;
}

} // namespace quillvane_core::storage::duplicates
