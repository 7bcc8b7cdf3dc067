/*
 * Runs a cleanup scan: it validates the catalog, decides which rules apply from the installed
 * inventory and running processes, and builds a plan of root tasks. Worker threads claim tasks
 * through a shared atomic index and send per-task results over a bounded channel. The calling
 * thread alone merges those results into per-rule accumulators. A process snapshot and a preview
 * of special cleaners run on their own threads and are joined after the filesystem pass. An early
 * failing return abandons the preview and detaches the snapshot.
 */
#include "core/cleanup/scan.hpp"

#include "core/cleanup/cleaners/registry.hpp"
#include "core/cleanup/rules/protected_paths.hpp"
#include "core/cleanup/rules/tree_visit.hpp"
#include "core/cleanup/rules/validation.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/filesystem/metadata.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <future>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quillvane_core::cleanup {

namespace fs = std::filesystem;
namespace contracts = quillvane_platform::contracts;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::elapsed_ms;
using quillvane_platform::support::paths_equal;
using quillvane_platform::support::saturating_add;
using rules::CatalogRule;
using rules::RootTask;
using rules::ScanPlan;
using shared::CoreError;
using shared::OperationStage;
using shared::ProgressReporter;

namespace {

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger("quillvane_core::cleanup::scan");
  return kLogger;
}

constexpr std::string_view kPreviewThreadName = "quillvane-cleaner-preview";

