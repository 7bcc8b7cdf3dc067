#pragma once
// The running processes, read from /proc: for each process its short name
// (`comm`), its executable (`exe`), its command line (`cmdline`) and the entry
// text the catalog matches (see ProcessEntry). A program running under Wine
// shows Wine's loader as its executable and the Windows image path as the
// first argument of its command line; its entry is that image path, translated
// to the Linux path where the drive maps to one. Processes that end while they
// are read, and kernel threads, are left out.
//
// Threading: any thread; reads /proc only.
#include "platform/contracts/inventory_types.hpp"
#include "platform/contracts/types.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quillvane_platform::linux_host::inventory {

// Failure texts: "windows_process_snapshot_resolve_failed error=<text>" when
// the process folder cannot be listed, "windows_process_snapshot_failed
// reason=cancelled" when the check answers true.
std::expected<std::vector<contracts::ProcessEntry>, std::string>
capture_process_snapshot(const contracts::CancellationCheck& is_cancelled,
                         const std::filesystem::path& proc_root = "/proc");

} // namespace quillvane_platform::linux_host::inventory
