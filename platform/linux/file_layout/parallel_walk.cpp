#include "platform/linux/file_layout/parallel_walk.hpp"

#include "platform/contracts/protected_entry_check.hpp"
#include "platform/linux/directory_reader.hpp"
#include "platform/linux/file_layout/delivery.hpp"
#include "platform/linux/file_layout/parser.hpp"
#include "platform/linux/file_layout/scan.hpp"
#include "platform/linux/tree_walk.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/saturating.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <set>
#include <thread>
#include <vector>

namespace quillvane_platform::linux_host::file_layout {

namespace {
std::size_t parallel_walk_thread_count();
} // namespace

namespace {

using quillvane_platform::support::checked_add;
using quillvane_platform::support::saturating_add;

using contracts::CandidateStreamOutcome;
using contracts::VolumeLayoutOutcome;
using contracts::WalkEntryClass;
using directory_reader::EntryKind;
using quillvane_platform::logging::LogLine;
using Clock = std::chrono::steady_clock;

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_platform::windows::file_layout");
  return kLogger;
}

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kEntryLimit = 10'000'000;
constexpr std::size_t kDirectoryLimit = 2'000'000;
constexpr std::size_t kCandidateLimit = 100'000;
constexpr std::size_t kCandidateNameLimit = 200'000;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}
bool cancelled(const contracts::CancellationCheck& check) {
  return check && check();
}

std::atomic<bool> observed{false};
std::mutex observer_mutex;
ListingObserver observer_slot;

ListingObserver listing_observer() {
  if (!observed.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(observer_mutex);
  return observer_slot;
}

// One folder met by the walk: its parent and its name in the walk's name arena
// (the root's name is its whole path), so the tree holds each name once.
struct Node {
  std::uint32_t parent = 0;
  std::uint32_t name_at = 0;
  std::uint32_t name_size = 0;
  // false for a mount point, a protected folder, a folder the filter hides or
  // one that cannot be listed: one skipped item of its parent
  bool entered = true;
  bool gone = false; // vanished before it could be listed: not part of the tree
  bool protected_location = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  DirectTotals direct;
};

struct CandidateName {
  std::uint32_t node = 0;
  std::string name;
  contracts::CandidateFileStatus status; // as the listing read it
  std::uint64_t links = 1;
};

contracts::CandidateFileStatus candidate_status(const contracts::EntryStatus& status) {
  return {status.size,
          status.device,
          status.inode,
          status.modified_seconds,
          status.modified_nanoseconds,
          status.changed_seconds,
          status.changed_nanoseconds};
}

// What one listed directory contributes.
struct Listing {
  struct Child {
    std::string name;
    std::uint64_t device, inode;
    WalkEntryClass entry_class;
  };
  std::vector<Child> children;
  DirectTotals direct;
  std::vector<CandidateName> candidates;
  bool gone = false;
  bool unreadable = false;            // could not be opened: one skipped item of its parent
  std::uint64_t unreadable_items = 0; // entries and read failures counted as skipped
};

struct Walk {
  std::uint64_t minimum = 0;
  // Folders protected at this level (for `root`) are not entered.
  contracts::ProtectionLevel protection = contracts::ProtectionLevel::Off;
  // Folders it hides are not entered; asked under the lock, one call at a time.
  contracts::LayoutExclusionFilter exclude;
  // A folder or entry that cannot be read is skipped instead of failing the walk.
  bool skip_unreadable = false;
  // Folders and entries skipped as unreadable.
  std::uint64_t unreadable = 0;
  std::filesystem::path root;
  std::mutex mutex;
  // Workers wait on `changed` for folders to list; the calling thread waits on
  // `settled` for the end (or its next progress tick), so a listed folder wakes
  // only as many workers as it gave folders.
  std::condition_variable changed;
  std::condition_variable settled;
  std::vector<Node> nodes;
  std::string names; // the arena of the nodes' names
  std::deque<std::uint32_t> queue;
  std::vector<CandidateName> candidates;
  std::size_t active = 0;
  std::atomic<bool> stop{false};
  std::optional<std::string> failure;
  std::atomic<std::uint64_t> entries{0};
  std::atomic<std::uint64_t> directories_read{0};
  std::atomic<std::uint64_t> returned_bytes{0};
  // Files and bytes of the folders listed so far, for progress while the walk runs.
  std::atomic<std::uint64_t> listed_files{0};
  std::atomic<std::uint64_t> listed_bytes{0};
  std::uint32_t last_listed = 0;
  // What the calling thread reported while the walk ran.
  std::uint64_t reported_files = 0;
  std::uint64_t reported_bytes = 0;

  bool finished() const { return stop || (queue.empty() && active == 0); }

  std::string_view name_of(std::uint32_t index) const {
    return std::string_view(names).substr(nodes[index].name_at, nodes[index].name_size);
  }

  // The path of a folder, its parents' names joined as `/` joins paths (under
  // the lock while the walk runs).
  std::string path_text(std::uint32_t index) const {
    std::uint32_t chain[256];
    std::size_t depth = 0;
    std::size_t length = 0;
    std::uint32_t at = index;
    for (; at != 0 && depth < std::size(chain); at = nodes[at].parent) {
      chain[depth++] = at;
      length += nodes[at].name_size + 1;
    }
    std::string path = at == 0 ? std::string(name_of(0)) : path_text(at);
    path.reserve(path.size() + length);
    for (std::size_t i = depth; i-- > 0;) {
      if (!path.empty() && path.back() != '/') path.push_back('/');
      path.append(name_of(chain[i]));
    }
    return path;
  }
  std::filesystem::path path_of(std::uint32_t index) const {
    return std::filesystem::path(path_text(index));
  }

  std::uint32_t add_name(std::string_view name) {
    const auto at = static_cast<std::uint32_t>(names.size());
    names.append(name);
    return at;
  }

  void fail(std::string text) {
    std::lock_guard lock(mutex);
    if (!failure) failure = std::move(text);
    stop = true;
    changed.notify_all();
    settled.notify_all();
  }

  std::optional<std::string> list(tree_walk::FolderListing& listing, const std::string& path,
                                  std::uint64_t device, std::uint64_t inode, std::uint32_t index,
                                  Listing& out) {
    const auto kind_failure = [](const IoError& error) {
      return "read_directory:" + std::string(io_error_kind_name(error.kind));
    };
    if (auto observer = listing_observer()) observer(std::filesystem::path(path));
    const auto before = listing.returned_bytes();
    contracts::EntryStatus expected;
    expected.device = device;
    expected.inode = inode;
    if (auto opened = listing.open(path, &expected); !opened) {
      // Gone since its parent was listed: no part of the tree. The root must exist.
      if (opened.error().code == ENOENT && index != 0) {
        out.gone = true;
        return std::nullopt;
      }
      if (skip_unreadable && index != 0) {
        out.unreadable = true;
        return std::nullopt;
      }
      return kind_failure(opened.error());
    }
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) break;
      auto next = listing.next();
      if (!next) {
        // What was listed before the break stays; the rest is one skipped item.
        if (!skip_unreadable) return kind_failure(next.error());
        if (!skip_item(out)) return std::string("directory_skipped_count_overflow");
        break;
      }
      if (!*next) break;
      if (entries.fetch_add(1, std::memory_order_relaxed) >= kEntryLimit)
        return std::string("layout_entry_limit_exceeded");
      const auto& entry = **next;
      const auto& status = entry.status;
      switch (entry.entry_class) {
      case WalkEntryClass::Unreadable:
        if (entry.error.code == ENOENT) break;
        if (!skip_unreadable) return kind_failure(entry.error);
        if (!skip_item(out)) return std::string("directory_skipped_count_overflow");
        break;
      case WalkEntryClass::File:
        if (!checked_add(out.direct.bytes, status.size))
          return std::string("directory_bytes_overflow");
        if (!checked_add(out.direct.files, 1)) return std::string("directory_file_count_overflow");
        if (status.size >= minimum) {
          out.candidates.push_back(CandidateName{index, std::string(entry.name),
                                                 candidate_status(status), status.links});
        }
        break;
      case WalkEntryClass::Directory:
      case WalkEntryClass::MountPoint:
      case WalkEntryClass::ProtectedLocation:
        out.children.push_back(Listing::Child{std::string(entry.name), status.device, status.inode,
                                              entry.entry_class});
        break;
      default: // links and special files: items left out
        if (!checked_add(out.direct.skipped, 1))
          return std::string("directory_skipped_count_overflow");
        break;
      }
    }
    listing.close();
    returned_bytes.fetch_add(listing.returned_bytes() - before, std::memory_order_relaxed);
    directories_read.fetch_add(1, std::memory_order_relaxed);
    listed_files.fetch_add(out.direct.files, std::memory_order_relaxed);
    listed_bytes.fetch_add(out.direct.bytes, std::memory_order_relaxed);
    return std::nullopt;
  }

