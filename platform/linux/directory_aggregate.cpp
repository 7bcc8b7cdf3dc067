/*
 * Sizes a directory tree by its top-level children and lists a directory's direct subdirectories.
 * aggregate_directory_tree walks the whole tree with TreeWalk. It gives each directory found in
 * the root a tag equal to its slot in entries, so every file event beneath that directory adds to
 * that slot, while files directly in the root add to slot 0. Progress goes out in batches, folders
 * below the root that cannot be read are counted as skipped rather than failing the walk, and
 * totals are summed from the kept slots at the end. list_direct_physical_directories walks a
 * single level without examining files and stops after a caller-given number of entries.
 */
#include "platform/linux/directory_aggregate.hpp"

#include "platform/contracts/tree_walk.hpp"
#include "platform/linux/directory_reader.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/saturating.hpp"

#include <limits>
#include <vector>

namespace quillvane_platform::linux_host::directory_aggregate {

namespace {

using quillvane_platform::support::saturating_add;

using contracts::DirectoryAggregateEntry;
using contracts::WalkEntryClass;
using contracts::WalkEventKind;
using contracts::WalkFailure;
using directory_reader::EntryKind;
using quillvane_platform::logging::LogLine;

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_platform::windows::directory_aggregate");
  return kLogger;
}

// Progress is reported after every 4096 entries of any kind, carrying the file and byte counts
// gathered since the last report.
constexpr std::uint64_t kProgressBatch = 4096;
// Strategy labels returned with each result; the empty-enumeration label marks a direct listing
// whose directory was missing.
constexpr std::string_view kTreeStrategy = "win32-find-large-fetch-resident-files-v2";
constexpr std::string_view kDirectStrategy = "win32-direct-physical-directory-large-fetch-v2";
constexpr std::string_view kDirectStrategyEmpty = "win32-direct-physical-directory-enumeration-v2";

// "<context>: <KindName>", never the system's message or a path.
std::string describe_io_failure(std::string_view context, const IoError& error) {
  return std::string(context) + ": " + std::string(io_error_kind_name(error.kind));
}
} // namespace

