#pragma once
// The most recent analysis answers, kept in memory under scan ids so that later
// requests can name a result and one of its entries.
//
// Threading: one process-wide lock guards the session and is held only for the
// lookup or update itself. Scan ids come from a lock-free counter.
#include "core/shared/error.hpp"
#include "core/storage/analysis/models.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillvane_core::storage::analysis {

inline constexpr std::size_t kAnalysisSessionLimit = 80;

// Gives the result the next scan id and keeps a copy, replacing any older
// result of the same root text.
std::expected<AnalysisScanResult, std::string> store_analysis_result(AnalysisScanResult result);

std::expected<AnalysisSelection, std::string> find_analysis_selection(std::uint64_t scan_id,
                                                                      std::string_view path);

// The stored path text of the entry, for opening it.
shared::CoreResult<std::string> resolve_analysis_entry(std::uint64_t scan_id, std::string path);

// Takes a deleted entry out of its result and drops the results whose trees
// overlap it.
std::expected<void, std::string> apply_deletion_to_session(std::uint64_t scan_id,
                                                           std::string_view path,
                                                           std::uint64_t released_bytes);

} // namespace quillvane_core::storage::analysis
