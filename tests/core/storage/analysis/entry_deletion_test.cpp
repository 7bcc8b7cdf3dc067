/*
 * Tests permanent deletion of entries chosen from stored scan results, covering single analysis
 * entries (files or folders) and batches of large files. Each test configures sandbox storage,
 * empties the index cache and scans with volume layout reported unsupported. It stores the result
 * to get a scan id and then deletes by path. Before unlinking, the deletion compares each entry
 * with the identity, size and time the scan read. Afterwards it edits the stored session and
 * cached directory records and logs events, and a large-file batch also writes a history record.
 * Hooks let a test act just before the unlink.
 */
#include "core/history/service.hpp"
#include "core/shared/storage_paths.hpp"
#include "core/storage/analysis/entry_deletion.hpp"
#include "core/storage/analysis/session.hpp"
#include "core/storage/index/cache.hpp"
#include "core/storage/large_files/file_deletion.hpp"
#include "core/storage/large_files/large_file_query.hpp"
#include "core/storage/large_files/session.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/storage_sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace quillvane_core::storage;

// Large-file tests size their files relative to this floor; a file of exactly kFloor is listed.
constexpr std::uint64_t kFloor = index::kIndexFloorBytes;

// ftruncate sets the size without writing data, so files above the floor are cheap. With O_TRUNC,
// calling it again on an existing path changes that file's size in place, keeping the same file.
void sparse_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Platform sources, except that volume-layout analysis always reports unsupported.
ScanSources walk_only() {
  ScanSources sources = platform_scan_sources();
  sources.analyze_volume_layout = [](const auto&, const auto&) {
    return quillvane_platform::contracts::VolumeLayoutOutcome::unsupported();
  };
  return sources;
}

class Deletion : public ::testing::Test {
protected:
  // Each test starts with sandbox storage configured and an empty index cache, so cached records
  // come only from its own scans.
  void SetUp() override {
    ASSERT_TRUE(quillvane_test::configure_sandbox_storage());
    ASSERT_TRUE(index::reset_index_cache());
  }
};

TEST_F(Deletion, AnalysisEntryDeletionSubtractsFromEveryStoredTreeAndDropsOverlappingResults) {
  // Sizes add up to 500 bytes in t/a, 550 in t and 557 at the root.
  const fs::path root = quillvane_test::make_temp_dir("del");
  quillvane_test::write_sized_file(root / "t" / "a" / "x.bin", 300);
  quillvane_test::write_sized_file(root / "t" / "a" / "y.bin", 200);
  quillvane_test::write_sized_file(root / "t" / "b.bin", 50);
  quillvane_test::write_sized_file(root / "c.bin", 7);

  // Both the root and root/t are scanned and stored, so two results and two cached trees cover
  // t/a.
  auto outer = scan_analysis_root(root.string(), true, {}, walk_only());
  ASSERT_TRUE(outer) << outer.error();
  auto outer_stored = analysis::store_analysis_result(*outer);
  auto inner = scan_analysis_root((root / "t").string(), true, {}, walk_only());
  ASSERT_TRUE(inner) << inner.error();
  auto inner_stored = analysis::store_analysis_result(*inner);
  ASSERT_TRUE(outer_stored && inner_stored);
  EXPECT_EQ(inner_stored->totalBytes, 550u);

  // Deleting t/a through the inner result removes 500 bytes in 2 files.
  auto deleted = analysis::permanently_delete_analysis_entry(inner_stored->scanId,
                                                             (root / "t" / "a").string());
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, (analysis::AnalysisDeleteResult{(root / "t" / "a").string(), 500, 2}));
  EXPECT_FALSE(fs::exists(root / "t" / "a"));

  // Both cached trees lost the entry's size.
  EXPECT_EQ((*index::cached_directory_record(root / "t"))->bytes, 50u);
  EXPECT_EQ((*index::cached_directory_record(root))->bytes, 57u);
  EXPECT_FALSE(*index::cached_directory_record(root / "t" / "a"));
  // The result it came from was edited; the result of the containing root is gone.
  auto resolved =
      analysis::resolve_analysis_entry(inner_stored->scanId, (root / "t" / "b.bin").string());
  EXPECT_TRUE(resolved);
  EXPECT_EQ(
      analysis::find_analysis_selection(inner_stored->scanId, (root / "t" / "a").string()).error(),
      "the selected item is not part of the current disk analysis");
  // The outer result, whose root contains the deleted entry, is discarded, so any lookup in it
  // says the session expired.
  EXPECT_EQ(
      analysis::find_analysis_selection(outer_stored->scanId, (root / "c.bin").string()).error(),
      "the disk-analysis result session expired; scan again");
  // A path that differs only by a trailing separator is not an entry.
  EXPECT_FALSE(analysis::find_analysis_selection(inner_stored->scanId,
                                                 (root / "t" / "b.bin").string() + "/"));
}