// For the preview thread, this leaves the OS name as its first 15 characters, "quillvane-clean".
void name_this_thread(std::string_view name) {
  // The OS keeps 15 characters of a thread's name; logs carry the whole name.
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

// Each field saturates, so a sum past the type's maximum stays at the maximum instead of wrapping.
void add_totals(RuleTotals& into, const RuleTotals& from) {
  into.bytes = saturating_add(into.bytes, from.bytes);
  into.fileCount = saturating_add(into.fileCount, from.fileCount);
  into.skippedCount = saturating_add(into.skippedCount, from.skippedCount);
}

void merge_tally(SourceTally& into, const SourceTally& from) {
  into.bytes = saturating_add(into.bytes, from.bytes);
  into.fileCount = saturating_add(into.fileCount, from.fileCount);
  // Keeps the later modification time; an absent time in from never clears one already held.
  if (from.modifiedAtMs && (!into.modifiedAtMs || *from.modifiedAtMs > *into.modifiedAtMs)) {
    into.modifiedAtMs = from.modifiedAtMs;
  }
}

// A rule with no roots reports its progress step against "/".
fs::path first_root_or_slash(const CatalogRule& rule) {
  return rule.roots.empty() ? fs::path("/") : rule.roots.front();
}

// ----- root sizing

std::vector<fs::path> temporary_folders_reached(const fs::path& root) {
  std::vector<fs::path> reached;
  // Keeps folders that lie inside the root and folders that contain it, so a task above a
  // temporary folder and a task below one both see it.
  for (auto& folder : rules::shared_temporary_folders(true)) {
    if (quillvane_platform::support::is_same_or_within(folder, root) ||
        quillvane_platform::support::is_same_or_within(root, folder)) {
      reached.push_back(std::move(folder));
    }
  }
  return reached;
}

// Visitor that sizes one root task. Each owned file is charged to its owning rule, and each entry
// it cannot see is charged as a skip to the rule covering that position. Totals and tallies go
// into this task's own RootTaskResult, which no other worker touches. Only the reporter's scan
// counters are shared, and those are bumped with atomic adds.
class RootSizing final : public rules::TreeVisitor {
public:
  RootSizing(const RootTask& task, const std::vector<CatalogRule>& rules,
             ProgressReporter& reporter, const shared::CancellationToken& token,
             RootTaskResult& result)
      : task_(task), rules_(rules), reporter_(reporter), token_(token), result_(result) {
    // The temporary folders this task reaches: there, another user's file is
    // never removed, so it is never counted either.
    temporary_ = temporary_folders_reached(task.root);
  }

  // Cancellation is checked before every directory and entry, so a cancelled walk ends within one
  // event.
  bool stop() override { return token_.is_cancelled(); }
  // Links, mount points and special files are never sized; each counts as a skip for the rule
  // covering its position.
  void unsafe_entry(const fs::path& path, const rules::EntryFacts&) override {
    count_skipped(path);
  }
  // Progress is reported for every directory offered, but only those needs_traversal allows are
  // entered.
  bool directory(const fs::path& path, const rules::EntryFacts&) override {
    reporter_.report_progress(OperationStage::Analyzing, path);
    return rules::needs_traversal(task_, path, rules_);
  }
  void file(const fs::path& path, const rules::EntryFacts& facts) override {
    // Scan counters grow for every file, owned or not, so progress reflects what was read rather
    // than what was found.
    reporter_.items_scanned().fetch_add(1, std::memory_order_relaxed);
    reporter_.bytes_scanned().fetch_add(facts.size, std::memory_order_relaxed);
    reporter_.report_progress(OperationStage::Analyzing, path);
    const auto* owner = rules::owner_of_entry(task_, path, facts, rules_);
    // A file that no rule owns adds only to progress.
    if (owner == nullptr) return;
    // A file inside a reached temporary folder that belongs to another user counts as one skip for
    // its owner rule and adds no bytes.
    if (is_foreign_temporary_file(path)) {
      auto& totals = result_.totals[owner->rule_index];
      totals.skippedCount = saturating_add(totals.skippedCount, 1);
      return;
    }
    auto& totals = result_.totals[owner->rule_index];
    totals.bytes = saturating_add(totals.bytes, facts.size);
    totals.fileCount = saturating_add(totals.fileCount, 1);
    // Tallies are keyed by the cleanup source holding the file. Files under one source therefore
    // merge into a single entry with summed bytes and the newest time.
    const fs::path source = cleanup_source_for_path(owner->path, path);
    merge_tally(result_.tallies[owner->rule_index][source.native()],
                {facts.size, 1, facts.modified_ms()});
  }
  void unlistable_directory(const fs::path& path) override { count_skipped(path); }
  void listing_error(const fs::path& directory) override { count_skipped(directory); }
  void unreadable_entry(const fs::path& path, bool vanished) override {
    // A vanished entry is not a skip, since it is no longer there to miss.
    if (!vanished) count_skipped(path);
  }

private:
  // lstat runs only for paths inside a temporary folder. If lstat fails, the file is treated as
  // the user's own and counted.
  bool is_foreign_temporary_file(const fs::path& path) const {
    if (temporary_.empty()) return false;
    const bool inside = std::any_of(temporary_.begin(), temporary_.end(), [&](const fs::path& f) {
      return quillvane_platform::support::is_same_or_within(path, f);
    });
    struct stat info {};
    return inside && ::lstat(path.c_str(), &info) == 0 && info.st_uid != ::geteuid();
  }

  // Skips go to the positional owner, found from the path alone; a path with no owner is not
  // counted.
  void count_skipped(const fs::path& path) {
    const auto* owner = rules::positional_owner(task_, path, rules_);
    if (owner == nullptr) return;
    auto& totals = result_.totals[owner->rule_index];
    totals.skippedCount = saturating_add(totals.skippedCount, 1);
  }

  const RootTask& task_;
  const std::vector<CatalogRule>& rules_;
  ProgressReporter& reporter_;
  const shared::CancellationToken& token_;
  RootTaskResult& result_;
  std::vector<fs::path> temporary_;
};

// The one-call aggregate is used only for a safe directory root with exactly one activation, at
// the root itself, whose rule index is in range and whose matcher is All. The root must also reach
// no temporary folder.
bool aggregate_applies(const RootTask& task, const rules::EntryFacts& facts,
                       const std::vector<CatalogRule>& rules) {
  if (!facts.is_directory || facts.is_unsafe || task.activations.size() != 1) return false;
  // The aggregate cannot tell whose a file is.
  if (!temporary_folders_reached(task.root).empty()) return false;
  const auto& only = task.activations.front();
  return only.rule_index < rules.size() && paths_equal(only.path, task.root) &&
         rules[only.rule_index].matcher.kind == rules::DeclarativeMatcherSource::Kind::All;
}

// The whole tree in one platform call; false when the walk must size it instead.
bool measure_by_aggregate(const RootTask& task, ProgressReporter& reporter,
                          const shared::CancellationToken& token, RootTaskResult& result) {
  // Aggregate progress is also tallied locally, so a failed call can take exactly that amount back
  // out of the shared counters.
  std::uint64_t provisional_items = 0, provisional_bytes = 0;
  auto progress = [&](const fs::path& path, std::uint64_t files, std::uint64_t bytes) {
    reporter.items_scanned().fetch_add(files, std::memory_order_relaxed);
    reporter.bytes_scanned().fetch_add(bytes, std::memory_order_relaxed);
    provisional_items += files;
    provisional_bytes += bytes;
    reporter.report_progress(OperationStage::Analyzing, path);
  };
  auto aggregate =
      contracts::aggregate_directory_for_cleanup(task.root, token.as_check(), progress);
  if (!aggregate) {
    ProgressReporter::saturating_subtract(reporter.items_scanned(), provisional_items);
    ProgressReporter::saturating_subtract(reporter.bytes_scanned(), provisional_bytes);
    // A cancelled aggregate still returns true so no fallback walk starts; any other failure is
    // logged and hands sizing to the tree walk.
    if (aggregate.error().cancelled) return true;
    log().warn(LogLine("cleanup_directory_aggregate_fallback")
                   .error_digest_short("error_digest", aggregate.error().message));
    return false;
  }
  // Passes the provisional counts beside the aggregate's final file count and bytes, so the
  // reporter's Analyzing totals can be brought to the final figures.
  shared::ProgressEstimate estimate{&reporter, provisional_items, provisional_bytes, false};
  shared::adjust_progress_totals(estimate, OperationStage::Analyzing, task.root,
                                 aggregate->file_count, aggregate->bytes);
  // All bytes, files and skips go to the single activating rule, and each aggregate entry becomes
  // one source tally.
  const std::size_t rule = task.activations.front().rule_index;
  add_totals(result.totals[rule],
             {aggregate->bytes, aggregate->file_count, aggregate->skipped_count});
  auto& tallies = result.tallies[rule];
  for (const auto& entry : aggregate->entries) {
    merge_tally(tallies[entry.path.native()],
                {entry.bytes, entry.file_count, entry.latest_modified_ms});
  }
  log().debug(LogLine("cleanup_directory_aggregate_finished")
                  .field("strategy", aggregate->strategy)
                  .field("file_count", aggregate->file_count)
                  .field("bytes", aggregate->bytes)
                  .field("skipped_count", aggregate->skipped_count));
  return true;
}

// ----- the fan-out

struct ResultChannel {
  // Bounded queue between the workers and the receiving thread; here its capacity equals the
  // worker count. senders must be set before any worker can call sender_done. receive returns
  // nullopt only once the queue is empty and no senders remain.
  explicit ResultChannel(std::size_t capacity) : capacity(capacity) {}
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<RootTaskResult> queue;
  std::size_t capacity;
  std::size_t senders = 0;

  void send(RootTaskResult result) {
    std::unique_lock lock(mutex);
    // The worker blocks while the queue is full, which bounds how many finished results wait
    // unmerged.
    changed.wait(lock, [&] { return queue.size() < capacity; });
    queue.push_back(std::move(result));
    changed.notify_all();
  }
  void sender_done() {
    std::lock_guard lock(mutex);
    // Each worker calls this once, after its last send; when the count reaches zero, a waiting
    // receive can end.
    --senders;
    changed.notify_all();
  }
  std::optional<RootTaskResult> receive() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !queue.empty() || senders == 0; });
    // Results still queued are delivered before the end is signalled, so no sent result is lost.
    if (queue.empty()) return std::nullopt;
    RootTaskResult result = std::move(queue.front());
    queue.pop_front();
    // Wakes senders blocked on a full queue.
    changed.notify_all();
    return result;
  }
};

