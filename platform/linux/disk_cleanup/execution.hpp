#pragma once
// Runs one target the system manages, for real: empties the trash, deletes
// the old log files, or has a Disk Cleanup handler purge its files. Each goes
// through a measurement before (preflight), the removal (purge) and a
// measurement after (verify); the answer says what was expected, what went
// and what failed. It never fails: every failure is inside the answer.
//
// Threading: the execution's thread; the probe is only read.
#include "platform/contracts/disk_cleanup_types.hpp"

namespace quillvane_platform::linux_host::disk_cleanup {

contracts::WindowsDiskCleanupExecution
execute_windows_disk_cleanup(contracts::WindowsDiskCleanupKind kind,
                             const contracts::DiskCleanupProbe& probe,
                             const contracts::TrashItemRemover& remove_trash_item);

} // namespace quillvane_platform::linux_host::disk_cleanup
