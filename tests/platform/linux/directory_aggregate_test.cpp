/*
 * Exercises the Linux directory aggregation in two forms: a whole-tree walk that totals bytes,
 * files and the newest modification time for each top-level child of the root, and a listing of
 * the root's direct physical subdirectories. Each test builds a tree under a fresh temp directory,
 * runs the code under test, and checks the results against an independent count or against values
 * fixed by how the tree was built. The checks cover skipped links, FIFOs, mount points and
 * unreadable folders, the two aggregation modes, root validation errors, batched progress, and
 * cancellation through the probe callback.
 */
#include "platform/linux/directory_aggregate.hpp"
#include "tests/platform/linux/tree_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_tree.hpp"
#include "tests/support/unprivileged.hpp"

#include <gtest/gtest.h>

namespace da = quillvane_platform::linux_host::directory_aggregate;
namespace fs = std::filesystem;
using quillvane_platform::contracts::DirectoryAggregateMode;

namespace {

// Runs the whole-tree aggregation with a probe that never cancels and no progress callback, so
// each test only chooses the root and the mode.
auto aggregate(const fs::path& root,
               DirectoryAggregateMode mode = DirectoryAggregateMode::Cleanup) {
  return da::aggregate_directory_tree(
      root, mode, [] { return false; }, nullptr);
}

} // namespace

TEST(DirectoryAggregate, GeneratedTreeEqualsAnIndependentCount) {
  const auto root = quillvane_test::make_temp_dir("aggregate");
  quillvane_test::trees::generate_tree(root, 600);
  // The independent count is keyed by top-level name, with the empty string for files that lie
  // directly in the root; the per-entry loop below depends on that key.
  const auto expected = quillvane_test::trees::count_by_top_level(root);
  auto result = aggregate(root);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The strategy string is compared verbatim, so renaming it in the aggregator breaks this check.
  EXPECT_EQ(result->strategy, "win32-find-large-fetch-resident-files-v2");
  // The grand totals are the sums of every top-level group in the independent count.
  std::uint64_t bytes = 0, files = 0;
  for (const auto& [top, totals] : expected) {
    bytes += totals.bytes;
    files += totals.files;
  }
  EXPECT_EQ(result->bytes, bytes);
  EXPECT_EQ(result->file_count, files);
  // Two links and the FIFO are skipped, never counted or entered.
  EXPECT_EQ(result->skipped_count, 3u);
  ASSERT_FALSE(result->entries.empty());
  EXPECT_EQ(result->entries[0].path, root); // files lie directly in the root
  for (std::size_t i = 0; i < result->entries.size(); ++i) {
    const auto& entry = result->entries[i];
    // Entry 0 is the root itself and maps to the empty key. Every later entry is keyed by its last
    // path component, so only top-level children are expected as entries.
    const auto top = i == 0 ? std::string() : entry.path.filename().string();
    const auto found = expected.find(top);
    // A top-level entry that has no group in the independent count, such as an empty folder, is
    // expected to carry zero totals.
    const auto want = found == expected.end() ? quillvane_test::trees::Totals{} : found->second;
    EXPECT_EQ(entry.bytes, want.bytes) << top;
    EXPECT_EQ(entry.file_count, want.files) << top;
    // A newest modification time is present exactly when the group holds at least one counted
    // file.
    EXPECT_EQ(entry.latest_modified_ms.has_value(), want.files != 0) << top;
  }
  // The empty folder must still appear as an entry, with zero files, rather than be dropped.
  const auto empty = std::find_if(result->entries.begin(), result->entries.end(),
                                  [&](const auto& e) { return e.path == root / "empty"; });
  ASSERT_NE(empty, result->entries.end());
  EXPECT_EQ(empty->file_count, 0u);

  // Project-artifact mode counts the two links as files of their own size.
  auto artifacts = aggregate(root, DirectoryAggregateMode::ProjectArtifact);
  ASSERT_TRUE(artifacts.has_value());
  // The two links move from skipped to counted, so the file count rises by 2 and the skipped count
  // falls from 3 to 1, leaving only the FIFO.
  EXPECT_EQ(artifacts->file_count, files + 2);
  EXPECT_EQ(artifacts->skipped_count, 1u);
}

TEST(DirectoryAggregate, AMountPointBelowTheRootIsNotEntered) {
  const auto root = quillvane_test::make_temp_dir("mounted");
  quillvane_test::write_sized_file(root / "outside.bin", 10);
  // Mounting a tmpfs at root/mnt may be refused; the test then skips rather than fails.
  quillvane_test::trees::ScopedTmpfs tmpfs(root / "mnt");
  if (!tmpfs.mounted()) GTEST_SKIP() << "mounting is not permitted here";
  quillvane_test::write_sized_file(root / "mnt" / "inside.bin", 1000);
  auto result = aggregate(root);
  ASSERT_TRUE(result.has_value());
  // Only outside.bin counts. The mount point is one skip, so the 1000 bytes written inside it are
  // absent from the totals.
  EXPECT_EQ(result->file_count, 1u);
  EXPECT_EQ(result->bytes, 10u);
  EXPECT_EQ(result->skipped_count, 1u);
  // The mount point itself may be the root.
  auto inside = aggregate(root / "mnt");
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(inside->bytes, 1000u);
  // The direct listing also leaves out the mounted folder, and mnt is the root's only
  // subdirectory, so the list is empty.
  auto direct = da::list_direct_physical_directories(root, 100, [] { return false; });
  ASSERT_TRUE(direct.has_value());
  EXPECT_TRUE(direct->paths.empty());
}