TEST_F(Deletion, AnalysisDeletionThatOutlivesItsSessionStillReportsWhatWasDeleted) {
  const fs::path root = quillvane_test::make_temp_dir("outlive");
  quillvane_test::write_sized_file(root / "gone.bin", 40);
  auto scanned = scan_analysis_root(root.string(), true, {}, walk_only());
  ASSERT_TRUE(scanned);
  auto stored = analysis::store_analysis_result(*scanned);
  ASSERT_TRUE(stored);
  // Hooks run test code between the checks and the unlink.
  quillvane_core::filesystem::DeletionCheckHooks hooks;
  // Just before the deletion a newer result of the same root replaces the stored one.
  hooks.before_delete = [&](const fs::path&) {
    // Storing the same scan again replaces the stored session for that root, so the session update
    // after the deletion fails.
    ASSERT_TRUE(analysis::store_analysis_result(*scanned));
  };
  quillvane_test::LogCapture capture;
  auto deleted = analysis::permanently_delete_analysis_entry(stored->scanId,
                                                             (root / "gone.bin").string(), hooks);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(deleted->releasedBytes, 40u);
  EXPECT_FALSE(fs::exists(root / "gone.bin"));
  // The failed session update is only logged; the deletion still reports what it removed and logs
  // its finish.
  EXPECT_EQ(capture.events("analysis_session_update_failed").size(), 1u);
  EXPECT_EQ(capture.events("analysis_permanent_delete_finished").size(), 1u);
}

TEST_F(Deletion, LargeFileBatchDeletesWhatIsUnchangedAndRecordsTheBatch) {
  const fs::path root = quillvane_test::make_temp_dir("batch");
  for (const char* name : {"a.bin", "b.bin", "c.bin"})
    sparse_file(root / name, kFloor + 1);
  auto answer = query_large_files(root.string(), 0, true, {}, walk_only());
  ASSERT_TRUE(answer) << answer.error();
  auto stored = large_files::store_large_file_result(*answer);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->totalCount, 3u);

  const std::string a = (root / "a.bin").string(), b = (root / "b.bin").string(),
                    c = (root / "c.bin").string();
  // Each of these requests is refused before anything is deleted: a duplicate path, an empty
  // selection and a path not in the scan.
  EXPECT_EQ(large_files::delete_large_files(stored->scanId, {a, a}).error().diagnostic,
            "a large file was selected more than once");
  EXPECT_EQ(large_files::delete_large_files(stored->scanId, {}).error().diagnostic,
            "at least one large file must be selected");
  EXPECT_EQ(large_files::delete_large_files(stored->scanId, {a + "X"}).error().diagnostic,
            "a selected file is not part of the current scan");
  EXPECT_TRUE(fs::exists(root / "a.bin"));

  // Rewriting b.bin in place changes its size, so the batch lists it as failed while a and c go.
  sparse_file(root / "b.bin", kFloor + 2); // changed since the scan
  auto batch = large_files::delete_large_files(stored->scanId, {a, b, c});
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->removedPaths, (std::vector<std::string>{a, c}));
  ASSERT_EQ(batch->failed.size(), 1u);
  EXPECT_EQ(batch->failed[0].path, b);
  // Only a and c are released: 2 × (kFloor + 1).
  EXPECT_EQ(batch->releasedBytes, 2 * (kFloor + 1));
  EXPECT_TRUE(fs::exists(root / "b.bin"));

  // b.bin still resolves in the session, while a.bin has left both the session and the cache.
  EXPECT_EQ(*large_files::resolve_large_file_entry(stored->scanId, b), b);
  EXPECT_FALSE(large_files::resolve_large_file_entry(stored->scanId, a));
  EXPECT_FALSE(*index::cached_large_file_record(root / "a.bin"));
  // The whole batch leaves one history record, whose operation id starts with the
  // large-file-cleanup prefix.
  auto history = quillvane_core::history::list_history_records();
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_TRUE((*history)[0].operationId.starts_with("large-file-cleanup-"));
}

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
    // The session update after the unlink then fails and is only logged; the batch still answers
    // and history is still written.
    for (int i = 0; i < 8; ++i)
      ASSERT_TRUE(large_files::store_large_file_result(*answer));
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

