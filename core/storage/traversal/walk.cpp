/*
 * Turns a folder tree into index records by consuming the platform tree walk's events, and lists
 * one folder's direct children for an answer. The walk keeps a stack of per-folder totals. An
 * Enter or FolderFailed event pushes an entry, and file entries add to the top one. A Leave event
 * pops it, stores the folder's record and adds its totals and fingerprint to the parent. Files at
 * or above the index floor that pass the System protection rule also get large-file records keyed
 * by the walk's path text.
 */
#include "core/storage/traversal/walk.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/storage/traversal/reporting.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/support/path_text.hpp"

#include <string>
#include <utility>

namespace quillvane_core::storage {
namespace {

namespace fs = std::filesystem;
namespace contracts = quillvane_platform::contracts;
using index::LargeFileIndexRecord;
using reporting::add_progress;
using reporting::cancelled_error;
using reporting::publish;
using reporting::restart_progress;

using quillvane_core::filesystem::EntryFingerprint;
using quillvane_core::filesystem::EntryMetadata;

// Translates platform status into the metadata the fingerprint and time helpers take; a symbolic
// link and a mount root both set the same link-or-mount flag.
EntryMetadata metadata_of(const contracts::EntryStatus& status) {
  EntryMetadata metadata;
  metadata.is_directory = status.kind == contracts::EntryKind::Directory;
  metadata.is_link_or_mount = status.kind == contracts::EntryKind::Symlink || status.mount_root;
  metadata.size = status.size;
  metadata.modified_seconds = status.modified_seconds;
  metadata.modified_nanoseconds = status.modified_nanoseconds;
  return metadata;
}

std::optional<std::uint64_t> modified_ms_of(const contracts::EntryStatus& status) {
  return quillvane_core::filesystem::modified_at_ms(metadata_of(status));
}

// For a file `child` is empty; for a folder it is the digest of the folder's own record, which is
// itself empty when that folder got no fingerprint.
std::optional<EntryFingerprint> fingerprint_of(const fs::path& path,
                                               const contracts::EntryStatus& status,
                                               const std::optional<index::Digest>& child) {
  return quillvane_core::filesystem::entry_fingerprint(path, metadata_of(status), child);
}

// ---- paths

bool is_measured_file(const contracts::EntryStatus& status) {
  return status.kind == contracts::EntryKind::Regular;
}

// The large-file rule for a file whose status is already known.
std::optional<LargeFileIndexRecord> large_file_record_for(const fs::path& path,
                                                          const fs::path& root,
                                                          const contracts::EntryStatus& status,
                                                          std::uint64_t floor) {
  // The floor is inclusive: with a floor of 100, a 100-byte file is kept and a 99-byte one is not,
  // and anything not a regular file is never a candidate.
  if (!is_measured_file(status) || status.size < floor) return std::nullopt;
  // Always checks the System level, whatever level the walk was started with, so a file the walk
  // measures can still be kept out of the large-file map.
  if (is_protected_path(path, root, ProtectionLevel::System)) return std::nullopt;
  return LargeFileIndexRecord{modified_ms_of(status),
                              status.size,
                              {status.modified_seconds, status.modified_nanoseconds},
                              {status.device, status.inode}};
}
} // namespace

std::optional<LargeFileIndexRecord>
large_file_record_for_candidate(const fs::path& path, const fs::path& root, std::uint64_t floor) {
  // A candidate from a platform scan that lies outside the root is dropped before any metadata is
  // read.
  if (!quillvane_platform::support::is_same_or_within(path, root)) return std::nullopt;
  auto status = contracts::entry_status(path);
  // A candidate whose status can no longer be read, such as one removed after it was reported,
  // gives no record rather than an error.
  if (!status) return std::nullopt;
  return large_file_record_for(path, root, *status, floor);
}

bool is_protected_path(const fs::path& path, const fs::path& root, ProtectionLevel level) {
  return contracts::classify_protected_path(path, root, level);
}

std::expected<void, std::string> insert_large_file_record(ScanIndex& index, std::string key,
                                                          LargeFileIndexRecord record) {
  // emplace leaves an existing entry untouched, so a second record for the same key fails the
  // caller instead of replacing the first.
  if (!index.largeFiles.emplace(std::move(key), record).second) {
    return std::unexpected(
        std::string("the in-memory index received a duplicate large-file record"));
  }
  return {};
}

namespace {

// The totals of one folder of the walk so far and the fingerprints of its
// children; the walk's stack of folders and this stack move together.
struct WalkTotals {
  std::uint64_t bytes = 0;
  std::uint64_t fileCount = 0;
  std::uint64_t skippedCount = 0;
  std::vector<EntryFingerprint> fingerprints;
  // Set for a folder reported as FolderFailed; on Leave its record is then replaced wholesale.
  bool unlistable = false;
};

} // namespace

std::expected<WalkedTree, std::string>
walk_analysis_tree(const fs::path& root, ProtectionLevel level, std::uint64_t scan_start_ms,
                   std::optional<FilesystemChangeToken> token, const Reporter& reporter,
                   const CancellationCheck& cancelled) {
  // Counters return to zero so the counts this walk reports start fresh even when the reporter was
  // used before.
  restart_progress(reporter, root);
  WalkedTree tree;
  tree.index.changeToken = token;
  // The root must be readable before walking; otherwise the scan fails with the system's error
  // text.
  auto root_status = contracts::entry_status(root);
  if (!root_status) {
    return std::unexpected("failed to read scan-root metadata: " +
                           quillvane_platform::io_error_text(root_status.error()));
  }

  std::vector<WalkTotals> stack;
  // The walk starts from the index-key form of the root, while protection is judged against `root`
  // as given; leave events are needed because each Leave closes a folder's record.
  contracts::TreeWalk walk(contracts::TreeWalkOptions{.root = fs::path(index::index_key(root)),
                                                      .protection = level,
                                                      .reference_root = root,
                                                      .leave_events = true});
  while (const contracts::WalkEvent* event = walk.next()) {
    switch (event->kind) {
    // A folder that cannot be opened still gets a stack entry, so its Leave has something to pop
    // and records it as unlistable.
    case contracts::WalkEventKind::Enter:
    case contracts::WalkEventKind::FolderFailed:
      // Cancellation is checked at each folder and each entry, and a cancel returns the cancelled
      // text with no partial tree.
      if (cancelled()) return cancelled_error();
      publish(reporter, fs::path(event->folder));
      stack.emplace_back();
      stack.back().unlistable = event->kind == contracts::WalkEventKind::FolderFailed;
      break;
    case contracts::WalkEventKind::ReadFailed:
      // The rest of the listing cannot be read: one skipped item, and the
      // folder keeps what was counted so far.
      ++stack.back().skippedCount;
      break;
    case contracts::WalkEventKind::Entry: {
      if (cancelled()) return cancelled_error();
      WalkTotals& folder = stack.back();
      if (event->entry_class == contracts::WalkEntryClass::Directory) break; // entered later
      if (event->entry_class != contracts::WalkEntryClass::File) {
        // Protected, unreadable, another file system, links and special
        // files: never measured.
        ++folder.skippedCount;
        break;
      }
      const fs::path path(event->path);
      const contracts::EntryStatus& status = event->status;
      // Progress counts every measured file and its full size, including files whose fingerprint
      // cannot be built.
      add_progress(reporter, 1, status.size);
      publish(reporter, path);
      // A file without a fingerprint is still sized and counted, but its skipped item keeps its
      // folder from getting a fingerprint.
      if (auto fingerprint = fingerprint_of(path, status, std::nullopt)) {
        folder.fingerprints.push_back(std::move(*fingerprint));
      } else {
        ++folder.skippedCount;
      }
      folder.bytes += status.size;
      folder.fileCount += 1;
      // Large-file records use the fixed index floor, so the map does not depend on the minimum a
      // query asks for.
      if (auto record = large_file_record_for(path, root, status, index::kIndexFloorBytes)) {
        auto inserted = insert_large_file_record(tree.index, std::string(event->path), *record);
        if (!inserted) return std::unexpected(inserted.error());
      }
      break;
    }
    case contracts::WalkEventKind::Leave: {
      WalkTotals folder = std::move(stack.back());
      stack.pop_back();
      DirectoryIndexRecord record{folder.bytes, folder.fileCount, folder.skippedCount,
                                  scan_start_ms, std::nullopt};
      // An unlistable folder is recorded as zero bytes, zero files and one skipped item, with no
      // fingerprint.
      if (folder.unlistable) {
        record = DirectoryIndexRecord{0, 0, 1, scan_start_ms, std::nullopt};
      } else if (folder.skippedCount == 0) {
        // A fingerprint is built only when nothing below was skipped; since skipped counts
        // propagate up, one unreadable file at root/a/b/f leaves b, a and the root all without
        // fingerprints.
        record.fingerprint =
            quillvane_core::filesystem::directory_fingerprint(std::move(folder.fingerprints));
      }
      // A repeated folder key fails the whole walk instead of overwriting the earlier record.
      if (!tree.index.directories.emplace(std::string(event->folder), record).second) {
        return std::unexpected(
            std::string("the in-memory index received a duplicate directory record"));
      }
      // The root has no parent entry on the stack; its record is returned alongside the index.
      if (event->is_root()) {
        tree.root = record;
        break;
      }
      // A child's totals already cover its whole subtree, so one addition gives cumulative sizes:
      // files of 10 and 20 bytes plus a subfolder holding 5 bytes leave the parent at 35 bytes and
      // 3 files.
      WalkTotals& parent = stack.back();
      parent.bytes += record.bytes;
      parent.fileCount += record.fileCount;
      parent.skippedCount += record.skippedCount;
      // The child folder joins the parent's fingerprint list with its own digest, or counts as one
      // more skipped item when its fingerprint cannot be built.
      if (auto fingerprint =
              fingerprint_of(fs::path(event->folder), *event->folder_status, record.fingerprint)) {
        parent.fingerprints.push_back(std::move(*fingerprint));
      } else {
        ++parent.skippedCount;
      }
      break;
    }
    }
  }
  return tree;
}

std::expected<std::vector<ListedChild>, std::string>
list_filtered_children(const fs::path& directory) {
  std::vector<ListedChild> children;
  // max_depth 0 limits the walk to the folder's own listing.
  contracts::TreeWalk walk(
      contracts::TreeWalkOptions{.root = fs::path(index::index_key(directory)), .max_depth = 0});
  while (const contracts::WalkEvent* event = walk.next()) {
    // A folder that cannot be opened fails the whole listing with the system's error text.
    if (event->kind == contracts::WalkEventKind::FolderFailed) {
      return std::unexpected(quillvane_platform::io_error_text(event->error));
    }
    // Children read before a listing error are still returned; the unread rest is dropped without
    // error.
    if (event->kind == contracts::WalkEventKind::ReadFailed)
      break; // an unreadable rest is passed over
    if (event->kind != contracts::WalkEventKind::Entry) continue;
    // Links, mount points, FIFOs, sockets and device nodes are not entries one
    // can size or delete.
    const bool is_directory = event->entry_class == contracts::WalkEntryClass::Directory;
    // Only folders and regular files are listed; every other entry class is skipped silently.
    if (!is_directory && event->entry_class != contracts::WalkEntryClass::File) continue;
    // Size, time and identity come from the status the walk already read, so no second metadata
    // read is made per child.
    children.push_back(ListedChild{fs::path(event->path),
                                   is_directory,
                                   event->status.size,
                                   modified_ms_of(event->status),
                                   {event->status.device, event->status.inode}});
  }
  return children;
}

} // namespace quillvane_core::storage
