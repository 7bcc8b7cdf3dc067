/*
 * Deletes real files through stored disk-analysis and large-file results and checks what each
 * deletion changes: the cached directory and large-file records, the stored sessions, the history
 * records and the log events. Before each test, SetUp points the program's storage at the sandbox
 * and resets the index cache, so every cached record comes from the scans of that test. walk_only
 * makes every scan report the volume layout as unsupported, so the scans walk the tree. Deletion
 * hooks run just before the removal and change the session while the deletion is under way.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/history/service.hpp"
#include "core/shared/storage_paths.hpp"
#include "core/storage/analysis/service.hpp"
#include "core/storage/analysis/session.hpp"
#include "core/storage/index/cache.hpp"
#include "core/storage/large_files/service.hpp"
#include "core/storage/large_files/session.hpp"
#include "core/storage/traversal.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/temp_tree.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillvane_core::storage;

// Sizes of the large-file cases are derived from the index floor: kFloor itself and one or two
// bytes above it.
constexpr std::uint64_t kFloor = index::index_floor_bytes;

void sparse_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

ScanSources walk_only() {
  ScanSources sources = platform_scan_sources();
  // Both arguments are ignored: every volume-layout request answers unsupported.
  sources.analyze_volume_layout = [](const auto&, const auto&) {
    return quillvane_platform::contracts::VolumeLayoutOutcome::unsupported();
  };
  return sources;
}

class Deletion : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path app = quillvane_test::sandbox_root() / "app";
    ASSERT_TRUE(quillvane_core::shared::configure_storage_paths(
        *quillvane_core::shared::storage_paths_from_roots(app, app)));
    // A fresh index cache per test means the expected byte counts below depend only on the files
    // this test writes.
    ASSERT_TRUE(index::reset_index_cache());
  }
};

// The tree holds t/a/x.bin 300, t/a/y.bin 200, t/b.bin 50 and c.bin 7 bytes, so t totals 550 and
// the root totals 557. Deleting t/a (500 bytes) must lower both cached trees: t to 50, root to 57.
TEST_F(Deletion, AnalysisEntryDeletionSubtractsFromEveryStoredTreeAndDropsOverlappingResults) {
  const fs::path root = quillvane_test::make_temp_dir("del");
  quillvane_test::write_sized_file(root / "t" / "a" / "x.bin", 300);
  quillvane_test::write_sized_file(root / "t" / "a" / "y.bin", 200);
  quillvane_test::write_sized_file(root / "t" / "b.bin", 50);
  quillvane_test::write_sized_file(root / "c.bin", 7);

  // The outer and inner scans are both stored, so the deleted path lies inside two results: the
  // inner one, which is edited, and the outer one, which contains the inner root and is dropped.
  auto outer = scan_analysis_root(root.string(), true, {}, walk_only());
  ASSERT_TRUE(outer) << outer.error();
  auto outer_stored = analysis::store_analysis_result(*outer);
  auto inner = scan_analysis_root((root / "t").string(), true, {}, walk_only());
  ASSERT_TRUE(inner) << inner.error();
  auto inner_stored = analysis::store_analysis_result(*inner);
  ASSERT_TRUE(outer_stored && inner_stored);
  EXPECT_EQ(inner_stored->totalBytes, 550u);

  auto deleted = analysis::permanently_delete_analysis_entry(inner_stored->scanId,
                                                             (root / "t" / "a").string());
  ASSERT_TRUE(deleted) << deleted.error();
  // The result carries the deleted path, the 500 bytes released and the count 2, matching x.bin
  // and y.bin.
  EXPECT_EQ(*deleted, (analysis::AnalysisDeleteResult{(root / "t" / "a").string(), 500, 2}));
  EXPECT_FALSE(fs::exists(root / "t" / "a"));

  // Both cached trees lost the entry's size.
  EXPECT_EQ((*index::cached_directory_record(root / "t"))->bytes, 50u);
  // 557 - 500 = 57: the containing root's record loses the same size as the inner root's record.
  EXPECT_EQ((*index::cached_directory_record(root))->bytes, 57u);
  EXPECT_FALSE(*index::cached_directory_record(root / "t" / "a"));
  // The result it came from was edited; the result of the containing root is gone.
  auto resolved = analysis::resolve_analysis_entry(inner_stored->scanId, (root / "t" / "b.bin").string());
  EXPECT_TRUE(resolved);
  EXPECT_EQ(analysis::find_analysis_selection(inner_stored->scanId, (root / "t" / "a").string()).error(),
            "the selected item is not part of the current disk analysis");
  // The outer root's session is answered as expired rather than as missing the entry.
  EXPECT_EQ(analysis::find_analysis_selection(outer_stored->scanId, (root / "c.bin").string()).error(),
            "the disk-analysis result session expired; scan again");
  // A path that differs only by a trailing separator is not an entry.
  EXPECT_FALSE(analysis::find_analysis_selection(inner_stored->scanId, (root / "t" / "b.bin").string() + "/"));
}

// The session this deletion came from is replaced while the deletion runs. The deletion still
// completes and reports its released bytes, and the failed session update is logged once.
TEST_F(Deletion, AnalysisDeletionThatOutlivesItsSessionStillReportsWhatWasDeleted) {
  const fs::path root = quillvane_test::make_temp_dir("outlive");
  quillvane_test::write_sized_file(root / "gone.bin", 40);
  auto scanned = scan_analysis_root(root.string(), true, {}, walk_only());
  ASSERT_TRUE(scanned);
  auto stored = analysis::store_analysis_result(*scanned);
  ASSERT_TRUE(stored);
  quillvane_core::filesystem::DeletionCheckHooks hooks;
  // Just before the deletion a newer result of the same root replaces the stored one.
  hooks.before_delete = [&](const fs::path&) { ASSERT_TRUE(analysis::store_analysis_result(*scanned)); };
  quillvane_test::LogCapture capture;
  auto deleted =
      analysis::permanently_delete_analysis_entry(stored->scanId, (root / "gone.bin").string(), hooks);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(deleted->releasedBytes, 40u);
  EXPECT_FALSE(fs::exists(root / "gone.bin"));
  EXPECT_EQ(capture.events("analysis_session_update_failed").size(), 1u);
  EXPECT_EQ(capture.events("analysis_permanent_delete_finished").size(), 1u);
}

// Three files just above the floor are found by the scan. Invalid selections are refused before
// any file is touched. In the batch, a file whose size changed since the scan is kept and reported
// as failed, while the others are removed.
TEST_F(Deletion, LargeFileBatchDeletesWhatIsUnchangedAndRecordsTheBatch) {
  const fs::path root = quillvane_test::make_temp_dir("batch");
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) sparse_file(root / name, kFloor + 1);
  auto answer = query_large_files(root.string(), 0, true, {}, walk_only());
  ASSERT_TRUE(answer) << answer.error();
  auto stored = large_files::store_large_file_result(*answer);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->totalCount, 3u);

  const std::string a = (root / "a.bin").string(), b = (root / "b.bin").string(),
                    c = (root / "c.bin").string();
  EXPECT_EQ(large_files::delete_large_files(stored->scanId, {a, a}).error().diagnostic,
            "a large file was selected more than once");
  EXPECT_EQ(large_files::delete_large_files(stored->scanId, {}).error().diagnostic,
            "at least one large file must be selected");
  EXPECT_EQ(large_files::delete_large_files(stored->scanId, {a + "X"}).error().diagnostic,
            "a selected file is not part of the current scan");
  EXPECT_TRUE(fs::exists(root / "a.bin"));

  // Rewriting b.bin to kFloor + 2 makes it differ from the scanned size.
  sparse_file(root / "b.bin", kFloor + 2);  // changed since the scan
  auto batch = large_files::delete_large_files(stored->scanId, {a, b, c});
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->removedPaths, (std::vector<std::string>{a, c}));
  ASSERT_EQ(batch->failed.size(), 1u);
  EXPECT_EQ(batch->failed[0].path, b);
  // Only a and c count: 2 × (kFloor + 1) bytes. The failed b adds nothing.
  EXPECT_EQ(batch->releasedBytes, 2 * (kFloor + 1));
  EXPECT_TRUE(fs::exists(root / "b.bin"));

  // The failed file stays in the session and resolves; the removed one no longer does, and its
  // cached large-file record is gone.
  EXPECT_EQ(*large_files::resolve_large_file_entry(stored->scanId, b), b);
  EXPECT_FALSE(large_files::resolve_large_file_entry(stored->scanId, a));
  EXPECT_FALSE(*index::cached_large_file_record(root / "a.bin"));
  auto history = quillvane_core::history::list_history_records();
  ASSERT_TRUE(history);
  // The batch writes one history record, whose operation id carries the large-file cleanup prefix.
  ASSERT_EQ(history->size(), 1u);
  EXPECT_TRUE((*history)[0].operationId.starts_with("large-file-cleanup-"));
}

// The batch's session is pushed out while the deletion runs. The deletion still removes the file
// and writes its history record, and the failed session update is logged once.
TEST_F(Deletion, LargeFileBatchThatOutlivesItsSessionStillAnswersAndRecordsTheBatch) {
  const fs::path root = quillvane_test::make_temp_dir("outlive");
  sparse_file(root / "a.bin", kFloor);
  auto answer = query_large_files(root.string(), 0, true, {}, walk_only());
  ASSERT_TRUE(answer) << answer.error();
  auto stored = large_files::store_large_file_result(*answer);
  ASSERT_TRUE(stored);
  quillvane_core::filesystem::DeletionCheckHooks hooks;
  // Eight newer results push the stored one out just before the deletion.
  hooks.before_delete = [&](const fs::path&) {
    // Eight stores fill the eight large-file sessions, so the batch's own scan id expires before
    // it updates the session.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(large_files::store_large_file_result(*answer));
  };
  quillvane_test::LogCapture capture;
  auto batch = large_files::delete_large_files(stored->scanId, {(root / "a.bin").string()}, hooks);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->removedPaths.size(), 1u);
  EXPECT_EQ(batch->releasedBytes, kFloor);
  EXPECT_EQ(capture.events("large_file_session_update_failed").size(), 1u);
  auto history = quillvane_core::history::list_history_records();
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 1u);
}

}  // namespace