// A folder entry removed only in part (a file below it cannot be unlinked):
// the answer says partial, the warning line tells what went, and the cached
// trees, which still count the removed files, are dropped.
TEST_F(Deletion, PartlyDeletedEntryResetsTheCacheAndIsLogged) {
  // Scanned sizes are 5 + 5 in part and 7 beside it, 17 in all.
  const fs::path root = quillvane_test::make_temp_dir("partial");
  quillvane_test::write_sized_file(root / "part" / "file", 5);
  quillvane_test::write_sized_file(root / "part" / "locked" / "inside", 5);
  quillvane_test::write_sized_file(root / "kept.bin", 7);
  if (!quillvane_test::make_unremovable(root / "part" / "locked" / "inside")) {
    GTEST_SKIP() << "no file can be made unremovable here";
  }
  auto scanned = scan_analysis_root(root.string(), true, {}, walk_only());
  ASSERT_TRUE(scanned) << scanned.error();
  ASSERT_EQ(scanned->totalBytes, 17u);
  auto stored = analysis::store_analysis_result(*scanned);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(*index::cached_directory_record(root));

  quillvane_test::LogCapture capture;
  auto deleted =
      analysis::permanently_delete_analysis_entry(stored->scanId, (root / "part").string());
  // Removability is restored before any assertion, so a failing check does not leave an
  // undeletable file in the temp tree.
  quillvane_test::make_removable(root / "part" / "locked" / "inside");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().diagnostic.starts_with("the item was partially deleted; "))
      << deleted.error().diagnostic;
  EXPECT_FALSE(fs::exists(root / "part" / "file"));
  EXPECT_TRUE(fs::exists(root / "part" / "locked" / "inside"));
  // The root's cached record is dropped because it still counted the file that went.
  EXPECT_FALSE(*index::cached_directory_record(root));
  const auto lines = capture.events("analysis_permanent_delete_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, quillvane_platform::logging::Level::Warn);
  EXPECT_NE(lines[0].text.find(" partial=true"), std::string::npos) << lines[0].text;
  // The warning must not report zero released bytes, though part/file did go.
  EXPECT_EQ(lines[0].text.find(" released_bytes=0 "), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[0].text.find(" error_digest="), std::string::npos) << lines[0].text;
}

