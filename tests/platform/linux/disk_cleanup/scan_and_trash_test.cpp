// The measurement cache of the system-managed targets and the statuses of an
// emptied Trash, with removers that refuse or half-succeed (the real removal
// is tested from the engine's side).
#include "platform/linux/disk_cleanup/execution.hpp"
#include "platform/linux/disk_cleanup/scan.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/trash.hpp"

#include <gtest/gtest.h>

namespace quillvane_platform::linux_host::disk_cleanup {
namespace {

namespace fs = std::filesystem;
using contracts::WindowsDiskCleanupAvailability;
using contracts::WindowsDiskCleanupExecution;
using contracts::WindowsDiskCleanupKind;
using contracts::WindowsDiskCleanupStatus;
using quillvane_test::trash_file;
using quillvane_test::user_trash;
using Clock = std::chrono::steady_clock;

// The six kinds in the order the first test expects the answers to come back; the logged cache hit
// is checked against this count of 6.
const std::vector<WindowsDiskCleanupKind> kAll = {
    WindowsDiskCleanupKind::RecycleBin,    WindowsDiskCleanupKind::SystemLogs,
    WindowsDiskCleanupKind::InternetCache, WindowsDiskCleanupKind::DeliveryOptimization,
    WindowsDiskCleanupKind::DefenderCache, WindowsDiskCleanupKind::UpdateCleanup};

// Clears the shared scan cache before and after each test and points the cache's clock at the
// member now, so a test ages cached answers by advancing now instead of sleeping.
struct ScanCache : ::testing::Test {
  Clock::time_point now = Clock::now();
  void SetUp() override {
    invalidate_disk_cleanup_scan_cache();
    set_disk_cleanup_cache_clock([this] { return now; });
  }
  void TearDown() override {
    // The clock lambda captures this, so an empty clock is handed back before the fixture goes
    // away.
    set_disk_cleanup_cache_clock({});
    invalidate_disk_cleanup_scan_cache();
  }
  std::vector<contracts::WindowsDiskCleanupScan>
  scan(const std::vector<WindowsDiskCleanupKind>& kinds, bool allow_cache = true) {
    // With allow_cache false the requested kinds are measured afresh even if cached answers exist.
    return scan_windows_disk_cleanup(kinds, contracts::never_cancelled_probe(), allow_cache);
  }
};

// Timeline: at t0 the trash holds 10 bytes; 5 more are added, yet at t0+30s the full scan is a hit
// and still says 10; a forced RecycleBin scan then sees 15 and stores it, so the next full scan is
// still a hit for all six and reports 15.
TEST_F(ScanCache, AnswersAreKeptThirtySecondsAndAFreshScanRemeasuresOnlyItsKinds) {
  trash_file(user_trash(), "a.txt", 10);
  quillvane_test::LogCapture logs;
  auto first = scan(kAll);
  ASSERT_EQ(first.size(), 6u);
  for (std::size_t i = 0; i < kAll.size(); ++i)
    EXPECT_EQ(first[i].kind, kAll[i]);
  EXPECT_EQ(first[0].bytes, 10u);

  trash_file(user_trash(), "b.txt", 5);
  now += std::chrono::seconds(30);
  logs.clear();
  auto second = scan(kAll);
  EXPECT_TRUE(logs.contains("windows_disk_cleanup_scan_cache_hit kind_count=6"));
  EXPECT_EQ(second[0].bytes, 10u) << "served from the cache";
  // Answers from the cache report 0 ms because nothing was measured.
  for (const auto& answer : second)
    EXPECT_EQ(answer.elapsed_ms, 0u);

  auto fresh = scan({WindowsDiskCleanupKind::RecycleBin}, false);
  EXPECT_EQ(fresh[0].bytes, 15u);
  logs.clear();
  EXPECT_EQ(scan(kAll)[0].bytes, 15u);
  EXPECT_TRUE(logs.contains("kind_count=6")) << "the other kinds stayed cached";

  // Now t0+60.001s for five kinds and 30.001s past the forced RecycleBin scan, so every entry is
  // stale: no hit is logged and the trash is listed exactly once.
  now += std::chrono::milliseconds(30'001);
  logs.clear();
  scan(kAll);
  EXPECT_TRUE(logs.events("windows_disk_cleanup_scan_cache_hit").empty());
  EXPECT_EQ(logs.events("windows_recycle_bin_scanned").size(), 1u);
}

// A Limited answer (files/ is a plain file) is not stored, so the next scan measures again and is
// Ready. That Ready answer of 0 bytes is stored, so 10 new bytes stay hidden until an execution,
// even of an unrelated kind with no remover, empties the cache.
TEST_F(ScanCache, LimitedAnswersAreNotKeptAndAnExecutionEmptiesTheCache) {
  quillvane_test::write_file(user_trash() / "files", "not a folder");
  EXPECT_EQ(scan({WindowsDiskCleanupKind::RecycleBin})[0].availability,
            WindowsDiskCleanupAvailability::Limited);
  fs::remove(user_trash() / "files");
  EXPECT_EQ(scan({WindowsDiskCleanupKind::RecycleBin})[0].availability,
            WindowsDiskCleanupAvailability::Ready);

  trash_file(user_trash(), "a.txt", 10);
  EXPECT_EQ(scan({WindowsDiskCleanupKind::RecycleBin})[0].bytes, 0u) << "cached";
  execute_windows_disk_cleanup(WindowsDiskCleanupKind::DefenderCache,
                               contracts::never_cancelled_probe(), {});
  EXPECT_EQ(scan({WindowsDiskCleanupKind::RecycleBin})[0].bytes, 10u);

  quillvane_test::LogCapture logs;
  // An empty request returns no answers and is still logged as a hit with kind_count=0.
  EXPECT_TRUE(scan({}).empty());
  EXPECT_TRUE(logs.contains("windows_disk_cleanup_scan_cache_hit kind_count=0"));
}

TEST_F(ScanCache, ACancelledScanIsLimitedAndNotKept) {
  trash_file(user_trash(), "a.txt", 10);
  // The probe reports a cancel on every call: one answer per kind still comes back in request
  // order, the RecycleBin one Limited, and since it is not stored the next scan finds the 10
  // bytes.
  auto cancelled = scan_windows_disk_cleanup(
      {WindowsDiskCleanupKind::UpdateCleanup, WindowsDiskCleanupKind::RecycleBin},
      contracts::make_disk_cleanup_probe([] { return true; }), true);
  ASSERT_EQ(cancelled.size(), 2u);
  EXPECT_EQ(cancelled[0].kind, WindowsDiskCleanupKind::UpdateCleanup);
  EXPECT_EQ(cancelled[1].availability, WindowsDiskCleanupAvailability::Limited);
  EXPECT_EQ(scan({WindowsDiskCleanupKind::RecycleBin})[0].bytes, 10u);
}

// ------------------------------------------------------------ trash statuses

contracts::TrashItemRemoval removed() {
  return {true, 0, 1, {}};
}

// Runs the RecycleBin execution with the given remover. In the results below the four numbers read
// as expected bytes, released bytes, removed items and failed items.
WindowsDiskCleanupExecution
empty_with(const contracts::TrashItemRemover& remover,
           contracts::DiskCleanupProbe probe = contracts::never_cancelled_probe()) {
  return execute_windows_disk_cleanup(WindowsDiskCleanupKind::RecycleBin, probe, remover);
}

// An empty bin is Completed with zeros and no finished event; both items refused give Failed; one
// of two gone gives Partial.
TEST(TrashStatuses, WhatIsLeftDecidesBetweenCompletedPartialAndFailed) {
  const auto refuse_items = [](const fs::path& path) {
    // Metadata under info/ would be deleted if asked, while every item is refused, so a surviving
    // .trashinfo shows the execution never asked for it.
    if (path.parent_path().filename() == "info") {
      fs::remove(path);
      return removed();
    }
    return contracts::TrashItemRemoval{false, 0, 0, "refused"};
  };
  const auto refuse = [](const fs::path&) {
    return contracts::TrashItemRemoval{false, 0, 0, "refused"};
  };
  const auto remove = [](const fs::path& path) {
    fs::remove_all(path);
    return removed();
  };
  {
    quillvane_test::LogCapture logs;
    EXPECT_EQ(empty_with(refuse),
              (WindowsDiskCleanupExecution{0, 0, 0, 0, WindowsDiskCleanupKind::RecycleBin,
                                           WindowsDiskCleanupStatus::Completed}));
    EXPECT_TRUE(logs.events("windows_recycle_bin_cleanup_finished").empty()) << "an empty bin";
  }
  trash_file(user_trash(), "a.txt", 10);
  trash_file(user_trash(), "b.txt", 20);
  {
    quillvane_test::LogCapture logs;
    EXPECT_EQ(empty_with(refuse_items),
              (WindowsDiskCleanupExecution{30, 0, 0, 2, WindowsDiskCleanupKind::RecycleBin,
                                           WindowsDiskCleanupStatus::Failed}));
    EXPECT_EQ(logs.events("windows_recycle_bin_empty_failed").size(), 1u);
    EXPECT_TRUE(fs::exists(user_trash() / "info/a.txt.trashinfo")) << "kept beside its item";
  }
  const auto only_a = [&](const fs::path& path) {
    if (path.filename() == "b.txt") return refuse(path);
    return remove(path);
  };
  // Only a.txt goes: 30 expected, 10 released, one removed and one failed, hence Partial.
  EXPECT_EQ(empty_with(only_a),
            (WindowsDiskCleanupExecution{30, 10, 1, 1, WindowsDiskCleanupKind::RecycleBin,
                                         WindowsDiskCleanupStatus::Partial}));
  // Everything went, yet the removal reported a failure.
  const auto gone_but_failed = [&](const fs::path& path) {
    fs::remove_all(path);
    return contracts::TrashItemRemoval{false, 0, 0, "reported"};
  };
  quillvane_test::LogCapture logs;
  // Only b.txt (20 bytes) is left; it is gone from disk but reported as failed, so it counts as
  // released and as failed at once.
  EXPECT_EQ(empty_with(gone_but_failed),
            (WindowsDiskCleanupExecution{20, 20, 1, 1, WindowsDiskCleanupKind::RecycleBin,
                                         WindowsDiskCleanupStatus::Partial}));
  EXPECT_EQ(logs.events("windows_recycle_bin_empty_failed").size(), 1u);
  EXPECT_EQ(logs.events("windows_recycle_bin_cleanup_finished").size(), 1u);
}

TEST(TrashStatuses, ZeroByteItemsAreEmptiedAndACancelBeforeTheStartRemovesNothing) {
  trash_file(user_trash(), "empty-1", 0);
  trash_file(user_trash(), "empty-2", 0);
  bool called = false;
  const auto remove = [&](const fs::path& path) {
    called = true;
    fs::remove_all(path);
    return removed();
  };
  // A probe cancelled before the start yields Cancelled with zeros and the remover is never
  // called; afterwards two zero-byte items give 0 bytes but two removed items, Completed.
  EXPECT_EQ(empty_with(remove, contracts::make_disk_cleanup_probe([] { return true; })),
            (WindowsDiskCleanupExecution{0, 0, 0, 0, WindowsDiskCleanupKind::RecycleBin,
                                         WindowsDiskCleanupStatus::Cancelled}));
  EXPECT_FALSE(called);
  EXPECT_EQ(empty_with(remove),
            (WindowsDiskCleanupExecution{0, 0, 2, 0, WindowsDiskCleanupKind::RecycleBin,
                                         WindowsDiskCleanupStatus::Completed}));
}

TEST(TrashStatuses, ATrashThatCannotBeMeasuredAfterEmptyingIsAVerificationFailure) {
  trash_file(user_trash(), "a.txt", 10);
  const auto sabotage = [](const fs::path& path) {
    fs::remove_all(path);
    // The folder the verification must list is replaced by a file.
    fs::remove_all(user_trash() / "files");
    quillvane_test::write_file(user_trash() / "files", "x");
    return removed();
  };
  quillvane_test::LogCapture logs;
  // The item goes but files/ becomes a plain file, so measuring after emptying fails: 10 expected,
  // 0 released, one failed, VerificationFailed, and the log still records that the purge
  // succeeded.
  EXPECT_EQ(empty_with(sabotage),
            (WindowsDiskCleanupExecution{10, 0, 0, 1, WindowsDiskCleanupKind::RecycleBin,
                                         WindowsDiskCleanupStatus::VerificationFailed}));
  EXPECT_TRUE(
      logs.contains("windows_recycle_bin_verification_failed purge_succeeded=true error_digest="));
}

} // namespace
} // namespace quillvane_platform::linux_host::disk_cleanup
