// The system-managed targets from the engine's side: the Trash measured and
// emptied for real with the program's own removal (also on a second volume),
// and the mapping of measurements and platform outcomes to scan lines and
// action results.
#include "core/cleanup/cleaners/registry.hpp"
#include "core/cleanup/cleaners/windows_system.hpp"
#include "core/shared/operation.hpp"
#include "platform/contracts/platform.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/storage_sandbox.hpp"
#include "tests/support/temp_tree.hpp"
#include "tests/support/trash.hpp"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillvane_core::cleanup::cleaners::windows_system {
namespace {

namespace fs = std::filesystem;
namespace contracts = quillvane_platform::contracts;
using contracts::WindowsDiskCleanupAvailability;
using contracts::WindowsDiskCleanupStatus;
using quillvane_test::trash_file;
using quillvane_test::user_trash;
using quillvane_test::write_sized_file;

// The rule ID given to execute_windows_system_cleaner for the Trash. The cancelled-operation test
// reuses it with a scripted source, so its action kind there is still Delete.
constexpr std::string_view kBin = "special.windows-recycle-bin";

// The regular files below a folder, links not followed: the sum the scan must match.
std::uint64_t independent_sum(const fs::path& folder) {
  std::uint64_t bytes = 0;
  // recursive_directory_iterator does not descend into directory symlinks by default, so the
  // "escape" link adds nothing. is_regular_file follows links, so the is_symlink check is what
  // keeps "link-item" from adding the outside canary's 9 bytes.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && !entry.is_symlink()) bytes += entry.file_size();
  }
  return bytes;
}

bool is_empty_folder(const fs::path& folder) {
  // A folder that was removed rather than emptied fails this check, because is_directory is tested
  // first.
  return fs::is_directory(folder) && fs::is_empty(folder);
}

contracts::WindowsDiskCleanupScan measure_bin() {
  auto answers = contracts::scan_disk_cleanup_fresh({contracts::WindowsDiskCleanupKind::RecycleBin},
                                                    contracts::never_cancelled_probe());
  // Only one kind is requested, so exactly one answer is expected. On an empty answer, a default
  // scan is returned so that callers can still read its fields.
  EXPECT_EQ(answers.size(), 1u);
  return answers.empty() ? contracts::WindowsDiskCleanupScan{} : answers.front();
}

shared::CoreResult<shared::OperationGuard> begin_cleanup() {
  (void)quillvane_test::configure_sandbox_storage(); // once per process
  return shared::begin_operation(shared::OperationKind::Cleanup);
}

// With dry_run true the first test expects Previewed and finds every item still in place. With
// false, the Trash is emptied through the real platform source.
CleanupActionResult run_bin(bool dry_run) {
  auto guard = begin_cleanup();
  EXPECT_TRUE(guard) << guard.error().diagnostic;
  return execute_windows_system_cleaner(kBin, dry_run, *guard);
}

