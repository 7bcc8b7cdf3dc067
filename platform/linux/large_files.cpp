/*
 * Finds the files under a root that reach a minimum size and hands each one to a consumer as soon
 * as it is found. scan_large_files tries the parallel file_layout walk first. It returns that
 * walk's result when the walk completed, was cancelled or met a consumer failure, and otherwise
 * runs walk_large_files. That single-threaded walk follows TreeWalk events, counts what it skips
 * as hidden, and reports a summary whose timing is the time spent inside the consumer.
 */
#include "platform/linux/large_files.hpp"

#include "platform/contracts/tree_walk.hpp"
#include "platform/linux/file_layout/parallel_walk.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/saturating.hpp"

#include <chrono>
#include <limits>
#include <vector>

namespace quillvane_platform::linux_host::large_files {

namespace {

using quillvane_platform::support::saturating_add;

using contracts::LargeFileScanOutcome;
using contracts::LargeFileScanOutcomeKind;
using contracts::WalkEntryClass;
using contracts::WalkEventKind;
using quillvane_platform::logging::LogLine;

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_platform::windows::large_files");
  return kLogger;
}

} // namespace

LargeFileScanOutcome scan_large_files(const std::filesystem::path& root, std::uint64_t minimum_size,
                                      const contracts::CancellationCheck& is_cancelled,
                                      const contracts::CandidateConsumer& consumer) {
  auto fast =
      file_layout::stream_tree_candidates_in_parallel(root, minimum_size, is_cancelled, consumer);
  switch (fast.kind) {
  case contracts::LayoutOutcomeKind::Completed:
    return {LargeFileScanOutcomeKind::Completed, std::move(fast.summary), {}};
  case contracts::LayoutOutcomeKind::Cancelled:
    return {LargeFileScanOutcomeKind::Cancelled, std::nullopt, {}};
  case contracts::LayoutOutcomeKind::ConsumerFailure:
    return {LargeFileScanOutcomeKind::ConsumerFailure, std::nullopt, std::move(fast.error)};
  // Any other outcome of the fast path is discarded and the whole tree is walked again.
  default: break;
  }
  return walk_large_files(root, minimum_size, is_cancelled, consumer);
}

LargeFileScanOutcome walk_large_files(const std::filesystem::path& root, std::uint64_t minimum_size,
                                      const contracts::CancellationCheck& is_cancelled,
                                      const contracts::CandidateConsumer& consumer) {
  // An empty check counts as never cancelled. The check is made before each event, so a
  // cancellation takes effect within one event.
  const auto cancelled = [&] { return is_cancelled && is_cancelled(); };
  LargeFileScanOutcome cancel{LargeFileScanOutcomeKind::Cancelled, std::nullopt, {}};
  contracts::CandidateStreamSummary summary;
  summary.strategy = "win32_large_fetch_resident_stream_v2";
  std::uint64_t consumer_ns = 0;
  const auto hide = [&] {
    summary.hidden_candidates = saturating_add(summary.hidden_candidates, 1);
  };
  contracts::TreeWalk walk(
      contracts::TreeWalkOptions{.root = root,
                                 .protection = contracts::ProtectionLevel::System,
                                 .protect_every_entry = false});
  while (const contracts::WalkEvent* event = walk.next()) {
    if (cancelled()) return cancel;
    if (event->kind == WalkEventKind::FolderFailed || event->kind == WalkEventKind::ReadFailed) {
      const auto& failure = event->error;
      const auto os_error = failure.code != 0 ? std::to_string(failure.code) : std::string("none");
      // Only a failure at the root aborts the scan, with the error kind and OS code in the message
      // ("none" when the code is 0). Failures below the root count as hidden and the walk goes on.
      if (event->is_root()) {
        return {LargeFileScanOutcomeKind::RootFailure, std::nullopt,
                "scan_root_enumeration_failed error_kind=" +
                    std::string(io_error_kind_name(failure.kind)) + " os_error=" + os_error};
      }
      hide();
      log().debug(LogLine("windows_large_file_directory_skipped")
                      .field("error_kind", io_error_kind_name(failure.kind))
                      .field("os_error", os_error));
      continue;
    }
    if (event->kind != WalkEventKind::Entry) continue;
    switch (event->entry_class) {
    case WalkEntryClass::Directory: break;
    case WalkEntryClass::File: {
      // With minimum_size 0 every regular file is a candidate; the comparison is inclusive, so a
      // file exactly at the minimum is handed out.
      if (event->status.size < minimum_size) break;
      const auto before = std::chrono::steady_clock::now();
      auto accepted = consumer(std::filesystem::path(event->path));
      // The first consumer failure ends the scan with the consumer's error, and no summary is
      // given.
      if (!accepted) {
        return {LargeFileScanOutcomeKind::ConsumerFailure, std::nullopt,
                std::move(accepted.error())};
      }
      consumer_ns = saturating_add(
          consumer_ns,
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - before)
                                         .count()));
      summary.candidates = saturating_add(summary.candidates, 1);
      break;
    }
    case WalkEntryClass::Unreadable:
      // ENOENT means the entry vanished before it could be read, so it is not counted as hidden.
      if (event->error.code != ENOENT) hide();
      break;
    default: // links, special files, mount points and protected folders
      hide();
      break;
    }
  }
  // With one thread the producer waits for each consumer call, so the time spent in the consumer
  // is also the back-pressure time. Nanoseconds are truncated to milliseconds: 2,500,000 ns gives
  // 2 ms.
  summary.consumer_ms = summary.producer_backpressure_ms = consumer_ns / 1'000'000;
  // At most one candidate is ever in the consumer at a time, so the peak is 1, or 0 when none was
  // found.
  summary.peak_in_flight_candidates = summary.candidates != 0 ? 1 : 0;
  return {LargeFileScanOutcomeKind::Completed, std::move(summary), {}};
}

} // namespace quillvane_platform::linux_host::large_files
