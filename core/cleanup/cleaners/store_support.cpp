/*
 * Shared helpers for the store cleaners. One checks the cleanup-root guard and logs a refusal. One
 * builds a one-level listing sorted by name on top of the tree walk. Two order names and paths,
 * and two fill a summary or action result from a few fields. The last reads a small regular file
 * with a bound on its size. The only state kept between calls is the logger created on the first
 * refusal; every other call works on its arguments and the file system alone.
 */
#include "core/cleanup/cleaners/store_support.hpp"

#include "platform/contracts/cleanup_root.hpp"
#include "platform/contracts/tree_walk.hpp"
#include "platform/error.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillvane_core::cleanup::cleaners {

namespace fs = std::filesystem;
namespace contracts = quillvane_platform::contracts;

// An accepted root returns at once, so only a refusal reaches the logger; that static logger is
// built on the first refusal and reused by later ones.
bool cleanup_root_allowed(std::string_view cleaner_id, const fs::path& root) {
  auto allowed = contracts::check_cleanup_root(root);
  if (allowed) return true;
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::cleanup::cleaners::store_support");
  kLogger.warn(quillvane_platform::logging::LogLine("cleanup_root_refused")
                   .field("rule_id", cleaner_id)
                   .path("path", root)
                   .field("reason", allowed.error().message));
  return false;
}

std::expected<std::vector<fs::path>, std::string>
list_sorted_child_paths(const fs::path& directory) {
  std::vector<std::string> names;
  // With max_depth 0 the walk reports only the directory's own entries, and the depth check below
  // keeps just those. The first FolderFailed or ReadFailed event ends the call, and the names
  // gathered so far are dropped instead of returning a partial list.
  contracts::TreeWalk listing(contracts::TreeWalkOptions{.root = directory, .max_depth = 0});
  while (const contracts::WalkEvent* event = listing.next()) {
    switch (event->kind) {
    case contracts::WalkEventKind::FolderFailed:
      return std::unexpected("failed to list the directory: " +
                             quillvane_platform::io_error_text(event->error));
    case contracts::WalkEventKind::ReadFailed:
      return std::unexpected("failed to read a directory entry: " +
                             quillvane_platform::io_error_text(event->error));
    case contracts::WalkEventKind::Entry:
      if (event->depth == 0) names.emplace_back(event->name);
      break;
    default: break;
    }
  }
  // Sorting the std::string names compares them char by char, which gives byte order; for example
  // "B" comes before "a". The paths are joined only after sorting, so the returned order follows
  // the names.
  std::sort(names.begin(), names.end());
  std::vector<fs::path> paths;
  paths.reserve(names.size());
  for (const auto& name : names)
    paths.push_back(directory / name);
  return paths;
}

std::optional<std::string_view> name_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // A dot at index 0 gives none, as in ".bashrc", and "a.tar.gz" gives "gz". A trailing dot, as in
  // "name.", gives an empty extension rather than none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool path_component_less(const fs::path& a, const fs::path& b) {
  return a.compare(b) < 0;
}

void sort_sources_by_size(std::vector<CleanupRuleSource>& sources) {
  // Ties in size fall back to the path order. For example, /b with 30 bytes, /a with 30 bytes and
  // /c with 50 bytes come out as /c, /a, /b. Since the sort is stable, entries with equal size and
  // path keep their input order.
  std::stable_sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return path_component_less(a.path, b.path);
  });
}

CleanupRuleSummary store_rule_summary(const StoreRuleIdentity& identity, CleanupRuleStatus status,
                                      bool available, std::uint64_t elapsed_ms) {
  CleanupRuleSummary s;
  s.ruleId = std::string(identity.rule_id);
  s.category = identity.category;
  s.group = identity.group;
  s.risk = identity.risk;
  s.requiresAppClose = identity.requires_app_close;
  s.status = status;
  s.available = available;
  s.scanElapsedMs = elapsed_ms;
  return s;
}

CleanupActionResult store_action_result(std::string_view rule_id, CleanupActionKind kind,
                                        CleanupActionStatus status,
                                        std::optional<CleanupReasonCode> reason,
                                        std::uint64_t expected, std::uint64_t released,
                                        std::uint64_t affected, std::uint64_t failed) {
  CleanupActionResult r;
  r.ruleId = std::string(rule_id);
  r.actionKind = kind;
  r.status = status;
  r.reasonCode = reason;
  r.bytesExpected = expected;
  r.releasedBytes = released;
  r.affectedItemCount = affected;
  r.failedItemCount = failed;
  return r;
}

std::string final_name_text(const fs::path& path) {
  return quillvane_platform::support::lossy_utf8(path.filename().native());
}

std::expected<std::string, SmallFileError> read_small_regular_file(const fs::path& path,
                                                                   std::uint64_t cap) {
  using quillvane_platform::io_error_text;
  quillvane_platform::support::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    const int error = errno;
    const auto kind = error == ENOENT || error == ENOTDIR ? SmallFileFailure::NotFound
                      : error == ELOOP                    ? SmallFileFailure::NotRegular
                                                          : SmallFileFailure::Unreadable;
    return std::unexpected(
        SmallFileError{kind, "failed to open the file: " + io_error_text(error)});
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return std::unexpected(SmallFileError{SmallFileFailure::Unreadable,
                                          "failed to read file metadata: " + io_error_text(errno)});
  if (!S_ISREG(info.st_mode))
    return std::unexpected(SmallFileError{SmallFileFailure::NotRegular, "not a regular file"});
  // This size check rejects an oversized file before any byte is read. The loop checks again
  // because the file can grow after fstat.
  if (static_cast<std::uint64_t>(info.st_size) > cap)
    return std::unexpected(
        SmallFileError{SmallFileFailure::TooLarge, "file exceeds its size limit"});
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      // A read interrupted by a signal is retried instead of being reported as unreadable.
      if (errno == EINTR) continue;
      return std::unexpected(SmallFileError{SmallFileFailure::Unreadable,
                                            "failed to read the file: " + io_error_text(errno)});
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    // Content can pass `cap` by up to one 16 KiB buffer before it is rejected; nothing beyond the
    // cap is ever returned.
    if (content.size() > cap)
      return std::unexpected(
          SmallFileError{SmallFileFailure::TooLarge, "file exceeds its size limit"});
  }
  return content;
}

} // namespace quillvane_core::cleanup::cleaners
