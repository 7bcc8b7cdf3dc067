/*
 * Answers the size of each requested cleanup kind through a process-wide cache. Each kind is sent
 * to the trash scan, the system-log scan or the Disk Cleanup handler scans.
 * scan_windows_disk_cleanup first takes what it can from the cache, or drops those kinds when
 * caching is not allowed. It then measures the rest without holding the cache lock, stores the
 * measured answers that are not Limited, and returns answers in the order of the request. Cache
 * entries age by an injectable clock and expire lazily on lookup.
 */
#include "platform/linux/disk_cleanup/scan.hpp"

#include "platform/linux/disk_cleanup/handlers.hpp"
#include "platform/linux/disk_cleanup/recycle_bin.hpp"
#include "platform/linux/disk_cleanup/support.hpp"
#include "platform/linux/disk_cleanup/system_logs.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/saturating.hpp"

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

namespace quillvane_platform::linux_host::disk_cleanup {

using contracts::WindowsDiskCleanupAvailability;
using contracts::WindowsDiskCleanupKind;
using logging::Level;
using logging::LogLine;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kCacheLifetime = std::chrono::seconds(30);

// A stored answer together with the cache clock's time of storing; cached_answer compares against
// that same clock.
struct CacheEntry {
  WindowsDiskCleanupScan answer;
  Clock::time_point stored;
};

// One instance is shared by every thread through cache(). The mutex guards both the entries and
// the clock.
struct ScanCache {
  std::mutex mutex;
  std::map<WindowsDiskCleanupKind, CacheEntry> entries;
  std::function<Clock::time_point()> clock;
};

// A function-local static, so it is constructed on first use and its construction is thread-safe.
ScanCache& cache() {
  static ScanCache instance;
  return instance;
}

Clock::time_point cache_now(const ScanCache& c) {
  // An empty clock means the real steady clock. Callers hold the mutex while calling this.
  return c.clock ? c.clock() : Clock::now();
}

bool is_handler_kind(WindowsDiskCleanupKind kind) {
  // A kind is a handler kind exactly when it has a registry subkey name.
  return handler_subkey_name(kind).has_value();
}

WindowsDiskCleanupScan answer(WindowsDiskCleanupKind kind, WindowsDiskCleanupAvailability state,
                              Clock::time_point started, std::uint64_t bytes = 0,
                              std::uint64_t items = 0) {
  // Elapsed time always uses the real clock, never the cache clock. Bytes and items default to
  // zero, and every Limited answer built in this file carries those zeros.
  return WindowsDiskCleanupScan{bytes, items, support::elapsed_ms(started), kind, state};
}

std::optional<WindowsDiskCleanupScan> cached_answer(WindowsDiskCleanupKind kind) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  const auto now = cache_now(c);
  // Expired entries of every kind are dropped on each lookup. The comparison is strict: an entry
  // stored at t=0 still hits at t=30 s and misses at t=30.001 s.
  std::erase_if(c.entries,
                [&](const auto& item) { return now - item.second.stored > kCacheLifetime; });
  const auto found = c.entries.find(kind);
  if (found == c.entries.end()) return std::nullopt;
  auto hit = found->second.answer;
  // A cached answer took no time to produce, so its elapsed time reads zero.
  hit.elapsed_ms = 0;
  return hit;
}

WindowsDiskCleanupScan scan_recycle_bin(const contracts::DiskCleanupProbe& probe) {
  const auto started = Clock::now();
  // Cancellation is checked only once, before the trash is read; query_recycle_bin itself never
  // looks at the probe.
  if (contracts::probe_cancelled(probe))
    return answer(WindowsDiskCleanupKind::RecycleBin, WindowsDiskCleanupAvailability::Limited,
                  started);
  auto size = query_recycle_bin();
  if (!size) {
    if (log().enabled(Level::Warn))
      log().warn(
          LogLine("windows_recycle_bin_scan_limited").error_digest("error_digest", size.error()));
    return answer(WindowsDiskCleanupKind::RecycleBin, WindowsDiskCleanupAvailability::Limited,
                  started);
  }
  auto result =
      answer(WindowsDiskCleanupKind::RecycleBin, WindowsDiskCleanupAvailability::Ready, started,
             static_cast<std::uint64_t>(size->bytes), static_cast<std::uint64_t>(size->items));
  if (log().enabled(Level::Info)) {
    log().info(LogLine("windows_recycle_bin_scanned")
                   .field("bytes", result.bytes)
                   .field("item_count", result.item_count)
                   .field("elapsed_ms", result.elapsed_ms));
  }
  return result;
}

