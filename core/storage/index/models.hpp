#pragma once
// The records of one scanned tree, as producers (the fast path, the walk, the
// native large-file scan) build them and as the index cache keeps them.
//
// Keys are path texts in their comparable form (`index_key`): repeated
// separators collapsed, "." components and the trailing separator dropped, so
// that byte equality of keys is equality by whole components (case-sensitive)
// and a plain string hash is consistent with it.
#include "core/filesystem/metadata.hpp"
#include "platform/contracts/types.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillvane_core::storage::index {

// Files of at least this size get a large-file record (50 MiB).
inline constexpr std::uint64_t index_floor_bytes = 52'428'800;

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

  friend bool operator==(const LargeFileIndexRecord&, const LargeFileIndexRecord&) = default;
};

using DirectoryMap = std::unordered_map<std::string, DirectoryIndexRecord>;
using LargeFileMap = std::unordered_map<std::string, LargeFileIndexRecord>;

struct ScanIndex {
  std::optional<FilesystemChangeToken> changeToken;
  DirectoryMap directories;
  LargeFileMap largeFiles;
};

// The comparable key of a path (see the top of this file).
std::string index_key(const std::filesystem::path& path);
std::string index_key_text(std::string_view path_text);

// The parent key of a key, or nothing for "/" and for a single relative name.
std::optional<std::string_view> parent_key(std::string_view key);

// True when `key` equals `root` or lies below it (both already keys).
bool key_is_under(std::string_view key, std::string_view root);

} // namespace quillvane_core::storage::index
