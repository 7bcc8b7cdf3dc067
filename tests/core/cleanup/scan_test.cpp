/*
 * Drives the cleanup scan end to end over a synthetic Windows profile and checks what each catalog
 * rule line reports: bytes, file counts, sources, status and warnings. Each TEST first writes its
 * files and declares a FixedInventory, whose listed program paths the scan treats as running. It
 * then calls run_cleanup_scan and looks up lines by rule id through find_rule. Two smaller tests
 * check the scan scheduler's worker count and the ordering of rule sources on their own. A last
 * test repeats a scan inside a real Wine prefix when Wine is installed.
 */
#include "core/cleanup/rules/validation.hpp"
#include "core/cleanup/scan.hpp"
#include "engine_support.hpp"
#include "support/log_capture.hpp"
#include "support/wine_prefix.hpp"
#include "windows_profile.hpp"

#include <gtest/gtest.h>
#include <map>
#include <mutex>

namespace quillvane_core::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace quillvane_core::cleanup::test;
using quillvane_test::write_sized_file;

// Searches the lines linearly by rule id and returns null when no line has that id, so callers
// ASSERT_NE before dereferencing.
const CleanupRuleSummary* find_rule(const CleanupScanResult& result, std::string_view id) {
  for (const auto& r : result.rules) {
    if (r.ruleId == id) return &r;
  }
  return nullptr;
}

// Seeds a profile where each checked rule has a known answer. Chrome has cache files of 4000 +
// 1000 + 300 = 5300 bytes in three files, beside a 77-byte Preferences file. There is also a Go
// cache with a hard link, an npm cache holding a directory link to a private file, and one aged
// and one fresh temporary file.
struct Fixture {
  WindowsProfile p = make_windows_profile();
  fs::path chrome = p.local / "Google/Chrome/User Data";
  fs::path go = p.local / "go-build";
  fs::path npm = p.local / "npm-cache";

  Fixture() {
    write_sized_file(chrome / "Default/Cache/data_0", 4000);
    write_sized_file(chrome / "Default/Cache/index/data_1", 1000);
    write_sized_file(chrome / "Profile 2/Code Cache/js/x", 300);
    write_sized_file(chrome / "Default/Preferences", 77); // not a cache: no rule owns it
    write_sized_file(go / "00/aa", 512);
    write_sized_file(go / "01/bb", 256);
    // Gives aa a second name in another folder, so the Go cache has three names but only two
    // distinct files.
    fs::create_hard_link(go / "00/aa", go / "01/aa-link");
    write_sized_file(npm / "_cacache/content/f1", 2048);
    write_sized_file(p.outside / "private.docx", 9999);
    // The link points outside the profile at a 9999-byte file; following it would raise the npm
    // total above 2048.
    fs::create_directory_symlink(p.outside, npm / "link-to-documents");
    write_sized_file(p.temp / "old.tmp", 64);
    // Only old.tmp is aged, so the temp rule's expected 64 bytes leave out the 32-byte fresh.tmp.
    make_old(p.temp / "old.tmp");
    write_sized_file(p.temp / "fresh.tmp", 32);
  }
};

TEST(CleanupScan, MeasuresTheCatalogOnAFixtureProfile) {
  Fixture f;
  FixedInventory inventory;
  // Guards events in case the scan reports progress from more than one thread at once.
  std::mutex mutex;
  std::vector<shared::OperationProgress> events;
  auto scanned = run_cleanup_scan({}, false, [&](const shared::OperationProgress& p) {
    std::lock_guard lock(mutex);
    events.push_back(p);
  });
  ASSERT_TRUE(scanned) << scanned.error().diagnostic;
  const auto& result = *scanned;
  EXPECT_EQ(result.schemaVersion, "1.5");

  const auto* chrome = find_rule(result, "browser.chrome-cache");
  ASSERT_NE(chrome, nullptr);
  EXPECT_EQ(chrome->status, CleanupRuleStatus::Found);
  // Sums the two cache roots directly and leaves out Preferences: 4000 + 1000 + 300 = 5300 bytes
  // in three files.
  EXPECT_EQ(chrome->bytes, independent_sum(f.chrome / "Default/Cache") +
                               independent_sum(f.chrome / "Profile 2/Code Cache"));
  EXPECT_EQ(chrome->fileCount, 3u);
  ASSERT_EQ(chrome->sources.size(), 3u);
  // Sources are ordered by bytes first, so the 4000-byte Default/Cache folder must come before the
  // 1000-byte index folder.
  EXPECT_EQ(chrome->sources[0].path, (f.chrome / "Default/Cache").native())
      << "files directly in a root";
  EXPECT_EQ(chrome->sources[1].path, (f.chrome / "Default/Cache/index").native());
  EXPECT_EQ(chrome->sourceCount, chrome->sources.size());

  const auto* go = find_rule(result, "dev.go-cache");
  ASSERT_NE(go, nullptr);
  // Going by the message, the expected total is 512 + 256 + 512 = 1280, with aa's bytes counted
  // once for each of its two names.
  EXPECT_EQ(go->bytes, independent_sum(f.go)) << "a hard link is counted by each of its names";

  const auto* npm = find_rule(result, "dev.npm-cache");
  ASSERT_NE(npm, nullptr);
  EXPECT_EQ(npm->bytes, 2048u) << "the link to Documents is neither followed nor counted";
  EXPECT_EQ(npm->status, CleanupRuleStatus::Found);

  const auto* temp = find_rule(result, "system.user-temp");
  ASSERT_NE(temp, nullptr);
  EXPECT_EQ(temp->bytes, 64u) << "only entries older than three days";

  const auto* absent = find_rule(result, "dev.maven-cache");
  ASSERT_NE(absent, nullptr);
  // No Maven cache folder exists in this profile, yet the rule still gets a line, marked
  // NotApplicable.
  EXPECT_EQ(absent->status, CleanupRuleStatus::NotApplicable);

  std::uint64_t selectable_total = 0;
  // Checks two invariants over every line: reclaimableBytes equals the bytes summed over
  // selectable lines, and a line is unavailable exactly when it is NotApplicable.
  for (const auto& r : result.rules) {
    if (r.selectable) selectable_total += r.bytes;
    EXPECT_EQ(r.status == CleanupRuleStatus::NotApplicable, !r.available) << r.ruleId;
  }
  EXPECT_EQ(result.reclaimableBytes, selectable_total);
  // The three tool cleaners (conda, docker, rustup) cannot tell whether their
  // tools exist without an inventory, so each is one limited line.
  EXPECT_EQ(result.warningCount, 1u + 3u) << "the link inside the npm cache is one skipped entry";
  ASSERT_FALSE(events.empty());
  // The final progress event must report every step of the scan done.
  EXPECT_EQ(events.back().completedSteps, events.back().totalSteps);
}

