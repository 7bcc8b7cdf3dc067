/*
 * Turns a folder or volume into a tree of sizes, and answers from the index cache while the cache
 * is still valid. scan_analysis_root opens an analysis operation, resolves and checks the root,
 * and on a cache miss captures a change token and tries run_analysis_fast_path. It walks the tree
 * with walk_analysis_tree when the fast path declines or fails. The fast path turns the platform's
 * record stream into a ScanIndex, and rejects it unless the root aggregate, counts and progress
 * match the platform's summary. platform_scan_sources adapts the contract's calls to the
 * ScanSources shapes.
 */
#include "core/storage/analysis/analysis_scan.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_validation.hpp"
#include "core/shared/operation.hpp"
#include "core/storage/traversal/reporting.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/saturating.hpp"

#include <chrono>
#include <limits>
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
using shared::CoreError;

// Upper bound for the record counters; a counter already at this value rejects the next record
// instead of wrapping to zero.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// True when the text holds nothing but Unicode white space.
bool is_blank(std::string_view text) {
  // Decodes UTF-8 by hand, one code point at a time: a lead byte below 0x80 is one byte, 110xxxxx
  // takes two and 1110xxxx takes three. Any other lead, or a sequence cut off by the end of the
  // text, makes the text not blank. Example: C2 A0 gives ((0xC2 & 0x1F) << 6) | (0xA0 & 0x3F) =
  // 0x80 | 0x20 = 0xA0, a no-break space.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    std::uint32_t code = 0;
    std::size_t length = 1;
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0 && i + 1 < text.size()) {
      code = ((lead & 0x1F) << 6) | (byte(i + 1) & 0x3F), length = 2;
    } else if ((lead & 0xF0) == 0xE0 && i + 2 < text.size()) {
      code = ((lead & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F), length = 3;
    } else {
      return false;
    }
    // The listed code points are the Unicode White_Space set: tab through carriage return, space,
    // next line, no-break space, ogham space mark, en quad through hair space, the line and
    // paragraph separators, narrow no-break space, medium mathematical space and ideographic
    // space.
    const bool space = (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 ||
                       code == 0xA0 || code == 0x1680 || (code >= 0x2000 && code <= 0x200A) ||
                       code == 0x2028 || code == 0x2029 || code == 0x202F || code == 0x205F ||
                       code == 0x3000;
    if (!space) return false;
    i += length;
  }
  // Empty text skips the loop and counts as blank, so an empty path also selects the system
  // volume's root.
  return true;
}

} // namespace

// ------------------------------------------------------------------ sources

ScanSources platform_scan_sources() {
  ScanSources sources;
  // The host's whole-tree fast path: on Linux its parallel walker, which
  // answers unsupported when switched off.
  sources.analyze_volume_layout = [](const contracts::VolumeLayoutRequest& request,
                                     const contracts::VolumeLayoutConsumer& consumer) {
    return contracts::analyze_volume_layout(request, consumer);
  };
  // The native large-file scan: the host serves it with its fast path and
  // falls back to its own large-file walk, so it never answers unsupported.
  sources.scan_large_files_native = [](const fs::path& root, std::uint64_t floor,
                                       const CancellationCheck& cancelled,
                                       const contracts::CandidateConsumer& consumer) {
    // Maps the contract's outcome onto NativeLargeFileScanAnswer, with a root failure becoming
    // ScanFailed. The summary is copied only when a completed scan carries one. None of the four
    // listed kinds sets Unsupported; it remains only as the answer's default.
    contracts::LargeFileScanOutcome outcome =
        contracts::scan_large_files_native(root, floor, cancelled, consumer);
    NativeLargeFileScanAnswer answer;
    switch (outcome.kind) {
    case contracts::LargeFileScanOutcomeKind::Completed:
      answer.kind = NativeLargeFileScanKind::Completed;
      if (outcome.summary) answer.summary = *outcome.summary;
      break;
    case contracts::LargeFileScanOutcomeKind::Cancelled:
      answer.kind = NativeLargeFileScanKind::Cancelled;
      break;
    case contracts::LargeFileScanOutcomeKind::RootFailure:
      answer.kind = NativeLargeFileScanKind::ScanFailed;
      break;
    case contracts::LargeFileScanOutcomeKind::ConsumerFailure:
      answer.kind = NativeLargeFileScanKind::ConsumerFailed;
      break;
    }
    answer.error = std::move(outcome.error);
    return answer;
  };
  sources.validate_change_token = [](const fs::path& root, const FilesystemChangeToken& token,
                                     const CancellationCheck& cancelled)
      -> std::expected<index::ChangeValidationStatus, std::string> {
    // A failed validation is reduced to its message text, and a successful one is read through its
    // status().
    auto validation = contracts::validate_change_token(root, token, cancelled);
    if (!validation) return std::unexpected(validation.error().message);
    return (*validation)->status();
  };
  sources.capture_change_token =
      [](const fs::path& root) -> std::expected<std::optional<FilesystemChangeToken>, std::string> {
    // An absent token is passed on as a value, and a capture failure as its message text.
    auto token = contracts::capture_change_token(root);
    if (!token) return std::unexpected(token.error().message);
    return *token;
  };
  return sources;
}

