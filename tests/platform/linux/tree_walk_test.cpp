/*
 * Drives TreeWalk by calling next() until it returns null, then checks how entries are classified,
 * the order of enter, entry and leave events, and the controls skip, tag, stop, again and
 * max_depth. walk_all records a whole walk as strings in arrival order plus a class per path, and
 * position finds where an event fell in that order. Other tests cover protected system folders,
 * mount points, a folder replaced between listing and opening, paths longer than PATH_MAX,
 * removing a tree through the parent descriptors given with leave events, and walks that skip
 * reading the status of files.
 */
#include "platform/linux/tree_walk.hpp"
#include "tests/platform/linux/tree_fixture.hpp"
#include "tests/support/temp_tree.hpp"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quillvane_platform::contracts::ProtectionLevel;
using quillvane_platform::contracts::TreeWalk;
using quillvane_platform::contracts::TreeWalkOptions;
using quillvane_platform::contracts::WalkEntryClass;
using quillvane_platform::contracts::WalkEventKind;

struct Seen {
  std::vector<std::string> order; // "enter:<path>", "leave:<path>", "<class>:<path>"
  std::map<std::string, WalkEntryClass> classes;
};

// Each path or folder is copied into a std::string as soon as its event arrives, so the Seen
// result holds its own text.
Seen walk_all(TreeWalkOptions options) {
  Seen seen;
  TreeWalk walk(std::move(options));
  while (const auto* event = walk.next()) {
    switch (event->kind) {
    case WalkEventKind::Enter: seen.order.push_back("enter:" + std::string(event->folder)); break;
    case WalkEventKind::Leave: seen.order.push_back("leave:" + std::string(event->folder)); break;
    case WalkEventKind::FolderFailed:
      seen.order.push_back("failed:" + std::string(event->folder));
      break;
    case WalkEventKind::ReadFailed:
      seen.order.push_back("broken:" + std::string(event->folder));
      break;
    case WalkEventKind::Entry:
      // A later entry for the same path would overwrite this class; the size check on order in the
      // first test is what catches an entry reported twice.
      seen.classes[std::string(event->path)] = event->entry_class;
      seen.order.push_back("entry:" + std::string(event->path));
      break;
    }
  }
  return seen;
}

// If the item is missing, a non-fatal failure is recorded and order.size() is returned, which is
// larger than any real index.
std::size_t position(const Seen& seen, const std::string& item) {
  for (std::size_t i = 0; i < seen.order.size(); ++i) {
    if (seen.order[i] == item) return i;
  }
  ADD_FAILURE() << "not seen: " << item;
  return seen.order.size();
}

TEST(TreeWalk, ClassifiesEveryEntryOnceAndLeavesEachFolderAfterEverythingBelowIt) {
  const fs::path root = quillvane_test::make_temp_dir("walk");
  quillvane_test::write_file(root / "a" / "b" / "deep.txt", "1");
  quillvane_test::write_file(root / "a" / "one.txt", "1");
  fs::create_directories(root / "empty");
  quillvane_test::write_file(root / "top.txt", "1");
  fs::create_directory_symlink(root / "a", root / "to-a");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  const std::string& r = root.native();

  const Seen seen = walk_all({.root = root, .leave_events = true});
  // The symbolic link is a Link and is not followed, the FIFO is Special, and each folder is a
  // Directory, so there are eight entries in all.
  const std::map<std::string, WalkEntryClass> expected{
      {r + "/a", WalkEntryClass::Directory},       {r + "/a/b", WalkEntryClass::Directory},
      {r + "/a/b/deep.txt", WalkEntryClass::File}, {r + "/a/one.txt", WalkEntryClass::File},
      {r + "/empty", WalkEntryClass::Directory},   {r + "/top.txt", WalkEntryClass::File},
      {r + "/to-a", WalkEntryClass::Link},         {r + "/fifo", WalkEntryClass::Special}};
  EXPECT_EQ(seen.classes, expected);
  // Enter, entries, then the subfolders, and leave once all below is done.
  EXPECT_EQ(seen.order.front(), "enter:" + r);
  EXPECT_EQ(seen.order.back(), "leave:" + r);
  // A folder's own entries are all reported before any of its subfolders is entered.
  EXPECT_LT(position(seen, "entry:" + r + "/top.txt"), position(seen, "enter:" + r + "/a"));
  EXPECT_LT(position(seen, "leave:" + r + "/a/b"), position(seen, "leave:" + r + "/a"));
  EXPECT_LT(position(seen, "entry:" + r + "/a/b/deep.txt"), position(seen, "leave:" + r + "/a/b"));
  // Eight entries plus an enter and a leave for the root, a, a/b and empty gives 16; to-a is a
  // link, so nothing is entered through it.
  EXPECT_EQ(seen.order.size(), expected.size() + 2 * 4); // four folders entered and left
}

