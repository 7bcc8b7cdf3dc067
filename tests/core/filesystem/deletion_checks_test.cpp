#include "core/filesystem/deletion_checks.hpp"
#include "tests/support/temp_tree.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quillvane_core::filesystem;
using quillvane_core::shared::CoreErrorReason;
namespace fs = std::filesystem;

namespace {

// A file of `size` bytes last written at `ms` milliseconds (plus `extra_ns`).
fs::path make_file(const fs::path& path, std::uint64_t size, std::int64_t ms,
                   std::int64_t extra_ns = 0) {
  quillvane_test::write_sized_file(path, size);
  quillvane_test::set_mtime(path, ms / 1000, (ms % 1000) * 1000000 + extra_ns);
  return path;
}

// A hook that stops the test before anything is deleted.
DeletionCheckHooks must_not_delete() {
  DeletionCheckHooks hooks;
  hooks.before_delete = [](const fs::path& path) {
    throw std::logic_error("reached the deletion of " + path.string());
  };
  return hooks;
}

} // namespace

TEST(DeletionChecks, RequestedFileMustBeUnchangedSinceTheScan) {
  const fs::path base = quillvane_test::make_temp_dir();
  const std::int64_t ms = 1700000000123;
  const fs::path file = make_file(base / "big.bin", 100, ms, 400000);
  fs::create_directories(base / "folder");

  const struct {
    const char* name;
    PermanentDeleteCandidate candidate;
    const char* message;
  } refused[] = {
      {"size differs", {file.string(), 99, ms}, "the file changed after scanning"},
      {"one millisecond later", {file.string(), 100, ms + 1}, "the file changed after scanning"},
      {"no recorded time", {file.string(), 100, std::nullopt}, "the file changed after scanning"},
      {"a folder",
       {(base / "folder").string(), 0, 0},
       "only regular files can be permanently deleted"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto result = delete_requested_file_permanently(c.candidate);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(result.error().partial);
    EXPECT_FALSE(result.error().reason.has_value());
    EXPECT_EQ(fs::file_size(file), 100u);
  }
  EXPECT_TRUE(fs::is_directory(base / "folder"));

  // The sub-millisecond part is not compared.
  auto deleted = delete_requested_file_permanently({file.string(), 100, ms});
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  EXPECT_EQ(deleted->releasedBytes, 100u);
  EXPECT_EQ(deleted->canonicalPath, fs::canonical(base) / "big.bin");
  EXPECT_FALSE(fs::exists(file));

  // A link is refused before anything is compared; its target stays.
  const fs::path target = make_file(base / "target.bin", 10, ms);
  fs::create_symlink(target, base / "link.bin");
  auto link = delete_requested_file_permanently({(base / "link.bin").string(), 10, ms});
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().message, "path contains a link or reparse point");
  EXPECT_TRUE(fs::exists(target));
}

TEST(DeletionChecks, FileSwappedBetweenCheckAndDeleteIsMovedBack) {
  const fs::path base = quillvane_test::make_temp_dir();
  const std::int64_t ms = 1600000000000;
  const fs::path file = base / "copy.bin";
  for (const bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "link" : "same size and time");
    make_file(file, 64, ms);
    make_file(base / "outside.bin", 64, ms);
    DeletionCheckHooks hooks;
    hooks.before_delete = [&](const fs::path& path) {
      fs::rename(path, base / "original-aside.bin");
      if (as_link) {
        fs::create_symlink(base / "outside.bin", path);
      } else {
        make_file(path, 64, ms);
      }
    };
    auto result = delete_requested_file_permanently({file.string(), 64, ms}, hooks);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "the item was not deleted and was restored: the item was "
                                      "replaced before permanent deletion");
    EXPECT_EQ(result.error().reason, CoreErrorReason::ItemChanged);
    EXPECT_EQ(fs::is_symlink(file), as_link);
    EXPECT_EQ(fs::file_size(base / "outside.bin"), 64u);
    EXPECT_EQ(fs::file_size(base / "original-aside.bin"), 64u);
    fs::remove(file);
  }
}

TEST(DeletionChecks, AnalysisEntryMustBeADirectChildOfTheShownKind) {
  const fs::path root = quillvane_test::make_temp_dir("analysis");
  quillvane_test::write_file(root / "dir/nested/file", "12345");
  quillvane_test::write_file(root / "was-file/inner", "x");

  const struct {
    const char* name;
    AnalysisEntryDeletionRequest request;
    const char* message;
  } refused[] = {
      {"two levels below",
       {root, root / "dir/nested", 5, 1, true},
       "only direct children of the current analysis directory can be processed"},
      {"file became a folder",
       {root, root / "was-file", 1, 1, false},
       "the item type changed after scanning"},
      {"root is gone",
       {root / "missing", root / "dir", 5, 1, true},
       "failed to access the current analysis directory: validate path metadata: NotFound"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto result = validate_analysis_entry_for_deletion(c.request, must_not_delete());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
  }

  // Sizes are not compared: the expected values only feed the account.
  auto deleted = validate_analysis_entry_for_deletion({root, root / "dir", 999, 7, true});
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  EXPECT_EQ(deleted->releasedBytes, 999u);
  EXPECT_EQ(deleted->affectedItemCount, 7u);
  EXPECT_EQ(deleted->entryPath, root / "dir");
  EXPECT_FALSE(fs::exists(root / "dir"));
  EXPECT_TRUE(fs::exists(root / "was-file/inner"));
}

TEST(DeletionChecks, ProtectedLocationsAndTheirAncestorsAreRefused) {
  // "/usr" holds protected system parts: deleting it from an analysis of "/"
  // is refused before any deletion is reached.
  auto usr = validate_analysis_entry_for_deletion({"/", "/usr", 0, 0, true}, must_not_delete());
  ASSERT_FALSE(usr.has_value());
  if (usr.error().message == "QuillVane cannot permanently delete a link or reparse point") {
    GTEST_SKIP() << "/usr is a mount point here";
  }
  EXPECT_EQ(usr.error().message, "QuillVane cannot process a protected system or application item");
  EXPECT_TRUE(fs::is_directory("/usr/bin"));
}

namespace {

// In a private mount namespace, a tmpfs over /srv (a system tree) holds a
// file that matches its candidate exactly; it must still be refused.
int protected_file_check_in_child() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!fs::is_directory("/srv") || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/srv", "tmpfs", 0, nullptr) != 0) {
      ::_exit(100);
    }
    int failed = 0;
    try {
      const std::int64_t ms = 1500000000000;
      make_file("/srv/data.bin", 8, ms);
      auto result = delete_requested_file_permanently({"/srv/data.bin", 8, ms}, must_not_delete());
      if (result || result.error().message !=
                        "QuillVane cannot process a protected system or application file") {
        failed |= 1;
      }
      if (!fs::exists("/srv/data.bin")) failed |= 2;
    } catch (...) {
      failed |= 4;
    }
    ::_exit(failed);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(DeletionChecks, RequestedFileInAProtectedLocationIsRefused) {
  const int result = protected_file_check_in_child();
  if (result == 100) GTEST_SKIP() << "mounts are not permitted here";
  EXPECT_EQ(result, 0);
}
