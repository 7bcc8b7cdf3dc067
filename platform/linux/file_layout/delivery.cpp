/*
 * Turns a gathered folder tree and its candidate list into the events of a volume-layout analysis.
 * deliver_volume_layout works in fixed stages over vectors indexed like `folders`. It marks
 * visible folders, seeds their totals, counts each folder's visible children, sums totals upward
 * in post-order and counts candidates. Only after all of that does it call the progress callback
 * and the consumer. Folder paths are rebuilt from parent links through layout_folder_text, and
 * CandidateCheck reuses one protected-location check across consecutive candidates of the same
 * folder.
 */
#include "platform/linux/file_layout/delivery.hpp"

#include "platform/linux/file_layout/scan.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/saturating.hpp"

#include <deque>
#include <iterator>

namespace quillvane_platform::linux_host::file_layout {

namespace {

using contracts::VolumeLayoutOutcome;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::checked_add;
using Clock = std::chrono::steady_clock;

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_platform::windows::file_layout");
  return kLogger;
}

// Uses the steady clock, so a change of the wall clock cannot make it jump; the result is
// truncated to whole milliseconds.
std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// An empty check means the work can never be cancelled.
bool cancelled(const contracts::CancellationCheck& check) {
  return check && check();
}

} // namespace

// Collects up to 256 indices while climbing toward a folder that holds a whole path, then writes
// from there downward. Example: root "/mnt" (whole path), 1 = "a" under 0 and 2 = "b" under 1 give
// chain [2, 1], then "/mnt", "/mnt/a", "/mnt/a/b".
void layout_folder_text(const std::vector<LayoutFolder>& folders, std::uint32_t index,
                        std::string& out) {
  std::uint32_t chain[256];
  std::size_t depth = 0;
  std::uint32_t at = index;
  while (!folders[at].whole_path && folders[at].parent != kNoParent && depth < std::size(chain)) {
    chain[depth++] = at;
    at = folders[at].parent;
  }
  // A chain deeper than the buffer starts from its upper part's own text.
  if (!folders[at].whole_path && folders[at].parent != kNoParent) {
    layout_folder_text(folders, at, out);
  } else {
    // Assigning rather than appending lets callers reuse one buffer for many folders.
    out.assign(folders[at].name);
  }
  // Joined as `/` joins paths: one separator, none after a trailing one.
  for (std::size_t i = depth; i-- > 0;) {
    // A root of "/" yields "/a", not "//a".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(folders[chain[i]].name);
  }
}

namespace {
std::filesystem::path layout_folder_path(const std::vector<LayoutFolder>& folders,
                                         std::uint32_t index) {
  std::string text;
  layout_folder_text(folders, index, text);
  return std::filesystem::path(std::move(text));
}
} // namespace

// Splits off the folder part. A path with no slash, or one ending in a slash, is checked by
// itself, and "/x" has the folder "/". The cached check is rebuilt only when the folder changes,
// so "/d/a/x" then "/d/a/y" share one check, while "/d/b/z" makes a new one.
bool CandidateCheck::allows(const std::filesystem::path& candidate) {
  const std::string_view text = candidate.native();
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == text.size()) {
    return protected_check_allows(candidate, root_, level_);
  }
  const std::string_view folder = text.substr(0, slash == 0 ? 1 : slash);
  if (!folder_ || folder_->folder() != folder) folder_.emplace(folder, root_, level_);
  return !folder_->is_protected(text.substr(slash + 1));
}

namespace {
// The level at which candidates are delivered: System, or Strict when the
// request asks for it.
contracts::ProtectionLevel candidate_level(contracts::ProtectionLevel requested) {
  // Off and System both become System, so candidates are never delivered with less than system
  // protection.
  return requested == contracts::ProtectionLevel::Strict ? contracts::ProtectionLevel::Strict
                                                         : contracts::ProtectionLevel::System;
}
} // namespace