  static bool skip_item(Listing& out) {
    ++out.unreadable_items;
    return checked_add(out.direct.skipped, 1);
  }

  // Takes in what one listed folder gave (under the lock); answers how many
  // subfolders it queued.
  std::size_t merge(std::uint32_t index, Listing& listing) {
    std::size_t queued = 0;
    nodes[index].direct = listing.direct;
    nodes[index].gone = listing.gone;
    if (listing.unreadable) nodes[index].entered = false;
    unreadable =
        saturating_add(unreadable, listing.unreadable_items + (listing.unreadable ? 1 : 0));
    last_listed = index;
    std::string parent_text;
    if (exclude && !listing.children.empty()) parent_text = path_text(index);
    for (auto& child : listing.children) {
      if (nodes.size() >= kDirectoryLimit + 1 ||
          names.size() + child.name.size() > std::numeric_limits<std::uint32_t>::max()) {
        if (!failure) failure = "directory_record_limit_exceeded";
        stop = true;
        break;
      }
      const auto child_index = static_cast<std::uint32_t>(nodes.size());
      const bool entered =
          child.entry_class == WalkEntryClass::Directory &&
          !(exclude &&
            exclude(std::filesystem::path(tree_walk::child_path(parent_text, child.name))));
      nodes.push_back(Node{index,
                           add_name(child.name),
                           static_cast<std::uint32_t>(child.name.size()),
                           entered,
                           false,
                           child.entry_class == WalkEntryClass::ProtectedLocation,
                           child.device,
                           child.inode,
                           {}});
      if (entered) {
        queue.push_back(child_index);
        ++queued;
      }
    }
    for (auto& candidate : listing.candidates)
      candidates.push_back(std::move(candidate));
    if (candidates.size() > kCandidateNameLimit) {
      if (!failure) failure = candidate_failure();
      stop = true;
    }
    return queued;
  }

