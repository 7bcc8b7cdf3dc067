#pragma once
// The program's own directories: data (documents that must survive), cache
// (re-creatable files) and runtime (lock files). They are configured once per
// process, before any command runs, and read by every part that stores a file.
//
// Threading: the process-wide cell is written once and read without locking.
#include "core/shared/error.hpp"

#include <atomic>
#include <filesystem>
#include <string_view>

namespace quillvane_core::shared {

struct StoragePaths {
  std::filesystem::path data;
  std::filesystem::path cache;
  std::filesystem::path runtime;
};

// Each must be absolute and no two equal (compared by components).
CoreResult<StoragePaths> validate_storage_paths(std::filesystem::path data,
                                                std::filesystem::path cache,
                                                std::filesystem::path runtime);

// data = first/"data", cache = second/"cache", runtime = first/"runtime", validated.
CoreResult<StoragePaths> storage_paths_from_roots(const std::filesystem::path& first_root,
                                                  const std::filesystem::path& second_root);

// The Linux layout for an application identifier: data in $XDG_DATA_HOME/<id>,
// cache in $XDG_CACHE_HOME/<id>, runtime in $XDG_RUNTIME_DIR/<id>, or a private
// "runtime" folder inside the data folder when there is no runtime directory.
// Unset or relative XDG variables fall back to $HOME/.local/share and $HOME/.cache.
CoreResult<StoragePaths> storage_paths_for_application(std::string_view identifier);

// A set-once cell of StoragePaths.
class StoragePathsCell {
public:
  StoragePathsCell() = default;
  StoragePathsCell(const StoragePathsCell&) = delete;
  StoragePathsCell& operator=(const StoragePathsCell&) = delete;

  // Stores the paths; configuring again with equal paths succeeds without change.
  CoreResult<void> configure(const StoragePaths& paths);
  // The stored paths, or OperationFailed "application storage paths are not configured".
  CoreResult<StoragePaths> get() const;
  bool is_configured() const { return state_.load(std::memory_order_acquire) == kSet; }

private:
  static constexpr int kEmpty = 0;
  static constexpr int kWriting = 1;
  static constexpr int kSet = 2;
  std::atomic<int> state_{kEmpty};
  StoragePaths paths_;
};

// The process-wide cell, configured by the start-up hook.
StoragePathsCell& process_storage_paths();
CoreResult<void> configure_storage_paths(const StoragePaths& paths);
CoreResult<StoragePaths> configured_storage_paths();

} // namespace quillvane_core::shared
