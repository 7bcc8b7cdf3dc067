#pragma once
// The six cleanup targets that the system manages itself: the Recycle Bin
// (here the freedesktop Trash), the old system log files and four Disk Cleanup
// handlers. The platform measures and empties them; this module maps them to
// their fixed rule ids, turns measurements into scan lines and platform
// outcomes into action results.
//
// Threading: stateless; the preview runs on the preview thread, the execution
// on the execution's thread.
#include "core/cleanup/cleaners/registry.hpp"
#include "platform/contracts/disk_cleanup_types.hpp"

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace quillvane_core::cleanup::cleaners::windows_system {

using quillvane_platform::contracts::DiskCleanupProbe;
using quillvane_platform::contracts::WindowsDiskCleanupExecution;
using quillvane_platform::contracts::WindowsDiskCleanupKind;
using quillvane_platform::contracts::WindowsDiskCleanupScan;

struct WindowsSystemCleaner {
  std::string_view rule_id;
  WindowsDiskCleanupKind kind;
};

// In kind order.
const std::vector<WindowsSystemCleaner>& windows_system_cleaners();
bool is_windows_system_cleaner_id(std::string_view rule_id);
// Kinds 0 to 5 only: an unknown number has no cleaner.
std::optional<WindowsSystemCleaner> windows_system_cleaner_of_kind(std::uint64_t kind_number);
CleanupActionKind windows_system_cleaner_action_kind(std::string_view rule_id);

// What the module asks of the platform; the host's contract by default.
struct DiskCleanupSource {
  std::function<std::vector<WindowsDiskCleanupScan>(const std::vector<WindowsDiskCleanupKind>&,
                                                    const DiskCleanupProbe&)>
      scan;
  std::function<std::vector<WindowsDiskCleanupScan>(const std::vector<WindowsDiskCleanupKind>&,
                                                    const DiskCleanupProbe&)>
      scan_fresh;
  std::function<WindowsDiskCleanupExecution(WindowsDiskCleanupKind, const DiskCleanupProbe&)>
      execute;
};
const DiskCleanupSource& host_disk_cleanup_source();

CleanupRuleSummary windows_system_cleaner_summary(const WindowsSystemCleaner& cleaner,
                                                  const WindowsDiskCleanupScan& measurement);
// One line per measurement the platform answers; a measurement of an unknown
// kind is dropped and logged.
std::vector<CleanupRuleSummary>
preview_windows_system_cleaners(const CancellationProbe& is_cancelled,
                                const DiskCleanupSource& source = host_disk_cleanup_source());
CleanupActionResult
execute_windows_system_cleaner(std::string_view rule_id, bool dry_run,
                               const shared::OperationGuard& guard,
                               const DiskCleanupSource& source = host_disk_cleanup_source());

// Removes the trash items of one emptying for good. Each trash folder is
// validated once (no link on the way), then held open; its items are looked at
// and removed relative to it, the held folder re-checked before each. A file,
// link or special file goes by unlinking its name once the name still holds
// the item looked at (the trash is emptied without a staging folder, as the
// system empties it); a folder goes through the permanent deletion's tree
// removal. A folder replaced while its items go keeps the rest. The remover
// serves one emptying and holds its folders until it is destroyed.
quillvane_platform::contracts::TrashItemRemover trash_item_remover();

SpecialCleanerGroup windows_system_group();

} // namespace quillvane_core::cleanup::cleaners::windows_system