  struct Job {
    std::uint32_t index = 0;
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    Listing listing;
  };

  void work() {
    pthread_setname_np(pthread_self(), "quillvane-walk");
    tree_walk::FolderListing reader(tree_walk::ListingRules{protection, root, false});
    const std::size_t threads = parallel_walk_thread_count();
    std::vector<Job> jobs;
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return finished() || !queue.empty(); });
      if (finished()) {
        changed.notify_all();
        settled.notify_all();
        return;
      }
      // While the queue is long a worker takes several folders at once, so the
      // lock is taken once for all of them; a short queue is shared one by one.
      const std::size_t take = std::clamp<std::size_t>(queue.size() / (2 * threads), 1, 16);
      jobs.resize(take);
      for (auto& job : jobs) {
        job.index = queue.front();
        queue.pop_front();
        job.path = path_text(job.index);
        job.device = nodes[job.index].device;
        job.inode = nodes[job.index].inode;
        job.listing = Listing{};
      }
      ++active;
      lock.unlock();
      std::optional<std::string> error;
      std::size_t listed = 0;
      for (auto& job : jobs) {
        error = list(reader, job.path, job.device, job.inode, job.index, job.listing);
        if (error) break;
        ++listed;
      }
      lock.lock();
      --active;
      if (error) {
        if (!failure) failure = std::move(error);
        stop = true;
      }
      std::size_t queued = 0;
      for (std::size_t i = 0; i < listed && !stop; ++i)
        queued += merge(jobs[i].index, jobs[i].listing);
      if (finished()) {
        changed.notify_all();
        settled.notify_all();
      } else {
        // This worker takes the next folders itself; the others are woken for the rest.
        for (std::size_t i = 1; i < std::min(queued, threads); ++i)
          changed.notify_one();
      }
    }
  }

  // Which limit the candidates passed: files first (hard links are one file), then names.
  std::string candidate_failure() const {
    std::set<std::pair<std::uint64_t, std::uint64_t>> linked;
    std::size_t files = 0;
    for (const auto& candidate : candidates) {
      if (candidate.links <= 1 ||
          linked.insert({candidate.status.device, candidate.status.inode}).second)
        ++files;
    }
    if (files > kCandidateLimit) return "candidate_record_limit_exceeded";
    if (candidates.size() > kCandidateNameLimit) return "candidate_path_limit_exceeded";
    return {};
  }
};