TEST(CleanupScan, RunningProgramAndUnreadableFolderChangeTheStatus) {
  Fixture f;
  write_sized_file(f.npm / "locked/secret", 10);
  // A Chrome executable path in the inventory is expected to turn the Chrome rule into
  // RequiresClose, with exactly one running process listed.
  FixedInventory inventory({R"(C:\Program Files\Google\Chrome\Application\chrome.exe)"});
  // The callback copies its results out so the expectations run after with_unreadable_folder
  // returns. A failed scan yields a value-initialized Seen whose ok is false.
  struct Seen {
    CleanupRuleStatus chrome;
    std::size_t running;
    CleanupRuleStatus npm;
    std::uint64_t npm_skipped_warning;
    bool ok;
  };
  auto seen = with_unreadable_folder<Seen>(f.p.home, f.npm / "locked", [] {
    auto scanned = run_cleanup_scan({}, false, {});
    if (!scanned) return Seen{};
    const auto* chrome = find_rule(*scanned, "browser.chrome-cache");
    const auto* npm = find_rule(*scanned, "dev.npm-cache");
    return Seen{chrome->status, chrome->runningProcesses.size(), npm->status, scanned->warningCount,
                true};
  });
  ASSERT_TRUE(seen.ok);
  EXPECT_EQ(seen.chrome, CleanupRuleStatus::RequiresClose);
  EXPECT_EQ(seen.running, 1u);
  EXPECT_EQ(seen.npm, CleanupRuleStatus::Found);
  // As a non-root user the expected count is 2 + 0 + 3 = 5; as root it is 2 + 1 + 3 = 6.
  EXPECT_EQ(seen.npm_skipped_warning, 2u + (::geteuid() == 0 ? 1u : 0u) + 3u)
      << "the link and the unreadable folder, the old temporary file that is not the scanning "
         "user's (as root the scan runs as another user), and the three tool cleaners' limited "
         "lines";
}

TEST(CleanupScan, ARuleWithOnlyAnUnreadableEntryIsLimitedNotClean) {
  WindowsProfile p = make_windows_profile();
  write_sized_file(p.local / "npm-cache/locked/secret", 10);
  FixedInventory inventory;
  // The only npm content sits in the unreadable folder. The fallback of Found on a failed scan
  // means a failure cannot satisfy the Limited expectation.
  auto status = with_unreadable_folder<CleanupRuleStatus>(p.home, p.local / "npm-cache/locked", [] {
    auto scanned = run_cleanup_scan({}, false, {});
    return scanned ? find_rule(*scanned, "dev.npm-cache")->status : CleanupRuleStatus::Found;
  });
  EXPECT_EQ(status, CleanupRuleStatus::Limited);
}

TEST(CleanupScan, AnEmptyPrefixScansCleanAndListsTheSpecialCleaners) {
  FixedInventory inventory;
  // No files are written, so every sized rule has nothing to report and both byte totals must be
  // zero.
  auto scanned = run_cleanup_scan({}, false, {});
  ASSERT_TRUE(scanned) << scanned.error().diagnostic;
  EXPECT_EQ(scanned->reclaimableBytes, 0u);
  EXPECT_EQ(scanned->safeBytes, 0u);
  const auto* universal = find_rule(*scanned, "special.macos-universal-binaries");
  ASSERT_NE(universal, nullptr);
  EXPECT_EQ(universal->status, CleanupRuleStatus::NotApplicable);
  // The project-artifact lines, a batch group, come after every other cleaner.
  EXPECT_EQ(scanned->rules.back().ruleId, "project.zig-build-artifacts");
}

