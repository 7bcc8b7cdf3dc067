#pragma once
// Measures the targets the system manages: the trash, the old log files and
// the Disk Cleanup handlers, one answer per requested kind in the order of the
// request. Answers that are not Limited are kept for 30 seconds in one
// process-wide cache; a fresh scan drops the cached answers of its kinds first,
// and every execution empties the cache.
//
// Threading: any thread; the cache's mutex is held for single lookups and
// updates, never while anything is measured.
#include "platform/contracts/disk_cleanup_types.hpp"

#include <chrono>
#include <functional>
#include <vector>

namespace quillvane_platform::linux_host::disk_cleanup {

using contracts::WindowsDiskCleanupScan;

std::vector<WindowsDiskCleanupScan>
scan_windows_disk_cleanup(const std::vector<contracts::WindowsDiskCleanupKind>& kinds,
                          const contracts::DiskCleanupProbe& probe, bool allow_cache);

void invalidate_disk_cleanup_scan_cache();

// Test seam: the monotonic clock the cache ages its entries by.
void set_disk_cleanup_cache_clock(std::function<std::chrono::steady_clock::time_point()> clock);

} // namespace quillvane_platform::linux_host::disk_cleanup
