// The old log files below the prefix's Windows directory: which files are
// removable, how the walk counts what it passes over, and the deletion's
// fresh checks when files change between the listing and the deletion.
#include "platform/linux/disk_cleanup/execution.hpp"
#include "platform/linux/disk_cleanup/scan.hpp"
#include "platform/linux/disk_cleanup/system_logs.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_tree.hpp"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quillvane_platform::linux_host::disk_cleanup {
namespace {

namespace fs = std::filesystem;
using contracts::WindowsDiskCleanupAvailability;
using contracts::WindowsDiskCleanupKind;
using contracts::WindowsDiskCleanupStatus;
using quillvane_test::write_sized_file;

// The Windows directory inside the prefix named by WINEPREFIX; every log root these tests build
// lies below it.
fs::path windows_folder() {
  return fs::path(std::getenv("WINEPREFIX")) / "drive_c/windows";
}

// Seconds since the epoch, `hours` hours back; a negative count gives a future time, so -5 is five
// hours ahead.
std::int64_t hours_ago(int hours) {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() - hours * 3600;
}

// The default age of 100 hours is past the 72-hour limit that the first test checks.
fs::path old_log(const fs::path& path, std::uint64_t size, int hours = 100) {
  write_sized_file(path, size);
  quillvane_test::set_mtime(path, hours_ago(hours));
  return path;
}

// A cancelled outcome fails the current test and returns an empty scan, so the checks that follow
// still run.
SystemLogScan collect() {
  auto outcome = collect_system_log_files(contracts::never_cancelled_probe());
  EXPECT_TRUE(std::holds_alternative<SystemLogScan>(outcome));
  return std::holds_alternative<SystemLogScan>(outcome) ? std::get<SystemLogScan>(outcome)
                                                        : SystemLogScan{};
}

// Sorted so that comparisons do not depend on the walk order.
std::vector<std::string> names(const SystemLogScan& scan) {
  std::vector<std::string> out;
  for (const auto& file : scan.files)
    out.push_back(file.path.filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Kept: setup.LOG at 73 hours (upper-case extension), a .dmp in a subfolder, and files under
// Panther and system32/logfiles. Left out: 71 hours, a .log1 or .7z, a bare ".log", a read-only
// file, a future time and temp/. Three roots are walked; the link a.log is the one skip.
TEST(SystemLogs, OnlyWritableLogFilesOlderThan72HoursAreRemovable) {
  const fs::path logs = windows_folder() / "Logs";
  old_log(logs / "setup.LOG", 10, 73);
  old_log(logs / "young.log", 10, 71);
  old_log(logs / "sub/crash.dmp", 20);
  old_log(logs / "setup.log1", 10);
  old_log(logs / "archive.7z", 10);
  old_log(logs / ".log", 10);
  old_log(logs / "locked.log", 10);
  ::chmod((logs / "locked.log").c_str(), 0444);
  write_sized_file(logs / "future.log", 10);
  quillvane_test::set_mtime(logs / "future.log", hours_ago(-5));
  fs::create_symlink(logs / "setup.LOG", logs / "a.log");
  old_log(windows_folder() / "Panther/setupact.xml", 30);
  old_log(windows_folder() / "system32/logfiles/wmi.etl", 40); // Wine's lower-case names
  old_log(windows_folder() / "temp/stray.log", 50);            // not a log folder

  const auto scan = collect();
  EXPECT_EQ(names(scan),
            (std::vector<std::string>{"crash.dmp", "setup.LOG", "setupact.xml", "wmi.etl"}));
  EXPECT_EQ(scan.root_count, 3u);
  EXPECT_EQ(scan.skipped_count, 1u) << "the link";
}

// No log root at all gives NotApplicable. A Logs that links elsewhere counts as a skip rather than
// a root and its file is not listed. A Panther holding only a young file gives Ready with 0 bytes.
TEST(SystemLogs, MissingFoldersAreNotApplicableAndALinkedLogFolderIsNotWalked) {
  fs::create_directories(windows_folder());
  auto empty = scan_windows_disk_cleanup({WindowsDiskCleanupKind::SystemLogs},
                                         contracts::never_cancelled_probe(), false);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].availability, WindowsDiskCleanupAvailability::NotApplicable);

  const fs::path elsewhere = quillvane_test::make_temp_dir("elsewhere");
  old_log(elsewhere / "victim.log", 10);
  fs::create_directory_symlink(elsewhere, windows_folder() / "Logs");
  auto scan = collect();
  EXPECT_EQ(scan.root_count, 0u);
  EXPECT_EQ(scan.skipped_count, 1u);
  EXPECT_TRUE(scan.files.empty());

  // Young files only: measured, nothing found.
  write_sized_file(windows_folder() / "Panther/new.log", 5);
  auto young = scan_windows_disk_cleanup({WindowsDiskCleanupKind::SystemLogs},
                                         contracts::never_cancelled_probe(), false);
  EXPECT_EQ(young[0].availability, WindowsDiskCleanupAvailability::Ready);
  EXPECT_EQ(young[0].bytes, 0u);
}

// Level dN holds atN.log: levels 1 to 16 are listed and the seventeenth folder counts as one skip.
TEST(SystemLogs, TheWalkListsSixteenLevelsAndCountsTheSeventeenthAsSkipped) {
  fs::path folder = windows_folder() / "Logs";
  for (int depth = 1; depth <= 17; ++depth) {
    folder /= "d" + std::to_string(depth);
    old_log(folder / ("at" + std::to_string(depth) + ".log"), 1);
  }
  const auto scan = collect();
  EXPECT_EQ(scan.files.size(), 16u);
  EXPECT_EQ(scan.skipped_count, 1u);
}

TEST(SystemLogs, ACancelWhileTheSecondRootIsWalkedDropsEverything) {
  old_log(windows_folder() / "Panther/a.log", 1);
  old_log(windows_folder() / "Logs/b.log", 1);
  // From the fourth call onwards the probe reports a cancel.
  int calls = 0;
  // Root check and folder entry of Panther, then the check of Logs.
  auto outcome =
      collect_system_log_files(contracts::make_disk_cleanup_probe([&] { return ++calls > 3; }));
  // Panther's file was listed already, yet only the cancel marker comes back, with no partial
  // scan.
  EXPECT_TRUE(std::holds_alternative<SystemLogCancelled>(outcome));
}

// 100+10+20+30+40+50 = 250 bytes are listed. Between listing and deletion b vanishes, c grows to
// 21 bytes and stays old, d becomes young, e becomes a link to a 40-byte file outside; only a and
// f go, and c, d and e are the three failures.
TEST(SystemLogs, FilesThatChangeBeforeTheirDeletionAreCheckedAfresh) {
  const fs::path logs = windows_folder() / "Logs";
  const auto kept = old_log(logs / "a-kept.log", 100);
  const auto vanished = old_log(logs / "b-vanished.log", 10);
  const auto grown = old_log(logs / "c-grown.log", 20);
  const auto rewritten = old_log(logs / "d-rewritten.log", 30);
  const auto linked = old_log(logs / "e-linked.log", 40);
  const auto removed = old_log(logs / "f-removed.log", 50);
  const fs::path outside = quillvane_test::make_temp_dir("outside");
  write_sized_file(outside / "target", 40);

  // The probe is asked once per root and folder while listing, then before each
  // file: the changes land between the listing and the first deletion.
  int listing_calls = 0;
  (void)collect_system_log_files(contracts::make_disk_cleanup_probe([&] {
    // A dry listing counts the probe calls a listing makes, so call listing_calls + 1 is the first
    // one before a deletion.
    ++listing_calls;
    return false;
  }));
  int calls = 0;
  const auto probe = contracts::make_disk_cleanup_probe([&] {
    // The changes are made once, at the first check before a deletion.
    if (++calls == listing_calls + 1) {
      fs::remove(vanished);
      write_sized_file(grown, 21);
      quillvane_test::set_mtime(grown, hours_ago(100));
      write_sized_file(rewritten, 30); // written now: too young
      fs::remove(linked);
      fs::create_symlink(outside / "target", linked);
    }
    return false;
  });
  quillvane_test::LogCapture logs_seen;
  const auto result = execute_windows_disk_cleanup(WindowsDiskCleanupKind::SystemLogs, probe, {});
  // Released is 250 minus the 21 bytes of c that a fresh measurement still finds: d is now too
  // young and e is a link, so neither is counted, and the outside target keeps its 40 bytes.
  EXPECT_EQ(result.status, WindowsDiskCleanupStatus::Partial);
  EXPECT_EQ(result.expected_bytes, 250u);
  EXPECT_EQ(result.affected_item_count, 2u);
  EXPECT_EQ(result.failed_item_count, 3u);
  EXPECT_EQ(result.released_bytes, 250u - 21u) << "the grown file is still found";
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(removed));
  EXPECT_TRUE(fs::exists(grown));
  EXPECT_TRUE(fs::exists(rewritten));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(fs::file_size(outside / "target"), 40u);
  EXPECT_TRUE(logs_seen.contains("windows_system_log_cleanup_finished status=Partial "
                                 "expected_bytes=250 released_bytes=229 affected_item_count=2 "
                                 "failed_item_count=3"));
}