// ------------------------------------------------------------------ fast path

std::expected<AnalysisFastPathOutcome, std::string>
run_analysis_fast_path(const fs::path& root, std::uint64_t scan_start_ms,
                       std::optional<FilesystemChangeToken> token, const Reporter& reporter,
                       const CancellationCheck& cancelled, const VolumeLayoutAnalyzer& analyze) {
  // The root's index key decides which directory event is the root and whether each event lies
  // under the root.
  const std::string root_key = index::index_key(root);
  ScanIndex scan;
  scan.changeToken = token;
  std::optional<DirectoryIndexRecord> root_record;
  std::uint64_t directory_count = 0;
  std::uint64_t candidate_count = 0;
  std::uint64_t reported_items = 0;
  std::uint64_t reported_bytes = 0;

  contracts::VolumeLayoutRequest request;
  request.root = root;
  request.is_cancelled = cancelled;
  // Platform progress is summed with saturation so it can be checked against the summary after the
  // stream ends. It is also forwarded to the reporter as it arrives.
  request.progress = [&](const fs::path& path, std::uint64_t items, std::uint64_t bytes) {
    reported_items = saturating_add(reported_items, items);
    reported_bytes = saturating_add(reported_bytes, bytes);
    add_progress(reporter, items, bytes);
    publish(reporter, path);
  };
  // Only files at or above the index floor come back as candidates, and Core protection matches
  // the level that the walk fallback and the directory check use.
  request.minimum_candidate_size = index::kIndexFloorBytes;
  request.protection = contracts::ProtectionLevel::Core;

  const contracts::VolumeLayoutConsumer consumer =
      [&](contracts::VolumeLayoutEvent event) -> std::expected<void, std::string> {
    // Each record checks cancellation first, so a cancel stops the stream at the next record.
    if (cancelled()) return cancelled_error();
    if (auto* directory = std::get_if<contracts::VolumeLayoutDirectoryEvent>(&event)) {
      if (directory_count == kU64Max) {
        return std::unexpected(std::string("the platform analysis directory count overflowed"));
      }
      ++directory_count;
      std::string key = index::index_key(directory->path);
      // The root is exempt from the protection check. Every other directory must lie under the
      // root and must not be Core-protected, or the whole stream is refused.
      const bool is_root = key == root_key;
      if (!index::key_is_under(key, root_key) ||
          (!is_root && is_protected_path(directory->path, root, ProtectionLevel::Core))) {
        return std::unexpected(
            std::string("the platform analysis returned a directory outside the scan root"));
      }
      // Every directory record is stamped with scan_start_ms, the time the scan began, not the
      // time its event arrived.
      DirectoryIndexRecord record{directory->bytes, directory->files, directory->skipped,
                                  scan_start_ms, std::nullopt};
      if (is_root) {
        // A second root event fails the stream rather than overwriting the first aggregate.
        if (root_record) {
          return std::unexpected(
              std::string("the platform analysis returned the root directory more than once"));
        }
        root_record = record;
      }
      publish(reporter, directory->path);
      // emplace reports false for a key already present, and a duplicate fails the stream instead
      // of keeping the first record.
      if (!scan.directories.emplace(std::move(key), record).second) {
        return std::unexpected(
            std::string("the in-memory index received a duplicate directory record"));
      }
      return {};
    }
    auto& candidate = std::get<contracts::VolumeLayoutCandidateEvent>(event);
    if (candidate_count == kU64Max) {
      return std::unexpected(std::string("the platform analysis candidate count overflowed"));
    }
    ++candidate_count;
    // Every candidate counts toward the summary check, but only the ones that
    // large_file_record_for_candidate accepts enter the index.
    if (auto record =
            large_file_record_for_candidate(candidate.path, root, index::kIndexFloorBytes)) {
      return insert_large_file_record(scan, index::index_key(candidate.path), *record);
    }
    return {};
  };

  // Reports cancellation instead of the given text when a cancel was requested meanwhile, because
  // a cancelled consumer also ends the stream with an error.
  const auto refused =
      [&](std::string text) -> std::expected<AnalysisFastPathOutcome, std::string> {
    if (cancelled()) return cancelled_error();
    return std::unexpected("failed to consume the analysis stream: " + text);
  };

  contracts::VolumeLayoutOutcome outcome = analyze(request, consumer);
  // Unsupported and FastPathFailure send the caller to the walk; Cancelled and ConsumerFailure end
  // the whole scan with an error.
  switch (outcome.kind) {
  case contracts::LayoutOutcomeKind::Cancelled: return cancelled_error();
  case contracts::LayoutOutcomeKind::FastPathFailure:
    return AnalysisFastPathFailed{std::move(outcome.error)};
  case contracts::LayoutOutcomeKind::ConsumerFailure: return refused(std::move(outcome.error));
  case contracts::LayoutOutcomeKind::Unsupported: return AnalysisFastPathUnsupported{};
  case contracts::LayoutOutcomeKind::Completed: break;
  }
  // A completed answer with no summary, or with an empty strategy name, is treated as unsupported,
  // so the tree is walked instead.
  if (!outcome.summary || outcome.summary->strategy.empty()) return AnalysisFastPathUnsupported{};
  const contracts::VolumeLayoutSummary& summary = *outcome.summary;
  if (!root_record) return refused("the platform analysis did not return a root aggregate");
  // Any mismatch between the root aggregate or record counts and the summary refuses the whole
  // stream rather than storing a partial tree.
  if (root_record->bytes != summary.bytes || root_record->fileCount != summary.files ||
      root_record->skippedCount != summary.skipped) {
    return refused("the platform analysis root aggregate does not match its summary");
  }
  if (directory_count != summary.directories || candidate_count != summary.candidates) {
    return refused("the platform analysis record count does not match its summary");
  }
  // Progress beyond the totals would make the subtraction below wrap, so it is refused first.
  if (reported_items > summary.files || reported_bytes > summary.bytes) {
    return refused("the platform analysis progress exceeds the validated total");
  }
  // Tops the reporter up to the validated totals. Example: a summary of 100 files and 5000 bytes,
  // with 90 and 4200 already reported, adds 10 items and 800 bytes.
  if (reported_items != summary.files || reported_bytes != summary.bytes) {
    add_progress(reporter, summary.files - reported_items, summary.bytes - reported_bytes);
    publish(reporter, root);
  }
  return AnalysisFastPathUsed{std::move(scan), *root_record, summary};
}

