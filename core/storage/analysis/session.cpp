/*
 * Keeps recent analysis answers in process memory, so later requests can name an entry by scan id
 * and path. Every call runs under one mutex through with_session. An exception inside a call
 * poisons the session, and each later call then answers that it is unavailable. Results are kept
 * newest first, one per root text, and trimmed to kAnalysisSessionLimit. A deletion removes its
 * entry, lowers the total and drops the other results whose roots overlap.
 */
#include "core/storage/analysis/session.hpp"

#include "core/filesystem/deletion_checks.hpp"
#include "platform/support/path_text.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace quillvane_core::storage::analysis {
namespace {

constexpr std::string_view kSessionUnavailable = "the disk-analysis result session is unavailable";
constexpr std::string_view kSessionExpired = "the disk-analysis result session expired; scan again";

struct Session {
  std::mutex mutex;
  std::deque<AnalysisScanResult> results; // newest first
  bool poisoned = false;
};

Session& session() {
  static Session instance;
  return instance;
}

// Ids are drawn outside the lock, so one is used up even when storing then fails on a poisoned
// session.
std::atomic<std::uint64_t> next_analysis_scan_id{1};

// Runs `work` (answering std::expected<T, std::string>) on the locked results.
template <class Fn>
auto with_session(Fn&& work) -> decltype(work(std::declval<std::deque<AnalysisScanResult>&>())) {
  using Result = decltype(work(std::declval<std::deque<AnalysisScanResult>&>()));
  Session& instance = session();
  std::lock_guard lock(instance.mutex);
  // Nothing shown clears the poisoned flag, so it lasts for the rest of the process.
  if (instance.poisoned) return Result(std::unexpect, kSessionUnavailable);
  try {
    return work(instance.results);
  } catch (...) {
    instance.poisoned = true;
    return Result(std::unexpect, kSessionUnavailable);
  }
}

} // namespace

std::expected<AnalysisScanResult, std::string> store_analysis_result(AnalysisScanResult result) {
  result.scanId = next_analysis_scan_id.fetch_add(1);
  return with_session([&](std::deque<AnalysisScanResult>& results)
                          -> std::expected<AnalysisScanResult, std::string> {
    // An earlier result with the same root text is replaced, so each root appears at most once.
    std::erase_if(results,
                  [&](const AnalysisScanResult& stored) { return stored.root == result.root; });
    results.push_front(result);
    // The oldest results fall off the back once the limit is exceeded.
    while (results.size() > kAnalysisSessionLimit)
      results.pop_back();
    return result;
  });
}

std::expected<AnalysisSelection, std::string> find_analysis_selection(std::uint64_t scan_id,
                                                                      std::string_view path) {
  return with_session([&](std::deque<AnalysisScanResult>& results)
                          -> std::expected<AnalysisSelection, std::string> {
    const auto result =
        std::find_if(results.begin(), results.end(),
                     [&](const AnalysisScanResult& r) { return r.scanId == scan_id; });
    if (result == results.end()) return std::unexpected(std::string(kSessionExpired));
    // named_entries decides which entry the text names. An inexact name gets its own message, and
    // any other miss is reported as not part of the analysis.
    const auto entry = filesystem::named_entries(result->entries).find(path);
    if (!entry) {
      return std::unexpected(std::string(
          entry.error() == filesystem::EntryNaming::Inexact
              ? filesystem::kInexactEntryName
              : std::string_view("the selected item is not part of the current disk analysis")));
    }
    const AnalysisEntry& chosen = **entry;
    // The selection's path is nativePath, the entry's own bytes, so a name that is not UTF-8
    // reaches the deletion unchanged.
    return AnalysisSelection{result->root,     chosen.nativePath,  chosen.bytes,
                             chosen.fileCount, chosen.isDirectory, chosen.identity};
  });
}

shared::CoreResult<std::string> resolve_analysis_entry(std::uint64_t scan_id, std::string path) {
  auto selection = find_analysis_selection(scan_id, path);
  if (!selection) return std::unexpected(shared::CoreError::operation_failed(selection.error()));
  return std::move(selection->path);
}

std::expected<void, std::string> apply_deletion_to_session(std::uint64_t scan_id,
                                                           std::string_view path,
                                                           std::uint64_t released_bytes) {
  using quillvane_platform::support::is_same_or_within;
  return with_session(
      [&](std::deque<AnalysisScanResult>& results) -> std::expected<void, std::string> {
        const auto result =
            std::find_if(results.begin(), results.end(),
                         [&](const AnalysisScanResult& r) { return r.scanId == scan_id; });
        if (result == results.end()) return std::unexpected(std::string(kSessionExpired));
        std::erase_if(result->entries,
                      [&](const AnalysisEntry& e) { return e.nativePath == path; });
        // Clamped at zero. Example: a total of 100 bytes with 150 released gives 0, not a wrapped
        // value.
        result->totalBytes =
            result->totalBytes > released_bytes ? result->totalBytes - released_bytes : 0;
        const std::filesystem::path root(result->root);
        std::vector<std::uint64_t> dropped;
        for (const AnalysisScanResult& other : results) {
          if (other.scanId == scan_id) continue;
          const std::filesystem::path other_root(other.root);
          // Another result whose root contains this one, lies within it, or equals the deleted
          // path now shows stale sizes, so it is dropped. Ids are collected first and erased after
          // the loop.
          if (is_same_or_within(other_root, root) || is_same_or_within(root, other_root) ||
              other.root == path) {
            dropped.push_back(other.scanId);
          }
        }
        std::erase_if(results, [&](const AnalysisScanResult& r) {
          return std::find(dropped.begin(), dropped.end(), r.scanId) != dropped.end();
        });
        return {};
      });
}

} // namespace quillvane_core::storage::analysis
