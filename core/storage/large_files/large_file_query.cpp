/*
 * Answers the large-file query under a large-file operation guard. It resolves the root, and when
 * index validation finds the cache current it reads the answer straight from the cache. Otherwise
 * it scans: the platform's native scan streams candidate paths into consume_large_file_candidate,
 * which checks each one against the index floor and fills a LargeFileMap. When the native scan is
 * unsupported or fails, the analysis fast path and then the directory walk build the tree instead.
 * The resulting tree is stored in the index cache, and the answer is read back from the cache, so
 * fresh and reused answers come from the same reader.
 */
#include "core/storage/large_files/large_file_query.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/operation.hpp"
#include "core/storage/traversal/reporting.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/saturating.hpp"

#include <chrono>
#include <utility>

namespace quillvane_core::storage {
namespace {

using quillvane_platform::support::saturating_add;

namespace fs = std::filesystem;
namespace contracts = quillvane_platform::contracts;
using index::OperationKind;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::elapsed_ms;
using reporting::add_progress;
using reporting::cancelled_error;
using reporting::kPlatformWord;
using reporting::publish;
using reporting::publish_now;
using reporting::restart_progress;
using shared::CoreError;

// Runs once per candidate path. A candidate for which large_file_record_for_candidate gives no
// record is only counted as rejected, and an empty success lets the stream go on. Cancellation and
// a duplicate key come back as errors to the scanner.
std::expected<void, std::string> consume_large_file_candidate(LargeFileCandidateState& state,
                                                              const fs::path& path) {
  if (state.cancelled()) return cancelled_error();
  auto record = large_file_record_for_candidate(path, state.root, state.floor);
  if (!record) {
    ++state.rejectedCount;
    return {};
  }
  add_progress(state.reporter, 1, record->bytes);
  publish(state.reporter, path);
  state.acceptedBytes = saturating_add(state.acceptedBytes, record->bytes);
  ++state.acceptedCount;
  // The accepted counters rise before the insert, so a duplicate key is counted as accepted but
  // not as inserted.
  if (!state.largeFiles->emplace(index::index_key(path), *record).second) {
    return std::unexpected(
        std::string("the in-memory index received a duplicate large-file record"));
  }
  ++state.insertedCount;
  return {};
}
} // namespace

// ------------------------------------------------------------------ large files

std::expected<NativeLargeFileScanOutcome, std::string>
run_native_large_file_scan(const fs::path& root, std::uint64_t floor, std::uint64_t scan_time_ms,
                           std::optional<FilesystemChangeToken> token, const Reporter& reporter,
                           const CancellationCheck& cancelled, const NativeLargeFileScanner& scan) {
  // Checks cancellation first, so a cancelled query reports cancellation rather than the wrapped
  // consumer or metadata text.
  const auto refused =
      [&](std::string text) -> std::expected<NativeLargeFileScanOutcome, std::string> {
    if (cancelled()) return cancelled_error();
    return std::unexpected("failed to consume the candidate stream: " + text);
  };
  LargeFileTree tree;
  tree.index.changeToken = token;
  // The root's metadata must be readable before the native scan starts; otherwise the error leaves
  // through refused.
  auto root_status = contracts::entry_status(root);
  if (!root_status) {
    return refused("failed to read scan-root metadata: " +
                   quillvane_platform::io_error_text(root_status.error()));
  }
  LargeFileCandidateState state{root, reporter, cancelled, floor};
  state.largeFiles = &tree.index.largeFiles;
  // The consumer captures state by reference; state outlives it because scan returns before this
  // function does.
  const contracts::CandidateConsumer consumer = [&](fs::path path) {
    return consume_large_file_candidate(state, path);
  };
  NativeLargeFileScanAnswer answer = scan(root, floor, cancelled, consumer);
  // Cancelled and ConsumerFailed end the whole query with an error. ScanFailed and Unsupported are
  // ordinary outcomes that send the caller to the fallback scans.
  switch (answer.kind) {
  case NativeLargeFileScanKind::Cancelled: return cancelled_error();
  case NativeLargeFileScanKind::ConsumerFailed: return refused(std::move(answer.error));
  case NativeLargeFileScanKind::ScanFailed: return NativeLargeFileFailed{std::move(answer.error)};
  case NativeLargeFileScanKind::Unsupported: return NativeLargeFileUnsupported{};
  case NativeLargeFileScanKind::Completed: break;
  }
  // Skipped joins rejected candidates with the hidden ones the platform reported, without
  // overflow: 4 rejected plus 2 hidden give 6.
  const std::uint64_t skipped =
      saturating_add(state.rejectedCount, answer.summary.hidden_candidates);
  // The root record holds only the large files found: their total bytes and the inserted count. It
  // has no fingerprint.
  DirectoryIndexRecord record{state.acceptedBytes, state.insertedCount, skipped, scan_time_ms,
                              std::nullopt};
  if (!tree.index.directories.emplace(index::index_key(root), record).second) {
    return refused("the in-memory index received a duplicate directory record");
  }
  tree.totals = index::RootTotals::of(record);
  tree.kind = OperationKind::LargeFiles;
  tree.strategy = answer.summary.strategy;
  tree.candidateCount = answer.summary.candidates;
  tree.validCount = state.insertedCount;
  tree.skippedCount = skipped;
  tree.producerBackpressureMs = answer.summary.producer_backpressure_ms;
  tree.peakInFlightCandidates = answer.summary.peak_in_flight_candidates;
  return tree;
}

namespace {
// Restarts progress because the native attempt may already have reported some. A tree from the
// fast path is tagged Analysis; any other fast-path outcome leads to the System-level walk, and
// only a fast-path failure is logged first.
std::expected<LargeFileTree, std::string>
run_large_file_fallback_scan(const fs::path& root, std::uint64_t scan_time_ms,
                             std::optional<FilesystemChangeToken> token, const Reporter& reporter,
                             const CancellationCheck& cancelled,
                             const VolumeLayoutAnalyzer& analyze) {
  restart_progress(reporter, root);
  auto fast = run_analysis_fast_path(root, scan_time_ms, token, reporter, cancelled, analyze);
  if (!fast) return std::unexpected(fast.error());
  LargeFileTree tree;
  if (auto* used = std::get_if<AnalysisFastPathUsed>(&*fast)) {
    tree.index = std::move(used->index);
    tree.totals = index::RootTotals::of(used->root);
    tree.kind = OperationKind::Analysis;
    tree.analysisSummary = used->summary;
    return tree;
  }
  if (auto* failed = std::get_if<AnalysisFastPathFailed>(&*fast)) {
    reporting::log().warn(LogLine("large_file_native_analysis_fallback")
                              .field("platform", kPlatformWord)
                              .path("root", root)
                              .error_digest("error_digest", failed->text));
  }
  auto walked =
      walk_analysis_tree(root, ProtectionLevel::System, scan_time_ms, token, reporter, cancelled);
  if (!walked) return std::unexpected(walked.error());
  tree.index = std::move(walked->index);
  tree.totals = index::RootTotals::of(walked->root);
  tree.kind = OperationKind::LargeFiles;
  return tree;
}

// Logs only for trees that the analysis fast path built, since only those carry a summary.
void log_large_file_fallback_outcome(const LargeFileTree& tree) {
  if (!tree.analysisSummary) return;
  const auto& summary = *tree.analysisSummary;
  reporting::log().info(LogLine("large_file_native_analysis_finished")
                            .field("strategy", summary.strategy)
                            .field("pages", summary.pages)
                            .field("entries", summary.entries)
                            .field("directories", summary.directories)
                            .field("candidates", summary.candidates)
                            .field("consumer_ms", summary.consumer_ms));
}
} // namespace

// Uses the platform's own scan sources; the overload below lets callers supply their own.
shared::CoreResult<large_files::LargeFileScanResult>
query_large_files(std::optional<std::string> root, std::uint64_t requested_minimum, bool refresh,
                  shared::ProgressSink sink) {
  return query_large_files(std::move(root), requested_minimum, refresh, std::move(sink),
                           platform_scan_sources());
}

shared::CoreResult<large_files::LargeFileScanResult>
query_large_files(std::optional<std::string> root_text, std::uint64_t requested_minimum,
                  bool refresh, shared::ProgressSink sink, const ScanSources& sources) {
  // The guard comes first, so its cancellation token covers validation, scanning and storing
  // alike.
  auto guard = shared::begin_operation(OperationKind::LargeFiles);
  if (!guard) return std::unexpected(guard.error());
  const std::uint64_t operation_id = guard->id();
  const CancellationCheck cancelled = guard->token().as_check();

  auto scan_root = resolve_scan_directory(root_text, "the scan root must be a directory or volume");
  if (!scan_root) return std::unexpected(scan_root.error());
  const fs::path root = std::move(*scan_root);
  // The minimum never drops below the index floor: a 10 MiB request becomes 50 MiB, and a 100 MiB
  // request stays 100 MiB.
  const std::uint64_t minimum = large_file_result_minimum(requested_minimum);
  const Reporter reporter =
      std::make_shared<shared::ProgressReporter>(operation_id, std::move(sink), 0);

  bool reusable = false;
  // Validation reports whether a rescan is needed, and reuse is its negation. With refresh set,
  // validation is skipped and the query always scans.
  if (!refresh) {
    auto needed = index::validate_index_for_path(root, OperationKind::LargeFiles, cancelled,
                                                 sources.validate_change_token);
    if (!needed) return std::unexpected(CoreError::operation_failed(needed.error()));
    reusable = !*needed;
  }
  reporting::log().info(LogLine("large_file_query_started")
                            .field("operation_id", operation_id)
                            .path("root", root)
                            .field("requested_minimum_bytes", requested_minimum)
                            .field("result_minimum_bytes", minimum)
                            .field("index_floor_bytes", index::kIndexFloorBytes)
                            .field("refresh", refresh)
                            .field("cache_reused", reusable));
  if (reusable) {
    // A failed cache read is only logged, and the query falls through to a full scan instead of
    // failing.
    auto answer = index::read_large_files_from_index(root, minimum, true);
    if (answer) {
      shared::mark_operation_completed(*guard);
      return std::move(*answer);
    }
    reporting::log().warn(LogLine("large_file_cache_read_fallback")
                              .field("operation_id", operation_id)
                              .error_digest("error_digest", answer.error()));
  }

  publish(reporter, root);
  // The scan time and change token are taken before scanning, so the stored tree is dated no later
  // than the data it holds.
  const std::uint64_t scan_time_ms = quillvane_core::filesystem::now_ms();
  const auto token = capture_scan_change_token(root, sources);
  const auto scan_started = std::chrono::steady_clock::now();
  // The native scan collects at the index floor rather than the answer's minimum; the minimum is
  // applied only when the answer is read back.
  auto native = run_native_large_file_scan(root, index::kIndexFloorBytes, scan_time_ms, token,
                                           reporter, cancelled, sources.scan_large_files_native);
  if (!native) return std::unexpected(CoreError::operation_failed(native.error()));

  LargeFileTree tree;
  if (auto* used = std::get_if<LargeFileTree>(&*native)) {
    reporting::log().info(LogLine("large_file_fast_scan_finished")
                              .field("operation_id", operation_id)
                              .field("platform", kPlatformWord)
                              .path("root", root)
                              .field("strategy", used->strategy)
                              .field("candidate_count", used->candidateCount)
                              .field("valid_count", used->validCount)
                              .field("skipped_count", used->skippedCount)
                              .field("producer_backpressure_ms", used->producerBackpressureMs)
                              .field("peak_in_flight_candidates", used->peakInFlightCandidates)
                              .field("elapsed_ms", elapsed_ms(scan_started)));
    tree = std::move(*used);
  } else {
    // An unsupported native scan is logged as information, and a failed one as a warning with its
    // error text; both go on to the fallback.
    if (std::holds_alternative<NativeLargeFileUnsupported>(*native)) {
      reporting::log().info(LogLine("large_file_scan_fallback")
                                .field("operation_id", operation_id)
                                .field("platform", kPlatformWord)
                                .path("root", root)
                                .field("reason", "unsupported"));
    } else {
      reporting::log().warn(
          LogLine("large_file_scan_fallback")
              .field("operation_id", operation_id)
              .field("platform", kPlatformWord)
              .path("root", root)
              .field("reason", "fast_scan_failed")
              .error_digest("error_digest", std::get<NativeLargeFileFailed>(*native).text));
    }
    auto fallback = run_large_file_fallback_scan(root, scan_time_ms, token, reporter, cancelled,
                                                 sources.analyze_volume_layout);
    if (!fallback) return std::unexpected(CoreError::operation_failed(fallback.error()));
    log_large_file_fallback_outcome(*fallback);
    tree = std::move(*fallback);
  }

  publish_now(reporter, root);
  // The totals are copied out before tree.index is moved into the store, because the read-back
  // still needs them.
  const index::RootTotals totals = tree.totals;
  auto stored = index::store_scan_in_index(root, totals, std::move(tree.index), tree.kind, refresh);
  if (!stored) return std::unexpected(CoreError::operation_failed(stored.error()));
  // The fresh answer is read from the cache with the totals just stored.
  auto answer = index::read_large_files_from_index(root, minimum, false, totals);
  if (!answer) return std::unexpected(CoreError::operation_failed(answer.error()));
  shared::mark_operation_completed(*guard);
  return std::move(*answer);
}

} // namespace quillvane_core::storage
