/*
 * Runs run_cleanup_execution against a seeded profile and checks both the returned result and the
 * disk afterwards: which files go, which outside files stay, and what each per-rule action
 * reports. Each test builds a Profile, declares a FixedInventory, sends a request made by
 * request_of and reads actions by rule id through action. Progress callbacks record stages or
 * cancel partway through, and history::list_history_records shows whether a record was filed. The
 * mount tests attach a tmpfs and skip when that is refused. The later scan tests compare
 * run_cleanup_scan's numbers with what the execution then releases.
 */
#include "core/cleanup/scan.hpp"
#include "core/cleanup/service.hpp"
#include "core/history/service.hpp"
#include "engine_support.hpp"
#include "windows_profile.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

namespace quillvane_core::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace quillvane_core::cleanup::test;
using quillvane_test::write_sized_file;

// Seeds an npm cache of 100 + 200 + 5 + 300 = 605 bytes in four files and a 64-byte Go cache. It
// also adds a link from the npm cache to a canary outside the profile, plus a 50-byte aged and a
// 40-byte fresh temporary file.
struct Profile {
  WindowsProfile p = make_windows_profile();
  fs::path npm = p.local / "npm-cache";
  fs::path go = p.local / "go-build";
  Profile() {
    write_sized_file(npm / "_cacache/a", 100);
    write_sized_file(npm / "_cacache/b", 200);
    write_sized_file(npm / "top.json", 5);
    write_sized_file(npm / "other/c", 300);
    write_sized_file(go / "00/x", 64);
    write_sized_file(p.outside / "canary.txt", 9);
    fs::create_directory_symlink(p.outside, npm / "to-documents");
    write_sized_file(p.temp / "old.tmp", 50);
    make_old(p.temp / "old.tmp");
    write_sized_file(p.temp / "new.tmp", 40);
  }
};

// Builds a request selecting the given rule ids; dry_run defaults to false, so a preview must be
// asked for explicitly.
CleanupRequest request_of(std::vector<std::string> ids, bool dry_run = false) {
  CleanupRequest r;
  r.ruleIds = std::move(ids);
  r.dryRun = dry_run;
  return r;
}

// Returns the action for a rule id. When none exists it records a test failure and returns a
// static default, so the caller's later expectations still have a valid object to read.
const CleanupActionResult& action(const CleanupExecutionResult& r, std::string_view id) {
  for (const auto& a : r.actions) {
    if (a.ruleId == id) return a;
  }
  static CleanupActionResult none;
  ADD_FAILURE() << "no action for " << id;
  return none;
}

TEST(CleanupExecution, DryRunDeletesNothingAndFilesItsRecord) {
  Profile f;
  FixedInventory inventory;
  std::vector<CleanupExecutionProgress> events;
  auto done =
      run_cleanup_execution(request_of({"dev.npm-cache", "system.user-temp"}, true), "op-dry",
                            [&](const CleanupExecutionProgress& p) { events.push_back(p); });
  ASSERT_TRUE(done) << done.error().diagnostic;
  EXPECT_TRUE(fs::exists(f.npm / "_cacache/a"));
  EXPECT_TRUE(fs::exists(f.p.temp / "old.tmp"));
  EXPECT_EQ(action(*done, "dev.npm-cache").status, CleanupActionStatus::Previewed);
  // 605 bytes is every npm file; for the temp rule only the aged 50-byte old.tmp is expected.
  EXPECT_EQ(action(*done, "dev.npm-cache").bytesExpected, 605u);
  EXPECT_EQ(action(*done, "system.user-temp").bytesExpected, 50u);
  EXPECT_TRUE(done->historySaved);
  EXPECT_TRUE(done->record.dryRun);
  ASSERT_FALSE(events.empty());
  // A dry run begins by validating. The last event shows every rule completed and both requested
  // rules validated.
  EXPECT_EQ(events.front().stage, CleanupExecutionStage::Validating);
  EXPECT_EQ(events.back().stage, CleanupExecutionStage::Finalizing);
  EXPECT_EQ(events.back().completedRuleCount, events.back().totalRuleCount);
  EXPECT_EQ(events.back().validatedRuleCount, 2u);
  // Even a dry run files exactly one history record, under its operation id.
  auto stored = history::list_history_records();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().operationId, "op-dry");
}

