/*
 * Checks the Linux native-I/O helpers on a fresh temporary directory. It covers which mount holds
 * a path versus whether a path is itself a mount point, file references that do not follow
 * symlinks, and volume identities. It also checks the path read from an open handle after its
 * target is renamed.
 */
#include "platform/linux/native_io.hpp"
#include "platform/support/path_text.hpp"
#include "tests/support/temp_tree.hpp"

#include <gtest/gtest.h>

namespace ni = quillvane_platform::linux_host::native_io;
namespace fs = std::filesystem;

TEST(NativeIo, ResolvesTheMountHoldingAPathAndOnlyAMountPointAsRoot) {
  const auto dir = quillvane_test::make_temp_dir();
  const auto holding = ni::resolve_volume_paths(dir.string());
  ASSERT_TRUE(holding.has_value());
  EXPECT_TRUE(quillvane_platform::support::is_same_or_within(dir, holding->root_path));
  // The root-paths variant answers only for a mount point, and sub is neither a mount point nor
  // created.
  EXPECT_FALSE(ni::resolve_volume_root_paths((dir / "sub").string()).has_value());
  EXPECT_FALSE(ni::resolve_volume_paths("relative/path").has_value());
  const auto root = ni::resolve_volume_root_paths("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->root_path, "/");
  // A doubled slash must name the same mount point as a single one.
  EXPECT_EQ(ni::resolve_volume_root_paths("//"), root);
}

TEST(NativeIo, ReferencesIdentitiesAndFinalPaths) {
  const auto dir = quillvane_test::make_temp_dir();
  fs::create_directory(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / "link");
  const auto target = ni::read_file_reference(dir / "target");
  const auto link = ni::read_file_reference(dir / "link");
  ASSERT_TRUE(target && link);
  EXPECT_NE(*target, *link); // the link's own inode, not its target's
  EXPECT_EQ(ni::read_file_reference(dir / "missing").error().kind,
            quillvane_platform::IoErrorKind::NotFound);

  auto handle = ni::open_path(dir / "target");
  ASSERT_TRUE(handle.has_value());
  // The handle was opened before this rename, so the final path read from it must follow the new
  // name, not the one it was opened with.
  fs::rename(dir / "target", dir / "renamed");
  auto final_path = ni::read_final_path(handle->get());
  ASSERT_TRUE(final_path.has_value());
  EXPECT_TRUE(
      quillvane_platform::support::paths_equal(*final_path, fs::canonical(dir) / "renamed"));

  const auto a = ni::read_volume_identity(dir.string());
  const auto b = ni::read_volume_identity((dir / "renamed").string());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(ni::read_volume_identity((dir / "missing").string()).has_value());
  auto ntfs = ni::is_ntfs_volume("/");
  // Only success is checked, as the filesystem under / differs between machines.
  ASSERT_TRUE(ntfs.has_value());
}
