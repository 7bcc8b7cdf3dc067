/*
 * Implements the platform contract on Linux by handing each call to the linux_host module that
 * does the work: volumes, the prefix's user and Windows folders, protection tests, directory
 * walks, change tokens, scans, inventory, native uninstall and disk cleanup. Where a host call
 * reports failure as text, that text is wrapped as a PlatformError of kind Failed; results already
 * in the contract's types are returned as they are. ProtectedEntryCheck is the one part with logic
 * of its own: for a folder at least three components deep it classifies the folder once and reuses
 * that verdict for every entry.
 */
#include "platform/contracts/platform.hpp"

#include "platform/contracts/layout_candidates.hpp"
#include "platform/contracts/protected_entry_check.hpp"
#include "platform/linux/change_tracking.hpp"
#include "platform/linux/directory_aggregate.hpp"
#include "platform/linux/disk_cleanup/execution.hpp"
#include "platform/linux/disk_cleanup/scan.hpp"
#include "platform/linux/file_layout/parallel_walk.hpp"
#include "platform/linux/inventory/capture.hpp"
#include "platform/linux/inventory/installer_products.hpp"
#include "platform/linux/inventory/package_evidence.hpp"
#include "platform/linux/inventory/package_locations.hpp"
#include "platform/linux/inventory/processes.hpp"
#include "platform/linux/inventory/revision.hpp"
#include "platform/linux/known_directories.hpp"
#include "platform/linux/large_files.hpp"
#include "platform/linux/native_uninstall/executors.hpp"
#include "platform/linux/project_markers.hpp"
#include "platform/linux/protected_locations.hpp"
#include "platform/linux/volumes.hpp"
#include "platform/support/path_text.hpp"

#include <utility>