TEST(RecycleBin, ItemsMadeByAFileManagerAreMeasuredAndEmptiedWithoutFollowingLinks) {
  const fs::path trash = user_trash();
  const fs::path outside = quillvane_test::make_temp_dir("outside");
  write_sized_file(outside / "canary.txt", 9);

  trash_file(trash, "notes.txt", 120);
  const fs::path photos = trash / "files/photos";
  write_sized_file(photos / "a.jpg", 300);
  write_sized_file(photos / "deep/b.jpg", 50);
  fs::create_directory_symlink(outside, photos / "escape");
  quillvane_test::write_trash_info(trash, "photos");
  // Besides well-formed items, the trash holds an item without a record, a record that cannot be
  // parsed, a link to an outside file, a record whose item is gone, and a directorysizes cache.
  // All of them are expected to be emptied.
  write_sized_file(trash / "files/orphan.bin", 7); // no record at all
  write_sized_file(trash / "files/broken.txt", 11);
  quillvane_test::write_file(trash / "info/broken.txt.trashinfo", "\x01not a record");
  fs::create_symlink(outside / "canary.txt", trash / "files/link-item");
  quillvane_test::write_trash_info(trash, "link-item");
  quillvane_test::write_trash_info(trash, "ghost"); // a record whose item is gone
  quillvane_test::write_file(trash / "directorysizes", "350 1700000000 photos\n");

  // 120 (notes) + 300 (a.jpg) + 50 (b.jpg) + 7 (orphan) + 11 (broken) = 488. The canary reached
  // through "escape" and "link-item" is excluded.
  const std::uint64_t expected = independent_sum(trash / "files");
  ASSERT_EQ(expected, 488u);
  const auto measured = measure_bin();
  EXPECT_EQ(measured.availability, WindowsDiskCleanupAvailability::Ready);
  EXPECT_EQ(measured.bytes, expected);
  // Five top-level entries under files: notes.txt, photos, orphan.bin, broken.txt and link-item.
  // The "ghost" record has no item and is not counted.
  EXPECT_EQ(measured.item_count, 5u);

  const auto dry = run_bin(true);
  EXPECT_EQ(dry.status, CleanupActionStatus::Previewed);
  EXPECT_EQ(dry.actionKind, CleanupActionKind::Delete);
  EXPECT_EQ(dry.bytesExpected, expected);
  EXPECT_TRUE(fs::exists(trash / "files/notes.txt"));

  // Captures the log lines written during the real run, so that the finishing line with its counts
  // can be matched exactly below.
  quillvane_test::LogCapture logs;
  const auto run = run_bin(false);
  EXPECT_EQ(run.status, CleanupActionStatus::Completed);
  EXPECT_EQ(run.reasonCode, std::nullopt);
  EXPECT_EQ(run.bytesExpected, expected);
  EXPECT_EQ(run.releasedBytes, expected);
  EXPECT_EQ(run.affectedItemCount, 5u);
  EXPECT_EQ(run.failedItemCount, 0u);
  EXPECT_TRUE(is_empty_folder(trash / "files"));
  EXPECT_TRUE(is_empty_folder(trash / "info"));
  // The directorysizes cache goes too, even though it lies outside both files and info.
  EXPECT_FALSE(fs::exists(trash / "directorysizes"));
  // The canary is reachable both through the directory link inside photos and through link-item.
  // It must keep its 9 bytes, which shows that neither link was followed while removing.
  EXPECT_TRUE(fs::exists(outside / "canary.txt"));
  EXPECT_EQ(fs::file_size(outside / "canary.txt"), 9u);
  EXPECT_TRUE(logs.contains("windows_recycle_bin_cleanup_finished status=Completed "
                            "expected_bytes=488 released_bytes=488 affected_item_count=5 "
                            "failed_item_count=0"));
}

TEST(RecycleBin, AnEmptyBinIsCleanAndATrashThatCannotBeReadFailsItsDryRun) {
  const auto empty = measure_bin();
  EXPECT_EQ(empty.availability, WindowsDiskCleanupAvailability::Ready);
  EXPECT_EQ(empty.bytes, 0u);
  EXPECT_EQ(empty.item_count, 0u);
  // A zero-byte, zero-item Ready measurement turns into a Clean line that cannot be selected.
  const auto line = windows_system_cleaner_summary(windows_system_cleaners()[0], empty);
  EXPECT_EQ(line.status, CleanupRuleStatus::Clean);
  EXPECT_FALSE(line.selectable);

  // A regular file put where the files folder belongs makes even the dry run fail its preflight.
  // That failure is counted as one failed item.
  quillvane_test::write_file(user_trash() / "files", "a file where the folder belongs");
  const auto dry = run_bin(true);
  EXPECT_EQ(dry.status, CleanupActionStatus::Failed);
  EXPECT_EQ(dry.reasonCode, CleanupReasonCode::PreflightFailed);
  EXPECT_EQ(dry.actionKind, CleanupActionKind::Delete);
  EXPECT_EQ(dry.failedItemCount, 1u);
}