// Names that are not UTF-8 are shown with U+FFFD, so two entries can show the
// same text. A request names an entry only when it is the one entry showing
// that text and its bytes are the text; anything else deletes nothing.
TEST_F(Deletion, ALookAlikeNameDeletesNothing) {
  const fs::path root = quillvane_test::make_temp_dir("lossy");
  const std::string lossy = "a\xff.bin";         // shown as "a\uFFFD.bin"
  const std::string exact = "a\xef\xbf\xbd.bin"; // really "a\uFFFD.bin"
  // Every lookalike refusal below carries this diagnostic.
  const std::string inexact(quillvane_core::filesystem::kInexactEntryName);
  // Scans a folder, stores the result and returns its scan id; value() throws if storing failed.
  const auto analysed = [](const fs::path& folder) {
    auto scanned = scan_analysis_root(folder.string(), true, {}, walk_only());
    EXPECT_TRUE(scanned) << (scanned ? "" : scanned.error().diagnostic);
    return analysis::store_analysis_result(*scanned).value().scanId;
  };

  // Alone, the entry with the foreign bytes shows a text that is not its name.
  quillvane_test::write_sized_file(root / "only" / lossy, 60);
  // The request uses the exact bytes while only the lossy name exists, so it is refused and the
  // file keeps its 60 bytes.
  auto alone = analysis::permanently_delete_analysis_entry(analysed(root / "only"),
                                                           (root / "only" / exact).string());
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().diagnostic, inexact);
  EXPECT_EQ(fs::file_size(root / "only" / lossy), 60u);

  // Beside its twin, the text names both: the large one the user saw is not
  // the one the text reaches, so neither goes.
  quillvane_test::write_sized_file(root / "both" / lossy, 60);
  quillvane_test::write_sized_file(root / "both" / exact, 8);
  auto both = analysis::permanently_delete_analysis_entry(analysed(root / "both"),
                                                          (root / "both" / exact).string());
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().diagnostic, inexact);
  // Neither file changed size, so neither was deleted.
  EXPECT_EQ(fs::file_size(root / "both" / exact), 8u);
  EXPECT_EQ(fs::file_size(root / "both" / lossy), 60u);

  // The same among large files, and a batch with a plain name beside the
  // twin's text is refused whole.
  sparse_file(root / "large" / lossy, kFloor + 5);
  sparse_file(root / "large" / exact, kFloor + 1);
  sparse_file(root / "large" / "plain.bin", kFloor);
  auto large = query_large_files((root / "large").string(), 0, true, {}, walk_only());
  ASSERT_TRUE(large) << large.error();
  auto large_stored = large_files::store_large_file_result(*large);
  ASSERT_TRUE(large_stored);
  // plain.bin alone is valid, but the twin's text in the same batch refuses the whole batch, and
  // all three files stay.
  auto batch = large_files::delete_large_files(
      large_stored->scanId,
      {(root / "large" / "plain.bin").string(), (root / "large" / exact).string()});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().diagnostic, inexact);
  for (const auto& name : {lossy, exact, std::string("plain.bin")})
    EXPECT_TRUE(fs::exists(root / "large" / name)) << name;
  // Asked for alone, plain.bin is deleted.
  auto plain = large_files::delete_large_files(large_stored->scanId,
                                               {(root / "large" / "plain.bin").string()});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->removedPaths.size(), 1u);
}

// An item put in the place of the listed one, with the same name, size and
// times, is another file: the deletion compares the identity the listing read.
TEST_F(Deletion, AnItemSwappedInAfterTheListingIsNotDeleted) {
  const fs::path root = quillvane_test::make_temp_dir("swapped");
  // Puts a new file of the given size over the path with the old modification time, so only the
  // file's identity differs from what the scan read.
  const auto swap_in = [](const fs::path& path, std::uint64_t size) {
    const auto modified = fs::last_write_time(path);
    sparse_file(path.string() + ".new", size);
    fs::last_write_time(path.string() + ".new", modified);
    fs::rename(path.string() + ".new", path);
  };
  quillvane_test::write_sized_file(root / "file.bin", 70);
  quillvane_test::write_sized_file(root / "grown.bin", 70);
  quillvane_test::write_sized_file(root / "folder" / "inner.bin", 30);
  auto scanned = scan_analysis_root(root.string(), true, {}, walk_only());
  ASSERT_TRUE(scanned) << scanned.error();
  const auto id = analysis::store_analysis_result(*scanned).value().scanId;
  swap_in(root / "file.bin", 70);
  // grown.bin stays the same file but gains a byte.
  quillvane_test::write_sized_file(root / "grown.bin", 71); // in place
  // The scanned folder moves away and a new folder with the same contents takes its name.
  fs::rename(root / "folder", root / "folder.old");
  quillvane_test::write_sized_file(root / "folder" / "inner.bin", 30);
  // All three changes are refused with the same diagnostic, and each path still exists.
  for (const char* name : {"file.bin", "grown.bin", "folder"}) {
    auto refused = analysis::permanently_delete_analysis_entry(id, (root / name).string());
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().diagnostic, "the item changed after scanning") << name;
    EXPECT_TRUE(fs::exists(root / name)) << name;
  }

  sparse_file(root / "large" / "big.bin", kFloor + 3);
  auto large = query_large_files((root / "large").string(), 0, true, {}, walk_only());
  ASSERT_TRUE(large) << large.error();
  auto stored = large_files::store_large_file_result(*large);
  ASSERT_TRUE(stored);
  // For large files a changed entry does not fail the call; the batch succeeds and lists the file
  // in failed with its own message.
  swap_in(root / "large" / "big.bin", kFloor + 3);
  auto batch =
      large_files::delete_large_files(stored->scanId, {(root / "large" / "big.bin").string()});
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->failed.size(), 1u);
  EXPECT_EQ(batch->failed[0].message, "the file changed after scanning");
  EXPECT_TRUE(fs::exists(root / "large" / "big.bin"));
}

