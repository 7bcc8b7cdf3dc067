#pragma once
// The throttled progress reporter of one duplicate scan: the enumeration counts
// files and bytes, the hash workers name the file they are about to read, the
// pipeline forces its milestones. Of unforced reports at most one goes out per
// 120 ms, across all threads.
//
// Threading: shared by the scan's thread and its hash workers. Counters and the
// last-emit time are atomics and the throttle is one compare-and-swap, so no
// lock is taken; the sink runs on the reporting thread. The throttle runs on
// the monotonic clock; elapsedMs is wall-clock time since the scan started.
#include "core/shared/progress.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <utility>

namespace quillvane_core::storage::duplicates {

inline constexpr std::uint64_t kProgressThrottleMs = 120;

class DuplicateProgressReporter {
public:
  using Clock = std::uint64_t (*)();

  DuplicateProgressReporter(shared::ProgressSink sink, std::uint64_t operation_id,
                            std::uint64_t started_at_ms,
                            Clock monotonic_ms = &shared::steady_clock_ms);

  void report(shared::OperationStage stage, const std::filesystem::path& path, bool force,
              std::uint64_t found_items, std::uint64_t found_bytes);
  void count_file_and_report(shared::OperationStage stage, const std::filesystem::path& path,
                             std::uint64_t bytes);
  void add_scanned_and_report(const std::filesystem::path& path, std::uint64_t items,
                              std::uint64_t bytes);
  std::pair<std::uint64_t, std::uint64_t> scanned_totals() const;
  // Restores both counters; the next report is not held back.
  void set_scanned_totals(std::uint64_t items, std::uint64_t bytes);
  // Drops the sink (and what it holds) before the scan returns.
  void release_sink() { sink_ = nullptr; }

private:
  shared::ProgressSink sink_;
  std::uint64_t operation_id_;
  std::uint64_t started_at_ms_;
  Clock monotonic_ms_;
  // Monotonic milliseconds + 1 of the last record; 0 = none yet.
  std::atomic<std::uint64_t> last_emit_{0};
  std::atomic<std::uint64_t> items_scanned_{0};
  std::atomic<std::uint64_t> bytes_scanned_{0};
};

} // namespace quillvane_core::storage::duplicates
