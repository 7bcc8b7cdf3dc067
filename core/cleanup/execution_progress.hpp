#pragma once
// The live state of one cleanup execution and the records it emits as
// "cleanup-execution-progress": the planned rules, the rule being worked on,
// the path last deleted (at most every 80 ms per rule) and running totals.
// Every emission is explicit; only the per-item updates are throttled.
//
// Threading: owned by one execution and used on its thread only.
#include "core/cleanup/models.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_core::cleanup {

using ExecutionProgressEmitter = std::function<void(const CleanupExecutionProgress&)>;
using TrackerClock = std::function<std::chrono::steady_clock::time_point()>;

class CleanupExecutionTracker {
public:
  CleanupExecutionTracker(std::vector<std::string> planned_rule_ids,
                          ExecutionProgressEmitter emitter,
                          TrackerClock clock = &std::chrono::steady_clock::now);

  void begin_cleanup_rule();
  void record_rule_measurement(std::uint64_t items, std::uint64_t bytes);
  void record_cleanup_item_progress(std::string_view rule_id, const std::filesystem::path& item,
                                    std::uint64_t released_bytes, std::uint64_t removed_items);
  void complete_cleanup_rule(const CleanupActionResult& result);
  void emit(CleanupExecutionStage stage, std::optional<std::string> current_rule_id);
  // Every planned rule counted as validated, announced by the next record.
  void mark_all_validated() { validated_ = total_; }

  CleanupExecutionProgress snapshot(CleanupExecutionStage stage,
                                    std::optional<std::string> rule_id) const;

private:
  ExecutionProgressEmitter emitter_;
  TrackerClock clock_;
  std::vector<std::string> planned_;
  std::vector<CleanupRuleProgress> completed_;
  std::optional<std::string> current_item_;
  std::optional<std::chrono::steady_clock::time_point> last_item_emit_;
  std::chrono::steady_clock::time_point created_;
  std::uint64_t total_ = 0;
  std::uint64_t validated_ = 0;
  std::uint64_t completed_count_ = 0;
  std::uint64_t checked_items_ = 0;
  std::uint64_t checked_bytes_ = 0;
  std::uint64_t finished_items_ = 0;
  std::uint64_t finished_bytes_ = 0;
  std::uint64_t current_items_ = 0;
  std::uint64_t current_bytes_ = 0;
};

} // namespace quillvane_core::cleanup
