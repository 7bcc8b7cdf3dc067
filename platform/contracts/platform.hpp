#pragma once
// The platform contract: the operations the core calls on the host, bound at
// build time to the Linux host. Each forwards its arguments unchanged and brings
// the answer into the contract's shape; a bare failure text becomes a
// PlatformError of kind Failed with that text as its message, a PlatformError
// passes on unchanged. Operations of later features (inventory, disk cleanup,
// uninstall, project markers) join this contract with the code they reach.
#include "platform/contracts/cleanup_root.hpp"
#include "platform/contracts/disk_cleanup_types.hpp"
#include "platform/contracts/inventory_types.hpp"
#include "platform/contracts/types.hpp"
#include "platform/contracts/uninstall_types.hpp"
#include "platform/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_platform::contracts {

std::string system_drive();
PlatformResult<Volume> system_volume();
PlatformResult<std::vector<Volume>> list_volumes();
PlatformResult<UserDirectories> user_directories();

// The Wine prefix's Windows folder, its known folders, and the profile folder.
PlatformResult<std::filesystem::path> windows_directory();
PlatformResult<std::filesystem::path> known_folder_path(KnownFolder folder, std::string_view label);
std::optional<std::filesystem::path> profile_directory();
// A Windows environment variable honoured when it holds an absolute POSIX path.
std::optional<std::filesystem::path> windows_environment_path(const char* name);

// The mount table.
std::expected<std::vector<MountEntry>, std::string> read_mount_table();

bool classify_protected_path(const std::filesystem::path& path,
                             const std::filesystem::path& reference_root, ProtectionLevel level);
// The path is protected, or deleting it would take a protected location with it.
bool is_protected_or_ancestor(const std::filesystem::path& path,
                              const std::filesystem::path& reference_root, ProtectionLevel level);
// The path is the mount point of a virtual (pseudo or memory) or network file
// system, by the mount table; false when the table cannot be read.
bool is_virtual_or_network_mount_point(const std::filesystem::path& path);
// The cleanup-root guard and the rule-root checks on top of it (cleanup_root.hpp).
PlatformResult<void> validate_cleanup_root(const std::filesystem::path& directory);

WalkResult<DirectoryAggregate>
aggregate_directory_for_cleanup(const std::filesystem::path& root,
                                const CancellationCheck& is_cancelled,
                                const DirectoryProgress& progress);
WalkResult<DirectoryAggregate>
aggregate_directory_for_project_artifacts(const std::filesystem::path& root,
                                          const CancellationCheck& is_cancelled,
                                          const DirectoryProgress& progress);
WalkResult<DirectPhysicalDirectories>
enumerate_direct_physical_directories(const std::filesystem::path& directory, std::uint64_t limit,
                                      const CancellationCheck& is_cancelled);

PlatformResult<std::optional<FilesystemChangeToken>>
capture_change_token(const std::filesystem::path& root);
PlatformResult<ChangeValidation> validate_change_token(const std::filesystem::path& root,
                                                       const FilesystemChangeToken& token,
                                                       const CancellationCheck& is_cancelled);

LargeFileScanOutcome scan_large_files_native(const std::filesystem::path& root,
                                             std::uint64_t minimum_size,
                                             const CancellationCheck& is_cancelled,
                                             const CandidateConsumer& consumer);

// The project marker walk: one depth-first walk below the request's root that
// reports every file named like a marker, without opening a file. Every callback
// runs on the calling thread before the call returns.
ProjectMarkerScanOutcome find_project_markers(const ProjectMarkerScanRequest& request,
                                              const CancellationCheck& is_cancelled,
                                              const ProjectMarkerDirectoryCallback& on_directory,
                                              const ProjectMarkerCallback& on_marker);

VolumeLayoutOutcome analyze_volume_layout(const VolumeLayoutRequest& request,
                                          const VolumeLayoutConsumer& consumer);

// ------------------------------------------------------------ disk cleanup
// The targets the system manages (platform/linux/disk_cleanup): one answer per
// requested kind, in the order of the request. `scan_disk_cleanup` may answer
// from the 30-second cache, `scan_disk_cleanup_fresh` measures every kind now.
// The execution empties the trash with `remove_trash_item`, the program's own
// safe removal; it never fails (failures are in the answer).
std::vector<WindowsDiskCleanupScan>
scan_disk_cleanup(const std::vector<WindowsDiskCleanupKind>& kinds, const DiskCleanupProbe& probe);
std::vector<WindowsDiskCleanupScan>
scan_disk_cleanup_fresh(const std::vector<WindowsDiskCleanupKind>& kinds,
                        const DiskCleanupProbe& probe);
WindowsDiskCleanupExecution execute_disk_cleanup(WindowsDiskCleanupKind kind,
                                                 const DiskCleanupProbe& probe,
                                                 const TrashItemRemover& remove_trash_item);

// ------------------------------------------------------------ inventory
// The installed-application inventory (platform/linux/inventory). A failure
// carries the inventory's failure text as its message.

// `runtime_folder`: the application's runtime folder, where the winget export
// gets a private folder of its own.
PlatformResult<SystemInventory> capture_application_inventory(
    const CancellationCheck& is_cancelled,
    const std::optional<std::filesystem::path>& runtime_folder = std::nullopt);
PlatformResult<std::string> inventory_revision(const CancellationCheck& is_cancelled);
PlatformResult<std::vector<ProcessEntry>> process_snapshot(const CancellationCheck& is_cancelled);

// ------------------------------------------------------------ uninstall
// The native side of an application uninstall (platform/linux/native_uninstall).

// Whether the installation a request describes is still registered exactly as
// captured. Starts nothing (a packaged app's presence script aside).
NativeResult<NativeRegistrationState>
query_uninstall_registration_state(const NativeUninstallRequest& request);
// Runs the application's own uninstaller and blocks until it and its whole
// process tree have ended (bounded internally by an overall time-out, after
// which the uninstaller goes on alone), then checks that the registration is
// gone.
NativeUninstallOutcome execute_native_uninstaller(const NativeUninstallRequest& request);

} // namespace quillvane_platform::contracts