// Skip during hollow's Enter passes over its entries, skip during drop's Entry keeps drop from
// being entered, and tag during keep's Entry marks what is found below keep.
TEST(TreeWalk, SkipTagDepthAndStopShapeTheWalk) {
  const fs::path root = quillvane_test::make_temp_dir("shape");
  quillvane_test::write_file(root / "keep" / "in" / "file", "1");
  quillvane_test::write_file(root / "drop" / "file", "1");
  quillvane_test::write_file(root / "hollow" / "file", "1");

  std::map<std::string, std::uint64_t> tags;
  std::vector<std::string> entered;
  TreeWalk walk({.root = root});
  while (const auto* event = walk.next()) {
    if (event->kind == WalkEventKind::Enter) {
      entered.push_back(fs::path(event->folder).filename());
      if (entered.back() == "hollow") walk.skip(); // its entries are passed over
    }
    if (event->kind != WalkEventKind::Entry) continue;
    tags[fs::path(event->path).filename()] = event->tag;
    if (event->name == "drop") walk.skip(); // never entered
    if (event->name == "keep") walk.tag(7);
  }
  std::sort(entered.begin(), entered.end());
  // Sorted file names of every folder that was entered: drop is missing, hollow is entered but
  // shows no entries, and the root's own name is included.
  EXPECT_EQ(entered, (std::vector<std::string>{"hollow", "in", "keep", root.filename()}));
  EXPECT_EQ(tags.count("file"), 1u); // keep/in/file alone
  EXPECT_EQ(tags["in"], 7u);
  // The map is keyed by file name, so this checks that the one "file" recorded carried keep's tag
  // through the intermediate folder in.
  EXPECT_EQ(tags["file"], 7u); // the tag reaches every folder below
  EXPECT_EQ(tags["keep"], 0u); // reported in the root, which carries the root's tag

  // With max_depth 0 only the root's three children are reported; keep is still classified as a
  // Directory even though it is not entered.
  const Seen shallow = walk_all({.root = root, .max_depth = 0});
  EXPECT_EQ(shallow.classes.size(), 3u);
  EXPECT_EQ(shallow.classes.at(root.native() + "/keep"), WalkEntryClass::Directory);

  // Stopping after the first event makes the very next call return null.
  TreeWalk stopped({.root = root});
  ASSERT_NE(stopped.next(), nullptr);
  stopped.stop();
  EXPECT_EQ(stopped.next(), nullptr);
}

TEST(TreeWalk, ProtectedLocationsAreReportedWithoutBeingEntered) {
  // The real system's folders: protection goes by the leading components.
  const auto classes_below = [](const fs::path& root, ProtectionLevel level, bool every) {
    return walk_all(
               {.root = root, .protection = level, .protect_every_entry = every, .max_depth = 0})
        .classes;
  };
  const auto usr = classes_below("/usr", ProtectionLevel::Core, true);
  ASSERT_TRUE(usr.contains("/usr/bin"));
  EXPECT_EQ(usr.at("/usr/bin"), WalkEntryClass::ProtectedLocation);
  EXPECT_EQ(usr.at("/usr/share"), WalkEntryClass::ProtectedLocation);
  // /usr/local may be absent on the host, so it is checked only when listed.
  if (usr.contains("/usr/local")) {
    EXPECT_EQ(usr.at("/usr/local"), WalkEntryClass::Directory);
  }
  EXPECT_EQ(classes_below("/usr", ProtectionLevel::System, false).at("/usr/lib"),
            WalkEntryClass::ProtectedLocation);
  EXPECT_EQ(classes_below("/usr", ProtectionLevel::Off, true).at("/usr/lib"),
            WalkEntryClass::Directory);
  // /proc is another mount, and protected before anything reads it.
  EXPECT_EQ(classes_below("/", ProtectionLevel::Core, true).at("/proc"),
            WalkEntryClass::ProtectedLocation);
  // With protection off, /proc is reported as a MountPoint because it is a different file system
  // from /.
  EXPECT_EQ(classes_below("/", ProtectionLevel::Off, true).at("/proc"), WalkEntryClass::MountPoint);

  // A protected folder is not entered: nothing below /usr/share is reported.
  TreeWalk walk({.root = "/usr", .protection = ProtectionLevel::Core});
  std::size_t below_share = 0;
  while (const auto* event = walk.next()) {
    // Entries in /usr itself carry folder "/usr", so only events from inside /usr/share or
    // /usr/lib are counted here.
    if (event->folder.starts_with("/usr/share") || event->folder.starts_with("/usr/lib")) {
      ++below_share;
    }
  }
  EXPECT_EQ(below_share, 0u);
}