enum class WalkEnd { Completed, Unsupported, Cancelled, Failed };

// Lists the whole tree; the calling thread watches for cancellation and, with a
// progress callback, reports the files listed so far.
WalkEnd run_walk(Walk& walk, const std::filesystem::path& root,
                 const contracts::CancellationCheck& is_cancelled,
                 const contracts::LayoutProgress& progress = {}) {
  if (layout_switched_off() || !root.is_absolute()) return WalkEnd::Unsupported;
  auto root_status = directory_reader::stat_path(root);
  if (!root_status || root_status->kind != EntryKind::Directory) return WalkEnd::Unsupported;
  if (cancelled(is_cancelled)) return WalkEnd::Cancelled;
  walk.root = root;
  walk.nodes.push_back(Node{0,
                            walk.add_name(root.native()),
                            static_cast<std::uint32_t>(root.native().size()),
                            true,
                            false,
                            false,
                            root_status->device,
                            root_status->inode,
                            {}});
  walk.queue.push_back(0);
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < parallel_walk_thread_count(); ++i) {
    try {
      workers.emplace_back([&walk] {
        // Nothing a worker meets may end the process: any exception fails the
        // walk, and the caller's own walk takes over.
        try {
          walk.work();
        } catch (...) {
          walk.fail("walker_thread_failed");
        }
      });
    } catch (...) {
      break; // fewer threads; at least the calling thread's wait ends when they finish
    }
  }
  if (workers.empty()) {
    walk.fail("walker_threads_unavailable");
  }
  bool was_cancelled = false;
  std::uint64_t reported_files = 0, reported_bytes = 0;
  const auto report = [&](std::unique_lock<std::mutex>& lock) {
    const auto files = walk.listed_files.load(std::memory_order_relaxed);
    const auto bytes = walk.listed_bytes.load(std::memory_order_relaxed);
    if (!progress || (files == reported_files && bytes == reported_bytes)) return;
    const auto where = walk.path_of(walk.last_listed);
    lock.unlock();
    progress(where, files - reported_files, bytes - reported_bytes);
    lock.lock();
    reported_files = files;
    reported_bytes = bytes;
  };
  {
    std::unique_lock lock(walk.mutex);
    while (!walk.finished()) {
      walk.settled.wait_for(lock, std::chrono::milliseconds(10));
      if (walk.finished()) break;
      report(lock);
      lock.unlock();
      const bool now_cancelled = cancelled(is_cancelled);
      lock.lock();
      if (now_cancelled) {
        was_cancelled = true;
        walk.stop = true;
        walk.changed.notify_all();
      }
    }
  }
  for (auto& worker : workers)
    worker.join();
  walk.reported_files = reported_files;
  walk.reported_bytes = reported_bytes;
  if (was_cancelled || cancelled(is_cancelled)) return WalkEnd::Cancelled;
  if (walk.failure) return WalkEnd::Failed;
  if (auto limit = walk.candidate_failure(); !limit.empty()) {
    walk.failure = std::move(limit);
    return WalkEnd::Failed;
  }
  return WalkEnd::Completed;
}

