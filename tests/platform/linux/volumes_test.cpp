/*
 * Tests how local volumes are found on Linux. It parses mount tables in /proc/self/mountinfo
 * format and classifies each mount. It reduces repeated mounts of one file system to a single
 * volume. It checks that a real bind mount made in a private mount namespace adds no volume, and
 * that the system drive follows the SystemDrive variable only when it is an absolute path. It also
 * checks the volume list and the details of this machine for order, consistent sizes and error
 * text.
 */
#include "platform/linux/volumes.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_tree.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <vector>

namespace qv = quillvane_platform::linux_host::volumes;
using quillvane_platform::contracts::StorageKind;

// The table has eight mountinfo lines and one malformed line, which is dropped.
TEST(Volumes, MountTableKeepsLocalBlockAndOverlayRootOnly) {
  const char* table = "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
                      "22 27 0:21 / /sys rw - sysfs sysfs rw\n"
                      "27 1 0:50 / / rw,relatime master:1 - overlay overlay rw,lowerdir=/a\n"
                      "28 27 8:1 / /mnt/my\\040disk rw,relatime shared:3 - ext4 /dev/sda1 rw\n"
                      "29 27 0:40 / /tmp rw - tmpfs tmpfs rw\n"
                      "30 27 0:41 / /net rw - nfs4 server:/export rw\n"
                      "31 27 8:2 /sub /work rw - btrfs /dev/sda2 rw\n"
                      "32 27 11:0 / /media/cd ro - iso9660 /dev/sr0 ro\n"
                      "garbage line\n";
  const auto entries = qv::parse_mountinfo(table);
  ASSERT_EQ(entries.size(), 8u);
  // The octal escape \040 in the mount point decodes to a space.
  EXPECT_EQ(entries[3].mount_point, "/mnt/my disk");
  EXPECT_EQ(entries[3].major, 8u);
  EXPECT_EQ(entries[3].minor, 1u);
  EXPECT_EQ(entries[3].source, "/dev/sda1");
  // The root field is the subtree of the file system that was mounted, here /sub rather than /.
  EXPECT_EQ(entries[6].root, "/sub");
  // proc, sysfs, tmpfs and iso9660 come out as Other, the overlay at / as OverlayRoot, ext4 and
  // btrfs as LocalBlock, and nfs4 as Network.
  const qv::MountClass expected[] = {qv::MountClass::Other,       qv::MountClass::Other,
                                     qv::MountClass::OverlayRoot, qv::MountClass::LocalBlock,
                                     qv::MountClass::Other,       qv::MountClass::Network,
                                     qv::MountClass::LocalBlock,  qv::MountClass::Other};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(qv::classify_mount(entries[i]), expected[i]) << entries[i].mount_point;
  }
}

TEST(Volumes, EachFileSystemIsOneVolumeHoweverOftenItIsMounted) {
  const char* table =
      // The system disk, and a subtree of it bound elsewhere.
      "26 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "40 26 8:1 /home/u/projects /srv/projects rw - ext4 /dev/sda1 rw\n"
      // A data disk bound first as a subtree, then mounted whole, then bound again.
      "41 26 8:17 /photos /mnt/photos rw - ext4 /dev/sdb1 rw\n"
      "42 26 8:17 / /media/data rw - ext4 /dev/sdb1 rw\n"
      "43 26 8:17 / /media/data-again rw - ext4 /dev/sdb1 rw\n"
      // Only a subvolume of this one is mounted: it still is a disk.
      "44 26 0:45 /@backup /backup rw - btrfs /dev/sdc1 rw\n"
      // A mount over a point hides what was mounted there before.
      "45 26 8:33 / /mnt/usb rw - vfat /dev/sdd1 rw\n"
      "46 26 0:60 / /mnt/usb rw - tmpfs tmpfs rw\n"
      // A bind of a file is no volume.
      "47 26 8:1 /etc/hostname /etc/hostname rw - ext4 /dev/sda1 rw\n";
  // Trace: sda1 keeps / over its /srv/projects subtree; sdb1 keeps its first whole mount
  // /media/data; the btrfs subvolume stays as /backup; the vfat mount at /mnt/usb is covered by a
  // later tmpfs; and the callback rejects the /etc/hostname bind.
  const auto kept = qv::local_volume_mounts(
      qv::parse_mountinfo(table), [](const std::string& path) { return path != "/etc/hostname"; });
  std::vector<std::string> points;
  for (const auto& entry : kept)
    points.push_back(entry.mount_point);
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/backup", "/media/data"}));
}

