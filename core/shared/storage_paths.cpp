/*
 * Builds the three storage folders of the program (data, cache, runtime), requiring each to be
 * absolute and no two to be equal. It derives them either from two roots or from the XDG and HOME
 * environment variables plus an identifier. The chosen paths are stored once per process in a cell
 * that any thread can read once it has been set.
 */
#include "core/shared/storage_paths.hpp"

#include "platform/support/path_text.hpp"

#include <cstdlib>
#include <string>

namespace quillvane_core::shared {
namespace {

namespace fs = std::filesystem;
using quillvane_platform::support::paths_equal;

bool same_paths(const StoragePaths& a, const StoragePaths& b) {
  return paths_equal(a.data, b.data) && paths_equal(a.cache, b.cache) &&
         paths_equal(a.runtime, b.runtime);
}

// An environment variable that holds an absolute path, or nothing.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An unset or relative value counts as absent, including an empty one, whose first character is
  // not '/'.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

} // namespace

CoreResult<StoragePaths> validate_storage_paths(fs::path data, fs::path cache, fs::path runtime) {
  const std::pair<const fs::path*, std::string_view> checked[] = {
      {&data, "data"}, {&cache, "cache"}, {&runtime, "runtime"}};
  for (const auto& [path, word] : checked) {
    if (!path->is_absolute()) {
      return std::unexpected(CoreError::invalid_input("application " + std::string(word) +
                                                      " directory must be absolute"));
    }
  }
  if (paths_equal(data, cache) || paths_equal(data, runtime) || paths_equal(cache, runtime)) {
    return std::unexpected(
        CoreError::invalid_input("application storage directories must be distinct"));
  }
  return StoragePaths{std::move(data), std::move(cache), std::move(runtime)};
}

CoreResult<StoragePaths> storage_paths_from_roots(const fs::path& first_root,
                                                  const fs::path& second_root) {
  // Example: roots /a and /b give /a/data, /b/cache and /a/runtime.
  return validate_storage_paths(first_root / "data", second_root / "cache", first_root / "runtime");
}

CoreResult<StoragePaths> storage_paths_for_application(std::string_view identifier) {
  const std::string id(identifier);
  // The identifier must be a single path component, so joining it under a home directory cannot
  // climb out of that directory.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos) {
    return std::unexpected(CoreError::invalid_input("application identifier is not a folder name"));
  }
  const auto home = absolute_env("HOME");
  auto data_home = absolute_env("XDG_DATA_HOME");
  auto cache_home = absolute_env("XDG_CACHE_HOME");
  // Falls back to the HOME-based defaults only when the XDG variable is absent or relative.
  if (!data_home && home) data_home = *home / ".local/share";
  if (!cache_home && home) cache_home = *home / ".cache";
  if (!data_home || !cache_home) {
    return std::unexpected(CoreError::invalid_input("application data directory must be absolute"));
  }
  const fs::path data = *data_home / id;
  const auto runtime_home = absolute_env("XDG_RUNTIME_DIR");
  // Example: HOME=/home/u with no XDG variables and the id "app" gives /home/u/.local/share/app,
  // /home/u/.cache/app and /home/u/.local/share/app/runtime.
  const fs::path runtime = runtime_home ? *runtime_home / id : data / "runtime";
  return validate_storage_paths(data, *cache_home / id, runtime);
}

CoreResult<void> StoragePathsCell::configure(const StoragePaths& paths) {
  // The paths are set once. Configuring again with equal paths succeeds without a change, and
  // different paths are refused.
  if (state_.load(std::memory_order_acquire) == kSet) {
    if (same_paths(paths_, paths)) return {};
    return std::unexpected(
        CoreError::operation_failed("application storage paths are already configured"));
  }
  int expected = kEmpty;
  // Only the thread that moves the state from empty to writing may write paths_. A configure that
  // races with it fails, even when its paths are equal.
  if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
    // Another thread stored its value between the test and the store.
    return std::unexpected(
        CoreError::operation_failed("failed to configure application storage paths"));
  }
  paths_ = paths;
  // The release store pairs with the acquire load in get(), so a reader that sees kSet also sees
  // the complete paths.
  state_.store(kSet, std::memory_order_release);
  return {};
}

CoreResult<StoragePaths> StoragePathsCell::get() const {
  // A cell that is still being written counts as not configured.
  if (state_.load(std::memory_order_acquire) != kSet) {
    return std::unexpected(
        CoreError::operation_failed("application storage paths are not configured"));
  }
  return paths_;
}

StoragePathsCell& process_storage_paths() {
  // Never destroyed: readers on other threads may outlive static destruction.
  static auto* const kCell = new StoragePathsCell();
  return *kCell;
}

CoreResult<void> configure_storage_paths(const StoragePaths& paths) {
  return process_storage_paths().configure(paths);
}

CoreResult<StoragePaths> configured_storage_paths() {
  return process_storage_paths().get();
}

} // namespace quillvane_core::shared