void log_fallback(std::string_view event, const std::string& text, Clock::time_point start) {
  if (!log().enabled(logging::Level::Info)) return;
  log().info(LogLine(event)
                 .field("reason", fast_path_failure_reason(text))
                 .error_digest("error_digest", text)
                 .field("elapsed_ms", ms_since(start)));
}

std::size_t parallel_walk_thread_count() {
  const auto hardware = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hardware == 0 ? 1 : hardware, 1, 8);
}

VolumeLayoutOutcome analyze(const contracts::VolumeLayoutRequest& request, bool skip_unreadable,
                            const contracts::VolumeLayoutConsumer& consumer,
                            const contracts::LayoutCandidateConsumer* with_status) {
  const auto start = Clock::now();
  const auto& is_cancelled = request.is_cancelled;
  const auto& root = request.root;
  Walk walk;
  walk.minimum = request.minimum_candidate_size;
  walk.protection = request.protection;
  // The candidates' analysis hides a folder by not entering it; the folder
  // analysis asks the filter of every folder by itself, once the tree is known.
  if (with_status) walk.exclude = request.exclude;
  walk.skip_unreadable = skip_unreadable;
  const contracts::LayoutProgress no_progress;
  switch (run_walk(walk, root, is_cancelled, request.exclude ? no_progress : request.progress)) {
  case WalkEnd::Unsupported: return VolumeLayoutOutcome::unsupported();
  case WalkEnd::Cancelled: return VolumeLayoutOutcome::cancelled();
  case WalkEnd::Failed: return volume_layout_failure(*walk.failure, start);
  case WalkEnd::Completed: break;
  }
  std::vector<LayoutFolder> folders;
  folders.reserve(walk.nodes.size());
  for (auto& node : walk.nodes) {
    LayoutFolder folder;
    folder.parent = folders.empty() ? kNoParent : node.parent;
    folder.name = std::string_view(walk.names).substr(node.name_at, node.name_size);
    folder.whole_path = folders.empty();
    folder.direct = node.direct;
    folder.eligible = node.entered && !node.gone;
    folder.counts_when_hidden = !node.gone;
    folders.push_back(folder);
  }
  walk.nodes = {}; // the folders hold what the delivery needs; the names stay
  std::vector<LayoutCandidate> candidates;
  candidates.reserve(walk.candidates.size());
  std::string folder_text;
  std::uint32_t folder_of_text = kNoParent;
  for (auto& candidate : walk.candidates) {
    // The candidates of one folder come one after the other: its path is made once.
    if (candidate.node != folder_of_text) {
      layout_folder_text(folders, candidate.node, folder_text);
      folder_of_text = candidate.node;
    }
    candidates.push_back({std::filesystem::path(tree_walk::child_path(folder_text, candidate.name)),
                          candidate.status});
  }
  walk.candidates.clear();
  const LayoutCounts counts{walk.directories_read.load(), walk.entries.load(),
                            walk.returned_bytes.load(), walk.reported_files, walk.reported_bytes};
  // Where the walk has applied the filter, the delivery does not ask it again.
  contracts::VolumeLayoutRequest delivered = request;
  if (walk.exclude) delivered.exclude = {};
  return deliver_volume_layout(std::move(folders), std::move(candidates), counts, delivered,
                               consumer, start, with_status);
}

} // namespace

VolumeLayoutOutcome analyze_tree_in_parallel(const contracts::VolumeLayoutRequest& request,
                                             const contracts::VolumeLayoutConsumer& consumer) {
  return analyze(request, false, consumer, nullptr);
}

VolumeLayoutOutcome
analyze_tree_candidates_in_parallel(const contracts::VolumeLayoutRequest& request,
                                    const contracts::LayoutCandidateOptions& options,
                                    const contracts::LayoutCandidateConsumer& consumer) {
  const contracts::VolumeLayoutConsumer no_folders = [](contracts::VolumeLayoutEvent) {
    return std::expected<void, std::string>();
  };
  return analyze(request, options.skip_unreadable_folders, no_folders, &consumer);
}

