#pragma once
// The duplicate finder's entry points: one scan from its roots to the result
// (roots and worker plan, hash-cache snapshot and validation, candidates,
// hashing, publication of fresh digests, file groups, identical folders, order,
// early groups, summary), its cancellation, and the permanent deletion of
// chosen copies of the stored result.
//
// Threading: a scan runs on its command's blocking task as one operation of
// kind duplicate_files; beside it run at most the validation thread and, during
// a hashing pass, the hash workers, all ended before it returns. A deletion runs
// on one blocking-pool thread as one operation of kind permanent_delete and
// deletes one copy at a time.
#include "core/filesystem/deletion_checks.hpp"
#include "core/shared/error.hpp"
#include "core/shared/progress.hpp"
#include "core/storage/duplicates/models.hpp"
#include "core/storage/duplicates/stream.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillvane_core::storage::duplicates {

struct DuplicateScanOutcome {
  DuplicateFileScanResult result;
  EntryIdentities identities;
};

// Called once the scan's operation has begun, before anything else of the
// scan; its failure ends the scan with OperationFailed and that text.
using ScanBegunHook = std::function<std::expected<void, std::string>()>;

shared::CoreResult<DuplicateScanOutcome> scan_duplicate_files(const std::vector<std::string>& roots,
                                                              std::uint64_t minimum_bytes,
                                                              shared::ProgressSink progress_sink,
                                                              DuplicateGroupSink group_sink,
                                                              const ScanBegunHook& on_begun = {});

// Test seams of the deletion: called just before each copy is deleted.
struct DuplicateDeletionHooks {
  std::function<void(const DuplicateDeletionRequest&)> before_copy;
  filesystem::PermanentDeleteHooks deletion;
};

shared::CoreResult<PermanentDeleteBatchResult>
delete_duplicate_files(std::uint64_t scan_id,
                       std::vector<filesystem::PermanentDeleteCandidate> candidates,
                       const DuplicateDeletionHooks& hooks = {});

} // namespace quillvane_core::storage::duplicates
