#pragma once
// The large-file walk: every file under a root whose size reaches a minimum,
// handed to the caller's consumer the moment it is found. The parallel
// whole-tree fast path answers first; when it does not apply (switched off, or
// a fault it cannot vouch for) a single-threaded walk with an explicit stack does
// the work. Links, mount points and special files are never followed, entered or
// handed out; protected folders (level System) are not entered.
#include "platform/contracts/types.hpp"

#include <cstdint>
#include <filesystem>

namespace quillvane_platform::linux_host::large_files {

contracts::LargeFileScanOutcome scan_large_files(const std::filesystem::path& root,
                                                 std::uint64_t minimum_size,
                                                 const contracts::CancellationCheck& is_cancelled,
                                                 const contracts::CandidateConsumer& consumer);

// The walk alone, without the fast path.
contracts::LargeFileScanOutcome walk_large_files(const std::filesystem::path& root,
                                                 std::uint64_t minimum_size,
                                                 const contracts::CancellationCheck& is_cancelled,
                                                 const contracts::CandidateConsumer& consumer);

} // namespace quillvane_platform::linux_host::large_files