TEST(DirectoryAggregate, RootFailuresProgressAndCancellation) {
  const auto dir = quillvane_test::make_temp_dir();
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  quillvane_test::write_file(dir / "file", "x");
  struct Case {
    fs::path root;
    const char* message;
  };
  // A symlinked directory and a regular file fail with the same message, while a missing root
  // reports the error kind after the stage name.
  for (const auto& c : {Case{dir / "link", "directory aggregate root is not a physical directory"},
                        Case{dir / "file", "directory aggregate root is not a physical directory"},
                        Case{dir / "missing", "validate directory aggregate root: NotFound"}}) {
    auto result = aggregate(c.root);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message, c.message);
  }

  // 10000 files of 2 bytes each give 20000 bytes in all, enough to fill more than one progress
  // batch.
  for (int i = 0; i < 10000; ++i)
    quillvane_test::write_file(dir / "real" / std::to_string(i), "ab");
  std::vector<std::uint64_t> reported;
  std::uint64_t bytes = 0;
  auto result = da::aggregate_directory_tree(
      dir / "real", DirectoryAggregateMode::Cleanup, [] { return false; },
      [&](const fs::path&, std::uint64_t files, std::uint64_t b) {
        reported.push_back(files);
        bytes += b;
      });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(reported.size(), 3u); // two full batches and the rest
  EXPECT_EQ(bytes, 20000u);

  int checks = 0;
  auto cancelled = da::aggregate_directory_tree(
      dir / "real", DirectoryAggregateMode::Cleanup, [&] { return ++checks > 100; }, nullptr);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().cancelled);
}

TEST(DirectoryAggregate, DirectPhysicalDirectoriesHonourTheLimit) {
  const auto dir = quillvane_test::make_temp_dir();
  for (const char* name : {"a", "b", "c", "d", "e"})
    quillvane_test::write_file(dir / name, "");
  fs::create_directory(dir / "one");
  fs::create_directory(dir / "two");
  fs::create_directory_symlink(dir / "one", dir / "link");
  auto all = da::list_direct_physical_directories(dir, 100, [] { return false; });
  ASSERT_TRUE(all.has_value());
  // Eight entries are examined: five files, two directories and the link. Only one and two are
  // physical directories; the link to one is not.
  EXPECT_EQ(all->examined_count, 8u);
  EXPECT_EQ(all->paths.size(), 2u);
  EXPECT_EQ(all->strategy, "win32-direct-physical-directory-large-fetch-v2");
  auto limited = da::list_direct_physical_directories(dir, 3, [] { return false; });
  ASSERT_TRUE(limited.has_value());
  // With a limit of 3, the listing stops after examining three entries.
  EXPECT_EQ(limited->examined_count, 3u);
  auto missing = da::list_direct_physical_directories(dir / "missing", 3, [] { return false; });
  // A missing directory is not an error. The listing succeeds and reports a different strategy
  // string from a full listing.
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->strategy, "win32-direct-physical-directory-enumeration-v2");
  auto file = da::list_direct_physical_directories(dir / "a", 3, [] { return false; });
  // A regular file as the root is an error, unlike a missing root.
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message, "enumerate direct physical directories: NotADirectory");
}

namespace {

// Plain result carried back from the unprivileged run. ok stays false when the aggregation itself
// returned an error.
struct UnreadableAggregate {
  bool ok = false;
  std::uint64_t skipped = 0, total_files = 0, a_files = 0, a_bytes = 0;
};

} // namespace

TEST(DirectoryAggregate, AnUnreadableSubfolderIsSkippedAndCounted) {
  const fs::path root = quillvane_test::make_temp_dir("unreadable");
  quillvane_test::write_sized_file(root / "a" / "locked" / "secret.bin", 4000);
  quillvane_test::write_sized_file(root / "a" / "seen.bin", 40);
  quillvane_test::write_sized_file(root / "b" / "ok.bin", 2);
  quillvane_test::make_reachable(root / "a");
  ASSERT_EQ(::chmod((root / "a" / "locked").c_str(), 0700), 0);
  // Mode 0 is set only when the process is not root. The aggregation then runs through
  // run_unprivileged, where the locked folder is expected to be unreadable.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod((root / "a" / "locked").c_str(), 0), 0);
  }
  const auto seen = quillvane_test::run_unprivileged([&] {
    UnreadableAggregate seen;
    auto result = aggregate(root);
    if (!result) return seen;
    seen.ok = true;
    seen.skipped = result->skipped_count;
    seen.total_files = result->file_count;
    for (const auto& entry : result->entries) {
      if (entry.path == root / "a") seen.a_files = entry.file_count, seen.a_bytes = entry.bytes;
    }
    return seen;
  });
  ::chmod((root / "a" / "locked").c_str(), 0700);
  ASSERT_TRUE(seen && seen->ok);
  // The locked folder counts as one skip and its 4000-byte file is absent. Folder a therefore
  // holds only seen.bin with 40 bytes, and the tree totals 2 files together with b/ok.bin.
  EXPECT_EQ(seen->skipped, 1u);
  EXPECT_EQ(seen->total_files, 2u);
  EXPECT_EQ(seen->a_files, 1u);
  EXPECT_EQ(seen->a_bytes, 40u);
}
