#pragma once
// Permanent deletion of one entry of a stored analysis answer, as an operation
// of kind permanent_delete, and the update of the index cache and the session
// that follows it.
#include "core/filesystem/deletion_checks.hpp"
#include "core/shared/error.hpp"
#include "core/storage/analysis/models.hpp"

#include <cstdint>
#include <string>

namespace quillvane_core::storage::analysis {

shared::CoreResult<AnalysisDeleteResult>
permanently_delete_analysis_entry(std::uint64_t scan_id, const std::string& path,
                                  const quillvane_core::filesystem::DeletionCheckHooks& hooks = {});

} // namespace quillvane_core::storage::analysis