// A real bind mount, in a private mount namespace of a child: the disk list
// stays as it was.
TEST(Volumes, ARealBindMountAddsNoVolume) {
  // The child unshares its mount namespace and makes / recursively private, so the bind it makes
  // does not spread to the host's mounts.
  const auto before = qv::list_local_volumes();
  ASSERT_TRUE(before.has_value()) << before.error();
  const auto tree = quillvane_test::make_temp_dir("bound");
  std::filesystem::create_directories(tree / "source");
  std::filesystem::create_directories(tree / "target");
  const int status = quillvane_test::run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((tree / "source").c_str(), (tree / "target").c_str(), nullptr, MS_BIND, nullptr) !=
            0) {
      return quillvane_test::kChildSetupFailed;
    }
    const auto mounts = qv::read_mount_table();
    // Confirms that the bind is visible in the table, so an unchanged count cannot simply come
    // from a bind that never happened.
    const bool bound = mounts && std::ranges::any_of(*mounts, [&](const auto& entry) {
                         return entry.mount_point == (tree / "target").string();
                       });
    const auto after = qv::list_local_volumes();
    if (!bound || !after) return 1;
    // Exit status 1 means the bind or the listing is missing, 2 means the volume count changed,
    // and 0 means it did not.
    return after->size() == before->size() ? 0 : 2;
  });
  if (status == quillvane_test::kChildSetupFailed) GTEST_SKIP() << "no private bind mount here";
  EXPECT_EQ(status, 0);
}

// Only an absolute value is used; "C:" falls back to /, and the variable is unset at the end so
// other tests do not see it.
TEST(Volumes, SystemDriveFollowsAnAbsoluteSystemDriveVariable) {
  ::unsetenv("SystemDrive");
  EXPECT_EQ(qv::system_drive_root(), "/");
  ::setenv("SystemDrive", "/srv/system", 1);
  EXPECT_EQ(qv::system_drive_root(), "/srv/system");
  ::setenv("SystemDrive", "C:", 1);
  EXPECT_EQ(qv::system_drive_root(), "/");
  ::unsetenv("SystemDrive");
}

TEST(Volumes, ListsTheRootVolumeOfThisMachineSortedWithConsistentSizes) {
  auto volumes = qv::list_local_volumes();
  ASSERT_TRUE(volumes.has_value()) << volumes.error();
  ASSERT_FALSE(volumes->empty());
  // "/" sorts before every other absolute mount point, so after sorting the root volume comes
  // first.
  EXPECT_EQ(volumes->front().mountPoint, "/");
  EXPECT_TRUE(std::is_sorted(volumes->begin(), volumes->end(), [](const auto& a, const auto& b) {
    return a.mountPoint < b.mountPoint;
  }));
  for (const auto& volume : *volumes) {
    EXPECT_GT(volume.totalBytes, 0u) << volume.mountPoint;
    EXPECT_LE(volume.availableBytes, volume.totalBytes);
    EXPECT_EQ(volume.usedBytes, volume.totalBytes - volume.availableBytes);
    // Expected read concurrency: 4 for solid-state, 2 for rotational, and 1 for any other storage
    // kind.
    const auto expected_concurrency = volume.storageKind == StorageKind::SolidState   ? 4u
                                      : volume.storageKind == StorageKind::Rotational ? 2u
                                                                                      : 1u;
    EXPECT_EQ(volume.readConcurrency, expected_concurrency);
    EXPECT_FALSE(volume.name.empty());
  }
}

TEST(Volumes, DetailsOfAnyFolderAndAFailureText) {
  auto details = qv::read_volume_details("/");
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ(details->mountPoint, "/");
  // A second read of the same path must give the same storage kind.
  auto again = qv::read_volume_details("/");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->storageKind, details->storageKind);
  auto missing = qv::read_volume_details("/no/such/volume/here");
  ASSERT_FALSE(missing.has_value());
  // Error number 2 is ENOENT on Linux, and it appears in the failure text.
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}
