#pragma once
// The most recent large-file answers, kept in memory under scan ids so that
// later requests can open or delete files of a result.
//
// Threading: one process-wide mutex guards the session and is held only for a
// copy, lookup or edit, never while files are deleted.
#include "core/shared/error.hpp"
#include "core/storage/large_files/models.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quillvane_core::storage::large_files {

inline constexpr std::size_t kLargeFileSessionLimit = 8;
inline constexpr std::string_view kLargeFileSessionUnavailable =
    "the large-file result session is unavailable";
inline constexpr std::string_view kLargeFileSessionExpired =
    "the large-file result session expired; scan again";

std::expected<LargeFileScanResult, std::string> store_large_file_result(LargeFileScanResult result);

// The path of the entry of the stored result whose path equals `path` byte for
// byte (case matters, no normalization).
shared::CoreResult<std::string> resolve_large_file_entry(std::uint64_t scan_id,
                                                         std::string_view path);

// Runs `edit` on the stored result of the scan id under the session's lock.
// Fails with the unavailable or expired text.
std::expected<void, std::string>
edit_large_file_result(std::uint64_t scan_id,
                       const std::function<void(LargeFileScanResult&)>& edit);

} // namespace quillvane_core::storage::large_files
