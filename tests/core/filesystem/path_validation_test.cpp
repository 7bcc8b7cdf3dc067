#include "core/filesystem/path_validation.hpp"
#include "platform/linux/volumes.hpp"
#include "tests/support/temp_tree.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quillvane_core::filesystem;
using quillvane_platform::PlatformError;
using quillvane_platform::PlatformErrorKind;
namespace fs = std::filesystem;

namespace {

const PlatformError kLinkRefused{"path contains a link or reparse point",
                                 PlatformErrorKind::Refused};

} // namespace

TEST(PathValidation, PlainPathsResolveToThemselves) {
  const fs::path tree = quillvane_test::make_temp_dir();
  quillvane_test::write_file(tree / "a/b/file.txt", "x");
  for (const fs::path& path : {tree, tree / "a", tree / "a/b/file.txt"}) {
    auto result = validate_existing_path(path);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, fs::canonical(path));
  }
  // Redundant separators, "." and ".." are resolved by the canonical form.
  auto messy = validate_existing_path(tree.string() + "//a/./b/../b/");
  ASSERT_TRUE(messy.has_value()) << messy.error();
  EXPECT_EQ(*messy, tree / "a/b");

  auto root = validate_existing_path("/");
  ASSERT_TRUE(root.has_value()) << root.error();
  EXPECT_EQ(*root, fs::path("/"));
}

TEST(PathValidation, RelativePathIsValidatedAgainstCurrentDirectory) {
  const fs::path tree = quillvane_test::make_temp_dir();
  fs::create_directories(tree / "sub/inner");
  const fs::path previous = fs::current_path();
  fs::current_path(tree);
  auto result = validate_existing_path("sub/inner");
  fs::current_path(previous);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, tree / "sub/inner");
}

TEST(PathValidation, RefusesALinkAtAnyDepth) {
  const fs::path tree = quillvane_test::make_temp_dir();
  quillvane_test::write_file(tree / "real/deep/er/file.txt", "x");
  fs::create_directory_symlink(tree / "real", tree / "top-link");
  fs::create_directory_symlink(tree / "real/deep/er", tree / "real/deep/mid-link");
  fs::create_symlink(tree / "real/deep/er/file.txt", tree / "real/deep/er/file-link");
  fs::create_symlink(tree / "nowhere", tree / "real/dangling");

  const fs::path refused[] = {
      tree / "top-link",                    // the final component
      tree / "top-link/deep/er/file.txt",   // the first component below the tree
      tree / "real/deep/mid-link/file.txt", // a middle component
      tree / "real/deep/er/file-link",      // a file link at the end
      tree / "real/dangling",               // a link whose target is missing
  };
  for (const auto& path : refused) {
    auto result = validate_existing_path(path);
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error(), kLinkRefused) << path;
    EXPECT_EQ(validate_path_metadata(path).error(), kLinkRefused) << path;
  }
}

TEST(PathValidation, ReportsUnreadableComponentsByKind) {
  const fs::path tree = quillvane_test::make_temp_dir();
  quillvane_test::write_file(tree / "file.txt", "x");

  auto missing = validate_existing_path(tree / "missing/child");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            (PlatformError{"validate path metadata: NotFound", PlatformErrorKind::Io}));

  auto below_file = validate_existing_path(tree / "file.txt/child");
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error(),
            (PlatformError{"validate path metadata: NotADirectory", PlatformErrorKind::Io}));
}

TEST(PathValidation, WholeFileSystemMountsArePassedThrough) {
  // /proc is the root of a mount of a whole file system: a volume root, not a
  // redirect. Its "self" entry is a link.
  auto proc = validate_existing_path("/proc");
  ASSERT_TRUE(proc.has_value()) << proc.error();
  EXPECT_EQ(validate_existing_path("/proc/self/status").error(), kLinkRefused);
}

namespace {

// In a private mount namespace of a child process: a bind mount of a folder
// (a redirect, like a junction) and a whole tmpfs (a volume root). The child's
// exit code carries the failed checks as bits; 100 means mounts are not allowed.
int check_mounts_in_child(const fs::path& tree) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((tree / "real").c_str(), (tree / "bind target").c_str(), nullptr, MS_BIND,
                nullptr) != 0 ||
        ::mount("tmpfs", (tree / "volume").c_str(), "tmpfs", 0, nullptr) != 0) {
      ::_exit(100);
    }
    int failed = 0;
    auto through_bind = validate_existing_path(tree / "bind target/file.txt");
    if (through_bind || through_bind.error() != kLinkRefused) failed |= 1;
    if (!validate_existing_path(tree / "volume")) failed |= 2;
    if (!validate_existing_path(tree / "real/file.txt")) failed |= 4;
    ::_exit(failed);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(PathValidation, BindMountOfAFolderIsRefusedAndAWholeFileSystemIsNot) {
  const fs::path tree = quillvane_test::make_temp_dir();
  quillvane_test::write_file(tree / "real/file.txt", "x");
  fs::create_directories(tree / "bind target");
  fs::create_directories(tree / "volume");
  const int result = check_mounts_in_child(tree);
  if (result == 100) GTEST_SKIP() << "mount namespaces are not available";
  EXPECT_EQ(result, 0);
}

TEST(PathValidation, MountTableLinesTellRedirectsFromVolumes) {
  struct Case {
    const char* line;
    const char* mount_point;
    bool redirects;
  };
  const Case cases[] = {
      {"27 1 254:0 / / rw,relatime - ext4 /dev/vda rw", "/", false},
      {"66 46 254:0 /srv/data /home/u/My\\040Data rw - ext4 /dev/vda rw", "/home/u/My Data", true},
      {"40 27 0:35 /@home /home rw shared:1 - btrfs /dev/sda2 rw,ssd,subvol=/@home", "/home",
       false},
      {"41 27 0:35 /@home/u/x /mnt/x rw - btrfs /dev/sda2 rw,subvol=/@home", "/mnt/x", true},
      {"30 23 0:23 / /dev/shm rw master:7 - tmpfs tmpfs rw", "/dev/shm", false},
  };
  for (const auto& c : cases) {
    const auto entries = quillvane_platform::linux_host::volumes::parse_mountinfo(c.line);
    ASSERT_EQ(entries.size(), 1u) << c.line;
    EXPECT_EQ(entries[0].mount_point, c.mount_point);
    EXPECT_EQ(mount_redirects(entries[0]), c.redirects) << c.line;
  }
  EXPECT_TRUE(quillvane_platform::linux_host::volumes::parse_mountinfo("garbage").empty());
}
