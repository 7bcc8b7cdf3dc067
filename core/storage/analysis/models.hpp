#pragma once
// The records of a folder analysis: the answer of a scan with the direct
// children of the analysed folder, the selection of one entry and the answer of
// its permanent deletion.
#include "core/filesystem/metadata.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_core::storage::analysis {

// The answer lists at most this many children, largest first.
inline constexpr std::size_t kAnalysisEntryLimit = 80;

struct AnalysisEntry {
  std::string name;
  std::string path; // display text; later requests name the entry by it
  std::uint64_t bytes = 0;
  std::uint64_t fileCount = 0;
  bool isDirectory = false;
  std::optional<std::uint64_t> modifiedAtMs;
  std::optional<std::string> contentFingerprint; // 64 lowercase hex digits
  // Not answered: the path's own bytes. `path` shows a name that is not UTF-8
  // with U+FFFD, so two entries can show the same text; a request names an
  // entry only when it equals these bytes and no other entry shows its text.
  std::string nativePath;
  // Not answered: device and inode as listed, which the deletion compares.
  std::optional<quillvane_core::filesystem::FileIdentity> identity;

  friend bool operator==(const AnalysisEntry&, const AnalysisEntry&) = default;
};

struct AnalysisScanResult {
  std::uint64_t scanId = 0;
  std::string root; // display text
  std::uint64_t scannedAtMs = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t skippedCount = 0;
  std::vector<AnalysisEntry> entries;

  friend bool operator==(const AnalysisScanResult&, const AnalysisScanResult&) = default;
};

struct AnalysisSelection {
  std::string root;
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t fileCount = 0;
  bool isDirectory = false;
  std::optional<quillvane_core::filesystem::FileIdentity> identity;
};

struct AnalysisDeleteResult {
  std::string removedPath;
  std::uint64_t releasedBytes = 0;
  std::uint64_t removedFileCount = 0;

  friend bool operator==(const AnalysisDeleteResult&, const AnalysisDeleteResult&) = default;
};

} // namespace quillvane_core::storage::analysis
