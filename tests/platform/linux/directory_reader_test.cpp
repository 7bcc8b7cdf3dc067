/*
 * Tests the low-level directory reader: opening a directory without following links, reading
 * entries with next until it yields an empty value, classifying each entry with a stat that does
 * not follow symlinks, and reopening a path that is checked against an earlier stat. The first
 * test checks that every entry is seen and has the right kind; the second checks the refusals.
 */
#include "platform/linux/directory_reader.hpp"
#include "tests/support/temp_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace dr = quillvane_platform::linux_host::directory_reader;
namespace fs = std::filesystem;

TEST(DirectoryReader, ListsEveryEntryAcrossManyBufferFillsAndStatsWithoutFollowing) {
  const auto root = quillvane_test::make_temp_dir();
  std::set<std::string> expected;
  // Long names so that the entries need several getdents64 calls.
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "file-" + std::to_string(i) + std::string(60, 'x');
    quillvane_test::write_file(root / name, "");
    expected.insert(name);
  }
  quillvane_test::write_sized_file(root / "sized", 1234);
  fs::create_directory(root / "sub");
  fs::create_symlink(root / "sub", root / "link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  expected.insert({"sized", "sub", "link", "fifo"});

  dr::DirectoryReader reader;
  ASSERT_TRUE(reader.open(root).has_value());
  std::set<std::string> seen;
  // next yields an error, an empty value at the end of the directory, or an entry; the loop stops
  // only on the empty value.
  for (;;) {
    auto entry = reader.next();
    ASSERT_TRUE(entry.has_value());
    if (!*entry) break;
    seen.insert(std::string((*entry)->name));
    // The stat is taken for the entry within the open directory, and the link entry must report
    // Symlink, which shows it is not followed to sub.
    auto status = reader.stat(**entry);
    ASSERT_TRUE(status.has_value()) << (*entry)->name;
    if ((*entry)->name == "sized") {
      EXPECT_EQ(status->kind, dr::EntryKind::Regular);
      EXPECT_EQ(status->size, 1234u);
    } else if ((*entry)->name == "link") {
      EXPECT_EQ(status->kind, dr::EntryKind::Symlink);
    } else if ((*entry)->name == "fifo") {
      EXPECT_EQ(status->kind, dr::EntryKind::Fifo);
    } else if ((*entry)->name == "sub") {
      EXPECT_EQ(status->kind, dr::EntryKind::Directory);
      // stat_self describes the open directory itself; a subdirectory on the same filesystem must
      // not compare as a mount point.
      auto self = reader.stat_self();
      ASSERT_TRUE(self.has_value());
      EXPECT_FALSE(dr::is_mount_point(*status, *self));
    }
  }
  // Set equality also shows that no entries beyond the created ones, such as . or .., are
  // returned.
  EXPECT_EQ(seen, expected);
}

TEST(DirectoryReader, RefusesLinksFilesAndASwappedDirectory) {
  const auto root = quillvane_test::make_temp_dir();
  fs::create_directory(root / "real");
  fs::create_symlink(root / "real", root / "link");
  quillvane_test::write_file(root / "file", "x");

  dr::DirectoryReader reader;
  auto via_link = reader.open(root / "link");
  ASSERT_FALSE(via_link.has_value());
  // Either errno is accepted as the refusal to open through a symlink.
  EXPECT_TRUE(via_link.error().code == ELOOP || via_link.error().code == ENOTDIR);
  auto on_file = reader.open(root / "file");
  ASSERT_FALSE(on_file.has_value());
  EXPECT_EQ(on_file.error().kind, quillvane_platform::IoErrorKind::NotADirectory);

  // This stat, taken before the swap, identifies the original directory.
  auto listed = dr::stat_path(root / "real");
  ASSERT_TRUE(listed.has_value());
  fs::rename(root / "real", root / "moved");
  fs::create_directory(root / "real");
  const std::string real = (root / "real").native(), moved = (root / "moved").native();
  // real now names a new directory whose identity differs from the earlier stat, so the checked
  // open fails with ESTALE and leaves the reader closed. moved is still the original directory and
  // passes the check.
  auto reopened = reader.open_checked_at(AT_FDCWD, real.c_str(), &*listed);
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error().code, ESTALE);
  EXPECT_FALSE(reader.is_open());
  EXPECT_TRUE(reader.open_checked_at(AT_FDCWD, moved.c_str(), &*listed).has_value());
}