// ------------------------------------------------------------------ analysis scan

namespace {
// An absent or blank path gives the system volume's root; any other text is
// used unchanged.
std::expected<fs::path, std::string> resolve_analysis_root(const std::optional<std::string>& path) {
  if (!path || is_blank(*path)) {
    return fs::path(contracts::system_drive());
  }
  return fs::path(*path);
}
} // namespace

shared::CoreResult<fs::path> resolve_scan_directory(const std::optional<std::string>& path,
                                                    std::string_view not_a_directory) {
  // Resolution and validation failures become OperationFailed. An existing path that is not a
  // directory, or whose status cannot be read, becomes InvalidInput with the caller's text.
  auto resolved = resolve_analysis_root(path);
  if (!resolved) return std::unexpected(CoreError::operation_failed(resolved.error()));
  auto validated = quillvane_core::filesystem::validate_existing_path(*resolved);
  if (!validated) return std::unexpected(CoreError::operation_failed(validated.error().message));
  auto status = contracts::entry_status(*validated);
  if (!status || status->kind != contracts::EntryKind::Directory) {
    return std::unexpected(CoreError::invalid_input(std::string(not_a_directory)));
  }
  return std::move(*validated);
}

std::optional<FilesystemChangeToken> capture_scan_change_token(const fs::path& root,
                                                               const ScanSources& sources) {
  // A capture failure is logged and treated as no token, so the scan still runs without one.
  auto token = sources.capture_change_token(root);
  if (!token) {
    reporting::log().warn(LogLine("filesystem_change_token_capture_failed")
                              .field("platform", kPlatformWord)
                              .error_digest("error_digest", token.error()));
    return std::nullopt;
  }
  return *token;
}

shared::CoreResult<analysis::AnalysisScanResult>
scan_analysis_root(std::optional<std::string> path, bool refresh, shared::ProgressSink sink) {
  return scan_analysis_root(std::move(path), refresh, std::move(sink), platform_scan_sources());
}