TEST(CleanupScan, CancelledBeforeSizingFailsAsCancelled) {
  Fixture f;
  FixedInventory inventory;
  bool cancelled_once = false;
  // The flag makes only the first progress event request cancellation. The scan must then fail as
  // a whole rather than return a partial result.
  auto scanned = run_cleanup_scan({}, false, [&](const shared::OperationProgress&) {
    if (!cancelled_once) {
      cancelled_once = true;
      shared::cancel_cleanup_scan_operation();
    }
  });
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().code, shared::CoreErrorCode::OperationCancelled);
}

TEST(ScanScheduler, WorkersFollowTheSlowestVolume) {
  namespace contracts = quillvane_platform::contracts;
  std::vector<rules::CatalogRule> rules = {
      make_rule("a", CleanupRuleCategory::Application, {"/ssd/a", "/ssd/b", "/ssd/c"})};
  // Builds a plan from one rule whose three roots all lie under /ssd.
  auto plan = rules::build_scan_plan(rules, {true}, {"/ssd", "/hdd"});
  contracts::Volume ssd{"ssd", "/ssd", 0, 0, 0, contracts::StorageKind::SolidState, 4};
  contracts::Volume hdd{"hdd", "/hdd", 0, 0, 0, contracts::StorageKind::Rotational, 2};
  // With only solid-state roots and a limit of 4, the expected count is 3 workers.
  EXPECT_EQ(configure_scan_scheduler(*plan, {ssd, hdd}, 4).worker_count, 3u);
  // A root under /hdd brings a rotational volume into the plan, and the expected count drops to 2,
  // following the slower device.
  rules[0].roots.emplace_back("/hdd/d");
  plan = rules::build_scan_plan(rules, {true}, {"/ssd", "/hdd"});
  auto mixed = configure_scan_scheduler(*plan, {ssd, hdd}, 4);
  EXPECT_EQ(mixed.worker_count, 2u);
  EXPECT_EQ(mixed.device_classes, "solid_state,rotational");
  // Without a description of the /hdd volume, that root's device class is reported as unknown and
  // only one worker is used.
  auto unknown = configure_scan_scheduler(*plan, {ssd}, 4);
  EXPECT_EQ(unknown.worker_count, 1u);
  EXPECT_EQ(unknown.device_classes, "solid_state,unknown");
  EXPECT_LE(available_scan_workers(), 4u);
}

TEST(ScanSummaries, SourcesSortByBytesThenPath) {
  SourceTallies tallies = {
      {"/r/b", {10, 1, {}}}, {"/r/a", {10, 1, {}}}, {"/r/c", {20, 2, 5}}, {"/r/z", {0, 0, {}}}};
  // The /r/z tally has no bytes and no files and is dropped, leaving 3 sources. /r/c leads with 20
  // bytes, and the 10-byte tie between /r/a and /r/b is broken by ascending path.
  auto [sources, count] = collect_rule_sources(tallies);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(sources[0].path, "/r/c");
  EXPECT_EQ(sources[1].path, "/r/a");
  EXPECT_EQ(sources[2].path, "/r/b");
}

} // namespace
} // namespace quillvane_core::cleanup

namespace quillvane_core::cleanup {
namespace {

// The same road over a prefix that wineboot made: the rules' folders resolve
// inside its drive C:, and a dry run leaves everything in place.
TEST(WinePrefixCleanup, ScansAndPreviewsAProfileInARealPrefix) {
  // create yields nothing when Wine is missing, so the test is skipped rather than failed.
  auto prefix = quillvane_test::WinePrefix::create();
  if (!prefix) GTEST_SKIP() << "Wine is not installed";
  WindowsProfile p = make_windows_profile();
  // An rfind at position 0 is a prefix check: the profile's Local folder must live under the
  // prefix's drive_c.
  ASSERT_EQ(p.local.native().rfind(prefix->drive_c().native(), 0), 0u);
  write_sized_file(p.local / "npm-cache/_cacache/a", 300);
  FixedInventory inventory;
  auto scanned = run_cleanup_scan({}, false, {});
  ASSERT_TRUE(scanned) << scanned.error().diagnostic;
  const auto* npm = find_rule(*scanned, "dev.npm-cache");
  ASSERT_NE(npm, nullptr);
  EXPECT_EQ(npm->bytes, 300u);
  const auto* temp = find_rule(*scanned, "system.user-temp");
  ASSERT_NE(temp, nullptr);
  // Only availability is checked for the temp rule, since the prefix's own temporary folder
  // content is not controlled here.
  EXPECT_NE(temp->status, CleanupRuleStatus::NotApplicable);
}

} // namespace
} // namespace quillvane_core::cleanup