TEST(TreeWalk, AMountPointIsReportedAndNotEntered) {
  const fs::path root = quillvane_test::make_temp_dir("mounts");
  fs::create_directories(root / "mnt");
  quillvane_test::trees::ScopedTmpfs tmpfs(root / "mnt");
  // Mounting needs privileges, so the test is skipped where the tmpfs could not be mounted.
  if (!tmpfs.mounted()) GTEST_SKIP() << "mounting is not permitted here";
  // Written after the mount, the file lies in the tmpfs rather than in the folder it covers.
  quillvane_test::write_file(root / "mnt" / "inside", "1");
  const Seen seen = walk_all({.root = root});
  EXPECT_EQ(seen.classes.at(root.native() + "/mnt"), WalkEntryClass::MountPoint);
  EXPECT_FALSE(seen.classes.contains(root.native() + "/mnt/inside"));
  // The root may itself be a mount point.
  EXPECT_TRUE(walk_all({.root = root / "mnt"}).classes.contains(root.native() + "/mnt/inside"));
}

// While sub is reported as an entry, and before it is entered, it is moved away and a new sub
// holding other is created in its place.
TEST(TreeWalk, AFolderSwappedAfterListingFailsAndAGoneRootFails) {
  const fs::path root = quillvane_test::make_temp_dir("swap");
  quillvane_test::write_file(root / "sub" / "secret", "1");
  TreeWalk walk({.root = root});
  std::vector<std::string> failed;
  bool secret_seen = false;
  while (const auto* event = walk.next()) {
    if (event->kind == WalkEventKind::Entry && event->name == "sub") {
      fs::rename(root / "sub", root / "moved");
      fs::create_directory(root / "sub");
      quillvane_test::write_file(root / "sub" / "other", "1");
    }
    if (event->kind == WalkEventKind::FolderFailed) {
      failed.emplace_back(event->folder);
      // The walk detects the swap when it opens sub and reports ESTALE rather than listing the
      // replacement folder.
      EXPECT_EQ(event->error.code, ESTALE);
    }
    if (event->kind == WalkEventKind::Entry && event->name == "other") secret_seen = true;
  }
  EXPECT_EQ(failed, std::vector<std::string>{root.native() + "/sub"});
  EXPECT_FALSE(secret_seen);

  // A missing root gives one failed event and the closing leave, with nothing in between.
  const Seen gone = walk_all({.root = root / "missing", .leave_events = true});
  EXPECT_EQ(gone.order, (std::vector<std::string>{"failed:" + (root / "missing").native(),
                                                  "leave:" + (root / "missing").native()}));
}