VolumeLayoutOutcome volume_layout_failure(std::string text, Clock::time_point start) {
  // The line is built only when info logging is on; the failure outcome is returned either way.
  if (log().enabled(logging::Level::Info)) {
    log().info(LogLine("windows_file_layout_analysis_fallback")
                   .field("reason", fast_path_failure_reason(text))
                   .error_digest("error_digest", text)
                   .field("elapsed_ms", ms_since(start)));
  }
  return VolumeLayoutOutcome::fast_path_failure(std::move(text));
}

VolumeLayoutOutcome
deliver_volume_layout(std::vector<LayoutFolder> folders, std::vector<LayoutCandidate> candidates,
                      const LayoutCounts& counts, const contracts::VolumeLayoutRequest& request,
                      const contracts::VolumeLayoutConsumer& consumer, Clock::time_point start,
                      const contracts::LayoutCandidateConsumer* with_status) {
  const auto& is_cancelled = request.is_cancelled;
  const auto& root = request.root;
  const auto failure = [&](std::string text) {
    return volume_layout_failure(std::move(text), start);
  };
  const std::size_t count = folders.size();
  // 1. Visibility: the filter and the protected-location check, each folder by itself.
  std::vector<char> visible(count, 0);
  std::string text; // one buffer for every folder's path text
  std::size_t visible_count = 0;
  // Index 0, the root, is never tested here; it always counts as visible through root_or_visible.
  for (std::size_t i = 1; i < count; ++i) {
    if (cancelled(is_cancelled)) return VolumeLayoutOutcome::cancelled();
    if (!folders[i].eligible) continue;
    layout_folder_text(folders, static_cast<std::uint32_t>(i), text);
    if (request.exclude && request.exclude(std::filesystem::path(text))) continue;
    if (!protected_text_allows(text, root, request.protection)) continue;
    visible[i] = 1;
    ++visible_count;
  }
  // Testing kNoParent first keeps the root's parent from indexing past `visible`.
  const auto root_or_visible = [&](std::uint32_t i) {
    return i == 0 || (i != kNoParent && visible[i] != 0);
  };
  // 2. Totals of the root and the visible folders; hidden ones count once in their parent.
  std::vector<DirectTotals> totals(count);
  // Hidden folders keep zero totals, so their files reach no total at all; only the skipped item
  // added below stands for them.
  for (std::size_t i = 0; i < count; ++i) {
    if (root_or_visible(static_cast<std::uint32_t>(i))) totals[i] = folders[i].direct;
  }
  for (std::size_t i = 1; i < count; ++i) {
    if (cancelled(is_cancelled)) return VolumeLayoutOutcome::cancelled();
    const auto parent = folders[i].parent;
    // A vanished folder adds nothing. A hidden folder under a hidden parent adds nothing either,
    // since that parent already counts as one item.
    if (visible[i] || !folders[i].counts_when_hidden || !root_or_visible(parent)) continue;
    // checked_add answers false instead of wrapping, and the whole analysis then fails.
    if (!checked_add(totals[parent].skipped, 1)) return failure("directory_skipped_count_overflow");
  }
  // 3. Pending children of every visible folder and of the root.
  std::vector<std::uint64_t> pending(count, 0);
  for (std::size_t i = 1; i < count; ++i) {
    if (!visible[i]) continue;
    const auto parent = folders[i].parent;
    if (!root_or_visible(parent)) return failure("eligible_directory_parent_missing");
    if (!checked_add(pending[parent], 1)) return failure("directory_child_count_overflow");
  }
  // 4. Post-order totals: a folder is done once all its children are.
  std::deque<std::uint32_t> queue;
  // Leaves start the queue; each folder is taken once all its visible children have added into it,
  // so parents always follow their children.
  for (std::size_t i = 1; i < count; ++i) {
    if (visible[i] && pending[i] == 0) queue.push_back(static_cast<std::uint32_t>(i));
  }
  std::vector<std::uint32_t> post_order;
  post_order.reserve(visible_count + 1);
  // Example: root 0 with 1 and 3 below it, and 2 below 1. The queue starts as [2, 3]. Folder 2
  // frees 1, folder 3 lowers the root's pending count to 1, and folder 1 lowers it to 0. That
  // gives [2, 3, 1], with the root appended after.
  while (!queue.empty()) {
    if (cancelled(is_cancelled)) return VolumeLayoutOutcome::cancelled();
    const auto index = queue.front();
    queue.pop_front();
    const auto parent = folders[index].parent;
    const auto& own = totals[index];
    auto& into = totals[parent];
    if (!checked_add(into.bytes, own.bytes)) return failure("directory_bytes_overflow");
    if (!checked_add(into.files, own.files)) return failure("directory_file_count_overflow");
    if (!checked_add(into.skipped, own.skipped)) return failure("directory_skipped_count_overflow");
    post_order.push_back(index);
    // The root is never queued; it is appended once the loop ends.
    if (--pending[parent] == 0 && parent != 0) queue.push_back(parent);
  }
  // Visible folders left unprocessed mean their parent links loop without reaching the root.
  if (post_order.size() < visible_count || pending[0] != 0) {
    return failure("directory_aggregation_cycle");
  }
  post_order.push_back(0);
  // 5. Candidate count.
  std::uint64_t candidate_count = 0;
  // Counted at the System level whatever level the request asks, and independently of delivery.
  CandidateCheck counted(root, contracts::ProtectionLevel::System);
  for (const auto& candidate : candidates) {
    if (counted.allows(candidate.path) && !checked_add(candidate_count, 1)) {
      return failure("candidate_count_overflow");
    }
  }
  // 6. Delivery.
  const auto& root_totals = totals[0];
  // Only what progress has not yet reported goes out: 100 files in total with 60 already reported
  // sends 40. The >= tests keep the subtraction from wrapping.
  if (request.progress && root_totals.files >= counts.reported_files &&
      root_totals.bytes >= counts.reported_bytes) {
    request.progress(root, root_totals.files - counts.reported_files,
                     root_totals.bytes - counts.reported_bytes);
  }
  // Taken here so that consumer_ms covers only the delivery, while elapsed_ms in the log covers
  // the whole analysis.
  const auto delivery_start = Clock::now();
  for (const auto index : post_order) {
    // With a status consumer this loop ends at once, leaving out every folder event.
    if (with_status) break;
    if (cancelled(is_cancelled)) return VolumeLayoutOutcome::cancelled();
    const auto& own = totals[index];
    auto delivered = consumer(contracts::VolumeLayoutDirectoryEvent{
        layout_folder_path(folders, index), own.bytes, own.files, own.skipped});
    if (!delivered) return VolumeLayoutOutcome::consumer_failure(std::move(delivered.error()));
  }
  CandidateCheck delivers(root, candidate_level(request.protection));
  // Paths are moved into the consumer, so `candidates` is spent after this loop.
  for (auto& candidate : candidates) {
    if (cancelled(is_cancelled)) return VolumeLayoutOutcome::cancelled();
    if (!delivers.allows(candidate.path)) continue;
    // The status pointer is null when the analysis read no status, and it points into the
    // candidate only for the duration of the call.
    auto delivered =
        with_status ? (*with_status)(std::move(candidate.path),
                                     candidate.status ? &*candidate.status : nullptr)
                    : consumer(contracts::VolumeLayoutCandidateEvent{std::move(candidate.path)});
    if (!delivered) return VolumeLayoutOutcome::consumer_failure(std::move(delivered.error()));
  }
  // The directory count is the post-order length, with the root included.
  contracts::VolumeLayoutSummary summary{"windows_file_layout_aggregate",
                                         root_totals.bytes,
                                         root_totals.files,
                                         root_totals.skipped,
                                         counts.pages,
                                         counts.entries,
                                         static_cast<std::uint64_t>(post_order.size()),
                                         candidate_count,
                                         counts.returned_bytes,
                                         ms_since(delivery_start)};
  log().info(LogLine("windows_file_layout_analysis_finished")
                 .field("pages", summary.pages)
                 .field("entries", summary.entries)
                 .field("directories", summary.directories)
                 .field("candidates", summary.candidates)
                 .field("returned_bytes", summary.returned_bytes)
                 .field("consumer_ms", summary.consumer_ms)
                 .field("elapsed_ms", ms_since(start)));
  return VolumeLayoutOutcome::completed(std::move(summary));
}

} // namespace quillvane_platform::linux_host::file_layout