TEST(CleanupExecution, DeletesExactlyTheSelectedRulesAndKeepsEveryCanary) {
  Profile f;
  FixedInventory inventory;
  std::vector<CleanupExecutionProgress> events;
  // The request lists temp, npm, then Go, but the result lists dev.go-cache first.
  auto done = run_cleanup_execution(
      request_of({"system.user-temp", "dev.npm-cache", "dev.go-cache"}), "op-1",
      [&](const CleanupExecutionProgress& p) { events.push_back(p); });
  ASSERT_TRUE(done) << done.error().diagnostic;
  EXPECT_FALSE(fs::exists(f.npm / "_cacache/a"));
  EXPECT_FALSE(fs::exists(f.npm / "_cacache")) << "emptied folders go too";
  EXPECT_TRUE(fs::exists(f.npm)) << "the root stays";
  EXPECT_FALSE(fs::exists(f.go)) << "a whole-root rule removes its root";
  EXPECT_TRUE(fs::exists(f.p.outside / "canary.txt"));
  EXPECT_TRUE(fs::is_symlink(f.npm / "to-documents")) << "a link is refused, never followed";
  EXPECT_FALSE(fs::exists(f.p.temp / "old.tmp"));
  EXPECT_TRUE(fs::exists(f.p.temp / "new.tmp"));
  const auto& npm = action(*done, "dev.npm-cache");
  EXPECT_EQ(npm.releasedBytes, 605u);
  // Four affected items match the four regular npm files totalling 605 bytes. The link is one more
  // entry left in place, which makes the action Partial with ItemsSkipped.
  EXPECT_EQ(npm.affectedItemCount, 4u);
  EXPECT_EQ(npm.status, CleanupActionStatus::Partial) << "the link is one item not removed";
  EXPECT_EQ(npm.reasonCode, CleanupReasonCode::ItemsSkipped);
  EXPECT_EQ(action(*done, "dev.go-cache").status, CleanupActionStatus::Completed);
  EXPECT_EQ(action(*done, "dev.go-cache").releasedBytes, 64u);
  // Declarative actions come in catalog order, not request order.
  EXPECT_EQ(done->actions[0].ruleId, "dev.go-cache");
  // Each run carries a plan id beginning with plan- and a plan hash of 64 characters.
  EXPECT_EQ(done->planId.rfind("plan-", 0), 0u);
  EXPECT_EQ(done->planHash.size(), 64u);
  ASSERT_FALSE(events.empty());
  // Without a dry run there is nothing to validate first, so events begin at Cleaning and no rule
  // is ever counted as validated.
  EXPECT_EQ(events.front().stage, CleanupExecutionStage::Cleaning) << "nothing to measure first";
  EXPECT_EQ(events.back().validatedRuleCount, 0u);
  EXPECT_EQ(events.back().releasedBytes, done->releasedBytes);
}

