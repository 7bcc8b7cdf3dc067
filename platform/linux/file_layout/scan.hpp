#pragma once
// The file-layout volume scan: whole-tree totals and large-file candidates from
// the file-layout records of a volume (read through the page-source seam).
//
// Both entry points answer unsupported when QUILLVANE_DISABLE_WINDOWS_FILE_LAYOUT
// is set (any value) or when the root is not exactly a volume root. Events are
// delivered only after every consistency check has passed: directory events in
// post-order (the root last), then candidate events.
#include "platform/contracts/types.hpp"
#include "platform/linux/file_layout/parser.hpp"
#include "platform/linux/native_io.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillvane_platform::linux_host::file_layout {

// True when QUILLVANE_DISABLE_WINDOWS_FILE_LAYOUT is present in the environment.
bool layout_switched_off();

// Whether the protected-location check allows `path` at `level` for `root`.
bool protected_check_allows(const std::filesystem::path& path, const std::filesystem::path& root,
                            contracts::ProtectionLevel level);
// The same for a path text.
bool protected_text_allows(std::string_view path, const std::filesystem::path& root,
                           contracts::ProtectionLevel level);

// The reason word of a fast-path failure text: the text up to its first colon.
std::string fast_path_failure_reason(const std::string& text);

using PathTable = std::unordered_map<std::uint64_t, std::optional<std::filesystem::path>>;

contracts::VolumeLayoutOutcome
aggregate_volume_layout(native_io::VolumeAccess& volume_access,
                        const contracts::VolumeLayoutRequest& request,
                        const contracts::VolumeLayoutConsumer& consumer);

contracts::CandidateStreamOutcome stream_volume_layout_candidates(
    native_io::VolumeAccess& volume_access, const std::filesystem::path& root,
    std::uint64_t minimum_candidate_size, const contracts::CancellationCheck& is_cancelled,
    const contracts::CandidateConsumer& consumer);

} // namespace quillvane_platform::linux_host::file_layout