// The files of one folder are removed relative to that folder as it was
// listed: a folder replaced between the listing and the deletions (moved
// away, another one with the same names put in its place) loses nothing.
TEST(SystemLogs, AFolderReplacedAfterTheListingKeepsItsFiles) {
  const fs::path logs = windows_folder() / "Logs";
  old_log(logs / "a.log", 10);
  old_log(logs / "b.log", 20);
  int listing_calls = 0;
  (void)collect_system_log_files(contracts::make_disk_cleanup_probe([&] {
    ++listing_calls;
    return false;
  }));
  // Logs is moved to Logs-moved and a fresh Logs with the same two names takes its place at the
  // first pre-deletion check.
  const fs::path moved = windows_folder() / "Logs-moved";
  int calls = 0;
  const auto probe = contracts::make_disk_cleanup_probe([&] {
    if (++calls == listing_calls + 1) {
      fs::rename(logs, moved);
      old_log(logs / "a.log", 10);
      old_log(logs / "b.log", 20);
    }
    return false;
  });
  const auto result = execute_windows_disk_cleanup(WindowsDiskCleanupKind::SystemLogs, probe, {});
  // Both deletions fail and nothing is removed, so the status is Failed rather than Partial, and
  // both sets of files survive.
  EXPECT_EQ(result.status, WindowsDiskCleanupStatus::Failed);
  EXPECT_EQ(result.affected_item_count, 0u);
  EXPECT_EQ(result.failed_item_count, 2u);
  EXPECT_TRUE(fs::exists(logs / "a.log") && fs::exists(logs / "b.log"));
  EXPECT_TRUE(fs::exists(moved / "a.log") && fs::exists(moved / "b.log"));
}

