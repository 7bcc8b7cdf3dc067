#pragma once
// A Windows profile inside the test's Wine prefix, laid out where the host's
// known folders put it ($WINEPREFIX/drive_c/users/<user>/AppData/...), filled
// with the caches of a few rules of the real catalog, and helpers that sum a
// folder independently of the engine.
#include "core/cleanup/applicability.hpp"
#include "core/shared/storage_paths.hpp"
#include "platform/linux/known_directories.hpp"
#include "support/sandbox.hpp"
#include "support/temp_tree.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace quillvane_core::cleanup::test {

struct WindowsProfile {
  std::filesystem::path home;
  std::filesystem::path local;
  std::filesystem::path roaming;
  std::filesystem::path temp;
  std::filesystem::path outside; // canaries that no rule may touch
};

inline WindowsProfile make_windows_profile() {
  namespace host = quillvane_platform::linux_host;
  // The profile folder is named after $USER; a child that drops to another
  // user must still find this one.
  ::setenv("USER", "tester", 1);
  WindowsProfile p;
  p.home = *host::profile_directory();
  p.local = *host::known_folder_path(host::KnownFolder::LocalAppData, "local");
  p.roaming = *host::known_folder_path(host::KnownFolder::RoamingAppData, "roaming");
  p.temp = *host::temporary_directory();
  p.outside = p.home / "Documents";
  for (const auto& d : {p.local, p.roaming, p.temp, p.outside})
    std::filesystem::create_directories(d);
  return p;
}

// Sizes of every regular file below `root`, links neither followed nor counted.
inline std::uint64_t independent_sum(const std::filesystem::path& root) {
  std::uint64_t total = 0;
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(root, error))) return 0;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error); it != decltype(it)();
       it.increment(error)) {
    if (it->is_symlink()) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) total += it->file_size();
  }
  return total;
}

inline void make_old(const std::filesystem::path& file, std::int64_t days = 30) {
  quillvane_test::set_mtime(file, ::time(nullptr) - days * 86400);
}

// A fixed machine for the engine: what `installed` lists (by default nothing
// as far as anyone can tell), and the given programs running.
struct FixedInventory {
  explicit FixedInventory(std::vector<std::string> running = {}, InstalledInventory installed = {})
      : saved_(current_inventory_source()) {
    const auto app = quillvane_test::sandbox_root() / "app";
    EXPECT_TRUE(shared::configure_storage_paths(*shared::storage_paths_from_roots(app, app)));
    set_inventory_source({[installed] { return installed; },
                          [running](const std::function<bool()>&) {
                            return std::expected<RunningProcesses, std::string>(
                                RunningProcesses(running));
                          }});
  }
  ~FixedInventory() { set_inventory_source(saved_); }
  InventorySource saved_;
};

} // namespace quillvane_core::cleanup::test
