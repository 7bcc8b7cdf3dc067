/*
 * Turns requested root texts into the scan's roots and plans the hash worker count. Blank texts
 * are skipped; each other text must validate, and its own path and its normalized form must both
 * be directories, or the whole request fails. The roots are then ordered by depth and path, and
 * exact repeats and roots inside a kept root are dropped. The worker plan finds the deepest
 * mounted volume holding each root and lets only solid-state volumes read in parallel. The
 * smallest limit over all roots wins.
 */
#include "core/storage/duplicates/roots.hpp"

#include "core/filesystem/path_validation.hpp"
#include "core/storage/duplicates/digests.hpp"
#include "core/storage/duplicates/models.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"

#include <algorithm>
#include <cctype>
#include <sys/stat.h>
#include <thread>

namespace quillvane_core::storage::duplicates {
namespace {

namespace support = quillvane_platform::support;
namespace contracts = quillvane_platform::contracts;
using quillvane_platform::logging::LogLine;

// One message serves both the lstat check and the later stat check.
constexpr std::string_view kNotDirectory =
    "the duplicate-file scan root must be a directory or volume";

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::storage::duplicates::service");
  return kLogger;
}

// An empty text is blank too, because all_of is true on an empty range.
bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

} // namespace

std::expected<std::vector<std::filesystem::path>, std::string>
normalize_duplicate_roots(const std::vector<std::string>& texts) {
  std::vector<std::filesystem::path> roots;
  for (const auto& text : texts) {
    // Blank texts are skipped rather than refused; if every text is blank, the list comes back
    // empty.
    if (blank(text)) continue;
    auto validated = filesystem::validate_existing_path(text);
    if (!validated)
      return std::unexpected("the duplicate-file scan root is unsafe: " +
                             validated.error().message);
    // lstat does not follow a final symbolic link, so the validated path itself must be a
    // directory.
    struct stat info {};
    if (::lstat(validated->c_str(), &info) != 0) {
      return std::unexpected("failed to access the duplicate-file scan root: " +
                             os_error_text(errno));
    }
    if (!S_ISDIR(info.st_mode)) return std::unexpected(std::string(kNotDirectory));
    roots.push_back(support::normalize_path(*validated));
  }
  // stat follows links on the normalized path; one root that fails here fails the whole request.
  for (const auto& root : roots) {
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
      return std::unexpected(std::string(kNotDirectory));
  }
  // Shallower roots come first, so any root that contains another is already kept when the inner
  // one is reached; ties fall back to path order.
  std::stable_sort(roots.begin(), roots.end(), [](const auto& a, const auto& b) {
    const auto ca = path_component_count(a), cb = path_component_count(b);
    if (ca != cb) return ca < cb;
    return compare_paths(a, b) < 0;
  });
  std::vector<std::filesystem::path> kept;
  for (auto& root : roots) {
    // Equal paths have equal depths and compare 0, so after the sort any repeat sits right after
    // its twin.
    if (!kept.empty() && compare_paths(kept.back(), root) == 0) continue;
    // For requests "/a/b" and "/a", the sort puts "/a" first, and "/a/b" is then dropped as within
    // it.
    if (std::any_of(kept.begin(), kept.end(),
                    [&](const auto& k) { return support::is_same_or_within(root, k); }))
      continue;
    kept.push_back(std::move(root));
  }
  return kept;
}

bool is_broad_duplicate_root(const std::filesystem::path& root) {
  // The system drive itself is broad.
  if (support::paths_equal(root, contracts::system_drive())) return true;
  auto folders = contracts::user_directories();
  // Without the user folders, only the system drive counts as broad.
  if (!folders) return false;
  // A root is broad when the profile directory lies in it or is it, so "/home" holding "/home/u"
  // counts.
  return support::is_same_or_within(folders->profile_directory, root);
}

HashWorkerPlan plan_hash_workers(const std::vector<std::filesystem::path>& roots,
                                 std::uint64_t parallelism) {
  if (parallelism == 0)
    parallelism = std::max<std::uint64_t>(std::thread::hardware_concurrency(), 1);
  std::vector<contracts::Volume> volumes;
  if (auto listed = contracts::list_volumes()) {
    volumes = std::move(*listed);
  } else {
    log().warn(LogLine("duplicate_volume_inventory_failed")
                   .error_digest("error_digest", listed.error().message));
  }
  std::uint64_t workers = kHashWorkerLimit;
  std::vector<contracts::StorageKind> classes;
  for (const auto& root : roots) {
    const contracts::Volume* found = nullptr;
    std::size_t depth = 0;
    for (const auto& volume : volumes) {
      if (!support::is_same_or_within(root, volume.mountPoint)) continue;
      const auto d = path_component_count(volume.mountPoint);
      // The deepest mount point holding the root wins; with `>=`, a later volume at the same depth
      // replaces an earlier one.
      if (!found || d >= depth) found = &volume, depth = d;
    }
    const auto kind = found ? found->storageKind : contracts::StorageKind::Unknown;
    // A solid-state volume allows its read concurrency clamped to 1..4, so 8 gives 4 and 0 gives
    // 1; any other or unknown kind allows 1.
    const std::uint64_t limit =
        found && kind == contracts::StorageKind::SolidState
            ? std::min<std::uint64_t>(std::max<std::uint64_t>(found->readConcurrency, 1),
                                      kHashWorkerLimit)
            : 1;
    // One root on a disk that is not solid-state brings the whole scan down to one worker.
    workers = std::min(workers, limit);
    if (std::find(classes.begin(), classes.end(), kind) == classes.end()) classes.push_back(kind);
  }
  // Sorting by enum value makes the class list the same whatever the order of the roots.
  std::sort(classes.begin(), classes.end());
  HashWorkerPlan plan;
  for (std::size_t i = 0; i < classes.size(); ++i) {
    if (i > 0) plan.device_classes += ",";
    plan.device_classes += contracts::storage_kind_word(classes[i]);
  }
  // The planned count never exceeds the requested or machine parallelism.
  plan.worker_count = std::min(workers, parallelism);
  return plan;
}

} // namespace quillvane_core::storage::duplicates
