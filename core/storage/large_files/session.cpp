/*
 * Keeps recent large-file answers in one process-wide session, newest first and capped at
 * kLargeFileSessionLimit, so that deletions and lookups can find an answer by its scan id. All
 * access goes through with_session, which holds the session mutex for the whole piece of work. An
 * exception escaping any piece of work marks the session poisoned, and from then on every call
 * returns kLargeFileSessionUnavailable.
 */
#include "core/storage/large_files/session.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

namespace quillvane_core::storage::large_files {
namespace {

struct Session {
  std::mutex mutex;
  std::deque<LargeFileScanResult> results; // newest first
  bool poisoned = false;
};

Session& session() {
  static Session instance;
  return instance;
}

// Ids start at 1 and are drawn outside the lock; the atomic keeps them distinct across threads.
std::atomic<std::uint64_t> next_large_file_scan_id{1};

template <class Fn>
auto with_session(Fn&& work) -> decltype(work(std::declval<std::deque<LargeFileScanResult>&>())) {
  using Result = decltype(work(std::declval<std::deque<LargeFileScanResult>&>()));
  Session& instance = session();
  std::lock_guard lock(instance.mutex);
  // Nothing here clears poisoned, so once set it lasts for the rest of the process.
  if (instance.poisoned) return Result(std::unexpect, kLargeFileSessionUnavailable);
  try {
    return work(instance.results);
  } catch (...) {
    instance.poisoned = true;
    return Result(std::unexpect, kLargeFileSessionUnavailable);
  }
}

} // namespace

std::expected<LargeFileScanResult, std::string>
store_large_file_result(LargeFileScanResult result) {
  result.scanId = next_large_file_scan_id.fetch_add(1);
  return with_session([&](std::deque<LargeFileScanResult>& results)
                          -> std::expected<LargeFileScanResult, std::string> {
    // The newest answer goes to the front and the oldest falls off the back; with a limit of 3 and
    // three stored, storing a fourth evicts the first.
    results.push_front(result);
    while (results.size() > kLargeFileSessionLimit)
      results.pop_back();
    return result;
  });
}

shared::CoreResult<std::string> resolve_large_file_entry(std::uint64_t scan_id,
                                                         std::string_view path) {
  auto found = with_session(
      [&](std::deque<LargeFileScanResult>& results) -> std::expected<std::string, std::string> {
        const auto result =
            std::find_if(results.begin(), results.end(),
                         [&](const LargeFileScanResult& r) { return r.scanId == scan_id; });
        // Expired covers both an id that was evicted and one that was never issued.
        if (result == results.end()) return std::unexpected(std::string(kLargeFileSessionExpired));
        const auto entry =
            std::find_if(result->entries.begin(), result->entries.end(),
                         [&](const LargeFileEntry& e) { return e.nativePath == path; });
        if (entry == result->entries.end()) {
          return std::unexpected(
              std::string("the selected file is not part of the current large-file scan"));
        }
        return entry->nativePath;
      });
  if (!found) return std::unexpected(shared::CoreError::operation_failed(found.error()));
  return std::move(*found);
}

std::expected<void, std::string>
edit_large_file_result(std::uint64_t scan_id,
                       const std::function<void(LargeFileScanResult&)>& edit) {
  return with_session(
      [&](std::deque<LargeFileScanResult>& results) -> std::expected<void, std::string> {
        const auto result =
            std::find_if(results.begin(), results.end(),
                         [&](const LargeFileScanResult& r) { return r.scanId == scan_id; });
        if (result == results.end()) return std::unexpected(std::string(kLargeFileSessionExpired));
        // The edit runs under the session lock, and any exception it throws poisons the session.
        edit(*result);
        return {};
      });
}

} // namespace quillvane_core::storage::large_files
