#pragma once
// The host's whole-tree fast path. Linux has no file-layout query, so several
// threads (up to the machine's parallelism, at most 8) list the tree at once and
// the results go through the same checks, totals, post-order and delivery as the
// file-layout scan: the events, summaries and outcomes are those of the scan, so
// callers and their consistency checks work unchanged.
//
// Any directory may be the root (it may itself be a mount point). Symbolic links
// and FIFOs, sockets and device nodes count as skipped items of their folder;
// a mount point below the root is a reparse point: one skipped item of its
// parent, never entered. In the candidates' analysis so is a folder that the
// exclusion filter hides: it is not entered, and nothing below it is part of
// the tree (the folder analysis asks the filter of each folder by itself, as
// the file-layout scan does). A folder below the
// root that cannot be read ends the analysis with a fast-path failure
// ("read_directory:<Kind>"), so the caller's own walk takes over, unless the
// request asks to skip it as the walks do (`skip_unreadable_folders` of the
// candidates' analysis; the candidate stream always does, counting it as
// hidden); entries that vanish
// during the walk are simply gone. Each candidate carries the status its
// listing read.
//
// The cancellation check, the progress and the consumer are called on the
// calling thread only; the exclusion filter too, except in the candidates'
// analysis, which asks it on the walker threads, under the walk's lock (one
// call at a time), for each folder when it is found.
#include "platform/contracts/layout_candidates.hpp"
#include "platform/contracts/types.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>

namespace quillvane_platform::linux_host::file_layout {

// Tests only: called on a worker thread with each folder's path before it is
// opened; it may change the tree or throw. An empty observer removes it.
using ListingObserver = std::function<void(const std::filesystem::path&)>;
void set_listing_observer(ListingObserver observer);

contracts::VolumeLayoutOutcome
analyze_tree_in_parallel(const contracts::VolumeLayoutRequest& request,
                         const contracts::VolumeLayoutConsumer& consumer);

// The same analysis, its candidates with the status the listing read and
// without the folder events (`analyze_volume_layout_candidates`).
contracts::VolumeLayoutOutcome
analyze_tree_candidates_in_parallel(const contracts::VolumeLayoutRequest& request,
                                    const contracts::LayoutCandidateOptions& options,
                                    const contracts::LayoutCandidateConsumer& consumer);

contracts::CandidateStreamOutcome stream_tree_candidates_in_parallel(
    const std::filesystem::path& root, std::uint64_t minimum_candidate_size,
    const contracts::CancellationCheck& is_cancelled, const contracts::CandidateConsumer& consumer);

} // namespace quillvane_platform::linux_host::file_layout