// Builds 150 nested folders with 60-character names through descriptors, since the full path grows
// past what a single path argument may hold.
TEST(TreeWalk, ReachesAFileBelowThePathLimit) {
  const fs::path root = quillvane_test::make_temp_dir("deep");
  const std::string name(60, 'd');
  int fd = ::open(root.c_str(), O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 150; ++i) { // about 9,000 bytes of path
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    // The next level is opened before the current descriptor is closed, and only then checked, so
    // a failure leaks no descriptor.
    const int next = ::openat(fd, name.c_str(), O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int leaf = ::openat(fd, "leaf", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(leaf, 0);
  ::close(leaf);
  ::close(fd);
  TreeWalk walk({.root = root});
  std::size_t depth = 0;
  bool failed = false;
  while (const auto* event = walk.next()) {
    failed = failed || event->kind == WalkEventKind::FolderFailed;
    if (event->kind == WalkEventKind::Entry && event->name == "leaf") {
      depth = event->depth;
      // 150 levels of 61 bytes each give over 9000 bytes of path, which is more than the 4096
      // bytes PATH_MAX allows on Linux.
      EXPECT_GT(event->path.size(), 4096u);
    }
  }
  EXPECT_FALSE(failed);
  // The root's children are at depth 0, so a leaf inside 150 nested folders is at depth 150.
  EXPECT_EQ(depth, 150u);
}

// A removal as a post-order walk: entries go through the open folder, each
// folder through its reopened parent, and a folder that gained an entry while
// it was emptied is listed again.
TEST(TreeWalk, LeaveInParentLetsAWalkRemoveTheTreeAndListAFolderAgain) {
  // Files are unlinked through folder_fd during their Entry events, and each folder is removed
  // through parent_fd when it is left.
  const fs::path base = quillvane_test::make_temp_dir("remove");
  const fs::path root = base / "tree";
  quillvane_test::write_file(root / "a" / "b" / "file", "1");
  quillvane_test::write_file(root / "top", "1");
  std::vector<std::string> entered;
  bool refilled = false;
  TreeWalk walk({.root = root,
                 .leave_events = true,
                 .leave_in_parent = true,
                 .root_parent_identity = *quillvane_platform::contracts::entry_status(base)});
  while (const auto* event = walk.next()) {
    if (event->kind == WalkEventKind::Enter) {
      entered.push_back(fs::path(event->folder).filename());
      EXPECT_GE(event->folder_fd, 0);
    }
    if (event->kind == WalkEventKind::Entry && event->entry_class != WalkEntryClass::Directory) {
      EXPECT_EQ(::unlinkat(event->folder_fd, std::string(event->name).c_str(), 0), 0);
    }
    if (event->kind != WalkEventKind::Leave) continue;
    ASSERT_GE(event->parent_fd, 0) << event->error.code;
    EXPECT_EQ(event->name, fs::path(event->folder).filename().native());
    // On a's first Leave a new file is added, so rmdir fails because a is not empty, and again()
    // makes the walk list a once more.
    if (event->name == "a" && !refilled) {
      refilled = true;
      quillvane_test::write_file(root / "a" / "late", "1");
      ASSERT_NE(::unlinkat(event->parent_fd, "a", AT_REMOVEDIR), 0);
      walk.again();
      continue;
    }
    EXPECT_EQ(::unlinkat(event->parent_fd, std::string(event->name).c_str(), AT_REMOVEDIR), 0);
  }
  EXPECT_FALSE(fs::exists(root));
  // a is entered once at first and a second time after again().
  EXPECT_EQ(std::count(entered.begin(), entered.end(), "a"), 2);

  // A root whose parent is no longer the folder it was seen in has no parent.
  fs::create_directories(base / "other" / "tree");
  // The root's real parent is base/other, not base, so its Leave gets parent_fd -1 and ESTALE; the
  // empty tree yields just that one Leave.
  TreeWalk moved({.root = base / "other" / "tree",
                  .leave_events = true,
                  .leave_in_parent = true,
                  .root_parent_identity = *quillvane_platform::contracts::entry_status(base)});
  int leaves = 0;
  while (const auto* event = moved.next()) {
    if (event->kind != WalkEventKind::Leave) continue;
    ++leaves;
    EXPECT_EQ(event->parent_fd, -1);
    EXPECT_EQ(event->error.code, ESTALE);
  }
  EXPECT_EQ(leaves, 1);
}

// With examine_files false, files are classified without reading their status, while folders are
// still examined; last_listed_first enters subfolders in reverse of the order they were listed.
TEST(TreeWalk, NamesOnlyWalkReadsNoFileStatusAndCanTakeTheLastFolderFirst) {
  const fs::path root = quillvane_test::make_temp_dir("names");
  quillvane_test::write_file(root / "file", "12345");
  fs::create_symlink(root / "file", root / "link");
  std::vector<std::string> listed, entered;
  for (int i = 0; i < 5; ++i)
    fs::create_directory(root / ("d" + std::to_string(i)));
  TreeWalk walk({.root = root, .examine_files = false, .last_listed_first = true});
  while (const auto* event = walk.next()) {
    // is_root() leaves out the root's own Enter, so only d0 to d4 are collected.
    if (event->kind == WalkEventKind::Enter && !event->is_root()) {
      entered.push_back(fs::path(event->folder).filename());
    }
    if (event->kind != WalkEventKind::Entry) continue;
    if (event->name == "file") {
      EXPECT_EQ(event->entry_class, WalkEntryClass::File);
      EXPECT_EQ(event->status.size, 0u); // never read
    } else if (event->name == "link") {
      EXPECT_EQ(event->entry_class, WalkEntryClass::Link);
    } else {
      EXPECT_EQ(event->entry_class, WalkEntryClass::Directory);
      EXPECT_NE(event->status.inode, 0u); // folders are always examined
      listed.emplace_back(event->name);
    }
  }
  // Reversing the listing order has to give exactly the order in which the folders were entered.
  std::reverse(listed.begin(), listed.end());
  EXPECT_EQ(entered, listed);
}

} // namespace
