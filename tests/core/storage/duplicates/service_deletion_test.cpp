// Deleting chosen duplicate copies: a copy goes only while it is still the
// item the scan compared. Each case changes one thing the scan read after the
// scan and before the deletion, on real files.
#include "core/storage/duplicates/hash_cache.hpp"
#include "core/storage/duplicates/service.hpp"
#include "core/storage/duplicates/session.hpp"
#include "tests/support/storage_sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace dup = quillvane_core::storage::duplicates;
using quillvane_core::filesystem::PermanentDeleteCandidate;

std::string pattern(std::size_t size, char seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>(seed + (i * 31) % 97);
  return text;
}

struct timespec modified_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mtim;
}

void set_modified(const fs::path& path, const struct timespec& when) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Writes `content` over the file in place (same inode) and puts its old
// modification time back.
void rewrite_in_place(const fs::path& path, const std::string& content) {
  const auto before = modified_of(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  ::close(fd);
  set_modified(path, before);
}

class DuplicateDeletion : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(quillvane_test::configure_sandbox_storage());
    dup::reset_duplicate_hash_cache_for_testing();
    ASSERT_TRUE(dup::clear_duplicate_session());
    root = fs::canonical(quillvane_test::make_temp_dir("dupdel"));
  }

  // Scans the root, keeps the result as the command does and answers its
  // first group.
  dup::DuplicateFileGroup scan_first_group() {
    auto scanned = dup::scan_duplicate_files({root.string()}, 1, {}, {});
    EXPECT_TRUE(scanned) << (scanned ? "" : scanned.error().diagnostic);
    scan_id = scanned->result.scanId;
    EXPECT_TRUE(
        dup::publish_duplicate_result(std::move(scanned->result), std::move(scanned->identities)));
    return dup::read_duplicate_group_page(scan_id, 0, 1).value().groups.at(0);
  }

  // Deletes the copy at `path` as the page asks for it; answers the failure
  // text, empty when it was deleted.
  std::string delete_copy(const dup::DuplicateFileGroup& group, const fs::path& path) {
    for (const auto& entry : group.entries) {
      if (entry.path != path.string()) continue;
      auto batch = dup::delete_duplicate_files(
          scan_id, {PermanentDeleteCandidate{entry.path, entry.bytes, entry.modifiedAtMs}});
      EXPECT_TRUE(batch) << (batch ? "" : batch.error().diagnostic);
      if (!batch || batch->failed.empty()) return {};
      return batch->failed.at(0).message;
    }
    ADD_FAILURE() << "no entry " << path;
    return "no entry";
  }

  fs::path root;
  std::uint64_t scan_id = 0;
};

TEST_F(DuplicateDeletion, AFileCopySwappedOrRewrittenWithItsOldTimesIsKept) {
  for (const char* name : {"keep.bin", "swapped.bin", "rewritten.bin", "plain.bin"})
    quillvane_test::write_file(root / name, pattern(3000, 's'));
  const auto group = scan_first_group();
  ASSERT_EQ(group.entries.size(), 4u);

  // Another file of the same size and modification time renamed into place.
  quillvane_test::write_file(root / "other", pattern(3000, 'o'));
  set_modified(root / "other", modified_of(root / "swapped.bin"));
  fs::rename(root / "other", root / "swapped.bin");
  // Other bytes written into the same file, its modification time put back:
  // only the status-change time tells.
  rewrite_in_place(root / "rewritten.bin", pattern(3000, 'r'));

  for (const char* name : {"swapped.bin", "rewritten.bin"}) {
    EXPECT_EQ(delete_copy(group, root / name), "the file changed after scanning") << name;
    EXPECT_TRUE(fs::exists(root / name)) << name;
  }
  EXPECT_EQ(delete_copy(group, root / "plain.bin"), "");
  EXPECT_FALSE(fs::exists(root / "plain.bin"));
}

TEST_F(DuplicateDeletion, AFolderCopyIsDeletedOnlyWhileItIsTheFolderTheScanCompared) {
  for (const char* folder : {"A", "B", "C", "D"}) {
    quillvane_test::write_file(root / folder / "f.bin", pattern(3000, 'f'));
    quillvane_test::write_file(root / folder / "x" / "g.bin", pattern(2000, 'g'));
  }
  const auto group = scan_first_group();
  ASSERT_EQ(group.kind, dup::DuplicateEntryKind::Directory);
  ASSERT_EQ(group.entries.size(), 4u);

  // A file of a subfolder edited in place, its size and time kept: no folder's
  // time moves, only the content check sees it.
  rewrite_in_place(root / "B" / "x" / "g.bin", pattern(2000, 'h'));
  EXPECT_EQ(delete_copy(group, root / "B"), "the directory contents changed after scanning");
  EXPECT_TRUE(fs::exists(root / "B" / "x" / "g.bin"));

  // A file renamed inside the folder: the content (names aside) is the same,
  // the folder's own time is not.
  fs::rename(root / "C" / "f.bin", root / "C" / "renamed.bin");
  EXPECT_EQ(delete_copy(group, root / "C"), "the directory changed after scanning");
  EXPECT_TRUE(fs::exists(root / "C" / "renamed.bin"));

  // Another folder of the same content and time in its place.
  const auto when = modified_of(root / "D");
  fs::rename(root / "D", root / "D.old");
  quillvane_test::write_file(root / "D" / "f.bin", pattern(3000, 'f'));
  quillvane_test::write_file(root / "D" / "x" / "g.bin", pattern(2000, 'g'));
  set_modified(root / "D" / "x" / "g.bin", modified_of(root / "D.old" / "x" / "g.bin"));
  set_modified(root / "D" / "x", modified_of(root / "D.old" / "x"));
  set_modified(root / "D", when);
  EXPECT_EQ(delete_copy(group, root / "D"), "the directory changed after scanning");
  EXPECT_TRUE(fs::exists(root / "D" / "f.bin"));

  EXPECT_TRUE(fs::exists(root / "A" / "f.bin"));
}

} // namespace