// A tmpfs mounted for the test, unmounted when it ends.
struct TmpfsVolume {
  explicit TmpfsVolume(fs::path at = quillvane_test::make_temp_dir("volume"))
      : point(std::move(at)) {}
  fs::path point;
  bool mounted = ::mount("quillvane-test", point.c_str(), "tmpfs", 0, "size=4m") == 0;
  int error = errno;
  ~TmpfsVolume() {
    // MNT_DETACH unmounts lazily, so the destructor succeeds even if something still holds the
    // volume.
    if (mounted) ::umount2(point.c_str(), MNT_DETACH);
  }
};

TEST(RecycleBin, TheTrashOfEveryMountedVolumeIsCountedAndEmptied) {
  TmpfsVolume volume;
  // The test is skipped rather than failed where mount is refused, and the reason is reported from
  // the saved errno.
  if (!volume.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(volume.error);
  const std::string uid = std::to_string(::getuid());
  trash_file(user_trash(), "home.txt", 10);
  // A volume holds two trashes: the per-user ".Trash-<uid>" at its root and the shared
  // ".Trash/<uid>".
  const fs::path own = volume.point / (".Trash-" + uid);
  trash_file(own, "volume.txt", 40);
  // The shared trash counts only with its sticky bit.
  const fs::path shared = volume.point / ".Trash";
  trash_file(shared / uid, "shared.txt", 5);
  // Mode 01777 sets the sticky bit that the shared trash needs in order to be counted.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);

  const auto measured = measure_bin();
  // 10 (home) + 40 (volume's own) + 5 (shared) = 55. Without the sticky bit only 10 + 40 = 50
  // remains.
  EXPECT_EQ(measured.bytes, 55u);
  EXPECT_EQ(measured.item_count, 3u);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  EXPECT_EQ(measure_bin().bytes, 50u) << "a shared trash without the sticky bit is no trash";
  // The sticky bit is restored before emptying, so all three trashes are emptied and 55 bytes are
  // released.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);

  const auto run = run_bin(false);
  EXPECT_EQ(run.status, CleanupActionStatus::Completed);
  EXPECT_EQ(run.releasedBytes, 55u);
  EXPECT_EQ(run.affectedItemCount, 3u);
  for (const auto& trash : {user_trash(), own, shared / uid}) {
    EXPECT_TRUE(is_empty_folder(trash / "files")) << trash;
    EXPECT_TRUE(is_empty_folder(trash / "info")) << trash;
  }
}

TEST(RecycleBin, TestsNeverReachTheTrashOfAVolumeOutsideTheirSandbox) {
  // mkdtemp replaces the XXXXXX in place, which is why the writable data() of the string is
  // passed.
  std::string outside_sandbox = "/tmp/quillvane-volume-XXXXXX";
  ASSERT_NE(::mkdtemp(outside_sandbox.data()), nullptr);
  {
    TmpfsVolume volume{fs::path(outside_sandbox)};
    if (!volume.mounted)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(volume.error);
    const fs::path own = volume.point / (".Trash-" + std::to_string(::getuid()));
    trash_file(own, "theirs.txt", 40);
    // This volume is mounted at a /tmp path of its own. It contributes no items, and the emptying
    // leaves its file in place.
    EXPECT_EQ(measure_bin().item_count, 0u);
    EXPECT_EQ(run_bin(false).status, CleanupActionStatus::Completed);
    EXPECT_TRUE(fs::exists(own / "files/theirs.txt"));
  }
  // Removal comes after the inner scope closes, so the destructor has already detached the tmpfs.
  fs::remove_all(outside_sandbox);
}

// In a child with a private mount namespace: a folder and a file bind-mounted
// over two items of the trash. The trash counts and empties only the plain
// item; what the mounts show is never counted nor touched. Answers a bit per
// failed check.
int bind_mounted_items_in_child(const fs::path& trash, const fs::path& outside) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The namespace is unshared, then "/" is made recursively private so the bind mounts never
    // propagate to the parent. Exit code 100 marks that this setup failed.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((outside / "dir").c_str(), (trash / "files/mounted-dir").c_str(), nullptr, MS_BIND,
                nullptr) != 0 ||
        ::mount((outside / "file.bin").c_str(), (trash / "files/mounted-file").c_str(), nullptr,
                MS_BIND, nullptr) != 0) {
      ::_exit(100);
    }
    int failed = 0;
    const auto measured = measure_bin();
    // Only plain.txt (10 bytes, one item) may count. The mount points and what they show add
    // neither bytes nor items.
    if (measured.bytes != 10 || measured.item_count != 1) failed |= 1;
    const auto run = run_bin(false);
    if (run.status != CleanupActionStatus::Completed || run.releasedBytes != 10 ||
        run.affectedItemCount != 1 || run.failedItemCount != 0) {
      failed |= 2;
    }
    if (fs::exists(trash / "files/plain.txt")) failed |= 4;
    // The outside folder's file (300 bytes) and the outside file (70 bytes) must be intact after
    // emptying.
    if (fs::file_size(outside / "dir/inside.bin") != 300 ||
        fs::file_size(outside / "file.bin") != 70)
      failed |= 8;
    ::_exit(failed);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 200 stands for a child that did not exit normally, for example one ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(RecycleBin, ABindMountOverAnItemIsNeitherCountedNorEmptied) {
  const fs::path trash = user_trash();
  const fs::path outside = quillvane_test::make_temp_dir("outside");
  write_sized_file(outside / "dir/inside.bin", 300);
  write_sized_file(outside / "file.bin", 70);
  trash_file(trash, "plain.txt", 10);
  // The folder mount point has no record. The file mount point is a 0-byte trashed item with a
  // record, which must survive along with its item.
  fs::create_directories(trash / "files/mounted-dir");
  trash_file(trash, "mounted-file", 0);
  const int failed = bind_mounted_items_in_child(trash, outside);
  if (failed == 100) GTEST_SKIP() << "cannot bind-mount in a private namespace here";
  EXPECT_EQ(failed & 1, 0) << "the preview counted what a mount shows";
  EXPECT_EQ(failed & 2, 0) << "the emptying did not complete what the preview counted";
  EXPECT_EQ(failed & 4, 0) << "the plain item was kept";
  EXPECT_EQ(failed & 8, 0) << "a mount's contents were touched";
  // Any bit outside the four checks, such as 200 from a signalled child, is reported with its raw
  // value.
  EXPECT_EQ(failed & ~15, 0) << "the child ended with " << failed;
  EXPECT_TRUE(fs::exists(trash / "info/mounted-file.trashinfo")) << "kept with its item";
}

