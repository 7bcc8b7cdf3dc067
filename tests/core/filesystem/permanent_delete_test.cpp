#include "core/filesystem/permanent_delete.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_tree.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quillvane_core::filesystem;
using quillvane_core::shared::CoreErrorReason;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names in `folder` that look like staging folders.
std::vector<fs::path> staging_folders(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".quillvane-delete-"))
      found.push_back(entry.path());
  }
  return found;
}

DeletionTarget open_ok(const fs::path& path) {
  auto target = open_deletion_target(path);
  if (!target) throw std::runtime_error("open failed: " + target.error().message);
  return std::move(*target);
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.starts_with(prefix);
}

// A folder beside the tree that must never be touched.
struct Outside {
  fs::path dir;
  explicit Outside(const fs::path& base) : dir(base / "outside") {
    quillvane_test::write_file(dir / "keep.txt", "keep");
  }
  bool intact() const {
    return fs::exists(dir / "keep.txt") && read_all(dir / "keep.txt") == "keep";
  }
};

} // namespace

TEST(PermanentDelete, RemovesFilesAndTreesWithoutFollowingLinks) {
  const fs::path base = quillvane_test::make_temp_dir();
  Outside outside(base);

  const fs::path file = base / "work/readonly.bin";
  quillvane_test::write_file(file, "0123456789");
  ::chmod(file.c_str(), 0444);
  auto removed_file = delete_target_permanently(open_ok(file), 10, 1);
  ASSERT_TRUE(removed_file.has_value()) << removed_file.error().message;
  EXPECT_EQ(*removed_file, (PermanentDeleteOutcome{10, 1}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));

  const fs::path tree = base / "work/tree";
  quillvane_test::write_file(tree / "a/b/c/deep.txt", "deep");
  quillvane_test::write_file(tree / "a/readonly.txt", "ro");
  ::chmod((tree / "a/readonly.txt").c_str(), 0444);
  fs::create_directories(tree / "empty");
  fs::create_directory_symlink(outside.dir, tree / "a/link-to-outside-dir");
  fs::create_symlink(outside.dir / "keep.txt", tree / "link-to-outside-file");
  ASSERT_EQ(::mkfifo((tree / "a/fifo").c_str(), 0600), 0);
  for (int i = 0; i < 50; ++i)
    quillvane_test::write_file(tree / "wide" / std::to_string(i), "x");

  auto removed_tree = delete_target_permanently(open_ok(tree), 1234, 56);
  ASSERT_TRUE(removed_tree.has_value()) << removed_tree.error().message;
  EXPECT_EQ(*removed_tree, (PermanentDeleteOutcome{1234, 56}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(outside.intact());
  EXPECT_TRUE(staging_folders(base / "work").empty());
}

TEST(PermanentDelete, RefusesWhatItMustNotOpen) {
  const fs::path base = quillvane_test::make_temp_dir();
  Outside outside(base);
  fs::create_symlink(outside.dir / "keep.txt", base / "file-link");
  fs::create_directory_symlink(outside.dir, base / "dir-link");
  ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);

  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      {base / "file-link", "path contains a link or reparse point"},
      {base / "dir-link/keep.txt", "path contains a link or reparse point"},
      {base / "missing", "validate path metadata: NotFound"},
      {base / "fifo", "QuillVane cannot permanently delete a special file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto target = open_deletion_target(c.path);
    ASSERT_FALSE(target.has_value());
    EXPECT_EQ(target.error().message, c.message);
    EXPECT_FALSE(target.error().partial);
    EXPECT_FALSE(target.error().reason.has_value());
  }
  EXPECT_TRUE(outside.intact());

  // Mode checks of the entry points.
  quillvane_test::write_file(base / "plain", "x");
  auto tree_of_file =
      delete_directory_tree_permanently(open_ok(base / "plain"), [] { return false; });
  ASSERT_FALSE(tree_of_file.has_value());
  EXPECT_EQ(tree_of_file.error().message,
            "only a regular directory can be removed as a directory tree");
  auto empty_of_file = delete_empty_directory_permanently(open_ok(base / "plain"));
  ASSERT_FALSE(empty_of_file.has_value());
  EXPECT_EQ(empty_of_file.error().message, "only a regular directory can be removed as empty");
  EXPECT_TRUE(fs::exists(base / "plain"));

  // The root has no parent; it is refused before anything is staged.
  auto root = open_deletion_target("/");
  if (root) {
    auto refused = delete_target_permanently(std::move(*root), 0, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "the directory has no parent");
  }
}

TEST(PermanentDelete, EmptyDirectoryMode) {
  const fs::path base = quillvane_test::make_temp_dir();
  fs::create_directories(base / "empty");
  auto removed = delete_empty_directory_permanently(open_ok(base / "empty"));
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_EQ(*removed, (PermanentDeleteOutcome{0, 0}));
  EXPECT_FALSE(fs::exists(base / "empty"));

  quillvane_test::write_file(base / "full/file", "abc");
  auto refused = delete_empty_directory_permanently(open_ok(base / "full"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(starts_with(
      refused.error().message,
      "the item was not deleted and was restored: failed to permanently delete the item: "))
      << refused.error().message;
  EXPECT_FALSE(refused.error().partial);
  EXPECT_EQ(read_all(base / "full/file"), "abc");
  EXPECT_TRUE(staging_folders(base).empty());
}

TEST(PermanentDelete, ItemSwappedAfterOpeningIsNotDeletedAndIsMovedBack) {
  const fs::path base = quillvane_test::make_temp_dir();
  Outside outside(base);
  const fs::path path = base / "item.txt";

  const struct {
    const char* name;
    std::function<void()> swap;
  } swaps[] = {
      {"another file", [&] { quillvane_test::write_file(path, "impostor"); }},
      {"a link to outside", [&] { fs::create_symlink(outside.dir / "keep.txt", path); }},
      {"a folder", [&] { quillvane_test::write_file(path / "inner", "impostor"); }},
  };
  for (const auto& s : swaps) {
    SCOPED_TRACE(s.name);
    quillvane_test::write_file(path, "original");
    DeletionTarget target = open_ok(path);
    fs::rename(path, base / "moved-away.txt");
    s.swap();
    const auto before = fs::symlink_status(path).type();

    auto result = delete_target_permanently(std::move(target), 8, 1);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "the item was not deleted and was restored: the item was "
                                      "replaced before permanent deletion");
    EXPECT_EQ(result.error().reason, CoreErrorReason::ItemChanged);
    EXPECT_FALSE(result.error().partial);
    EXPECT_EQ(fs::symlink_status(path).type(), before); // the impostor is back, as it was
    EXPECT_EQ(read_all(base / "moved-away.txt"), "original");
    EXPECT_TRUE(outside.intact());
    EXPECT_TRUE(staging_folders(base).empty());
    fs::remove_all(path);
  }
}

TEST(PermanentDelete, StagedItemSwappedBeforeRemovalIsNotFollowed) {
  const fs::path base = quillvane_test::make_temp_dir();
  Outside outside(base);
  for (const bool as_tree : {false, true}) {
    SCOPED_TRACE(as_tree ? "tree" : "file");
    const fs::path path = base / "victim";
    if (as_tree) {
      quillvane_test::write_file(path / "f", "data");
    } else {
      quillvane_test::write_file(path, "data");
    }
    PermanentDeleteHooks hooks;
    hooks.before_removal = [&](const fs::path& staged) {
      fs::rename(staged, base / "original-aside");
      fs::create_directory_symlink(outside.dir, staged);
    };
    auto result = delete_target_permanently(open_ok(path), 4, 1, hooks);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason, CoreErrorReason::ItemChanged);
    EXPECT_FALSE(result.error().partial) << result.error().message;
    EXPECT_TRUE(fs::is_symlink(path)); // what was staged came back
    EXPECT_TRUE(outside.intact());
    EXPECT_TRUE(staging_folders(base).empty());
    fs::remove(path);
    fs::remove_all(base / "original-aside");
  }
}

TEST(PermanentDelete, StoppedTreeDeletionRestoresTheRest) {
  const fs::path base = quillvane_test::make_temp_dir();
  const fs::path tree = base / "tree";

  // Stopped once the two top-level files are gone: 30 bytes, 2 files, the rest restored.
  quillvane_test::write_sized_file(tree / "a", 10);
  quillvane_test::write_sized_file(tree / "b", 20);
  quillvane_test::write_file(tree / "sub/c", "12345");
  const auto gone_from_staging = [&](std::initializer_list<const char*> names) {
    for (const auto& staging : staging_folders(base)) {
      for (const char* name : names) {
        if (fs::exists(fs::symlink_status(staging / "target" / name))) return false;
      }
      return true;
    }
    return false;
  };
  auto stopped = delete_directory_tree_permanently(open_ok(tree), [&] {
    return gone_from_staging({"a", "b"});
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(starts_with(stopped.error().message,
                          "the item was partially deleted; remaining contents were restored: "
                          "failed to permanently delete the item: "))
      << stopped.error().message;
  EXPECT_TRUE(stopped.error().message.ends_with("directory tree deletion cancelled"));
  EXPECT_EQ(stopped.error().releasedBytes, 30u);
  EXPECT_EQ(stopped.error().affectedItemCount, 2u);
  EXPECT_TRUE(stopped.error().partial);
  EXPECT_EQ(read_all(tree / "sub/c"), "12345");
  EXPECT_FALSE(fs::exists(tree / "a"));
  EXPECT_TRUE(staging_folders(base).empty());

  // Stopped at once: nothing changed.
  auto at_once = delete_directory_tree_permanently(open_ok(tree), [] { return true; });
  ASSERT_FALSE(at_once.has_value());
  EXPECT_TRUE(starts_with(at_once.error().message, "the item was not deleted and was restored: "));
  EXPECT_FALSE(at_once.error().partial);
  EXPECT_EQ(read_all(tree / "sub/c"), "12345");

  // Stopped after only an empty folder went: the tree changed, so partial.
  fs::remove_all(tree);
  fs::create_directories(tree / "empty");
  auto only_folders = delete_directory_tree_permanently(
      open_ok(tree), [&] { return gone_from_staging({"empty"}); });
  ASSERT_FALSE(only_folders.has_value());
  EXPECT_TRUE(only_folders.error().partial);
  EXPECT_EQ(only_folders.error().releasedBytes, 0u);
  EXPECT_TRUE(starts_with(only_folders.error().message, "the item was partially deleted; "));
  EXPECT_TRUE(fs::is_directory(tree));
  EXPECT_TRUE(staging_folders(base).empty());

  // Not stopped: the walk's own counts.
  quillvane_test::write_sized_file(tree / "x/y", 7);
  auto whole = delete_directory_tree_permanently(open_ok(tree), [] { return false; });
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(*whole, (PermanentDeleteOutcome{7, 1}));
  EXPECT_FALSE(fs::exists(tree));
}

TEST(PermanentDelete, StoppableWalkRefusesALinkAndLeavesItsTarget) {
  const fs::path base = quillvane_test::make_temp_dir();
  Outside outside(base);
  const fs::path tree = base / "tree";
  quillvane_test::write_file(tree / "d/file", "x");
  fs::create_directory_symlink(outside.dir, tree / "d/link");
  auto result = delete_directory_tree_permanently(open_ok(tree), [] { return false; });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(
      result.error().message.ends_with("failed to permanently delete the item: a link or reparse "
                                       "point appeared during directory tree deletion"))
      << result.error().message;
  EXPECT_TRUE(fs::is_symlink(tree / "d/link"));
  EXPECT_TRUE(outside.intact());
  EXPECT_TRUE(staging_folders(base).empty());
}

TEST(PermanentDelete, MoveBackNeverReplacesANewItem) {
  const fs::path base = quillvane_test::make_temp_dir();
  const fs::path path = base / "item";
  quillvane_test::write_file(path / "f", "old");
  PermanentDeleteHooks hooks;
  hooks.before_removal = [&](const fs::path& staged) {
    // A new item takes the path, and the staged folder becomes impossible to
    // remove as an empty folder.
    quillvane_test::write_file(path, "new");
    (void)staged;
  };
  quillvane_test::LogCapture logs;
  auto result = delete_empty_directory_permanently(open_ok(path), hooks);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(starts_with(
      result.error().message,
      "the item could not be restored automatically after permanent deletion stopped: "))
      << result.error().message;
  EXPECT_TRUE(result.error().partial);
  EXPECT_EQ(read_all(path), "new");
  const auto lines = logs.events("permanent_delete_rollback_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "quillvane_core::filesystem::permanent_delete");
  EXPECT_NE(lines[0].text.find(" reason_digest="), std::string::npos);
  EXPECT_NE(lines[0].text.find(" rollback_error_digest="), std::string::npos);
  // The staged item stays in its staging folder, whole.
  const auto left = staging_folders(base);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(read_all(left[0] / "target/f"), "old");
}

namespace {

// In a private mount namespace: a tmpfs mounted inside the tree. Exit code
// bits carry failed checks; 100 means mounts are not allowed here.
int mount_point_checks_in_child(const fs::path& tree) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (tree / "mnt").c_str(), "tmpfs", 0, nullptr) != 0) {
      ::_exit(100);
    }
    int failed = 0;
    try {
      quillvane_test::write_file(tree / "mnt/inside.txt", "inside");
      // The mount point itself is never a target.
      auto as_target = open_deletion_target(tree / "mnt");
      if (as_target || as_target.error().message !=
                           "QuillVane cannot permanently delete a link or reparse point") {
        failed |= 1;
      }
      // The stoppable walk stops at the mount point and restores everything.
      auto stoppable =
          delete_directory_tree_permanently(*open_deletion_target(tree), [] { return false; });
      if (stoppable || !stoppable.error().message.ends_with(
                           "a link or reparse point appeared during directory tree deletion")) {
        failed |= 2;
      }
      if (read_all(tree / "mnt/inside.txt") != "inside") failed |= 4;
      // The plain walk stops at the mount point it cannot remove, never enters
      // it, and moves the rest back.
      auto plain = delete_target_permanently(*open_deletion_target(tree), 100, 3);
      if (plain || !plain.error().partial) failed |= 8;
      if (read_all(tree / "mnt/inside.txt") != "inside") failed |= 16;
      if (!fs::is_directory(tree / "mnt")) failed |= 32;
      if (!staging_folders(tree.parent_path()).empty()) failed |= 64;
    } catch (...) {
      failed |= 128;
    }
    ::_exit(failed);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(PermanentDelete, TreeWithAMountPointNeverTouchesTheMountedFileSystem) {
  const fs::path base = quillvane_test::make_temp_dir();
  const fs::path tree = base / "tree";
  fs::create_directories(tree / "mnt");
  quillvane_test::write_file(tree / "other.txt", "x");
  const int result = mount_point_checks_in_child(tree);
  if (result == 100) GTEST_SKIP() << "mounts are not permitted here";
  EXPECT_EQ(result, 0);
}

TEST(PermanentDelete, StagingNamesThatAreTakenAreSkippedUpToThirtyTwo) {
  const fs::path base = quillvane_test::make_temp_dir();
  // Learn the current counter value from the name of one staging folder.
  std::string seen;
  PermanentDeleteHooks hooks;
  hooks.before_removal = [&](const fs::path& staged) {
    seen = staged.parent_path().filename().string();
  };
  quillvane_test::write_file(base / "first", "x");
  ASSERT_TRUE(delete_target_permanently(open_ok(base / "first"), 1, 1, hooks).has_value());
  const std::string prefix = ".quillvane-delete-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(seen.starts_with(prefix)) << seen;
  const std::uint64_t used = std::stoull(seen.substr(prefix.size()));

  // The next 32 names exist already: the deletion is refused and nothing moves.
  for (std::uint64_t n = used + 1; n <= used + 32; ++n)
    fs::create_directory(base / (prefix + std::to_string(n)));
  quillvane_test::write_file(base / "second", "y");
  auto refused = delete_target_permanently(open_ok(base / "second"), 1, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "failed to reserve a unique deletion staging directory");
  EXPECT_FALSE(refused.error().partial);
  EXPECT_EQ(read_all(base / "second"), "y");

  // The counter went past them: the next deletion takes a fresh name.
  auto removed = delete_target_permanently(open_ok(base / "second"), 1, 1, hooks);
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_EQ(seen, prefix + std::to_string(used + 33));
  EXPECT_EQ(staging_folders(base).size(), 32u);
}

// A removal that stops part-way after files went must say so, with at least
// what the walk removed, even when what is left cannot be measured: a folder
// the user may not enter.
TEST(PermanentDelete, TreeRemovalThatStopsAfterRemovingFilesIsPartial) {
  const fs::path base = quillvane_test::make_temp_dir();
  const fs::path tree = base / "tree";
  quillvane_test::write_sized_file(tree / "a", 10);
  quillvane_test::write_sized_file(tree / "b", 20);
  quillvane_test::write_file(tree / "locked/inside", "kept");
  quillvane_test::give_to_unprivileged_user(base);
  // The locked folder stays root's own and closed to everyone else.
  ASSERT_EQ(::chown((tree / "locked").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((tree / "locked/inside").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((tree / "locked").c_str(), 0700), 0);

  const int failed = quillvane_test::run_in_child([&] {
    if (!quillvane_test::drop_to_unprivileged_user()) return quillvane_test::kChildSetupFailed;
    int bits = 0;
    // Expected values as a scan that could not read the locked folder saw them.
    auto result = delete_target_permanently(open_ok(tree), 30, 2);
    if (result) return 1;
    const auto& error = result.error();
    if (!error.partial) bits |= 2;
    if (!error.message.starts_with(
            "the item was partially deleted; remaining contents were restored: ")) {
      bits |= 4;
    }
    if (error.releasedBytes != 30 || error.affectedItemCount != 2) bits |= 8;
    if (error.reason != CoreErrorReason::AccessDeniedOrBusy) bits |= 16;
    if (!fs::is_directory(tree / "locked") || fs::exists(tree / "a")) bits |= 32;
    if (!staging_folders(base).empty()) bits |= 64;
    return bits;
  });
  ASSERT_NE(failed, quillvane_test::kChildSetupFailed) << "cannot drop to the unprivileged user";
  EXPECT_EQ(failed, 0);
}

// The removal walk reaches below the path limit (each folder opened relative
// to the one above it), so a tree deeper than one path can name goes whole.
TEST(PermanentDelete, RemovesATreeDeeperThanOnePathCanName) {
  const fs::path deep = quillvane_test::make_temp_dir() / "deep";
  quillvane_test::make_deep_tree(deep, 30);
  auto result = delete_target_permanently(open_ok(deep), 150, 30);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->releasedBytes, 150u);
  EXPECT_FALSE(fs::exists(deep));
  EXPECT_TRUE(staging_folders(deep.parent_path()).empty());
}

// A removal that failed counts as done only when the staged item is really
// gone; a staged item that cannot even be looked at is still there.
TEST(PermanentDelete, FailedRemovalCountsAsDoneOnlyWhenTheItemIsGone) {
  const fs::path base = quillvane_test::make_temp_dir();
  const fs::path file = base / "work/file.bin";
  quillvane_test::write_file(file, "0123456789");
  quillvane_test::give_to_unprivileged_user(base);

  const int failed = quillvane_test::run_in_child([&] {
    if (!quillvane_test::drop_to_unprivileged_user()) return quillvane_test::kChildSetupFailed;
    PermanentDeleteHooks hooks;
    fs::path staging;
    // Closing the staging folder makes both the removal and the look after it
    // fail with "permission denied", not "not found".
    hooks.before_removal = [&](const fs::path& staged) {
      staging = staged.parent_path();
      ::chmod(staging.c_str(), 0);
    };
    auto result = delete_target_permanently(open_ok(file), 10, 1, hooks);
    ::chmod(staging.c_str(), 0700);
    int bits = 0;
    if (result) return 1;
    if (!result.error().partial) bits |= 2;
    // The file was never removed: it is still in its staging folder.
    if (fs::file_size(staging / "target") != 10) bits |= 4;
    return bits;
  });
  ASSERT_NE(failed, quillvane_test::kChildSetupFailed) << "cannot drop to the unprivileged user";
  EXPECT_EQ(failed, 0);
}
