#pragma once
// The whole-tree analysis for callers that want its candidate files with what
// the listing read of them, as the duplicate finder's enumeration does: the
// same walk, checks and summary as `analyze_volume_layout`, with the
// directory events left out.
//
// Threading: as `analyze_volume_layout`.
#include "platform/contracts/types.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace quillvane_platform::contracts {

// What the listing read of a candidate file when it met it, so that the
// consumer needs no second look at the file.
struct CandidateFileStatus {
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0; // status change time
  std::uint32_t changed_nanoseconds = 0;

  friend bool operator==(const CandidateFileStatus&, const CandidateFileStatus&) = default;
};

// One candidate: its path (owned) and its status, none where the analysis read
// none (the page scan of the file-layout records). An error text stops the
// analysis as a consumer failure.
using LayoutCandidateConsumer = std::function<std::expected<void, std::string>(
    std::filesystem::path, const CandidateFileStatus*)>;

struct LayoutCandidateOptions {
  // The walk's way with what it cannot read: a folder below the root that
  // cannot be opened is one skipped item of its parent, one that breaks off
  // while it is read or an entry whose status cannot be read is one skipped
  // item of its folder. Otherwise such a folder ends the analysis as a
  // fast-path failure.
  bool skip_unreadable_folders = false;
};

VolumeLayoutOutcome analyze_volume_layout_candidates(const VolumeLayoutRequest& request,
                                                     const LayoutCandidateOptions& options,
                                                     const LayoutCandidateConsumer& consumer);

} // namespace quillvane_platform::contracts
