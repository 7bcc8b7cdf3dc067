/*
 * Builds throttled progress snapshots from atomic counters that many worker threads update. Each
 * report reads a monotonic clock measured from the reporter's creation. It then publishes only if
 * 100 ms have passed since the last emit and this thread wins the compare-and-swap on that time.
 * adjust_progress_totals later corrects counters that a caller raised by an estimate, using the
 * real counts.
 */
#include "core/shared/progress.hpp"

#include "core/filesystem/metadata.hpp"
#include "platform/support/path_text.hpp"

#include <chrono>

namespace quillvane_core::shared {

std::string_view operation_stage_word(OperationStage stage) {
  switch (stage) {
  case OperationStage::Analyzing: return "analyzing";
  case OperationStage::ValidatingFiles: return "validatingFiles";
  case OperationStage::HashingFiles: return "hashingFiles";
  case OperationStage::DiscoveringApplications: return "discoveringApplications";
  case OperationStage::CheckingProcesses: return "checkingProcesses";
  case OperationStage::ValidatingApplications: return "validatingApplications";
  case OperationStage::InspectingApplications: return "inspectingApplications";
  }
  // The fallback for a value outside the enumerators.
  return "analyzing";
}

std::uint64_t steady_clock_ms() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

ProgressReporter::ProgressReporter(std::uint64_t operation_id, ProgressSink sink,
                                   std::uint64_t total_steps, MonotonicClock clock)
    : sink_(std::move(sink)), operation_id_(operation_id), total_steps_(total_steps), clock_(clock),
      origin_(clock()), started_at_ms_(quillvane_core::filesystem::now_ms()) {}

void ProgressReporter::report_progress(OperationStage stage, const std::filesystem::path& path) {
  const std::uint64_t current = now();
  std::uint64_t last = last_emit_.load(std::memory_order_relaxed);
  // A last emit of 0 means nothing has been published yet, so the first report always goes out.
  // The difference is clamped at 0 because another thread may have stored a later time than this
  // one read. Example: last=150, current=230 gives 80 < 100, so nothing is published.
  if (last != 0 && (current > last ? current - last : 0) < kProgressIntervalMs) return;
  // Among threads that passed the interval test with the same last value, only one swaps in its
  // time and publishes. The others return.
  if (!last_emit_.compare_exchange_strong(last, current, std::memory_order_relaxed)) return;
  publish(stage, path, current);
}

void ProgressReporter::report_progress_now(OperationStage stage,
                                           const std::filesystem::path& path) {
  const std::uint64_t current = now();
  // A plain store, which also restarts the throttle interval for throttled reports.
  last_emit_.store(current, std::memory_order_relaxed);
  publish(stage, path, current);
}

void ProgressReporter::publish(OperationStage stage, const std::filesystem::path& path,
                               std::uint64_t now) {
  OperationProgress snapshot;
  snapshot.operationId = operation_id_;
  snapshot.currentStage = stage;
  snapshot.currentPath = quillvane_platform::support::display_path(path);
  snapshot.itemsScanned = items_scanned_.load(std::memory_order_relaxed);
  snapshot.bytesScanned = bytes_scanned_.load(std::memory_order_relaxed);
  snapshot.completedSteps = completed_steps_.load(std::memory_order_relaxed);
  snapshot.totalSteps = total_steps_.load(std::memory_order_relaxed);
  snapshot.foundItems = found_items_.load(std::memory_order_relaxed);
  snapshot.foundBytes = found_bytes_.load(std::memory_order_relaxed);
  // now() is 1 at creation, so subtracting 1 gives the milliseconds since the reporter was built.
  snapshot.elapsedMs = now - 1;
  if (!sink_) return;
  try {
    sink_(snapshot);
  } catch (...) {
    // The sink must not fail the work it reports on.
  }
}

void ProgressReporter::complete_progress_step(OperationStage stage,
                                              const std::filesystem::path& path,
                                              std::uint64_t bytes) {
  std::uint64_t completed = completed_steps_.load(std::memory_order_relaxed);
  // Retries the compare-and-swap until a step is counted or the total is reached. Once completed
  // equals total, no step is added and no found item is recorded.
  while (completed < total_steps_.load(std::memory_order_relaxed)) {
    if (completed_steps_.compare_exchange_weak(completed, completed + 1,
                                               std::memory_order_relaxed)) {
      if (bytes > 0) {
        found_items_.fetch_add(1, std::memory_order_relaxed);
        found_bytes_.fetch_add(bytes, std::memory_order_relaxed);
      }
      break;
    }
  }
  report_progress(stage, path);
}

void ProgressReporter::saturating_subtract(std::atomic<std::uint64_t>& counter,
                                           std::uint64_t amount) {
  std::uint64_t value = counter.load(std::memory_order_relaxed);
  // Example: value 5, amount 8 gives 0 rather than a wrapped value. If another thread changes the
  // counter first, the loop retries with the fresh value.
  while (amount > 0 && value > 0) {
    const std::uint64_t next = value > amount ? value - amount : 0;
    if (counter.compare_exchange_weak(value, next, std::memory_order_relaxed)) return;
  }
}

void adjust_progress_totals(ProgressEstimate& estimate, OperationStage stage,
                            const std::filesystem::path& path, std::uint64_t real_items,
                            std::uint64_t real_bytes) {
  if (estimate.settled || estimate.reporter == nullptr) return;
  ProgressReporter& reporter = *estimate.reporter;
  const auto rise = [](std::uint64_t from, std::uint64_t to) { return to > from ? to - from : 0; };
  // Raises only the counters that were underestimated. The rise lambda returns 0 for the others.
  // Example: estimate 10 items and 1000 bytes, real 12 and 800, adds 2 items and 0 bytes.
  if (estimate.items < real_items || estimate.bytes < real_bytes) {
    reporter.items_scanned().fetch_add(rise(estimate.items, real_items), std::memory_order_relaxed);
    reporter.bytes_scanned().fetch_add(rise(estimate.bytes, real_bytes), std::memory_order_relaxed);
    reporter.report_progress(stage, path);
  }
  // If neither count was overestimated, nothing needs lowering.
  if (real_items >= estimate.items && real_bytes >= estimate.bytes) {
    estimate.settled = true;
    return;
  }
  // Continuing the example: subtracts 0 items and 200 bytes, stopping at 0 if the counters were
  // already lower.
  ProgressReporter::saturating_subtract(reporter.items_scanned(), rise(real_items, estimate.items));
  ProgressReporter::saturating_subtract(reporter.bytes_scanned(), rise(real_bytes, estimate.bytes));
  reporter.report_progress(stage, path);
  estimate.settled = true;
}

} // namespace quillvane_core::shared
