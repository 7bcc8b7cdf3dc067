#pragma once
// The directory walk of the traversal: a folder tree turned into the index
// records of its folders and large files, the protected-location rule of the
// analysis and of the large-file query, the large-file rule, and the listing of
// one folder's children as an answer shows them.
//
// The walk is the platform's tree walk: it never follows a symbolic link and
// never enters a mount point (a directory on another device or marked as a
// mount root); the root itself may be one. FIFOs, sockets and device nodes are
// not measured. Every name counts: a file with several hard links is counted
// once for each name that the walk meets.
//
// Threading: a walk runs on the calling thread; the progress reporter's
// counters are atomic.
#include "core/shared/progress.hpp"
#include "core/storage/index/models.hpp"
#include "platform/contracts/tree_walk.hpp"
#include "platform/contracts/types.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_core::storage {

using CancellationCheck = std::function<bool()>;
using index::DirectoryIndexRecord;
using index::FilesystemChangeToken;
using index::ScanIndex;
using Reporter = std::shared_ptr<shared::ProgressReporter>;

// The analysis keeps out the always-protected system locations (Core); the
// large-file rule also the system trees and the swap files at the root (System).
using quillvane_platform::contracts::ProtectionLevel;

// True when the protected-location rules keep `path` (found under `root`) out.
bool is_protected_path(const std::filesystem::path& path, const std::filesystem::path& root,
                       ProtectionLevel level);

// The large-file rule for a candidate path reported by a platform scan.
std::optional<index::LargeFileIndexRecord>
large_file_record_for_candidate(const std::filesystem::path& path,
                                const std::filesystem::path& root, std::uint64_t floor);

struct WalkedTree {
  DirectoryIndexRecord root;
  ScanIndex index;
};

std::expected<WalkedTree, std::string>
walk_analysis_tree(const std::filesystem::path& root, ProtectionLevel level,
                   std::uint64_t scan_start_ms, std::optional<FilesystemChangeToken> token,
                   const Reporter& reporter, const CancellationCheck& cancelled);

std::expected<void, std::string> insert_large_file_record(ScanIndex& index, std::string key,
                                                          index::LargeFileIndexRecord record);

// One direct child of a listed directory, as the analysis answer shows it.
struct ListedChild {
  std::filesystem::path path;
  bool isDirectory = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modifiedAtMs;
  quillvane_core::filesystem::FileIdentity identity;
};
// The children of a directory that an answer lists: links, mount points and
// entries whose metadata cannot be read are left out. The failure is the
// system's text for a directory that cannot be listed.
std::expected<std::vector<ListedChild>, std::string>
list_filtered_children(const std::filesystem::path& directory);

} // namespace quillvane_core::storage