namespace quillvane_platform::contracts {

namespace {

// Every text error wrapped in this file becomes kind Failed; no other kind is made here.
PlatformError failed(std::string text) {
  return PlatformError{std::move(text), PlatformErrorKind::Failed};
}

} // namespace

// The drive root as the volumes module reports it.
std::string system_drive() {
  return linux_host::volumes::system_drive_root();
}

PlatformResult<Volume> system_volume() {
  // Details are read for the same root system_drive answers, so both calls describe one volume.
  auto volume = linux_host::volumes::read_volume_details(system_drive());
  if (!volume) return std::unexpected(failed(std::move(volume.error())));
  return std::move(*volume);
}

PlatformResult<std::vector<Volume>> list_volumes() {
  // The host's text error is wrapped as Failed; the list itself is returned unchanged.
  auto volumes = linux_host::volumes::list_local_volumes();
  if (!volumes) return std::unexpected(failed(std::move(volumes.error())));
  return std::move(*volumes);
}

PlatformResult<UserDirectories> user_directories() {
  // Returned unchanged, error kind included, as are the other direct forwards below.
  return linux_host::resolve_user_directories();
}

PlatformResult<std::filesystem::path> windows_directory() {
  return linux_host::windows_directory();
}

PlatformResult<std::filesystem::path> known_folder_path(KnownFolder folder,
                                                        std::string_view label) {
  return linux_host::known_folder_path(folder, label);
}

std::optional<std::filesystem::path> profile_directory() {
  return linux_host::profile_directory();
}

// name is handed over unchanged as a C string.
std::optional<std::filesystem::path> windows_environment_path(const char* name) {
  return linux_host::windows_environment_path(name);
}

// Here the host's text error stays a plain string, not a PlatformError.
std::expected<std::vector<MountEntry>, std::string> read_mount_table() {
  return linux_host::volumes::read_mount_table();
}

bool classify_protected_path(const std::filesystem::path& path,
                             const std::filesystem::path& reference_root, ProtectionLevel level) {
  // Classifies one full path; ProtectedEntryCheck below is the variant for many entries of one
  // folder.
  return linux_host::classify_protected_path(path, reference_root, level);
}

// Below three normal components an entry shares its folder's first, second
// and third components, which are all that the table, the root files and the
// temporary or application-data test read; only the leftover names (Strict)
// are looked for in every component, the entry's own name among them.
ProtectedEntryCheck::ProtectedEntryCheck(std::string_view folder,
                                         std::filesystem::path reference_root,
                                         ProtectionLevel level)
    : folder_(folder), reference_root_(std::move(reference_root)), level_(level) {
  // Counts normal components of folder_, stopping at three; position advances through folder_ with
  // each call. Example: "/home/u/projects" counts three, so deep_ is set, while "/home/u" counts
  // two.
  std::size_t position = 0, count = 0;
  while (count < 3 &&
         !quillvane_platform::support::next_normal_component(folder_, position).empty())
    ++count;
  deep_ = count >= 3;
  if (deep_) {
    // The folder's own verdict is computed once here and reused by is_protected for every entry.
    folder_protected_ = linux_host::classify_protected_text(folder_, reference_root_, level_);
  }
}

bool ProtectedEntryCheck::is_protected(std::string_view name) const {
  // Off protects nothing, whatever the folder.
  if (level_ == ProtectionLevel::Off) return false;
  if (deep_) {
    // A deep folder answers from the stored verdict, plus, under Strict only, the leftover test on
    // the entry's own name.
    return folder_protected_ ||
           (level_ == ProtectionLevel::Strict && linux_host::is_leftover(name));
  }
  // A shallow folder classifies each entry's joined path, because the entry's name can be one of
  // the first three components the tests read.
  std::string path;
  path.reserve(folder_.size() + 1 + name.size());
  path.append(folder_);
  // Joins with one '/' unless the folder already ends in one; an empty folder gives the bare name.
  // Example: "/home" and "u" give "/home/u".
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return linux_host::classify_protected_text(path, reference_root_, level_);
}

bool is_protected_or_ancestor(const std::filesystem::path& path,
                              const std::filesystem::path& reference_root, ProtectionLevel level) {
  // Forwarded unchanged to the host's own test.
  return linux_host::is_protected_or_ancestor(path, reference_root, level);
}

bool is_virtual_or_network_mount_point(const std::filesystem::path& path) {
  // An unreadable mount table answers false, so the path is not treated as a virtual or network
  // mount.
  const auto table = linux_host::volumes::read_mount_table();
  if (!table) return false;
  for (const linux_host::volumes::MountEntry& entry : *table) {
    // Only an entry whose mount point equals the path counts; a path below a mount point does not.
    if (!support::paths_equal(std::filesystem::path(entry.mount_point), path)) continue;
    const auto mount_class = linux_host::volumes::classify_mount(entry);
    // Entries are read in table order, and any matching entry classed Other or Network answers
    // true, even after an earlier match of another class.
    if (mount_class == linux_host::volumes::MountClass::Other ||
        mount_class == linux_host::volumes::MountClass::Network) {
      return true;
    }
  }
  return false;
}

PlatformResult<void> check_cleanup_root(const std::filesystem::path& root) {
  return linux_host::check_cleanup_root(root);
}

PlatformResult<void> validate_cleanup_root(const std::filesystem::path& directory) {
  return linux_host::validate_cleanup_root(directory);
}

WalkResult<DirectoryAggregate>
aggregate_directory_for_cleanup(const std::filesystem::path& root,
                                const CancellationCheck& is_cancelled,
                                const DirectoryProgress& progress) {
  // Cleanup and project-artifact aggregation share one walker and differ only by the mode passed.
  return linux_host::directory_aggregate::aggregate_directory_tree(
      root, DirectoryAggregateMode::Cleanup, is_cancelled, progress);
}

WalkResult<DirectoryAggregate>
aggregate_directory_for_project_artifacts(const std::filesystem::path& root,
                                          const CancellationCheck& is_cancelled,
                                          const DirectoryProgress& progress) {
  return linux_host::directory_aggregate::aggregate_directory_tree(
      root, DirectoryAggregateMode::ProjectArtifact, is_cancelled, progress);
}

WalkResult<DirectPhysicalDirectories>
enumerate_direct_physical_directories(const std::filesystem::path& directory, std::uint64_t limit,
                                      const CancellationCheck& is_cancelled) {
  // limit and the cancellation check are passed to the host lister unchanged.
  return linux_host::directory_aggregate::list_direct_physical_directories(directory, limit,
                                                                           is_cancelled);
}

PlatformResult<std::optional<FilesystemChangeToken>>
capture_change_token(const std::filesystem::path& root) {
  // The token is captured from the host journal source for the root's text form.
  auto token = linux_host::change_tracking::capture_filesystem_change_token(
      linux_host::change_tracking::host_journal_source(), root.string());
  if (!token) return std::unexpected(failed(std::move(token.error())));
  // Success returns the optional token as the host gave it, which may be empty.
  return *token;
}

PlatformResult<ChangeValidation> validate_change_token(const std::filesystem::path& root,
                                                       const FilesystemChangeToken& token,
                                                       const CancellationCheck& is_cancelled) {
  // The same journal source as at capture, so a token is checked against the source that produced
  // it.
  auto result = linux_host::change_tracking::validate_filesystem_change_token(
      linux_host::change_tracking::host_journal_source(), root.string(), token, is_cancelled);
  if (!result) return std::unexpected(failed(std::move(result.error())));
  return std::move(*result);
}

LargeFileScanOutcome scan_large_files_native(const std::filesystem::path& root,
                                             std::uint64_t minimum_size,
                                             const CancellationCheck& is_cancelled,
                                             const CandidateConsumer& consumer) {
  // Size threshold, cancellation and consumer are passed through unchanged.
  return linux_host::large_files::scan_large_files(root, minimum_size, is_cancelled, consumer);
}

ProjectMarkerScanOutcome find_project_markers(const ProjectMarkerScanRequest& request,
                                              const CancellationCheck& is_cancelled,
                                              const ProjectMarkerDirectoryCallback& on_directory,
                                              const ProjectMarkerCallback& on_marker) {
  return linux_host::project_markers::scan_project_markers(request, is_cancelled, on_directory,
                                                           on_marker);
}

VolumeLayoutOutcome analyze_volume_layout_candidates(const VolumeLayoutRequest& request,
                                                     const LayoutCandidateOptions& options,
                                                     const LayoutCandidateConsumer& consumer) {
  // Both layout calls run the host's parallel tree analysis; this one takes candidate options and
  // a candidate consumer.
  return linux_host::file_layout::analyze_tree_candidates_in_parallel(request, options, consumer);
}

VolumeLayoutOutcome analyze_volume_layout(const VolumeLayoutRequest& request,
                                          const VolumeLayoutConsumer& consumer) {
  return linux_host::file_layout::analyze_tree_in_parallel(request, consumer);
}

PlatformResult<SystemInventory>
capture_application_inventory(const CancellationCheck& is_cancelled,
                              const std::optional<std::filesystem::path>& runtime_folder) {
  // runtime_folder is passed through; a text error becomes Failed.
  auto inventory = linux_host::inventory::capture_windows_inventory(is_cancelled, runtime_folder);
  if (!inventory) return std::unexpected(failed(std::move(inventory.error())));
  return std::move(*inventory);
}

PlatformResult<std::string> inventory_revision(const CancellationCheck& is_cancelled) {
  // The revision text comes from the same inventory module as the capture.
  auto revision = linux_host::inventory::windows_inventory_revision(is_cancelled);
  if (!revision) return std::unexpected(failed(std::move(revision.error())));
  return std::move(*revision);
}

PlatformResult<std::vector<ProcessEntry>> process_snapshot(const CancellationCheck& is_cancelled) {
  // The process list from the host inventory, or its error wrapped as Failed.
  auto processes = linux_host::inventory::capture_process_snapshot(is_cancelled);
  if (!processes) return std::unexpected(failed(std::move(processes.error())));
  return std::move(*processes);
}

NativeResult<NativeRegistrationState>
query_uninstall_registration_state(const NativeUninstallRequest& request) {
  // Both uninstall entry points forward the whole request to native_uninstall.
  return linux_host::native_uninstall::query_uninstall_registration_state(request);
}

NativeUninstallOutcome execute_native_uninstaller(const NativeUninstallRequest& request) {
  return linux_host::native_uninstall::execute_native_uninstall(request);
}

std::vector<WindowsDiskCleanupScan>
scan_disk_cleanup(const std::vector<WindowsDiskCleanupKind>& kinds, const DiskCleanupProbe& probe) {
  // The fresh variant below differs only by passing false for the host scan's last flag.
  return linux_host::disk_cleanup::scan_windows_disk_cleanup(kinds, probe, true);
}

std::vector<WindowsDiskCleanupScan>
scan_disk_cleanup_fresh(const std::vector<WindowsDiskCleanupKind>& kinds,
                        const DiskCleanupProbe& probe) {
  return linux_host::disk_cleanup::scan_windows_disk_cleanup(kinds, probe, false);
}

WindowsDiskCleanupExecution execute_disk_cleanup(WindowsDiskCleanupKind kind,
                                                 const DiskCleanupProbe& probe,
                                                 const TrashItemRemover& remove_trash_item) {
  // The trash remover is passed through for the host to use.
  return linux_host::disk_cleanup::execute_windows_disk_cleanup(kind, probe, remove_trash_item);
}

} // namespace quillvane_platform::contracts