contracts::WalkResult<contracts::DirectoryAggregate>
aggregate_directory_tree(const std::filesystem::path& root, contracts::DirectoryAggregateMode mode,
                         const contracts::CancellationCheck& is_cancelled,
                         const contracts::DirectoryProgress& progress) {
  // A null is_cancelled never cancels; cancellation is polled once before starting and again on
  // every walk event.
  const auto cancelled = [&] { return is_cancelled && is_cancelled(); };
  if (cancelled()) return std::unexpected(WalkFailure::cancel());
  // Anything whose status kind is not Directory fails before the walk begins.
  auto root_status = directory_reader::stat_path(root);
  if (!root_status) {
    return std::unexpected(WalkFailure::failed(
        describe_io_failure("validate directory aggregate root", root_status.error())));
  }
  if (root_status->kind != EntryKind::Directory) {
    return std::unexpected(
        WalkFailure::failed("directory aggregate root is not a physical directory"));
  }

  // Slot 0 collects files lying directly in the root; slots from 1 onward are added as top-level
  // directories are met.
  std::vector<DirectoryAggregateEntry> entries(1);
  entries[0].path = root;
  contracts::DirectoryAggregate result;
  std::uint64_t batch_entries = 0, batch_files = 0, batch_bytes = 0;
  // Sends the batch counters with the folder being walked, then zeroes them, so each report
  // carries only the increase since the previous one.
  const auto report = [&](const std::filesystem::path& where) {
    if (progress) progress(where, batch_files, batch_bytes);
    batch_entries = batch_files = batch_bytes = 0;
  };
  // Adds one file to its slot and to the batch, saturating so that huge trees cap instead of
  // wrapping; the newest modification time is updated only when the status has one.
  const auto count_file = [&](DirectoryAggregateEntry& entry,
                              const directory_reader::EntryStatus& status) {
    entry.bytes = saturating_add(entry.bytes, status.size);
    entry.file_count = saturating_add(entry.file_count, 1);
    if (const auto modified = status.modified_ms()) {
      if (!entry.latest_modified_ms || *modified > *entry.latest_modified_ms)
        entry.latest_modified_ms = modified;
    }
    batch_files = saturating_add(batch_files, 1);
    batch_bytes = saturating_add(batch_bytes, status.size);
  };

  contracts::TreeWalk walk(contracts::TreeWalkOptions{.root = root});
  while (const contracts::WalkEvent* event = walk.next()) {
    if (cancelled()) return std::unexpected(WalkFailure::cancel());
    switch (event->kind) {
    case WalkEventKind::Enter:
    case WalkEventKind::Leave: break;
    case WalkEventKind::FolderFailed:
      if (event->error.code == ENOENT) break; // gone: an empty directory
      [[fallthrough]];
    case WalkEventKind::ReadFailed:
      if (event->is_root()) {
        return std::unexpected(WalkFailure::failed(
            describe_io_failure("enumerate directory aggregate root", event->error)));
      }
      // Any other folder failure below the root is counted as skipped and logged with its error
      // kind and code but not its path, and the walk continues.
      result.skipped_count = saturating_add(result.skipped_count, 1);
      log().debug(LogLine("directory_aggregate_directory_skipped")
                      .field("platform", "windows")
                      .field("error_kind", io_error_kind_name(event->error.kind))
                      .field("os_error",
                             event->error.code != 0 ? std::to_string(event->error.code) : "none"));
      break;
    case WalkEventKind::Entry: {
      if (++batch_entries >= kProgressBatch) report(std::filesystem::path(event->folder));
      auto& entry = entries[event->tag];
      switch (event->entry_class) {
      case WalkEntryClass::File: count_file(entry, event->status); break;
      case WalkEntryClass::Link:
        // Links count as files only in ProjectArtifact mode; in any other mode each link is
        // counted as skipped.
        if (mode == contracts::DirectoryAggregateMode::ProjectArtifact) {
          count_file(entry, event->status);
        } else {
          result.skipped_count = saturating_add(result.skipped_count, 1);
        }
        break;
      case WalkEntryClass::Directory:
        // Every folder's files count toward the top-level child it lies in.
        if (event->is_root()) {
          // entries.size() taken before the push is the new slot's index; with only the root slot
          // present, the first top-level directory gets tag 1.
          walk.tag(entries.size());
          entries.push_back(
              DirectoryAggregateEntry{std::filesystem::path(event->path), 0, 0, std::nullopt});
        }
        break;
      case WalkEntryClass::Unreadable:
        // Entries that vanished before they could be read are dropped without counting as skipped.
        if (event->error.code != ENOENT) {
          result.skipped_count = saturating_add(result.skipped_count, 1);
        }
        break;
      default: // mount points, FIFOs, sockets, devices: nothing to size
        result.skipped_count = saturating_add(result.skipped_count, 1);
        break;
      }
      break;
    }
    }
  }
  // Flushes the remainder, reported against the root because the walk has ended.
  if (batch_entries != 0 || batch_files != 0 || batch_bytes != 0) report(root);

  result.strategy = std::string(kTreeStrategy);
  // The root's slot is kept only when the root itself holds files; top-level directory slots are
  // kept even when empty.
  if (entries[0].file_count != 0) result.entries.push_back(std::move(entries[0]));
  for (std::size_t i = 1; i < entries.size(); ++i)
    result.entries.push_back(std::move(entries[i]));
  // Totals come from the kept slots only; a dropped root slot had no files and therefore no bytes,
  // so nothing is lost.
  for (const auto& entry : result.entries) {
    result.bytes = saturating_add(result.bytes, entry.bytes);
    result.file_count = saturating_add(result.file_count, entry.file_count);
  }
  return result;
}

contracts::WalkResult<contracts::DirectPhysicalDirectories>
list_direct_physical_directories(const std::filesystem::path& directory, std::uint64_t limit,
                                 const contracts::CancellationCheck& is_cancelled) {
  const auto cancelled = [&] { return is_cancelled && is_cancelled(); };
  if (cancelled()) return std::unexpected(WalkFailure::cancel());
  contracts::DirectPhysicalDirectories result;
  result.strategy = std::string(kDirectStrategy);
  // max_depth 0 keeps the walk to the directory's own entries, and files are not examined.
  contracts::TreeWalk listing(
      contracts::TreeWalkOptions{.root = directory, .max_depth = 0, .examine_files = false});
  while (const contracts::WalkEvent* event = listing.next()) {
    if (event->kind == contracts::WalkEventKind::FolderFailed) {
      // A directory that no longer exists gives an empty listing with the empty-enumeration
      // strategy rather than a failure.
      if (event->error.code == ENOENT) {
        result.strategy = std::string(kDirectStrategyEmpty);
        return result;
      }
      return std::unexpected(WalkFailure::failed(
          describe_io_failure("enumerate direct physical directories", event->error)));
    }
    if (event->kind == contracts::WalkEventKind::ReadFailed) {
      return std::unexpected(WalkFailure::failed(
          describe_io_failure("continue direct physical directory enumeration", event->error)));
    }
    if (event->kind != contracts::WalkEventKind::Entry) continue;
    if (cancelled()) return std::unexpected(WalkFailure::cancel());
    // The limit counts every examined entry, not only directories. Example: limit 3 over a file
    // followed by three directories examines three entries and returns two paths; limit 0 returns
    // none.
    if (result.examined_count >= limit) break;
    result.examined_count = saturating_add(result.examined_count, 1);
    if (event->entry_class == WalkEntryClass::Directory) {
      result.paths.push_back(directory / std::string(event->name));
    }
  }
  return result;
}

} // namespace quillvane_platform::linux_host::directory_aggregate