TEST(RecycleBin, ATrashFolderMovedAwayWhileEmptiedKeepsTheRest) {
  const fs::path trash = user_trash();
  trash_file(trash, "a.txt", 10);
  trash_file(trash, "b.txt", 20);
  const fs::path kept = quillvane_test::make_temp_dir("documents") / "kept";
  // The remover is created before the rename. After the rename it refuses the path under the
  // replacement folder.
  const auto remove = trash_item_remover();
  EXPECT_TRUE(remove(trash / "files/a.txt").removed);
  // The folder goes somewhere that is no trash; a new one takes its place.
  fs::rename(trash / "files", kept);
  write_sized_file(trash / "files/b.txt", 5);
  EXPECT_FALSE(remove(trash / "files/b.txt").removed);
  // The moved b.txt keeps its 20 bytes and the new one its 5. The a.txt removed earlier is absent
  // from the moved folder.
  EXPECT_EQ(fs::file_size(kept / "b.txt"), 20u);
  EXPECT_EQ(fs::file_size(trash / "files/b.txt"), 5u);
  EXPECT_FALSE(fs::exists(kept / "a.txt"));
}

// ------------------------------------------------------------ mapping

DiskCleanupSource scripted(std::vector<WindowsDiskCleanupScan> scans,
                           contracts::WindowsDiskCleanupExecution outcome = {}) {
  DiskCleanupSource source;
  // The lambdas capture the scans and the outcome by value, so the source stays usable after the
  // arguments are gone. Every scan, fresh or not, and every execute returns the same data.
  source.scan = [scans](const auto&, const auto&) { return scans; };
  source.scan_fresh = source.scan;
  source.execute = [outcome](WindowsDiskCleanupKind, const DiskCleanupProbe&) { return outcome; };
  return source;
}

