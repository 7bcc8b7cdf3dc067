#pragma once
// The result of the last duplicate scan, kept in memory under its scan id so
// that the front end can page through its groups, open one of its files and
// delete chosen copies. find_duplicate_files empties it when its scan has begun
// and fills it after the scan; a request naming any other scan id is expired.
//
// Threading: one process-wide mutex, held only for one step (swap, checks and
// copies of one page, one search, one selection check, one pruning), never
// while files are read or deleted. A holder that ends abnormally marks the
// session unavailable for the rest of the process.
#include "core/filesystem/deletion_checks.hpp"
#include "core/shared/error.hpp"
#include "core/storage/duplicates/models.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_core::storage::duplicates {

inline constexpr std::string_view kSessionUnavailable =
    "the duplicate-file result session is unavailable";
inline constexpr std::string_view kSessionExpired =
    "the duplicate-file result session expired; scan again";

std::expected<void, std::string> clear_duplicate_session();
// Keeps every group; answers the result with its first 40 groups.
std::expected<DuplicateFileScanResult, std::string>
publish_duplicate_result(DuplicateFileScanResult result, EntryIdentities identities = {});
std::expected<DuplicateFileGroupPage, std::string>
read_duplicate_group_page(std::uint64_t scan_id, std::uint64_t offset, std::uint64_t limit);
shared::CoreResult<std::string> resolve_duplicate_entry(std::uint64_t scan_id,
                                                        std::string_view selected_path);

std::expected<std::vector<DuplicateDeletionRequest>, std::string>
validate_duplicate_selection(std::uint64_t scan_id,
                             std::vector<filesystem::PermanentDeleteCandidate> candidates);
std::expected<void, std::string>
prune_duplicate_session(std::uint64_t scan_id, const std::vector<std::string>& removed_paths);

} // namespace quillvane_core::storage::duplicates
