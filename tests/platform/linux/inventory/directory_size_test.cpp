// The installed-directory size: links, mount points, hard links and the entry limit.
#include "platform/linux/inventory/directory_size.hpp"
#include "tests/support/temp_tree.hpp"
#include "tests/support/unprivileged.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using quillvane_platform::linux_host::inventory::measure_installed_directory_size;
namespace fs = std::filesystem;

// Hard links with both names inside count once. A file that also has a name outside is left out,
// and symlinks are not followed. The total is 100 + 50 + 30 = 180 bytes.
TEST(InstalledDirectorySize, CountsWhatRemovingTheFolderFrees) {
  const fs::path root = quillvane_test::make_temp_dir("app");
  const fs::path outside = quillvane_test::make_temp_dir("outside");
  quillvane_test::write_sized_file(root / "a.bin", 100);
  quillvane_test::write_sized_file(root / "sub" / "b.bin", 50);
  quillvane_test::write_sized_file(root / "twice.bin", 30);
  fs::create_hard_link(root / "twice.bin", root / "sub" / "twice-again.bin"); // both inside: once
  quillvane_test::write_sized_file(outside / "shared.bin", 1000);
  fs::create_hard_link(outside / "shared.bin", root / "shared.bin"); // a name outside: not counted
  quillvane_test::write_sized_file(outside / "big.bin", 5000);
  fs::create_symlink(outside / "big.bin", root / "link.bin");
  fs::create_directory_symlink(outside, root / "junction");
  EXPECT_EQ(measure_installed_directory_size(root), 180u);
  // An empty folder measures 0. A file, a symlink to a folder and a missing path each give no
  // size.
  EXPECT_EQ(measure_installed_directory_size(quillvane_test::make_temp_dir("empty")), 0u);
  EXPECT_EQ(measure_installed_directory_size(root / "a.bin"), std::nullopt);
  EXPECT_EQ(measure_installed_directory_size(root / "junction"), std::nullopt);
  EXPECT_EQ(measure_installed_directory_size(root / "missing"), std::nullopt);
}

// Nine one-byte files plus one folder make ten entries.
TEST(InstalledDirectorySize, EntryLimitAtNAndNPlusOne) {
  const fs::path root = quillvane_test::make_temp_dir("many");
  for (int i = 0; i < 9; ++i)
    quillvane_test::write_sized_file(root / ("f" + std::to_string(i)), 1);
  fs::create_directories(root / "d"); // ten entries in all
  // A limit of 10 holds all ten entries and sums the nine bytes. A limit of 9 is passed by the
  // tenth entry and gives no size.
  EXPECT_EQ(measure_installed_directory_size(root, 10), 9u);
  EXPECT_EQ(measure_installed_directory_size(root, 9), std::nullopt);
}

TEST(InstalledDirectorySize, AnUnreadableSubfolderGivesNoSize) {
  const fs::path root = quillvane_test::make_temp_dir("locked");
  quillvane_test::write_sized_file(root / "ok.bin", 1);
  fs::create_directories(root / "closed");
  quillvane_test::make_reachable(root / "closed");
  const auto measured = [&] { return measure_installed_directory_size(root).has_value(); };
  // The walk runs without privileges because root would read the folder despite its permissions.
  // With rights intact, the walk succeeds.
  EXPECT_EQ(quillvane_test::run_unprivileged(measured), true);
  // With all rights removed the subfolder cannot be listed, and the whole measure fails instead of
  // returning a partial sum.
  fs::permissions(root / "closed", fs::perms::none);
  EXPECT_EQ(quillvane_test::run_unprivileged(measured), false);
  // Gives the owner its rights back so the tree can be walked and removed afterwards.
  fs::permissions(root / "closed", fs::perms::owner_all);
}

} // namespace
