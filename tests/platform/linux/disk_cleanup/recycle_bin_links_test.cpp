// A trash folder that is a link is not a trash: the user's Trash, a volume's
// .Trash-$UID and .Trash/$UID (and a .Trash that is itself a link) pointing at
// folders with their own files/ are neither measured nor emptied.
#include "platform/linux/disk_cleanup/recycle_bin.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/trash.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillvane_platform::linux_host::disk_cleanup {
namespace {

namespace fs = std::filesystem;
using quillvane_test::trash_file;

contracts::TrashItemRemoval remove_for_real(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  contracts::TrashItemRemoval removal;
  removal.removed = !error;
  return removal;
}

class TrashLinks : public ::testing::Test {
protected:
  void SetUp() override {
    elsewhere = quillvane_test::sandbox_root() / "elsewhere";
    volume = quillvane_test::sandbox_root() / "volume";
    fs::create_directories(volume);
    mounted = ::mount("none", volume.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  void TearDown() override {
    if (mounted) ::umount2(volume.c_str(), MNT_DETACH);
  }

  // A folder laid out like a trash, with one 5-byte item, that no trash may reach.
  fs::path decoy(const std::string& name) {
    fs::path folder = elsewhere / name;
    trash_file(folder, "keep-" + name, 5);
    return folder;
  }

  fs::path elsewhere, volume;
  bool mounted = false;
};

TEST_F(TrashLinks, ALinkedTrashIsNeitherMeasuredNorEmptied) {
  const std::string uid = std::to_string(::getuid());
  fs::create_directories(quillvane_test::user_trash().parent_path());
  fs::create_directory_symlink(decoy("home"), quillvane_test::user_trash());
  std::vector<fs::path> kept{elsewhere / "home/files/keep-home"};
  if (mounted) {
    fs::create_directory_symlink(decoy("private"), volume / (".Trash-" + uid));
    // A real shared .Trash whose user folder is a link.
    fs::create_directories(volume / ".Trash");
    ::chmod((volume / ".Trash").c_str(), 01777);
    fs::create_directory_symlink(decoy("shared-user"), volume / ".Trash" / uid);
    kept.push_back(elsewhere / "shared-user/files/keep-shared-user");
    kept.push_back(elsewhere / "private/files/keep-private");
  }

  EXPECT_TRUE(trash_directories().empty());
  auto size = query_recycle_bin();
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->bytes, 0);
  EXPECT_EQ(size->items, 0);
  EXPECT_EQ(empty_recycle_bin(remove_for_real), std::nullopt);
  for (const auto& file : kept)
    EXPECT_TRUE(fs::exists(file)) << file;
  if (!mounted) GTEST_SKIP() << "cannot mount here: the volume trash folders were not tried";
}

TEST_F(TrashLinks, ASharedTrashThatIsALinkIsNotShared) {
  if (!mounted) GTEST_SKIP() << "cannot mount here";
  const std::string uid = std::to_string(::getuid());
  // A sticky folder elsewhere holding a real user folder, reached through a link.
  const fs::path sticky = elsewhere / "sticky";
  trash_file(sticky / uid, "keep", 5);
  ::chmod(sticky.c_str(), 01777);
  fs::create_directory_symlink(sticky, volume / ".Trash");
  EXPECT_TRUE(trash_directories().empty());
  EXPECT_EQ(query_recycle_bin()->items, 0);
  EXPECT_EQ(empty_recycle_bin(remove_for_real), std::nullopt);
  EXPECT_TRUE(fs::exists(sticky / uid / "files/keep"));
}

} // namespace
} // namespace quillvane_platform::linux_host::disk_cleanup
