/*
 * Sends throttled progress records for one scan. Each report either forces its record out or
 * competes for the throttle slot through a compare-and-swap on the last-emit time. The winner
 * builds a record from the shared item and byte counters and hands it to the sink, and any
 * exception from the sink is swallowed. The two counting methods add to the counters before their
 * unforced reports, and set_scanned_totals overwrites the counters and clears the throttle so the
 * next report goes out.
 */
#include "core/storage/duplicates/reporter.hpp"

#include "core/filesystem/metadata.hpp"
#include "platform/support/path_text.hpp"

namespace quillvane_core::storage::duplicates {

DuplicateProgressReporter::DuplicateProgressReporter(shared::ProgressSink sink,
                                                     std::uint64_t operation_id,
                                                     std::uint64_t started_at_ms,
                                                     Clock monotonic_ms)
    : sink_(std::move(sink)), operation_id_(operation_id), started_at_ms_(started_at_ms),
      monotonic_ms_(monotonic_ms) {}

void DuplicateProgressReporter::report(shared::OperationStage stage,
                                       const std::filesystem::path& path, bool force,
                                       std::uint64_t found_items, std::uint64_t found_bytes) {
  // The last-emit time is kept as monotonic ms + 1, so that 0 means "none yet".
  const std::uint64_t now = monotonic_ms_() + 1;
  if (force) {
    // A forced report also restarts the throttle window, so unforced reports in the next 120 ms
    // are dropped.
    last_emit_.store(now, std::memory_order_relaxed);
  } else {
    std::uint64_t last = last_emit_.load(std::memory_order_relaxed);
    for (;;) {
      // With last at 1000 and now at 1100, the report is dropped (100 < 120); at 1121 it goes out.
      // A clock reading below the stored time is dropped too.
      if (last != 0 && (now < last || now - last < kProgressThrottleMs)) return;
      // On failure, compare_exchange_weak reloads last with the winner's time and the loop checks
      // again, so only one of several racing threads emits per window.
      if (last_emit_.compare_exchange_weak(last, now, std::memory_order_relaxed)) break;
    }
  }
  // The throttle slot is taken even when there is no sink.
  if (!sink_) return;
  shared::OperationProgress record;
  record.operationId = operation_id_;
  record.currentStage = stage;
  record.currentPath = quillvane_platform::support::lossy_utf8(path.native());
  record.itemsScanned = items_scanned_.load(std::memory_order_relaxed);
  record.bytesScanned = bytes_scanned_.load(std::memory_order_relaxed);
  record.foundItems = found_items;
  record.foundBytes = found_bytes;
  const std::uint64_t wall = filesystem::now_ms();
  // The elapsed time is 0 when the wall clock reads earlier than the start.
  record.elapsedMs = wall > started_at_ms_ ? wall - started_at_ms_ : 0;
  try {
    sink_(record);
  } catch (...) {
    // A sink never fails the scan.
  }
}

void DuplicateProgressReporter::count_file_and_report(shared::OperationStage stage,
                                                      const std::filesystem::path& path,
                                                      std::uint64_t bytes) {
  items_scanned_.fetch_add(1, std::memory_order_relaxed);
  bytes_scanned_.fetch_add(bytes, std::memory_order_relaxed);
  // File counts feed the scanned totals only, so the found figures are 0.
  report(stage, path, false, 0, 0);
}

void DuplicateProgressReporter::add_scanned_and_report(const std::filesystem::path& path,
                                                       std::uint64_t items, std::uint64_t bytes) {
  items_scanned_.fetch_add(items, std::memory_order_relaxed);
  bytes_scanned_.fetch_add(bytes, std::memory_order_relaxed);
  // Batches of items always report under the Analyzing stage.
  report(shared::OperationStage::Analyzing, path, false, 0, 0);
}

std::pair<std::uint64_t, std::uint64_t> DuplicateProgressReporter::scanned_totals() const {
  return {items_scanned_.load(std::memory_order_relaxed),
          bytes_scanned_.load(std::memory_order_relaxed)};
}

void DuplicateProgressReporter::set_scanned_totals(std::uint64_t items, std::uint64_t bytes) {
  items_scanned_.store(items, std::memory_order_relaxed);
  bytes_scanned_.store(bytes, std::memory_order_relaxed);
  // With the stored time at 0, the next unforced report is not held back.
  last_emit_.store(0, std::memory_order_relaxed);
}

} // namespace quillvane_core::storage::duplicates