TEST(CleanupExecution, RefusesBadRequestsBeforeTouchingAnything) {
  Profile f;
  FixedInventory inventory;
  // Each case breaks one request rule. The first case also has a blank id, and its expected
  // message shows an empty rule list is reported before the operation id. The second id mixes
  // spaces, a tab and U+3000, so non-ASCII whitespace must count as blank too.
  const struct {
    CleanupRequest request;
    std::string operation_id;
    shared::CoreErrorCode code;
    std::string message;
  } cases[] = {
      {request_of({}), " ", shared::CoreErrorCode::InvalidInput,
       "at least one cleanup rule must be selected"},
      {request_of({"dev.npm-cache"}), " \t\u3000", shared::CoreErrorCode::InvalidInput,
       "deep cleanup operation id must not be empty"},
      {request_of({"dev.npm-cache", "dev.npm-cache"}), "op", shared::CoreErrorCode::InvalidInput,
       "the cleanup plan contains duplicate rules"},
      {request_of({"dev.npm-cache", "special.not-a-cleaner"}), "op",
       shared::CoreErrorCode::InvalidInput, "the cleanup plan contains an unknown rule"},
  };
  // Every case must fail with InvalidInput and exactly the listed diagnostic.
  for (const auto& c : cases) {
    auto done = run_cleanup_execution(c.request, c.operation_id, {});
    ASSERT_FALSE(done) << c.message;
    EXPECT_EQ(done.error().code, c.code) << c.message;
    EXPECT_EQ(done.error().diagnostic, c.message);
  }
  auto selection = request_of({"dev.npm-cache"});
  // Selects sources for dev.go-cache while only dev.npm-cache is requested; this must be refused
  // before any deletion and with no history record.
  selection.sourceSelections = {
      {"dev.go-cache", CleanupSourceSelectionMode::Include, {(f.go / "00").native()}}};
  auto refused = run_cleanup_execution(selection, "op", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic, "a cleanup source selection references an unselected rule");
  EXPECT_TRUE(fs::exists(f.npm / "_cacache/a"));
  EXPECT_FALSE(history::list_history_records()->size());
}

TEST(CleanupExecution, SourceSelectionsNarrowARuleAndAGoneSourceStopsEverything) {
  Profile f;
  FixedInventory inventory;
  // Include narrows the rule to the listed source: only _cacache's 100 + 200 = 300 bytes are
  // expected, and top.json and other/c stay.
  auto include = request_of({"dev.npm-cache"});
  include.sourceSelections = {
      {"dev.npm-cache", CleanupSourceSelectionMode::Include, {(f.npm / "_cacache").native()}}};
  auto done = run_cleanup_execution(include, "op-1", {});
  ASSERT_TRUE(done) << done.error().diagnostic;
  EXPECT_FALSE(fs::exists(f.npm / "_cacache"));
  EXPECT_TRUE(fs::exists(f.npm / "other/c"));
  EXPECT_TRUE(fs::exists(f.npm / "top.json"));
  EXPECT_EQ(action(*done, "dev.npm-cache").bytesExpected, 300u);

  // The first run already removed _cacache, so this selection names a source that no longer
  // exists. The whole run is refused and other/c survives.
  auto gone = request_of({"dev.npm-cache"});
  gone.sourceSelections = {
      {"dev.npm-cache", CleanupSourceSelectionMode::Exclude, {(f.npm / "_cacache").native()}}};
  auto refused = run_cleanup_execution(gone, "op-2", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic, "a selected cleanup source is no longer available");
  EXPECT_TRUE(fs::exists(f.npm / "other/c"));
}

TEST(CleanupExecution, ARunningProgramBlocksItsRuleAndSpecialCleanersAnswerForThemselves) {
  Profile f;
  write_sized_file(f.p.local / "Google/Chrome/User Data/Default/Cache/d", 10);
  // Listing chrome.exe as running blocks the Chrome rule with RunningProcesses, and its cache file
  // must survive.
  FixedInventory inventory({"chrome.exe"});
  auto done = run_cleanup_execution(
      request_of({"special.macos-universal-binaries", "browser.chrome-cache", "dev.npm-cache"}),
      "op", {});
  ASSERT_TRUE(done) << done.error().diagnostic;
  const auto& chrome = action(*done, "browser.chrome-cache");
  EXPECT_EQ(chrome.status, CleanupActionStatus::Blocked);
  EXPECT_EQ(chrome.reasonCode, CleanupReasonCode::RunningProcesses);
  EXPECT_EQ(chrome.runningProcesses, (std::vector<std::string>{"chrome.exe"}));
  EXPECT_TRUE(fs::exists(f.p.local / "Google/Chrome/User Data/Default/Cache/d"));
  // The special cleaner was requested first but comes back last. It fails as CleanerUnavailable
  // with the Optimize action kind.
  const auto& universal = done->actions.back();
  EXPECT_EQ(universal.ruleId, "special.macos-universal-binaries");
  EXPECT_EQ(universal.status, CleanupActionStatus::Failed);
  EXPECT_EQ(universal.reasonCode, CleanupReasonCode::CleanerUnavailable);
  EXPECT_EQ(universal.actionKind, CleanupActionKind::Optimize);
}