void measure_root_task(const RootTask& task, const std::vector<CatalogRule>& rules,
                       ProgressReporter& reporter, const shared::CancellationToken& token,
                       RootTaskResult& result) {
  if (token.is_cancelled()) return;
  auto facts = rules::read_entry_facts(task.root);
  if (!facts) {
    // A root that is not there adds nothing; one that cannot be read is a
    // skipped entry, so its rule never looks clean over what it could not see.
    if (rules::is_unreadable_path(task.root)) {
      // The skip goes to the rule whose root covers the task root's position.
      if (const auto* owner = rules::positional_owner(task, task.root, rules)) {
        auto& totals = result.totals[owner->rule_index];
        totals.skippedCount = saturating_add(totals.skippedCount, 1);
      }
    }
    return;
  }
  // If the aggregate does not apply or falls back, the tree walk sizes the root from the facts
  // already read.
  if (aggregate_applies(task, *facts, rules) && measure_by_aggregate(task, reporter, token, result))
    return;
  RootSizing sizing(task, rules, reporter, token, result);
  rules::visit_tree(task.root, *facts, sizing);
}

// Workers take task indexes from a shared counter, so each task is measured by exactly one worker.
// A worker stops when the indexes run out or the scan is cancelled. Every claimed task sends a
// result, even one cut short by cancellation.
void run_scan_worker(ResultChannel& channel, std::atomic<std::size_t>& next_task,
                     ProgressReporter& reporter, const shared::CancellationToken& token,
                     const ScanPlan& plan) {
  while (!token.is_cancelled()) {
    const std::size_t index = next_task.fetch_add(1);
    if (index >= plan.root_tasks.size()) break;
    // Elapsed time covers the whole task, including an aggregate attempt that fell back to the
    // walk.
    const auto started = std::chrono::steady_clock::now();
    const RootTask& task = plan.root_tasks[index];
    reporter.report_progress(OperationStage::Analyzing, task.root);
    RootTaskResult result;
    measure_root_task(task, plan.rules, reporter, token, result);
    // Results arrive in completion order, so task_index is how the receiver finds the task's
    // activations.
    result.task_index = index;
    result.elapsed_ms = elapsed_ms(started);
    channel.send(std::move(result));
  }
}

// Per-rule state indexed by rule index, written only on the receiving thread; pending holds the
// number of each rule's root tasks not yet merged.
struct Accumulators {
  std::vector<RuleTotals> totals;
  std::vector<std::uint64_t> elapsed;
  std::vector<SourceTallies> tallies;
  std::vector<std::uint64_t> pending;
};

void merge_result(const ScanPlan& plan, RootTaskResult& result, Accumulators& acc,
                  ProgressReporter& reporter, const shared::CancellationToken& token) {
  for (const auto& [rule, totals] : result.totals)
    add_totals(acc.totals[rule], totals);
  for (auto& [rule, tallies] : result.tallies) {
    for (auto& [path, tally] : tallies)
      merge_tally(acc.tallies[rule][path], tally);
  }
  // Each activating rule is charged the task's whole elapsed time, so a task shared by two rules
  // adds to both.
  for (const auto& activation : plan.root_tasks[result.task_index].activations) {
    const std::size_t r = activation.rule_index;
    acc.elapsed[r] = saturating_add(acc.elapsed[r], result.elapsed_ms);
    if (acc.pending[r] > 0) --acc.pending[r];
    // A rule's step completes when its last task merges: with three tasks, pending goes 3, 2, 1,
    // 0, and only the third result completes it. A cancelled scan completes no steps here.
    if (!token.is_cancelled() && acc.pending[r] == 0) {
      reporter.complete_progress_step(OperationStage::Analyzing, first_root_or_slash(plan.rules[r]),
                                      acc.totals[r].bytes);
    }
  }
}

