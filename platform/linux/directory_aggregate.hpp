#pragma once
// Directory-tree aggregate: the bytes and files of a whole tree, summed per
// top-level child, and the physical subdirectories directly under a directory.
//
// The walk keeps an explicit stack of directories and one open directory at a
// time. Symbolic links and mount points are never followed or entered: in
// cleanup mode each adds one to the skipped count; in project-artifact mode a
// symbolic link counts as a file of its own size (it goes with the folder) while
// a mount point is still skipped. FIFOs, sockets and device nodes are not files
// and are skipped in both modes.
#include "platform/contracts/types.hpp"
#include "platform/error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillvane_platform::linux_host::directory_aggregate {

contracts::WalkResult<contracts::DirectoryAggregate>
aggregate_directory_tree(const std::filesystem::path& root, contracts::DirectoryAggregateMode mode,
                         const contracts::CancellationCheck& is_cancelled,
                         const contracts::DirectoryProgress& progress);

contracts::WalkResult<contracts::DirectPhysicalDirectories>
list_direct_physical_directories(const std::filesystem::path& directory, std::uint64_t limit,
                                 const contracts::CancellationCheck& is_cancelled);

} // namespace quillvane_platform::linux_host::directory_aggregate