// A file last written before 1970 has no millisecond time; the deletion
// compares the time the scan read instead, so it can still be deleted, and a
// change to it is still seen.
TEST_F(Deletion, LargeFileDatedBefore1970CanBeDeletedWhileUnchanged) {
  const fs::path root = quillvane_test::make_temp_dir("old");
  sparse_file(root / "old.bin", kFloor + 1);
  sparse_file(root / "touched.bin", kFloor + 2);
  // Both files get times before 1970. touched.bin differs from old.bin only in the last argument,
  // which is later changed to 1.
  quillvane_test::set_mtime(root / "old.bin", -86'400 * 400, 250'000'000);
  quillvane_test::set_mtime(root / "touched.bin", -86'400 * 400);
  auto answer = query_large_files(root.string(), 0, true, {}, walk_only());
  ASSERT_TRUE(answer) << answer.error();
  auto stored = large_files::store_large_file_result(*answer);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->totalCount, 2u);
  // The first listed entry has no millisecond time, since its time lies before 1970.
  EXPECT_FALSE(stored->entries[0].modifiedAtMs);

  // Changing only the last time argument is still seen as a change.
  quillvane_test::set_mtime(root / "touched.bin", -86'400 * 400, 1);
  const std::string old = (root / "old.bin").string(), touched = (root / "touched.bin").string();
  auto batch = large_files::delete_large_files(stored->scanId, {old, touched});
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->removedPaths, (std::vector<std::string>{old}));
  ASSERT_EQ(batch->failed.size(), 1u);
  EXPECT_EQ(batch->failed[0].message, "the file changed after scanning");
  EXPECT_FALSE(fs::exists(root / "old.bin"));
  EXPECT_TRUE(fs::exists(root / "touched.bin"));
}

// The files are gone once they are deleted: a history that cannot be written
// is a warning, not a failed batch.
TEST_F(Deletion, LargeFileBatchWhoseHistoryCannotBeSavedStillSucceeds) {
  const fs::path root = quillvane_test::make_temp_dir("nohistory");
  sparse_file(root / "a.bin", kFloor);
  auto answer = query_large_files(root.string(), 0, true, {}, walk_only());
  ASSERT_TRUE(answer) << answer.error();
  auto stored = large_files::store_large_file_result(*answer);
  ASSERT_TRUE(stored);
  // A folder where the history document belongs: it can be neither read nor replaced.
  fs::create_directories(quillvane_test::sandbox_root() / "app" / "data" / "history.json");

  quillvane_test::LogCapture capture;
  // The batch still succeeds with its removed path and released bytes. The history failure is a
  // Warn line with an error digest, and the batch-finished event is still logged.
  auto batch = large_files::delete_large_files(stored->scanId, {(root / "a.bin").string()});
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->removedPaths.size(), 1u);
  EXPECT_EQ(batch->releasedBytes, kFloor);
  EXPECT_FALSE(fs::exists(root / "a.bin"));
  const auto lines = capture.events("large_file_history_save_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, quillvane_platform::logging::Level::Warn);
  EXPECT_NE(lines[0].text.find(" error_digest="), std::string::npos) << lines[0].text;
  EXPECT_EQ(capture.events("permanent_delete_batch_finished").size(), 1u);
}

} // namespace