std::expected<std::size_t, std::string> run_scan_workers(std::uint64_t worker_count,
                                                         ProgressReporter& reporter,
                                                         const shared::CancellationToken& token,
                                                         const ScanPlan& plan, Accumulators& acc) {
  ResultChannel channel(worker_count);
  std::atomic<std::size_t> next_task{0};
  std::atomic<bool> panicked{false};
  std::vector<std::thread> workers;
  // senders must equal worker_count before the first thread starts, or an early sender_done could
  // end the drain while others still send.
  channel.senders = worker_count;
  bool spawn_failed = false;
  for (std::uint64_t i = 0; i < worker_count && !spawn_failed; ++i) {
    try {
      // The lambda captures locals by reference; every started thread is joined before this
      // function returns.
      workers.emplace_back([&] {
        try {
          run_scan_worker(channel, next_task, reporter, token, plan);
        } catch (...) {
          // A thrown exception is only recorded; sender_done still runs, so the receiver is not
          // left waiting.
          panicked = true;
        }
        channel.sender_done();
      });
    } catch (const std::system_error&) {
      // The workers already started still send: their results are drained
      // below before the failure is answered.
      spawn_failed = true;
      // The thread that failed to start and each one never attempted give up their sender slot, so
      // receive still ends.
      for (std::uint64_t k = i; k < worker_count; ++k)
        channel.sender_done();
    }
  }
  std::size_t received = 0;
  while (auto result = channel.receive()) {
    ++received;
    // A result with an out-of-range index still counts as received but is not merged.
    if (result->task_index < plan.root_tasks.size())
      merge_result(plan, *result, acc, reporter, token);
  }
  // By now every worker has called sender_done, so joining does not wait on any further work.
  for (auto& worker : workers)
    worker.join();
  // Failures are answered after the join in this order: spawn failure, worker exception,
  // cancellation, then results missing.
  if (spawn_failed) return std::unexpected("failed to spawn thread");
  if (panicked) return std::unexpected("cleanup scan worker terminated unexpectedly");
  if (token.is_cancelled()) return std::unexpected("scan cancelled");
  if (received < plan.root_tasks.size()) {
    return std::unexpected("cleanup scan incomplete: expected " +
                           std::to_string(plan.root_tasks.size()) + ", completed " +
                           std::to_string(received));
  }
  return received;
}

// ----- preview thread

struct CleanerPreviewHandle {
  // Empty when the thread could not start; otherwise it will hold the preview's list or its
  // exception.
  std::optional<std::future<std::vector<CleanupRuleSummary>>> result;
  std::thread thread;
  // Shared with the preview thread's cancel check, so the flag stays valid for as long as the
  // thread reads it.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point started;

  CleanerPreviewHandle() = default;
  CleanerPreviewHandle(CleanerPreviewHandle&&) = default;
  // A moved-from handle holds no joinable thread, so only the live handle stops and joins.
  ~CleanerPreviewHandle() { abandon(); }

  // A failing scan: the preview is told to stop and waited for; its list is dropped.
  void abandon() {
    if (!thread.joinable()) return;
    stop->store(true);
    thread.join();
    try {
      // get() is called only to surface a stored exception as a warning; any value is discarded.
      if (result) result->get();
    } catch (...) {
      log().warn(LogLine("cleanup_cleaner_preview_failed reason=workerPanickedDuringCleanup"));
    }
    result.reset();
  }
};

// The preview thread gets its own inventory and roots, plus copies of the token and the shared
// reporter. If the thread cannot start, the handle comes back with no thread and no future.
CleanerPreviewHandle spawn_cleaner_preview(InstalledInventory inventory,
                                           std::vector<std::string> project_roots, bool deep,
                                           shared::CancellationToken token,
                                           std::shared_ptr<ProgressReporter> reporter) {
  CleanerPreviewHandle handle;
  std::promise<std::vector<CleanupRuleSummary>> promise;
  auto future = promise.get_future();
  auto stop = handle.stop;
  try {
    handle.thread =
        std::thread([promise = std::move(promise), inventory = std::move(inventory),
                     roots = std::move(project_roots), deep, token, reporter, stop]() mutable {
          name_this_thread(kPreviewThreadName);
          try {
            cleaners::CleanerPreviewContext context{
                inventory,
                roots,
                deep,
                [token, stop] { return token.is_cancelled() || stop->load(); },
                [reporter](const fs::path& path) {
                  reporter->report_progress(OperationStage::Analyzing, path);
                },
                [reporter](const fs::path& path, std::uint64_t items, std::uint64_t bytes) {
                  reporter->items_scanned().fetch_add(items, std::memory_order_relaxed);
                  reporter->bytes_scanned().fetch_add(bytes, std::memory_order_relaxed);
                  reporter->report_progress(OperationStage::Analyzing, path);
                }};
            promise.set_value(cleaners::preview_cleaner_groups(context));
          } catch (...) {
            promise.set_exception(std::current_exception());
          }
        });
    // The future is stored only after the thread exists, so result is set exactly when the thread
    // is joinable.
    handle.result = std::move(future);
  } catch (const std::system_error& error) {
    log().warn(LogLine("cleanup_cleaner_preview_failed reason=workerSpawnFailed")
                   .error_digest("error_digest", error.what()));
  }
  // started is taken after the spawn, and even when the spawn failed, so wall_ms is always
  // measured from here.
  handle.started = std::chrono::steady_clock::now();
  return handle;
}