TEST(WindowsSystemCleaners, MeasurementsBecomeLinesByTheirAvailability) {
  using A = WindowsDiskCleanupAvailability;
  const struct {
    WindowsDiskCleanupKind kind;
    A state;
    // Scans are built as {bytes, items, elapsed ms, kind, availability}. The fixed 7 comes back as
    // scanElapsedMs.
    std::uint64_t bytes, items;
    CleanupRuleStatus status;
    bool available, selectable, recommended;
  } cases[] = {
      {WindowsDiskCleanupKind::RecycleBin, A::Ready, 0, 0, CleanupRuleStatus::Clean, true, false,
       false},
      {WindowsDiskCleanupKind::RecycleBin, A::Ready, 0, 2, CleanupRuleStatus::Found, true, true,
       false},
      {WindowsDiskCleanupKind::SystemLogs, A::Ready, 10, 1, CleanupRuleStatus::Found, true, true,
       true},
      {WindowsDiskCleanupKind::InternetCache, A::NotApplicable, 0, 0,
       CleanupRuleStatus::NotApplicable, false, false, true},
      {WindowsDiskCleanupKind::UpdateCleanup, A::Limited, 0, 0, CleanupRuleStatus::Limited, true,
       false, false},
  };
  for (const auto& c : cases) {
    const auto lines =
        preview_windows_system_cleaners({}, scripted({{c.bytes, c.items, 7, c.kind, c.state}}));
    ASSERT_EQ(lines.size(), 1u);
    const auto& line = lines[0];
    SCOPED_TRACE(line.ruleId);
    EXPECT_EQ(line.status, c.status);
    EXPECT_EQ(line.available, c.available);
    EXPECT_EQ(line.selectable, c.selectable);
    EXPECT_EQ(line.recommendedSelected, c.recommended);
    EXPECT_FALSE(line.defaultSelected);
    EXPECT_EQ(line.risk, CleanupRisk::Recoverable);
    EXPECT_EQ(line.scanElapsedMs, 7u);
    EXPECT_EQ(line.bytes, c.bytes);
  }
}

TEST(WindowsSystemCleaners, AMeasurementOfAnUnknownKindIsDroppedNotShownAsAnotherCleaner) {
  quillvane_test::LogCapture logs;
  // Kind 6 is cast from an integer with no matching cleaner. Its scan is dropped and logged, and
  // only the UpdateCleanup line remains.
  const auto lines = preview_windows_system_cleaners(
      {}, scripted({{5, 1, 0, static_cast<WindowsDiskCleanupKind>(6),
                     WindowsDiskCleanupAvailability::Ready},
                    {5, 1, 0, WindowsDiskCleanupKind::UpdateCleanup,
                     WindowsDiskCleanupAvailability::Ready}}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].ruleId, "special.windows-update-cleanup");
  EXPECT_TRUE(logs.contains("windows_system_cleaner_kind_unknown kind=6"));
  EXPECT_FALSE(windows_system_cleaner_of_kind(6));
}