TEST(SystemLogs, ACancelDuringTheDeletionsStillVerifiesWhatWasFreed) {
  old_log(windows_folder() / "Logs/a.log", 10);
  old_log(windows_folder() / "Logs/b.log", 20);
  int listing_calls = 0;
  (void)collect_system_log_files(contracts::make_disk_cleanup_probe([&] {
    ++listing_calls;
    return false;
  }));
  int calls = 0;
  // Lets the first file go, then cancels.
  const auto probe =
      contracts::make_disk_cleanup_probe([&] { return ++calls > listing_calls + 1; });
  // a.log (10 bytes) goes and the cancel comes before b.log: Cancelled, one removed item, and a
  // released count between 0 and 30 shows the freed bytes were still measured.
  const auto result = execute_windows_disk_cleanup(WindowsDiskCleanupKind::SystemLogs, probe, {});
  EXPECT_EQ(result.status, WindowsDiskCleanupStatus::Cancelled);
  EXPECT_EQ(result.affected_item_count, 1u);
  EXPECT_EQ(result.expected_bytes, 30u);
  EXPECT_GT(result.released_bytes, 0u);
  EXPECT_LT(result.released_bytes, 30u);
}

TEST(SystemLogs, NothingToRemoveCompletesWithZeros) {
  // An existing but empty Logs root gives all zeros and Completed, and the finished event is still
  // logged.
  fs::create_directories(windows_folder() / "Logs");
  quillvane_test::LogCapture logs;
  const auto result = execute_windows_disk_cleanup(WindowsDiskCleanupKind::SystemLogs,
                                                   contracts::never_cancelled_probe(), {});
  EXPECT_EQ(result,
            (contracts::WindowsDiskCleanupExecution{0, 0, 0, 0, WindowsDiskCleanupKind::SystemLogs,
                                                    WindowsDiskCleanupStatus::Completed}));
  EXPECT_TRUE(logs.contains("windows_system_log_cleanup_finished status=Completed"));
}

} // namespace
} // namespace quillvane_platform::linux_host::disk_cleanup