struct PreviewAnswer {
  std::vector<CleanupRuleSummary> summaries;
  std::uint64_t wall_ms = 0;
  std::uint64_t wait_ms = 0;
};

// Waits for the preview. A preview that threw or never started is answered with
// fallback_cleaner_descriptors, so the scan always has a cleaner list. wall_ms runs from the spawn
// and wait_ms only from this call; the gap between them is time the preview overlapped other work.
PreviewAnswer join_cleaner_preview(CleanerPreviewHandle handle) {
  const auto wait_started = std::chrono::steady_clock::now();
  PreviewAnswer answer;
  if (handle.thread.joinable()) {
    handle.thread.join();
    try {
      answer.summaries = handle.result->get();
    } catch (...) {
      log().warn(LogLine("cleanup_cleaner_preview_failed reason=workerPanicked"));
      answer.summaries = cleaners::fallback_cleaner_descriptors();
    }
    handle.result.reset();
  } else {
    answer.summaries = cleaners::fallback_cleaner_descriptors();
  }
  answer.wall_ms = elapsed_ms(handle.started);
  answer.wait_ms = elapsed_ms(wait_started);
  return answer;
}

// ----- process snapshot thread

struct SnapshotAnswer {
  std::expected<RunningProcesses, std::string> result;
  std::uint64_t elapsed_ms = 0;
};

struct SnapshotSlot {
  std::optional<std::future<SnapshotAnswer>> future;
  std::thread thread;
  ~SnapshotSlot() {
    // A failed scan does not wait for the snapshot: it ends on its own.
    if (thread.joinable()) thread.detach();
  }
};

