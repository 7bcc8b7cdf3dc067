#pragma once
// Permanent deletion of chosen files of a stored large-file answer, as one
// operation of kind permanent_delete, with one history record per batch.
#include "core/filesystem/deletion_checks.hpp"
#include "core/history/builders.hpp"
#include "core/shared/error.hpp"
#include "core/storage/large_files/models.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quillvane_core::storage::large_files {

shared::CoreResult<PermanentDeleteBatchResult>
delete_large_files(std::uint64_t scan_id, const std::vector<std::string>& paths,
                   const quillvane_core::filesystem::DeletionCheckHooks& hooks = {});

// What a batch's history record says of it: the removed and the failed paths,
// and the bytes released. The duplicate finder's deletions record theirs alike.
history::FileDeletionSummary file_deletion_summary(const PermanentDeleteBatchResult& batch);

} // namespace quillvane_core::storage::large_files