WindowsDiskCleanupScan scan_system_logs(const contracts::DiskCleanupProbe& probe) {
  const auto started = Clock::now();
  auto outcome = collect_system_log_files(probe);
  // A cancelled collection and a failed one both answer Limited, but only the failure is logged.
  if (std::holds_alternative<SystemLogCancelled>(outcome))
    return answer(WindowsDiskCleanupKind::SystemLogs, WindowsDiskCleanupAvailability::Limited,
                  started);
  if (const auto* error = std::get_if<std::string>(&outcome)) {
    if (log().enabled(Level::Warn))
      log().warn(LogLine("windows_system_log_scan_limited").error_digest("error_digest", *error));
    return answer(WindowsDiskCleanupKind::SystemLogs, WindowsDiskCleanupAvailability::Limited,
                  started);
  }
  const auto& scan = std::get<SystemLogScan>(outcome);
  std::uint64_t bytes = 0;
  for (const auto& file : scan.files)
    bytes = support::saturating_add(bytes, file.bytes);
  // When no log root exists, the kind does not apply here. When roots exist but hold no files, the
  // answer is Ready with zero bytes.
  const auto state = scan.root_count == 0 ? WindowsDiskCleanupAvailability::NotApplicable
                                          : WindowsDiskCleanupAvailability::Ready;
  auto result =
      answer(WindowsDiskCleanupKind::SystemLogs, state, started, bytes, scan.files.size());
  if (log().enabled(Level::Info)) {
    log().info(LogLine("windows_system_log_scanned")
                   .field("availability", contracts::availability_word(state))
                   .field("bytes", result.bytes)
                   .field("item_count", result.item_count)
                   .field("root_count", scan.root_count)
                   .field("skipped_count", scan.skipped_count)
                   .field("elapsed_ms", result.elapsed_ms));
  }
  return result;
}

// handlers counts each handler looked at, whether it succeeded or failed. items counts only those
// that reported more than zero bytes.
struct HandlerTally {
  std::uint64_t handlers = 0, failed = 0, bytes = 0, items = 0;
};

// One handler of a kind: false when the measurement was aborted.
bool scan_handler(const HandlerKey& caches, std::string_view name, std::string_view volume,
                  WindowsDiskCleanupKind kind, const contracts::DiskCleanupProbe& probe,
                  HandlerTally& tally) {
  // A failed handler counts both as a handler and as a failure, which later makes its kind
  // Limited.
  const auto fail = [&](std::string_view text) {
    tally.handlers += 1;
    tally.failed += 1;
    log_disk_cleanup_handler_failure(kind, "scan", text);
  };
  auto key = caches.open_subkey(name);
  if (!key) {
    // A missing subkey means no handler of this kind is installed, which counts as neither a
    // handler nor a failure. Any other registry error is a failure.
    if (key.error().code != ENOENT)
      fail("cleanup handler registry access failed: " + key.error().text());
    return true;
  }
  auto handler = create_disk_cleanup_handler(*key, name, volume, probe);
  if (!handler) {
    fail(handler.error());
    return true;
  }
  auto measured = measure_disk_cleanup_handler(*handler);
  // Released before its outcome is inspected, so every handler that was created is also released.
  release_disk_cleanup_handler(*handler);
  // Only an abort stops the kind. Failures return true because the tally already records them.
  if (std::holds_alternative<HandlerAborted>(measured)) return false;
  if (const auto* error = std::get_if<std::string>(&measured)) {
    fail(*error);
    return true;
  }
  const auto bytes = std::get<HandlerMeasured>(measured).bytes;
  tally.handlers += 1;
  tally.bytes = support::saturating_add(tally.bytes, bytes);
  // A handler with nothing to free adds no item, so item_count is the number of handlers that
  // reported space.
  if (bytes > 0) tally.items += 1;
  return true;
}

WindowsDiskCleanupScan scan_disk_cleanup_handler_kind(const std::optional<HandlerKey>& caches,
                                                      std::string_view volume,
                                                      WindowsDiskCleanupKind kind,
                                                      const contracts::DiskCleanupProbe& probe) {
  const auto started = Clock::now();
  HandlerTally tally;
  if (contracts::probe_cancelled(probe))
    return answer(kind, WindowsDiskCleanupAvailability::Limited, started);
  // A prefix without the volume-cache key has no handler installed.
  if (caches && !scan_handler(*caches, *handler_subkey_name(kind), volume, kind, probe, tally))
    return answer(kind, WindowsDiskCleanupAvailability::Limited, started);
  // With no handler looked at, the answer is NotApplicable; this happens, for example, when caches
  // is empty or the subkey is missing. Any failure gives Limited, and otherwise the answer is
  // Ready.
  const auto state = tally.handlers == 0 ? WindowsDiskCleanupAvailability::NotApplicable
                     : tally.failed > 0  ? WindowsDiskCleanupAvailability::Limited
                                         : WindowsDiskCleanupAvailability::Ready;
  const bool limited = state == WindowsDiskCleanupAvailability::Limited;
  // A Limited kind reports zero bytes and items rather than a partial total.
  auto result = answer(kind, state, started, limited ? 0 : tally.bytes, limited ? 0 : tally.items);
  if (log().enabled(Level::Info)) {
    log().info(LogLine("windows_disk_cleanup_scanned")
                   .field("kind", contracts::disk_cleanup_kind_word(kind))
                   .field("availability", contracts::availability_word(state))
                   .field("bytes", result.bytes)
                   .field("item_count", result.item_count)
                   .field("handler_count", tally.handlers)
                   .field("failed_handler_count", tally.failed)
                   .field("elapsed_ms", result.elapsed_ms));
  }
  return result;
}