// With no capture function, the snapshot succeeds with an empty RunningProcesses. Elapsed time is
// measured on the snapshot thread and covers only the capture.
void start_process_snapshot(SnapshotSlot& slot,
                            std::function<std::expected<RunningProcesses, std::string>()> capture) {
  std::promise<SnapshotAnswer> promise;
  slot.future = promise.get_future();
  slot.thread = std::thread([promise = std::move(promise), capture = std::move(capture)]() mutable {
    const auto started = std::chrono::steady_clock::now();
    try {
      auto result =
          capture ? capture() : std::expected<RunningProcesses, std::string>(RunningProcesses{});
      promise.set_value({std::move(result), elapsed_ms(started)});
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
}

// Returns nullopt when no snapshot was started, when the capture reported an error, or when it
// threw; the last two are logged. A second call finds the thread already joined and returns
// nullopt.
std::optional<RunningProcesses> join_process_snapshot(SnapshotSlot& slot) {
  if (!slot.thread.joinable()) return std::nullopt;
  slot.thread.join();
  try {
    SnapshotAnswer answer = slot.future->get();
    if (answer.result) {
      log().debug(
          LogLine("process_snapshot_capture_finished").field("elapsed_ms", answer.elapsed_ms));
      return std::move(*answer.result);
    }
    log().warn(LogLine("process_snapshot_capture_failed")
                   .field("elapsed_ms", answer.elapsed_ms)
                   .error_digest("error_digest", answer.result.error()));
  } catch (...) {
    log().error(LogLine("process_snapshot_worker_panicked"));
  }
  return std::nullopt;
}

std::string group_count_text(const std::vector<CleanupRuleSummary>& summaries) {
  // Only selectable summaries are counted; std::map orders the group words, so two selectable
  // summaries in group a and one in group b read "a:2,b:1".
  std::map<std::string, std::uint64_t> counts;
  for (const auto& s : summaries) {
    if (s.selectable) ++counts[std::string(group_word(s.group))];
  }
  std::string text;
  for (const auto& [word, count] : counts) {
    if (!text.empty()) text.push_back(',');
    text += word + ":" + std::to_string(count);
  }
  return text;
}

bool source_before(const CleanupRuleSource& a, const CleanupRuleSource& b) {
  // Larger sources come first; equal sizes are ordered by path.
  if (a.bytes != b.bytes) return a.bytes > b.bytes;
  return a.path < b.path;
}

} // namespace

// ----- public pieces

std::uint64_t available_scan_workers() {
  // Counts the CPUs this process may run on. A failed query or a zero count assumes two, and the
  // result is capped at four: eight allowed CPUs give 4, and one gives 1.
  cpu_set_t set;
  CPU_ZERO(&set);
  std::uint64_t count = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
    count = static_cast<std::uint64_t>(CPU_COUNT(&set));
  if (count == 0) count = 2;
  return std::min<std::uint64_t>(count, 4);
}

SchedulerConfiguration configure_scan_scheduler(const ScanPlan& plan,
                                                const std::vector<contracts::Volume>& volumes,
                                                std::uint64_t available_workers) {
  // An available count of zero is treated as one.
  std::uint64_t limit = std::max<std::uint64_t>(available_workers, 1);
  std::set<contracts::StorageKind> classes;
  for (const auto& task : plan.root_tasks) {
    auto volume = std::find_if(volumes.begin(), volumes.end(), [&](const contracts::Volume& v) {
      return paths_equal(v.mountPoint, task.volume);
    });
    if (volume == volumes.end()) {
      // Any task on an unlisted volume forces a single worker and adds the Unknown storage class.
      limit = 1;
      classes.insert(contracts::StorageKind::Unknown);
    } else {
      // The limit is the smallest read concurrency over all tasks' volumes, where zero counts as
      // one. With available 4 and volumes allowing 4 and 2, the limit is 2.
      limit = std::min(limit, std::max<std::uint64_t>(volume->readConcurrency, 1));
      classes.insert(volume->storageKind);
    }
  }
  SchedulerConfiguration configuration;
  // Never more workers than tasks and never fewer than one: a limit of 2 with one task gives 1.
  configuration.worker_count =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(limit, plan.root_tasks.size()));
  // The classes come from a std::set, so they are joined with commas in the set's order with no
  // repeats.
  for (auto kind : classes) {
    if (!configuration.device_classes.empty()) configuration.device_classes.push_back(',');
    configuration.device_classes += contracts::storage_kind_word(kind);
  }
  return configuration;
}

namespace {
std::expected<std::vector<RuleScanMeasurement>, std::string>
run_scan_tasks(const ScanPlan& plan, ProgressReporter& reporter,
               const shared::CancellationToken& token, std::uint64_t worker_count) {
  Accumulators acc;
  const std::size_t n = plan.rules.size();
  acc.totals.resize(n);
  acc.elapsed.resize(n);
  acc.tallies.resize(n);
  // pending is seeded with each rule's task count before any worker starts, so merge_result can
  // tell which result is a rule's last.
  acc.pending.assign(n, 0);
  for (const auto& task : plan.root_tasks) {
    for (const auto& a : task.activations)
      ++acc.pending[a.rule_index];
  }
  // An empty plan starts no workers and yields all-zero measurements.
  if (!plan.root_tasks.empty()) {
    auto received = run_scan_workers(worker_count, reporter, token, plan, acc);
    if (!received) return std::unexpected(received.error());
    log().debug(LogLine("cleanup_scan_scheduler_finished")
                    .field("worker_count", worker_count)
                    .field("task_count", plan.root_tasks.size())
                    .field("completed_task_count", *received)
                    .field("cancelled", token.is_cancelled()));
  }
  std::vector<RuleScanMeasurement> measurements(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Tallies are moved out, because acc is not read again.
    measurements[i] = {acc.totals[i].bytes, acc.totals[i].fileCount, acc.totals[i].skippedCount,
                       acc.elapsed[i], std::move(acc.tallies[i])};
  }
  return measurements;
}
} // namespace

std::pair<std::vector<CleanupRuleSource>, std::uint64_t>
collect_rule_sources(const SourceTallies& tallies) {
  std::vector<CleanupRuleSource> sources;
  for (const auto& [path, tally] : tallies) {
    // Sources with both zero bytes and zero files are dropped, so a source holding only empty
    // files is kept.
    if (tally.bytes == 0 && tally.fileCount == 0) continue;
    // Paths become UTF-8 lossily, so a name that is not valid UTF-8 still yields a source.
    sources.push_back({quillvane_platform::support::lossy_utf8(path), tally.bytes, tally.fileCount,
                       tally.modifiedAtMs, std::nullopt});
  }
  std::stable_sort(sources.begin(), sources.end(), source_before);
  const std::uint64_t count = sources.size();
  // The count is the number of sources kept after dropping empty ones.
  return {std::move(sources), count};
}

namespace {
// Summaries of the plan's rules from their measurements, in plan order.
std::vector<CleanupRuleSummary>
build_rule_summaries(const std::vector<CatalogRule>& rules,
                     const std::vector<RuleScanMeasurement>& measurements,
                     const std::vector<bool>& applicable, const RunningProcesses* processes) {
  std::vector<CleanupRuleSummary> summaries;
  summaries.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const CatalogRule& rule = rules[i];
    const RuleScanMeasurement& m = measurements[i];
    CleanupRuleSummary s;
    s.ruleId = rule.id;
    s.category = rule.category;
    s.group = group_of_category(rule.category);
    // Any risk other than Safe is shown as Recoverable.
    s.risk = rule.risk == rules::SourceRisk::Safe ? CleanupRisk::Safe : CleanupRisk::Recoverable;
    s.defaultSelected = rule.default_selected;
    s.recommendedSelected = rule.recommended_selected;
    s.requiresAppClose = rule.requires_app_close;
    s.bytes = m.bytes;
    s.fileCount = m.fileCount;
    s.available = applicable[i];
    // Selectable needs the rule to apply and to have found bytes; a rule whose only files are
    // empty stays unselectable.
    s.selectable = applicable[i] && m.bytes > 0;
    // Processes are looked up only for a rule with bytes that needs its app closed, and only when
    // a snapshot exists.
    if (m.bytes > 0 && rule.requires_app_close && processes) {
      s.runningProcesses = processes->running_executable_names(rule.required_stopped_processes);
    }
    // NotApplicable wins first. Then bytes choose Found or RequiresClose, and a rule with no bytes
    // is Limited if anything was skipped, else Clean: 0 bytes with 2 skips gives Limited.
    if (!applicable[i]) {
      s.status = CleanupRuleStatus::NotApplicable;
    } else if (m.bytes > 0) {
      s.status =
          s.runningProcesses.empty() ? CleanupRuleStatus::Found : CleanupRuleStatus::RequiresClose;
    } else {
      s.status = m.skippedCount > 0 ? CleanupRuleStatus::Limited : CleanupRuleStatus::Clean;
    }
    auto [sources, count] = collect_rule_sources(m.tallies);
    s.sources = std::move(sources);
    s.sourceCount = count;
    s.scanElapsedMs = m.scanElapsedMs;
    summaries.push_back(std::move(s));
  }
  return summaries;
}
} // namespace