TEST(WindowsSystemCleaners, PlatformOutcomesBecomeStatusesAndReasons) {
  using S = WindowsDiskCleanupStatus;
  const struct {
    S outcome;
    CleanupActionStatus status;
    std::optional<CleanupReasonCode> reason;
  } cases[] = {
      {S::Completed, CleanupActionStatus::Completed, std::nullopt},
      {S::Partial, CleanupActionStatus::Partial, CleanupReasonCode::ItemsSkipped},
      {S::VerificationFailed, CleanupActionStatus::Partial, CleanupReasonCode::VerificationFailed},
      {S::Failed, CleanupActionStatus::Failed, CleanupReasonCode::ExecutionFailed},
      {S::Cancelled, CleanupActionStatus::Blocked, CleanupReasonCode::Cancelled},
  };
  auto guard = begin_cleanup();
  ASSERT_TRUE(guard);
  for (const auto& c : cases) {
    // Executions are built as {expected bytes, released bytes, affected, failed, kind, status}.
    // All four counts pass through unchanged whatever the status is.
    const contracts::WindowsDiskCleanupExecution outcome{
        100, 60, 3, 2, WindowsDiskCleanupKind::SystemLogs, c.outcome};
    const auto r = execute_windows_system_cleaner("special.windows-system-logs", false, *guard,
                                                  scripted({}, outcome));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reasonCode, c.reason);
    // The system-logs cleaner reports a Command action, unlike the Trash's Delete.
    EXPECT_EQ(r.actionKind, CleanupActionKind::Command);
    EXPECT_EQ(r.bytesExpected, 100u);
    EXPECT_EQ(r.releasedBytes, 60u);
    EXPECT_EQ(r.affectedItemCount, 3u);
    EXPECT_EQ(r.failedItemCount, 2u);
  }
}

TEST(WindowsSystemCleaners, DryRunsUnknownIdsAndACancelledOperationRunNothing) {
  bool executed = false;
  auto source = scripted(
      {{0, 0, 0, WindowsDiskCleanupKind::DefenderCache, WindowsDiskCleanupAvailability::Ready}});
  // The replaced execute records any call. The final check proves that none of the three requests
  // below reached the platform.
  source.execute = [&](WindowsDiskCleanupKind, const DiskCleanupProbe&) {
    executed = true;
    return contracts::WindowsDiskCleanupExecution{};
  };
  auto guard = begin_cleanup();
  ASSERT_TRUE(guard);
  const auto dry =
      execute_windows_system_cleaner("special.windows-defender-cache", true, *guard, source);
  EXPECT_EQ(dry.status, CleanupActionStatus::Previewed);
  EXPECT_EQ(dry.bytesExpected, 0u);
  EXPECT_EQ(dry.failedItemCount, 0u);

  const auto unknown =
      execute_windows_system_cleaner("special.windows-other", false, *guard, source);
  EXPECT_EQ(unknown.status, CleanupActionStatus::Failed);
  EXPECT_EQ(unknown.reasonCode, CleanupReasonCode::CleanerUnavailable);
  EXPECT_EQ(unknown.failedItemCount, 1u);

  // Cancelling the Cleanup operation makes the still-held guard report cancellation. The next
  // request is then Blocked instead of running.
  shared::cancel_operation(shared::OperationKind::Cleanup);
  const auto cancelled = execute_windows_system_cleaner(kBin, false, *guard, source);
  EXPECT_EQ(cancelled.status, CleanupActionStatus::Blocked);
  EXPECT_EQ(cancelled.reasonCode, CleanupReasonCode::Cancelled);
  EXPECT_EQ(cancelled.actionKind, CleanupActionKind::Delete);
  EXPECT_EQ(cancelled.failedItemCount, 1u);
  EXPECT_FALSE(executed);
}

TEST(WindowsSystemCleaners, TheSixIdsAndOnlyThemAreSpecialCleaners) {
  for (const auto& cleaner : windows_system_cleaners())
    EXPECT_TRUE(is_special_cleaner_rule(cleaner.rule_id)) << cleaner.rule_id;
  // IDs must match exactly: a trailing space is enough to reject the Trash's ID.
  EXPECT_FALSE(is_windows_system_cleaner_id("special.windows-recycle-bin "));
  EXPECT_EQ(windows_system_cleaner_action_kind("special.windows-update-cleanup"),
            CleanupActionKind::Command);
}

} // namespace
} // namespace quillvane_core::cleanup::cleaners::windows_system