CandidateStreamOutcome
stream_tree_candidates_in_parallel(const std::filesystem::path& root,
                                   std::uint64_t minimum_candidate_size,
                                   const contracts::CancellationCheck& is_cancelled,
                                   const contracts::CandidateConsumer& consumer) {
  const auto start = Clock::now();
  Walk walk;
  walk.minimum = minimum_candidate_size;
  walk.protection = contracts::ProtectionLevel::System;
  // As the large-file walk does, a folder or entry that cannot be read is one hidden item.
  walk.skip_unreadable = true;
  switch (run_walk(walk, root, is_cancelled)) {
  case WalkEnd::Unsupported: return CandidateStreamOutcome::unsupported();
  case WalkEnd::Cancelled: return CandidateStreamOutcome::cancelled();
  case WalkEnd::Failed:
    log_fallback("windows_file_layout_scan_fallback", *walk.failure, start);
    return CandidateStreamOutcome::unsupported();
  case WalkEnd::Completed: break;
  }
  contracts::CandidateStreamSummary summary;
  summary.strategy = "windows_file_layout_stream";
  summary.peak_in_flight_candidates = walk.candidates.size();
  // A protected folder is one hidden item, as in the single-threaded walk, and
  // so is a folder or entry that could not be read.
  summary.hidden_candidates = walk.unreadable;
  for (const auto& node : walk.nodes) {
    if (node.protected_location)
      summary.hidden_candidates = saturating_add(summary.hidden_candidates, 1);
  }
  // The candidates of one folder come one after the other: its path is made
  // and checked once.
  std::vector<std::string> paths(walk.candidates.size());
  std::vector<char> allowed(walk.candidates.size(), 0);
  {
    std::optional<contracts::ProtectedEntryCheck> check;
    std::uint32_t checked_node = 0;
    for (std::size_t i = 0; i < walk.candidates.size(); ++i) {
      if (cancelled(is_cancelled)) return CandidateStreamOutcome::cancelled();
      const auto& candidate = walk.candidates[i];
      if (!check || candidate.node != checked_node) {
        check.emplace(walk.path_text(candidate.node), root, contracts::ProtectionLevel::System);
        checked_node = candidate.node;
      }
      allowed[i] = !check->is_protected(candidate.name);
      if (!allowed[i]) {
        summary.hidden_candidates = saturating_add(summary.hidden_candidates, 1);
        continue;
      }
      paths[i] = tree_walk::child_path(check->folder(), candidate.name);
    }
  }
  std::uint64_t consumer_ns = 0;
  for (std::size_t i = 0; i < walk.candidates.size(); ++i) {
    if (cancelled(is_cancelled)) return CandidateStreamOutcome::cancelled();
    if (!allowed[i]) continue;
    const auto before = Clock::now();
    auto accepted = consumer(std::filesystem::path(std::move(paths[i])));
    consumer_ns = saturating_add(
        consumer_ns,
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count()));
    if (!accepted) return CandidateStreamOutcome::consumer_failure(std::move(accepted.error()));
    summary.candidates = saturating_add(summary.candidates, 1);
  }
  summary.consumer_ms = summary.producer_backpressure_ms = consumer_ns / 1'000'000;
  log().info(LogLine("windows_file_layout_scan_finished")
                 .field("pages", walk.directories_read.load())
                 .field("entries", walk.entries.load())
                 .field("candidates", summary.candidates)
                 .field("returned_bytes", walk.returned_bytes.load())
                 .field("elapsed_ms", ms_since(start)));
  return CandidateStreamOutcome::completed(std::move(summary));
}

void set_listing_observer(ListingObserver observer) {
  std::lock_guard lock(observer_mutex);
  observer_slot = std::move(observer);
  observed.store(static_cast<bool>(observer_slot), std::memory_order_release);
}

} // namespace quillvane_platform::linux_host::file_layout