shared::CoreResult<CleanupScanResult> run_cleanup_scan(std::vector<std::string> project_roots,
                                                       bool deep_project_discovery,
                                                       shared::ProgressSink progress_sink) {
  // The guard spans the whole scan and supplies its id and cancellation; if it cannot begin,
  // nothing else starts.
  auto guard = shared::begin_operation(shared::OperationKind::CleanupScan);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const auto started = std::chrono::steady_clock::now();
  const InventorySource source = current_inventory_source();
  SnapshotSlot snapshot_slot;
  // The snapshot starts first so it runs while the volume is read, the catalog validated and the
  // inventory captured. If an early return follows, the slot's destructor detaches it.
  if (source.capture_processes) {
    start_process_snapshot(snapshot_slot,
                           [capture = source.capture_processes,
                            cancelled = guard->token().as_check()] { return capture(cancelled); });
  }

  auto disk = contracts::system_volume();
  if (!disk) return std::unexpected(CoreError::operation_failed(disk.error().message));
  auto catalog = rules::validate_cleanup_catalog();
  if (!catalog) return std::unexpected(CoreError::operation_failed(std::move(catalog.error())));

  const auto applicability_started = std::chrono::steady_clock::now();
  InstalledInventory inventory =
      source.capture_inventory ? source.capture_inventory() : InstalledInventory{};
  std::optional<RunningProcesses> processes;
  // If any rule probes processes, applicability needs the snapshot now, so the scan waits for it
  // here; otherwise it is joined after the filesystem pass.
  const bool needs_processes =
      std::any_of(catalog->begin(), catalog->end(), applicability_has_process_probe);
  if (needs_processes) processes = join_process_snapshot(snapshot_slot);
  std::vector<bool> applicable;
  applicable.reserve(catalog->size());
  for (const auto& rule : *catalog) {
    // Every outcome other than DoesNotApply counts as applicable.
    applicable.push_back(
        evaluate_applicability(inventory, rule, processes ? &*processes : nullptr) !=
        ApplicabilityOutcome::DoesNotApply);
  }
  std::vector<contracts::Volume> volumes;
  // A failed volume listing is only logged. The plan is then built with no volume roots, and the
  // scheduler, finding no volumes, picks one worker.
  if (auto listed = contracts::list_volumes()) {
    volumes = std::move(*listed);
  } else {
    log().warn(LogLine("scan_plan_volume_inventory_failed")
                   .error_digest("error_digest", listed.error().message));
  }
  std::vector<fs::path> volume_roots;
  for (const auto& v : volumes)
    volume_roots.emplace_back(v.mountPoint);
  auto plan = rules::build_scan_plan(std::move(*catalog), applicable, volume_roots);
  if (!plan) return std::unexpected(CoreError::operation_failed(std::move(plan.error())));
  const std::uint64_t applicability_ms = elapsed_ms(applicability_started);

  // One progress step for each plan rule plus one for each special cleaner.
  const std::uint64_t total_steps =
      saturating_add(plan->rules.size(), cleaners::special_cleaner_count());
  auto reporter =
      std::make_shared<ProgressReporter>(guard->id(), std::move(progress_sink), total_steps);
  const shared::CancellationToken token = shared::cancellation_token(*guard);
  // The inventory is passed by value as an lvalue, so the preview gets a copy; this function still
  // reads it later for the application count.
  CleanerPreviewHandle preview = spawn_cleaner_preview(inventory, std::move(project_roots),
                                                       deep_project_discovery, token, reporter);

  const std::uint64_t available = available_scan_workers();
  const auto scheduler = configure_scan_scheduler(*plan, volumes, available);
  log().info(LogLine("cleanup_scan_scheduler_configured")
                 .field("worker_count", scheduler.worker_count)
                 .field("available_worker_count", available)
                 .field("device_classes", scheduler.device_classes));
  const auto filesystem_started = std::chrono::steady_clock::now();
  auto measurements = run_scan_tasks(*plan, *reporter, token, scheduler.worker_count);
  if (!measurements) {
    // Cancellation is recognised by the exact message run_scan_workers returns; any other failure
    // becomes operation_failed.
    if (measurements.error() == "scan cancelled") {
      return std::unexpected(
          CoreError{shared::CoreErrorCode::OperationCancelled, measurements.error(), std::nullopt});
    }
    return std::unexpected(CoreError::operation_failed(std::move(measurements.error())));
  }
  const std::uint64_t filesystem_ms = elapsed_ms(filesystem_started);
  // A root the guard withheld is one thing the scan did not look at.
  for (std::size_t i = 0; i < plan->rules.size() && i < measurements->size(); ++i) {
    if (!applicable[i]) continue;
    auto& skipped = (*measurements)[i].skippedCount;
    // A rule that applies with two withheld roots gains two skips, while a rule that does not
    // apply gains none.
    skipped = saturating_add(skipped, plan->rules[i].withheld_roots.size());
  }
  for (std::size_t index : plan->completed_without_io) {
    // Rules the plan settled without reading the disk complete their steps with zero bytes.
    reporter->complete_progress_step(OperationStage::Analyzing,
                                     first_root_or_slash(plan->rules[index]), 0);
  }
  log().info(LogLine("cleanup_scan_plan_compiled")
                 .field("plan_id", plan->plan_id)
                 .field("root_task_count", plan->root_tasks.size())
                 .field("rule_count", plan->rules.size())
                 .field("completed_without_io", plan->completed_without_io.size()));
  // Catches a cancellation that landed after the workers finished, before the scan waits on the
  // other threads.
  if (auto checked = shared::ensure_not_cancelled(*guard); !checked)
    return std::unexpected(checked.error());

  const auto wait_started = std::chrono::steady_clock::now();
  if (!needs_processes) processes = join_process_snapshot(snapshot_slot);
  // Only a snapshot joined here is timed; one joined before applicability reports zero wait.
  const std::uint64_t snapshot_wait_ms = needs_processes ? 0 : elapsed_ms(wait_started);
  PreviewAnswer cleaners_answer = join_cleaner_preview(std::move(preview));
  const fs::path drive = contracts::system_drive();
  for (const auto& summary : cleaners_answer.summaries) {
    // Each cleaner summary completes one progress step with its bytes, against the system drive.
    reporter->complete_progress_step(OperationStage::Analyzing, drive, summary.bytes);
  }
  if (auto checked = shared::ensure_not_cancelled(*guard); !checked)
    return std::unexpected(checked.error());

  std::uint64_t ready = 0, limited = 0, not_applicable = 0, cleaner_elapsed = 0;
  for (const auto& s : cleaners_answer.summaries) {
    // Ready counts Found and Clean cleaners, and Limited cleaners also add to the warning count
    // below.
    if (s.status == CleanupRuleStatus::Found || s.status == CleanupRuleStatus::Clean) ++ready;
    if (s.status == CleanupRuleStatus::Limited) ++limited;
    if (s.status == CleanupRuleStatus::NotApplicable) ++not_applicable;
    cleaner_elapsed = saturating_add(cleaner_elapsed, s.scanElapsedMs);
  }
  std::uint64_t skipped = 0;
  for (const auto& m : *measurements)
    skipped = saturating_add(skipped, m.skippedCount);
  skipped = saturating_add(skipped, limited);

  CleanupScanResult result;
  // Catalog rule summaries come first in plan order, followed by the cleaner summaries in preview
  // order.
  result.rules = build_rule_summaries(plan->rules, *measurements, applicable,
                                      processes ? &*processes : nullptr);
  result.rules.insert(result.rules.end(), cleaners_answer.summaries.begin(),
                      cleaners_answer.summaries.end());
  std::uint64_t found = 0, clean = 0;
  for (const auto& s : result.rules) {
    // Reclaimable bytes and the found count take only selectable summaries, and safe bytes are
    // their Safe-risk subset.
    if (s.selectable) {
      result.reclaimableBytes = saturating_add(result.reclaimableBytes, s.bytes);
      if (s.risk == CleanupRisk::Safe) result.safeBytes = saturating_add(result.safeBytes, s.bytes);
      ++found;
    }
    if (s.status == CleanupRuleStatus::Clean) ++clean;
    if (s.status == CleanupRuleStatus::NotApplicable) ++result.filteredRuleCount;
  }
  result.disk = std::move(*disk);
  result.warningCount = skipped;
  result.applicabilityElapsedMs = applicability_ms;
  // Every summary that is not NotApplicable counts as applicable, cleaners included.
  result.applicableRuleCount = result.rules.size() - result.filteredRuleCount;
  result.inventoryApplicationCount = inventory.application_count;
  result.inventoryProcessCount = processes ? processes->process_count() : 0;
  result.elapsedMs = elapsed_ms(started);
  log().info(LogLine("cleanup_scan_finished")
                 .field("operation_id", guard->id())
                 .field("rule_count", result.rules.size())
                 .field("applicable_rule_count", result.applicableRuleCount)
                 .field("filtered_rule_count", result.filteredRuleCount)
                 .field("found_count", found)
                 .field("clean_count", clean)
                 .field("result_group_counts", group_count_text(result.rules))
                 .field("reclaimable_bytes", result.reclaimableBytes)
                 .field("skipped_count", skipped)
                 .field("applicability_elapsed_ms", applicability_ms)
                 .field("filesystem_scan_elapsed_ms", filesystem_ms)
                 .field("cleaner_count", cleaners_answer.summaries.size())
                 .field("cleaner_ready_count", ready)
                 .field("cleaner_limited_count", limited)
                 .field("cleaner_not_applicable_count", not_applicable)
                 .field("cleaner_scan_elapsed_ms", cleaner_elapsed)
                 .field("cleaner_wall_elapsed_ms", cleaners_answer.wall_ms)
                 .field("cleaner_wait_ms", cleaners_answer.wait_ms)
                 .field("process_snapshot_wait_ms", snapshot_wait_ms)
                 .field("inventory_application_count", result.inventoryApplicationCount)
                 .field("inventory_process_count", result.inventoryProcessCount)
                 .field("elapsed_ms", result.elapsedMs));
  // Final progress is pushed at once, before the operation is marked completed and the scan time
  // is stamped.
  reporter->report_progress_now(OperationStage::Analyzing, drive);
  shared::mark_operation_completed(*guard);
  result.scannedAtMs = filesystem::now_ms();
  return result;
}

} // namespace quillvane_core::cleanup
