#pragma once
// Throttled progress of a long operation.
//
// Workers count their work in a ProgressReporter; a snapshot (OperationProgress)
// goes to the ProgressSink at most once per 100 ms however many threads report,
// unless a caller asks for one at once. The throttle and the elapsed time run
// on a monotonic clock, so a wall clock stepped backwards cannot freeze progress.
//
// Threading: a reporter is shared by any number of threads. Every counter is an
// atomic; the throttle is a compare-and-swap on the last emit time, so of
// several threads that pass the 100 ms test together exactly one publishes. The
// sink runs on the reporting thread. A snapshot is not a consistent cut across
// counters. The common path of report_progress is one clock read and one atomic
// load: no lock, and nothing is allocated unless a snapshot is published.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quillvane_core::shared {

enum class OperationStage : std::uint8_t {
  Analyzing = 0,
  ValidatingFiles = 1,
  HashingFiles = 2,
  DiscoveringApplications = 3,
  CheckingProcesses = 4,
  ValidatingApplications = 5,
  InspectingApplications = 6,
};

// The stage's word on the IPC: "analyzing", "validatingFiles", ...
std::string_view operation_stage_word(OperationStage stage);

struct OperationProgress {
  std::uint64_t operationId = 0;
  OperationStage currentStage = OperationStage::Analyzing;
  std::string currentPath; // display form of the path given with the report
  std::uint64_t itemsScanned = 0;
  std::uint64_t bytesScanned = 0;
  std::uint64_t completedSteps = 0;
  std::uint64_t totalSteps = 0;
  std::uint64_t foundItems = 0;
  std::uint64_t foundBytes = 0;
  std::uint64_t elapsedMs = 0;

  friend bool operator==(const OperationProgress&, const OperationProgress&) = default;
};

// Receives each snapshot; may be called from any thread and must not fail
// towards the reporter (an exception it throws is dropped).
using ProgressSink = std::function<void(const OperationProgress&)>;

// Milliseconds of a monotonic clock.
using MonotonicClock = std::uint64_t (*)();
std::uint64_t steady_clock_ms();

inline constexpr std::uint64_t kProgressIntervalMs = 100;

class ProgressReporter;

// An estimate a caller has already added to a reporter's counters, settled later
// by adjust_progress_totals with the real counts.
struct ProgressEstimate {
  ProgressReporter* reporter = nullptr;
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  bool settled = false;
};

class ProgressReporter {
public:
  ProgressReporter(std::uint64_t operation_id, ProgressSink sink, std::uint64_t total_steps,
                   MonotonicClock clock = &steady_clock_ms);
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  // Publishes unless a snapshot went out less than 100 ms ago.
  void report_progress(OperationStage stage, const std::filesystem::path& path);
  // Publishes at once.
  void report_progress_now(OperationStage stage, const std::filesystem::path& path);
  // One completed step (never past total steps), and one found item of `bytes`
  // when bytes > 0; then report_progress, whether or not a step was counted.
  void complete_progress_step(OperationStage stage, const std::filesystem::path& path,
                              std::uint64_t bytes);

  std::atomic<std::uint64_t>& items_scanned() { return items_scanned_; }
  std::atomic<std::uint64_t>& bytes_scanned() { return bytes_scanned_; }
  std::atomic<std::uint64_t>& found_items() { return found_items_; }
  std::atomic<std::uint64_t>& found_bytes() { return found_bytes_; }
  std::uint64_t completed_steps() const { return completed_steps_.load(std::memory_order_relaxed); }
  std::uint64_t total_steps() const { return total_steps_.load(std::memory_order_relaxed); }
  // For work that learns its number of steps only after it began reporting.
  void set_total_steps(std::uint64_t total) {
    total_steps_.store(total, std::memory_order_relaxed);
  }
  std::uint64_t operation_id() const { return operation_id_; }
  // Wall-clock milliseconds since the Unix epoch at creation (0 before the epoch).
  std::uint64_t started_at_ms() const { return started_at_ms_; }

  // Subtracts, stopping at 0 instead of wrapping.
  static void saturating_subtract(std::atomic<std::uint64_t>& counter, std::uint64_t amount);

private:
  // Time on the reporter's own monotonic scale: 1 at creation, so 0 in last
  // emit means "nothing published yet".
  std::uint64_t now() const { return clock_() - origin_ + 1; }
  void publish(OperationStage stage, const std::filesystem::path& path, std::uint64_t now);

  ProgressSink sink_;
  const std::uint64_t operation_id_;
  std::atomic<std::uint64_t> total_steps_;
  const MonotonicClock clock_;
  const std::uint64_t origin_;
  const std::uint64_t started_at_ms_;
  std::atomic<std::uint64_t> last_emit_{0};
  std::atomic<std::uint64_t> items_scanned_{0};
  std::atomic<std::uint64_t> bytes_scanned_{0};
  std::atomic<std::uint64_t> completed_steps_{0};
  std::atomic<std::uint64_t> found_items_{0};
  std::atomic<std::uint64_t> found_bytes_{0};
};

// Settles an estimate with the real counts: raises what was under-estimated and
// reports, then lowers what was over-estimated (saturating at 0) and reports.
// An estimate already settled is left alone.
void adjust_progress_totals(ProgressEstimate& estimate, OperationStage stage,
                            const std::filesystem::path& path, std::uint64_t real_items,
                            std::uint64_t real_bytes);

} // namespace quillvane_core::shared
