#pragma once
// Permanent deletion of chosen files of a stored large-file answer, as one
// operation of kind permanent_delete, with one history record per batch.
#include "core/filesystem/deletion_checks.hpp"
#include "core/shared/error.hpp"
#include "core/storage/large_files/models.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quillvane_core::storage::large_files {

shared::CoreResult<PermanentDeleteBatchResult>
delete_large_files(std::uint64_t scan_id, const std::vector<std::string>& paths,
                   const quillvane_core::filesystem::DeletionCheckHooks& hooks = {});

} // namespace quillvane_core::storage::large_files