TEST(CleanupExecution, ACancelWhileCleaningLeavesTheRestCancelled) {
  Profile f;
  FixedInventory inventory;
  bool cancelled = false;
  auto done =
      run_cleanup_execution(request_of({"dev.go-cache", "dev.npm-cache", "system.user-temp"}), "op",
                            [&](const CleanupExecutionProgress& p) {
                              // Cancels once, just after the first rule finishes. The runs go in
                              // catalog order, so dev.go-cache completes. Every later action must
                              // be Blocked with reason Cancelled and one failed item, and the
                              // outcome becomes Cancelled.
                              if (!cancelled && p.completedRuleCount == 1) {
                                cancelled = true;
                                shared::cancel_cleanup();
                              }
                            });
  ASSERT_TRUE(done) << done.error().diagnostic;
  EXPECT_EQ(done->actions[0].status, CleanupActionStatus::Completed);
  for (std::size_t i = 1; i < done->actions.size(); ++i) {
    EXPECT_EQ(done->actions[i].status, CleanupActionStatus::Blocked);
    EXPECT_EQ(done->actions[i].reasonCode, CleanupReasonCode::Cancelled);
    EXPECT_EQ(done->actions[i].failedItemCount, 1u);
  }
  EXPECT_TRUE(fs::exists(f.npm / "_cacache/a"));
  EXPECT_EQ(done->record.outcome, history::OperationOutcome::Cancelled);
}

TEST(CleanupExecution, ACancelWhileValidatingFailsWithoutHistory) {
  Profile f;
  FixedInventory inventory;
  auto done = run_cleanup_execution(request_of({"dev.npm-cache", "system.user-temp"}, true), "op",
                                    [&](const CleanupExecutionProgress& p) {
                                      // Only the dry run here has a Validating stage. Cancelling
                                      // there aborts the whole run with an error, and no history
                                      // is filed.
                                      if (p.stage == CleanupExecutionStage::Validating)
                                        shared::cancel_cleanup();
                                    });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, shared::CoreErrorCode::OperationCancelled);
  EXPECT_TRUE(history::list_history_records()->empty());
}

TEST(CleanupExecution, NeverRemovesAnotherUsersFileInATemporaryFolder) {
  // Changing a file's owner to someone else requires root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  Profile f;
  FixedInventory inventory;
  write_sized_file(f.p.temp / "theirs.tmp", 70);
  make_old(f.p.temp / "theirs.tmp");
  // Gives the aged file an owner and group other than the test user's. The execution must keep it,
  // count one failed item and report Partial, while still removing old.tmp.
  ASSERT_EQ(::chown((f.p.temp / "theirs.tmp").c_str(), 65534, 65534), 0);
  auto done = run_cleanup_execution(request_of({"system.user-temp"}), "op", {});
  ASSERT_TRUE(done) << done.error().diagnostic;
  EXPECT_TRUE(fs::exists(f.p.temp / "theirs.tmp"));
  EXPECT_FALSE(fs::exists(f.p.temp / "old.tmp"));
  const auto& temp = action(*done, "system.user-temp");
  EXPECT_EQ(temp.failedItemCount, 1u);
  EXPECT_EQ(temp.status, CleanupActionStatus::Partial);
}

