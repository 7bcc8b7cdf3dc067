#pragma once
// The end that both whole-tree analyses share, the page scan of the file-layout
// records and the parallel walk: which folders are visible, the post-order
// totals, the candidate count, the delivery of the events, the summary and the
// log line. Each analysis only gathers its folders and candidates.
//
// Visibility is decided folder by folder: an eligible folder is visible unless
// the exclusion filter or the protected-location check (at the request's level)
// hides it; a hidden folder whose parent is visible (or the root) counts as one
// skipped item there. A visible folder below a hidden one fails the analysis
// ("eligible_directory_parent_missing"). Folder events come in post-order with
// the root last, then the candidate events; every check has passed before the
// first event is delivered.
//
// Threading: runs on the calling thread, which also calls the request's
// callbacks and the consumer.
#include "platform/contracts/layout_candidates.hpp"
#include "platform/contracts/protected_entry_check.hpp"
#include "platform/contracts/types.hpp"
#include "platform/linux/file_layout/parser.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_platform::linux_host::file_layout {

inline constexpr std::uint32_t kNoParent = std::numeric_limits<std::uint32_t>::max();

// One folder of the tree; index 0 is the root. A folder is named by its parent
// and its name (a view into text the caller keeps alive through the delivery),
// so a tree of many folders holds each name once; its path is made only when
// it is checked or delivered.
struct LayoutFolder {
  std::uint32_t parent = kNoParent;
  // The name in its parent, or with `whole_path` (always for the root) the
  // folder's whole path.
  std::string_view name;
  bool whole_path = false;
  DirectTotals direct; // of the files directly in it
  // Could be part of the tree (named, entered, still there).
  bool eligible = true;
  // A hidden folder counts as one skipped item of its parent.
  bool counts_when_hidden = true;
};

struct LayoutCounts {
  std::uint64_t pages = 0;
  std::uint64_t entries = 0;
  std::uint64_t returned_bytes = 0;
  // Files and bytes the analysis already reported as progress while it ran.
  std::uint64_t reported_files = 0;
  std::uint64_t reported_bytes = 0;
};

// The path of a folder: its parent's path joined with its name; the text form
// writes into `out`.
void layout_folder_text(const std::vector<LayoutFolder>& folders, std::uint32_t index,
                        std::string& out);

// The events, the summary and the log line; a failure text is logged as the
// analysis's fallback and answered as a fast-path failure. Candidates of one
// folder that come one after the other are checked as one folder.
// A candidate file and, where the analysis read it, its status.
struct LayoutCandidate {
  std::filesystem::path path;
  std::optional<contracts::CandidateFileStatus> status;
};

// With `with_status`, the candidates go there with their status and the folder
// events are left out.
contracts::VolumeLayoutOutcome
deliver_volume_layout(std::vector<LayoutFolder> folders, std::vector<LayoutCandidate> candidates,
                      const LayoutCounts& counts, const contracts::VolumeLayoutRequest& request,
                      const contracts::VolumeLayoutConsumer& consumer,
                      std::chrono::steady_clock::time_point start,
                      const contracts::LayoutCandidateConsumer* with_status = nullptr);

// The same failure path for the analyses' own failures.
contracts::VolumeLayoutOutcome volume_layout_failure(std::string text,
                                                     std::chrono::steady_clock::time_point start);

// The protected-location check of candidate files at one level, worked out
// once for a run of candidates in the same folder.
class CandidateCheck {
public:
  CandidateCheck(const std::filesystem::path& root, contracts::ProtectionLevel level)
      : root_(root), level_(level) {}
  bool allows(const std::filesystem::path& candidate);

private:
  const std::filesystem::path& root_;
  contracts::ProtectionLevel level_;
  std::optional<contracts::ProtectedEntryCheck> folder_;
};

} // namespace quillvane_platform::linux_host::file_layout