std::vector<WindowsDiskCleanupScan>
scan_handler_kinds(const std::vector<WindowsDiskCleanupKind>& kinds,
                   const contracts::DiskCleanupProbe& probe) {
  const auto started = Clock::now();
  std::vector<WindowsDiskCleanupScan> answers;
  auto caches = open_volume_caches_key();
  // The key and the volume are each read once and shared by every requested handler kind.
  auto volume = disk_cleanup_volume();
  if (!caches || !volume) {
    const std::string& text = !caches ? caches.error() : volume.error();
    if (log().enabled(Level::Warn)) {
      log().warn(LogLine("windows_disk_cleanup_scan_limited")
                     .field("reason", "initialization")
                     .error_digest("error_digest", text));
    }
    // If either cannot be had, every requested kind answers Limited, and all their elapsed times
    // run from this function's start.
    for (const auto kind : kinds)
      answers.push_back(answer(kind, WindowsDiskCleanupAvailability::Limited, started));
    return answers;
  }
  for (const auto kind : kinds)
    answers.push_back(scan_disk_cleanup_handler_kind(*caches, *volume, kind, probe));
  return answers;
}

void update_disk_cleanup_scan_cache(const std::vector<WindowsDiskCleanupScan>& answers) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  const auto now = cache_now(c);
  for (const auto& one : answers) {
    // Limited answers are not stored, so the next request measures that kind again instead of
    // repeating the failure for 30 seconds.
    if (one.availability == WindowsDiskCleanupAvailability::Limited) continue;
    c.entries[one.kind] = CacheEntry{one, now};
  }
}

} // namespace

std::vector<WindowsDiskCleanupScan>
scan_windows_disk_cleanup(const std::vector<WindowsDiskCleanupKind>& kinds,
                          const contracts::DiskCleanupProbe& probe, bool allow_cache) {
  std::map<WindowsDiskCleanupKind, WindowsDiskCleanupScan> by_kind;
  std::vector<WindowsDiskCleanupKind> missing;
  // The requested kinds are erased first so that an older answer is not served later. Otherwise,
  // if this fresh scan came back Limited, the older answer would stay in the cache.
  if (!allow_cache) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    for (const auto kind : kinds)
      c.entries.erase(kind);
    missing = kinds;
  } else {
    for (const auto kind : kinds) {
      // Each lookup takes the lock on its own, so entries may expire or change between the kinds
      // of one request.
      if (auto hit = cached_answer(kind)) {
        by_kind[kind] = *hit;
      } else {
        missing.push_back(kind);
      }
    }
  }
  if (missing.empty()) {
    if (log().enabled(Level::Info))
      log().info(LogLine("windows_disk_cleanup_scan_cache_hit").field("kind_count", kinds.size()));
  } else {
    std::vector<WindowsDiskCleanupScan> measured;
    std::vector<WindowsDiskCleanupKind> handler_kinds;
    for (const auto kind : missing) {
      // A kind that is neither the trash, the logs nor a handler kind is not measured and gets no
      // answer. The result can therefore be shorter than the request.
      if (kind == WindowsDiskCleanupKind::RecycleBin) {
        measured.push_back(scan_recycle_bin(probe));
      } else if (kind == WindowsDiskCleanupKind::SystemLogs) {
        measured.push_back(scan_system_logs(probe));
      } else if (is_handler_kind(kind)) {
        handler_kinds.push_back(kind);
      }
    }
    if (!handler_kinds.empty()) {
      // Handler kinds are measured together, after the others, so the volume-cache key and the
      // volume are read once for all of them.
      auto handlers = scan_handler_kinds(handler_kinds, probe);
      measured.insert(measured.end(), handlers.begin(), handlers.end());
    }
    // The lock is taken again only here, after all measuring is done.
    update_disk_cleanup_scan_cache(measured);
    for (const auto& one : measured)
      by_kind[one.kind] = one;
  }
  std::vector<WindowsDiskCleanupScan> answers;
  // Answers follow the request's order. A kind requested twice is measured twice, and both of its
  // answers show the last measurement.
  for (const auto kind : kinds) {
    if (auto found = by_kind.find(kind); found != by_kind.end()) answers.push_back(found->second);
  }
  return answers;
}

void invalidate_disk_cleanup_scan_cache() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  // Clears every kind, not only the kinds of one request.
  c.entries.clear();
}

void set_disk_cleanup_cache_clock(std::function<Clock::time_point()> clock) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  // Passing an empty function restores the real steady clock.
  c.clock = std::move(clock);
}

} // namespace quillvane_platform::linux_host::disk_cleanup
