#pragma once
// The early preview of a scan's groups: the pipeline offers the first groups
// once they are final, and the stream sends them to the front end in batches
// ("duplicate-files-groups"): at most 40 groups per scan, at most 16 per batch,
// batches at least 100 ms apart (on the monotonic clock). Totals count every
// group offered, streamed or not.
//
// Threading: owned by the scan's thread; the sink is called synchronously on it.
#include "core/storage/duplicates/models.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace quillvane_core::storage::duplicates {

using DuplicateGroupSink = std::function<void(const DuplicateFileGroupBatch&)>;

inline constexpr std::uint64_t kStreamGroupLimit = 40;
inline constexpr std::size_t kStreamBatchGroupLimit = 16;
inline constexpr std::uint64_t kStreamBatchIntervalMs = 100;

class DuplicateGroupStream {
public:
  using Clock = std::uint64_t (*)();

  DuplicateGroupStream(DuplicateGroupSink sink, std::uint64_t operation_id,
                       std::uint64_t started_at_ms, Clock monotonic_ms = nullptr,
                       Clock wall_ms = nullptr);

  void push_groups(std::vector<DuplicateFileGroup> groups);
  void finish();
  void release_sink() { sink_ = nullptr; }

  std::uint64_t batches_sent() const { return batches_sent_; }
  std::uint64_t groups_sent() const { return groups_sent_; }
  std::optional<std::uint64_t> first_group_ms() const { return first_group_ms_; }

private:
  void flush_batch(std::uint64_t monotonic_now, std::uint64_t wall_now);
  bool within_interval(std::uint64_t monotonic_now) const;

  DuplicateGroupSink sink_;
  std::uint64_t operation_id_;
  std::uint64_t started_at_ms_;
  Clock monotonic_ms_;
  Clock wall_ms_;
  std::optional<std::uint64_t> first_group_ms_;
  std::deque<DuplicateFileGroup> pending_;
  std::uint64_t last_batch_at_ = 0;
  std::uint64_t sequence_ = 0;
  std::uint64_t accepted_ = 0;
  std::uint64_t batches_sent_ = 0;
  std::uint64_t groups_sent_ = 0;
  std::uint64_t found_group_count_ = 0, found_file_count_ = 0, found_total_bytes_ = 0,
                found_reclaimable_bytes_ = 0;
};

} // namespace quillvane_core::storage::duplicates