TEST(CleanupExecution, PartialDownloadsAreTheOnlyThingTakenFromDownloads) {
  WindowsProfile p = make_windows_profile();
  FixedInventory inventory;
  const fs::path downloads = p.home / "Downloads";
  write_sized_file(downloads / "movie.mkv.crdownload", 30);
  // Only the .crdownload file is both a partial download and aged. fresh.part is not aged and
  // report.pdf is not a partial download, so both must stay.
  make_old(downloads / "movie.mkv.crdownload", 10);
  write_sized_file(downloads / "fresh.part", 20);
  write_sized_file(downloads / "report.pdf", 10);
  make_old(downloads / "report.pdf", 10);
  auto done = run_cleanup_execution(request_of({"system.stale-partial-downloads"}), "op", {});
  ASSERT_TRUE(done) << done.error().diagnostic;
  EXPECT_FALSE(fs::exists(downloads / "movie.mkv.crdownload"));
  EXPECT_TRUE(fs::exists(downloads / "fresh.part"));
  EXPECT_TRUE(fs::exists(downloads / "report.pdf"));
  EXPECT_EQ(action(*done, "system.stale-partial-downloads").status, CleanupActionStatus::Completed);
}

} // namespace
} // namespace quillvane_core::cleanup

namespace quillvane_core::cleanup {
namespace {

// A file system mounted inside a rule root is another volume: never sized,
// never entered, never cleaned.
TEST(CleanupExecution, AMountInsideARootIsLeftAlone) {
  Profile f;
  FixedInventory inventory;
  const fs::path mounted = f.p.temp / "mounted";
  fs::create_directories(mounted);
  // Attaching a tmpfs needs privileges; the test skips when the mount is refused.
  if (::mount("none", mounted.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount here";
  write_sized_file(mounted / "old-on-tmpfs.tmp", 30);
  make_old(mounted / "old-on-tmpfs.tmp");
  // The scan, the execution and the existence check all run before umount2, and the ASSERTs come
  // after it. A failing assertion therefore cannot return early and leave the tmpfs mounted.
  auto scanned = run_cleanup_scan({}, false, {});
  auto done = run_cleanup_execution(request_of({"system.user-temp"}), "op", {});
  const bool kept = fs::exists(mounted / "old-on-tmpfs.tmp");
  ::umount2(mounted.c_str(), MNT_DETACH);
  ASSERT_TRUE(scanned);
  ASSERT_TRUE(done);
  for (const auto& r : scanned->rules) {
    if (r.ruleId == "system.user-temp") {
      // 50 bytes is old.tmp alone; the aged 30-byte file on the tmpfs must not be counted.
      EXPECT_EQ(r.bytes, 50u);
    }
  }
  EXPECT_TRUE(kept);
  EXPECT_FALSE(fs::exists(f.p.temp / "old.tmp"));
}

} // namespace
} // namespace quillvane_core::cleanup

namespace quillvane_core::cleanup {
namespace {

// Same lookup as action, for scan lines: a missing id records a failure and yields a static
// default line.
const CleanupRuleSummary& scanned_line(const CleanupScanResult& scan, std::string_view id) {
  for (const auto& r : scan.rules) {
    if (r.ruleId == id) return r;
  }
  static CleanupRuleSummary none;
  ADD_FAILURE() << "no line for " << id;
  return none;
}

// The preview counts only what the execution may remove: a FIFO and another
// user's file in the temporary folder are skipped, not reclaimable.
TEST(CleanupScan, CountsOnlyWhatTheExecutionMayRemove) {
  Profile f;
  FixedInventory inventory;
  // The FIFO is aged like old.tmp, so only its file type keeps it out of the count.
  ASSERT_EQ(::mkfifo((f.p.temp / "pipe").c_str(), 0600), 0);
  make_old(f.p.temp / "pipe");
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    write_sized_file(f.p.temp / "theirs.tmp", 70);
    make_old(f.p.temp / "theirs.tmp");
    ASSERT_EQ(::chown((f.p.temp / "theirs.tmp").c_str(), 65534, 65534), 0);
  }
  auto scanned = run_cleanup_scan({}, false, {});
  ASSERT_TRUE(scanned) << scanned.error().diagnostic;
  const auto& temp = scanned_line(*scanned, "system.user-temp");
  // As root, the 70-byte file owned by another user is left out too, so the expected total is 50
  // bytes either way.
  EXPECT_EQ(temp.bytes, 50u) << "old.tmp alone";
  EXPECT_EQ(temp.fileCount, 1u);
  auto done = run_cleanup_execution(request_of({"system.user-temp"}), "op", {});
  ASSERT_TRUE(done) << done.error().diagnostic;
  // The preview and the execution must agree byte for byte.
  EXPECT_EQ(action(*done, "system.user-temp").releasedBytes, temp.bytes);
  // symlink_status checks the pipe entry itself without following links, confirming it is still
  // there.
  EXPECT_TRUE(fs::exists(fs::symlink_status(f.p.temp / "pipe")));
  if (as_root) {
    EXPECT_TRUE(fs::exists(f.p.temp / "theirs.tmp"));
  }
}

// A rule root the execution would refuse (a link on the way, a mount point)
// is withheld at the load: the scan offers nothing there either.
TEST(CleanupScan, ARootTheExecutionRefusesIsNotOffered) {
  WindowsProfile p = make_windows_profile();
  FixedInventory inventory;
  // AppData/Local itself is a link to a folder elsewhere.
  const fs::path real = p.home / "elsewhere-local";
  write_sized_file(real / "npm-cache/_cacache/a", 100);
  fs::remove_all(p.local);
  // Replaces Local with a directory link, so every rule root under it has a link on its path.
  fs::create_directory_symlink(real, p.local);
  auto scanned = run_cleanup_scan({}, false, {});
  ASSERT_TRUE(scanned) << scanned.error().diagnostic;
  const auto& npm = scanned_line(*scanned, "dev.npm-cache");
  // The scan offers nothing under the linked root: zero bytes, not selectable, and Limited rather
  // than NotApplicable.
  EXPECT_EQ(npm.bytes, 0u);
  EXPECT_FALSE(npm.selectable);
  EXPECT_EQ(npm.status, CleanupRuleStatus::Limited);
  auto done = run_cleanup_execution(request_of({"dev.npm-cache"}), "op", {});
  ASSERT_TRUE(done) << done.error().diagnostic;
  EXPECT_TRUE(fs::exists(real / "npm-cache/_cacache/a"));
  // The execution still succeeds but reports Partial, and the file behind the link must remain.
  EXPECT_EQ(action(*done, "dev.npm-cache").status, CleanupActionStatus::Partial);
}

TEST(CleanupScan, AMountedRuleRootIsNotOffered) {
  WindowsProfile p = make_windows_profile();
  FixedInventory inventory;
  const fs::path dumps = p.local / "CrashDumps";
  fs::create_directories(dumps);
  if (::mount("none", dumps.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount here";
  write_sized_file(dumps / "app.dmp", 30);
  // As in the other mount test, every check that needs the mount happens before it is detached.
  auto scanned = run_cleanup_scan({}, false, {});
  auto done = run_cleanup_execution(request_of({"system.crash-dumps"}), "op", {});
  const bool kept = fs::exists(dumps / "app.dmp");
  ::umount2(dumps.c_str(), MNT_DETACH);
  ASSERT_TRUE(scanned);
  ASSERT_TRUE(done);
  EXPECT_EQ(scanned_line(*scanned, "system.crash-dumps").bytes, 0u);
  // The mounted root yields no bytes and is not selectable, and its file survives the execution.
  EXPECT_FALSE(scanned_line(*scanned, "system.crash-dumps").selectable);
  EXPECT_TRUE(kept);
}

} // namespace
} // namespace quillvane_core::cleanup
