#pragma once
// The records of a large-file query: the listed files of a root with their
// totals, as the query answers them and the large-file session keeps them.
#include "core/filesystem/metadata.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_core::storage::large_files {

// The answer lists at most this many files, largest first.
inline constexpr std::size_t kLargeFileEntryLimit = 2000;

struct LargeFileEntry {
  std::string name;
  std::string path;
  std::string parentPath;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> modifiedAtMs;
  // Not answered: the time as the scan read it, which the deletion compares.
  quillvane_core::filesystem::ModifiedTime modifiedTime;
  // Not answered: the path's own bytes, which a request must equal (see
  // AnalysisEntry::nativePath).
  std::string nativePath;
  // Not answered: device and inode as the scan listed them, which the
  // deletion compares.
  std::optional<quillvane_core::filesystem::FileIdentity> identity;

  friend bool operator==(const LargeFileEntry&, const LargeFileEntry&) = default;
};

struct LargeFileScanResult {
  std::uint64_t scanId = 0;
  std::string root;
  std::uint64_t scannedAtMs = 0;
  std::uint64_t minimumBytes = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t totalCount = 0;
  std::uint64_t returnedCount = 0;
  bool truncated = false;
  std::uint64_t skippedCount = 0;
  bool cacheReused = false;
  std::vector<LargeFileEntry> entries;

  friend bool operator==(const LargeFileScanResult&, const LargeFileScanResult&) = default;
};

} // namespace quillvane_core::storage::large_files

namespace quillvane_core::storage::large_files {

struct PermanentDeleteFailure {
  std::string path;
  std::string message;

  friend bool operator==(const PermanentDeleteFailure&, const PermanentDeleteFailure&) = default;
};

// The answer of a deletion: paths in selection order.
struct PermanentDeleteBatchResult {
  std::vector<std::string> removedPaths;
  std::vector<PermanentDeleteFailure> failed;
  std::uint64_t releasedBytes = 0;

  friend bool operator==(const PermanentDeleteBatchResult&,
                         const PermanentDeleteBatchResult&) = default;
};

} // namespace quillvane_core::storage::large_files
