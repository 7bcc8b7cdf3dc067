#pragma once
// The record types of the index: a folder's totals, a large file's record and
// the root totals handed to a store.
#include "core/filesystem/metadata.hpp"
#include "platform/contracts/types.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace quillvane_core::storage::index {

// Files of at least this size get a large-file record (50 MiB).
inline constexpr std::uint64_t kIndexFloorBytes = 52'428'800;

using Digest = std::array<std::uint8_t, 32>;
using FilesystemChangeToken = quillvane_platform::contracts::FilesystemChangeToken;

struct DirectoryIndexRecord {
  std::uint64_t bytes = 0;
  std::uint64_t fileCount = 0;
  std::uint64_t skippedCount = 0;
  std::uint64_t scannedAtMs = 0;
  std::optional<Digest> fingerprint;

  friend bool operator==(const DirectoryIndexRecord&, const DirectoryIndexRecord&) = default;
};

// The root's totals handed to a store beside its tree.
struct RootTotals {
  std::uint64_t bytes = 0;
  std::uint64_t fileCount = 0;
  std::uint64_t skippedCount = 0;
  std::uint64_t scannedAtMs = 0;

  static RootTotals of(const DirectoryIndexRecord& record) {
    return {record.bytes, record.fileCount, record.skippedCount, record.scannedAtMs};
  }
};

struct LargeFileIndexRecord {
  std::optional<std::uint64_t> modifiedAtMs;
  std::uint64_t bytes = 0;
  // The time as stored, so that a file dated before 1970 can still be checked.
  quillvane_core::filesystem::ModifiedTime modifiedTime;
  // Device and inode as listed, which a deletion compares.
  quillvane_core::filesystem::FileIdentity identity;

  friend bool operator==(const LargeFileIndexRecord&, const LargeFileIndexRecord&) = default;
};

} // namespace quillvane_core::storage::index