shared::CoreResult<analysis::AnalysisScanResult> scan_analysis_root(std::optional<std::string> path,
                                                                    bool refresh,
                                                                    shared::ProgressSink sink,
                                                                    const ScanSources& sources) {
  // The guard is taken first, so the operation id and cancellation exist before any work.
  // mark_operation_completed runs only on the two successful returns, so every error return leaves
  // the operation uncompleted.
  auto guard = shared::begin_operation(OperationKind::Analysis);
  if (!guard) return std::unexpected(guard.error());
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t operation_id = guard->id();
  const CancellationCheck cancelled = guard->token().as_check();

  auto scan_root = resolve_scan_directory(path, "the analysis root must be a directory");
  if (!scan_root) return std::unexpected(scan_root.error());
  const fs::path root = std::move(*scan_root);
  const Reporter reporter =
      std::make_shared<shared::ProgressReporter>(operation_id, std::move(sink), 0);

  // Without refresh, validate_index_for_path yields false when no new scan is needed, and the
  // stored answer is returned. A needed scan, or an index with no answer for this root, falls
  // through to a full scan.
  if (!refresh) {
    auto needed = index::validate_index_for_path(root, OperationKind::Analysis, cancelled,
                                                 sources.validate_change_token);
    if (!needed) return std::unexpected(CoreError::operation_failed(needed.error()));
    if (!*needed) {
      auto answer = index::read_analysis_from_index(root);
      if (!answer) return std::unexpected(CoreError::operation_failed(answer.error()));
      if (*answer) {
        shared::mark_operation_completed(*guard);
        return std::move(**answer);
      }
    }
  }

  publish(reporter, root);
  // The start time and the change token are taken before the tree is read, and both go to
  // whichever of the fast path and the walk runs.
  const std::uint64_t scan_start_ms = quillvane_core::filesystem::now_ms();
  const auto token = capture_scan_change_token(root, sources);
  const auto fast_started = std::chrono::steady_clock::now();
  auto fast = run_analysis_fast_path(root, scan_start_ms, token, reporter, cancelled,
                                     sources.analyze_volume_layout);
  if (!fast) return std::unexpected(CoreError::operation_failed(fast.error()));

  DirectoryIndexRecord root_record;
  ScanIndex scan;
  // Used takes the fast path's index. Unsupported and Failed both walk, but only Failed is logged
  // as a fallback.
  if (auto* used = std::get_if<AnalysisFastPathUsed>(&*fast)) {
    reporting::log().info(LogLine("analysis_fast_scan_finished")
                              .field("operation_id", operation_id)
                              .field("platform", kPlatformWord)
                              .path("root", root)
                              .field("strategy", used->summary.strategy)
                              .field("pages", used->summary.pages)
                              .field("entries", used->summary.entries)
                              .field("directories", used->summary.directories)
                              .field("candidates", used->summary.candidates)
                              .field("consumer_ms", used->summary.consumer_ms)
                              .field("elapsed_ms", elapsed_ms(fast_started)));
    root_record = used->root;
    scan = std::move(used->index);
  } else {
    if (auto* failed = std::get_if<AnalysisFastPathFailed>(&*fast)) {
      reporting::log().warn(LogLine("analysis_scan_fallback")
                                .field("operation_id", operation_id)
                                .field("platform", kPlatformWord)
                                .path("root", root)
                                .field("reason", "fast_scan_failed")
                                .error_digest("error_digest", failed->text));
    }
    auto walked =
        walk_analysis_tree(root, ProtectionLevel::Core, scan_start_ms, token, reporter, cancelled);
    if (!walked) return std::unexpected(CoreError::operation_failed(walked.error()));
    root_record = walked->root;
    scan = std::move(walked->index);
  }

  publish_now(reporter, root);
  auto stored = index::store_scan_in_index(root, index::RootTotals::of(root_record),
                                           std::move(scan), OperationKind::Analysis, refresh);
  if (!stored) return std::unexpected(CoreError::operation_failed(stored.error()));
  auto answer = index::read_analysis_from_index(root);
  if (!answer) return std::unexpected(CoreError::operation_failed(answer.error()));
  // An empty read right after a successful store is reported as a failure, not as an empty result.
  if (!*answer) {
    return std::unexpected(
        CoreError::operation_failed("failed to read the analysis result from the scan cache"));
  }
  reporting::log().info(LogLine("analysis_scan_finished")
                            .field("operation_id", operation_id)
                            .path("root", root)
                            .field("total_bytes", (*answer)->totalBytes)
                            .field("entry_count", (*answer)->entries.size())
                            .field("skipped_count", (*answer)->skippedCount)
                            .field("elapsed_ms", elapsed_ms(started)));
  shared::mark_operation_completed(*guard);
  return std::move(**answer);
}

} // namespace quillvane_core::storage
