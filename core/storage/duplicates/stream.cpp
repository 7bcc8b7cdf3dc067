/*
 * Counts every group a scan offers and forwards at most kStreamGroupLimit of them to a sink in
 * numbered batches of up to kStreamBatchGroupLimit. Groups are held back while the last batch is
 * younger than kStreamBatchIntervalMs. push_groups updates totals and queues, flush_batch builds
 * and sends one batch, and finish sends what the interval allows at the end. All counters saturate
 * instead of wrapping.
 */
#include "core/storage/duplicates/stream.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/progress.hpp"
#include "platform/support/saturating.hpp"

#include <algorithm>

namespace quillvane_core::storage::duplicates {

using quillvane_platform::support::saturating_add;

// Null clocks fall back to steady_clock_ms and now_ms; the monotonic clock paces batches, and the
// wall clock measures time since started_at_ms.
DuplicateGroupStream::DuplicateGroupStream(DuplicateGroupSink sink, std::uint64_t operation_id,
                                           std::uint64_t started_at_ms, Clock monotonic_ms,
                                           Clock wall_ms)
    : sink_(std::move(sink)), operation_id_(operation_id), started_at_ms_(started_at_ms),
      monotonic_ms_(monotonic_ms ? monotonic_ms : &shared::steady_clock_ms),
      wall_ms_(wall_ms ? wall_ms : &filesystem::now_ms) {}

// Never true before the first batch, so the first push sends at once, and not true when the
// monotonic clock reads earlier than the last batch. Example: a batch at 1000 and a push at 1050
// holds the groups; at 1100 they are sent.
bool DuplicateGroupStream::within_interval(std::uint64_t monotonic_now) const {
  return sequence_ != 0 && monotonic_now >= last_batch_at_ &&
         monotonic_now - last_batch_at_ < kStreamBatchIntervalMs;
}

void DuplicateGroupStream::push_groups(std::vector<DuplicateFileGroup> groups) {
  if (groups.empty()) return;
  const std::uint64_t wall = wall_ms_();
  const std::uint64_t now = monotonic_ms_();
  // Recorded only for the first non-empty push, floored at zero when the wall clock reads earlier
  // than the start.
  if (!first_group_ms_) first_group_ms_ = wall > started_at_ms_ ? wall - started_at_ms_ : 0;
  for (auto& group : groups) {
    const std::uint64_t entries = group.entries.size();
    found_group_count_ = saturating_add(found_group_count_, 1);
    found_file_count_ =
        saturating_add(found_file_count_, saturating_mul(entries, group.fileCountPerEntry));
    found_total_bytes_ =
        saturating_add(found_total_bytes_, saturating_mul(entries, group.bytesPerFile));
    found_reclaimable_bytes_ = saturating_add(found_reclaimable_bytes_, group.reclaimableBytes);
    // Groups past the limit still add to the totals but are never queued.
    if (accepted_ < kStreamGroupLimit) {
      ++accepted_;
      pending_.push_back(std::move(group));
    }
  }
  if (within_interval(now)) return;
  // At most one batch leaves per push: with 40 queued, 16 go now and 24 wait for later pushes or
  // finish.
  flush_batch(now, wall);
}

void DuplicateGroupStream::finish() {
  if (pending_.empty()) return;
  const std::uint64_t now = monotonic_ms_();
  // A batch younger than the interval means the queue is dropped unsent; otherwise one more batch
  // of up to 16 is sent and anything beyond it is cleared.
  if (within_interval(now)) {
    pending_.clear();
    return;
  }
  flush_batch(now, wall_ms_());
  pending_.clear();
}

void DuplicateGroupStream::flush_batch(std::uint64_t monotonic_now, std::uint64_t wall_now) {
  if (pending_.empty()) return;
  sequence_ = saturating_add(sequence_, 1);
  last_batch_at_ = monotonic_now;
  const std::size_t taken = std::min(pending_.size(), kStreamBatchGroupLimit);
  DuplicateFileGroupBatch batch;
  batch.operationId = operation_id_;
  batch.sequence = sequence_;
  batch.groups.assign(
      std::make_move_iterator(pending_.begin()),
      std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(taken)));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
  // Sequence and counters advance before the sink is consulted, so they count a batch even when
  // the sink is empty or throws.
  batches_sent_ = saturating_add(batches_sent_, 1);
  groups_sent_ = saturating_add(groups_sent_, taken);
  batch.foundGroupCount = found_group_count_;
  batch.foundFileCount = found_file_count_;
  batch.foundTotalBytes = found_total_bytes_;
  batch.foundReclaimableBytes = found_reclaimable_bytes_;
  batch.elapsedMs = wall_now > started_at_ms_ ? wall_now - started_at_ms_ : 0;
  if (!sink_) return;
  try {
    sink_(batch);
  } catch (...) {
    // Delivery problems belong to the sink.
  }
}

} // namespace quillvane_core::storage::duplicates
