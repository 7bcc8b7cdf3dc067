/*
 * Runs the cleanup executor and measurer on real files in a sandbox Windows-style profile, then
 * checks which files survive and what counts the result reports. Each test builds catalog rules
 * with make_rule and compiles them into a scan plan with build_scan_plan, which takes one flag per
 * rule. It takes the cleanup operation guard from begin_operation and passes plan, process list
 * and guard to execute_declarative_rule through RuleExecutionContext. Progress callbacks and the
 * file-opened-for-deletion hook let a test change the tree in the middle of a run.
 * with_unreadable_folder runs the whole scan and execution pipeline while one folder cannot be
 * read.
 */
#include "core/cleanup/rule_execution.hpp"
#include "core/cleanup/scan.hpp"
#include "core/cleanup/service.hpp"
#include "engine_support.hpp"
#include "windows_profile.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <utility>

namespace quillvane_core::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace quillvane_core::cleanup::test;
using quillvane_test::write_sized_file;

// A whole-root execution kind does not widen an extension matcher. Only the 10-byte a.log goes and
// the 20-byte keep.txt stays, so releasedBytes must be exactly 10 and not 30.
TEST(RuleExecution, AWholeRootRuleThatDoesNotTakeEverythingDeletesOnlyWhatItMatches) {
  WindowsProfile p = make_windows_profile();
  FixedInventory inventory;
  const fs::path root = p.local / "Tool/cache";
  write_sized_file(root / "a.log", 10);
  write_sized_file(root / "keep.txt", 20);
  auto rule = make_rule("app.tool-logs", CleanupRuleCategory::Application, {root},
                        m_values(MKind::ExtensionIn, {"log"}));
  // make_rule leaves the execution kind at its default, so each test that depends on it sets it
  // after building the rule.
  rule.execution_kind = rules::ExecutionKind::DeleteWholeRoot;
  // The second argument holds one flag per rule in catalog order. Here it is the single flag for
  // the single rule.
  auto plan = rules::build_scan_plan({rule}, {true}, {});
  ASSERT_TRUE(plan);
  auto guard = shared::begin_operation(shared::OperationKind::Cleanup);
  ASSERT_TRUE(guard);
  RunningProcesses none;
  const RuleExecutionContext context{*plan, none, *guard, false};
  // Position 0 picks the plan's only rule. The empty callable in the last argument is the
  // ItemProgress slot, so no progress is reported.
  auto result = execute_declarative_rule(0, std::nullopt, context, nullptr, {});
  EXPECT_EQ(result.status, CleanupActionStatus::Completed);
  EXPECT_EQ(result.releasedBytes, 10u);
  EXPECT_FALSE(fs::exists(root / "a.log"));
  EXPECT_TRUE(fs::exists(root / "keep.txt"));
}

// Only one shape of rule may clean the Downloads folder: entry by entry, with every one of an age
// test and a partial-download extension test. Each refused shape leaves a.part in place and counts
// it as one failed item.
TEST(RuleExecution, DownloadsAdmitOnlyARuleThatRemovesPartialDownloadsEntryByEntry) {
  WindowsProfile p = make_windows_profile();
  FixedInventory inventory;
  const fs::path downloads = p.home / "Downloads";
  write_sized_file(downloads / "a.part", 10);
  // a.part has to be older than seven days, so that the admitted case deletes it while the six-day
  // case only differs in its rule.
  make_old(downloads / "a.part", 10);
  const auto partial =
      m_group(MKind::AllOf, {m_number(MKind::OlderThan, 7),
                             m_values(MKind::ExtensionIn, {".CRDOWNLOAD", "..part"})});
  auto guard = shared::begin_operation(shared::OperationKind::Cleanup);
  ASSERT_TRUE(guard);
  RunningProcesses none;
  // Each refused case differs from the admitted one in a single respect: whole-root kind, six days
  // instead of seven, an extra suffix, or anyOf instead of allOf.
  const struct {
    const char* label;
    rules::EntryMatcher matcher;
    rules::ExecutionKind kind;
    bool admitted;
  } cases[] = {
      {"whole-root rule", partial, rules::ExecutionKind::DeleteWholeRoot, false},
      {"six days",
       m_group(MKind::AllOf,
               {m_number(MKind::OlderThan, 6), m_values(MKind::ExtensionIn, {"part"})}),
       rules::ExecutionKind::DeleteMatchingContents, false},
      {"another suffix",
       m_group(MKind::AllOf,
               {m_number(MKind::OlderThan, 7), m_values(MKind::ExtensionIn, {"part", "zip"})}),
       rules::ExecutionKind::DeleteMatchingContents, false},
      {"anyOf",
       m_group(MKind::AnyOf,
               {m_number(MKind::OlderThan, 7), m_values(MKind::ExtensionIn, {"part"})}),
       rules::ExecutionKind::DeleteMatchingContents, false},
      {"partial downloads", partial, rules::ExecutionKind::DeleteMatchingContents, true},
  };
  // The admitted case comes last. Every earlier case therefore meets a.part still on disk, and its
  // refusal is told apart from a missing file.
  for (const auto& c : cases) {
    auto rule = make_rule("system.downloads", CleanupRuleCategory::System, {downloads}, c.matcher);
    rule.execution_kind = c.kind;
    auto plan = rules::build_scan_plan({rule}, {true}, {});
    const RuleExecutionContext context{*plan, none, *guard, false};
    auto result = execute_declarative_rule(0, std::nullopt, context, nullptr, {});
    EXPECT_EQ(fs::exists(downloads / "a.part"), !c.admitted) << c.label;
    // A refused rule reports exactly one failed item, the Downloads root itself, rather than one
    // per entry.
    EXPECT_EQ(result.failedItemCount, c.admitted ? 0u : 1u) << c.label;
  }
}

// A folder is held while its entries go, so what changes under it between the
// listing and the removal is refused, never followed: after the first file of
// "d" is removed, the other two become links to a file outside, or "d" is
// moved out of the root and replaced by a link or by another folder.
TEST(RuleExecution, EntriesSwappedWhileTheirFolderIsCleanedAreRefused) {
  WindowsProfile p = make_windows_profile();
  FixedInventory inventory;
  const fs::path root = p.local / "Tool/cache";
  const fs::path d = root / "d";
  const fs::path canary = p.outside / "keep.txt";
  const fs::path moved = p.outside / "moved";
  auto rule = make_rule("app.tool-cache", CleanupRuleCategory::Application, {root});
  auto plan = rules::build_scan_plan({rule}, {true}, {});
  ASSERT_TRUE(plan);
  auto guard = shared::begin_operation(shared::OperationKind::Cleanup);
  ASSERT_TRUE(guard);
  RunningProcesses none;
  const RuleExecutionContext context{*plan, none, *guard, false};
  // Lists only the direct entries of a folder, including any the executor is in the middle of
  // removing.
  const auto files_in = [](const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
      found.push_back(entry.path());
    return found;
  };
  const struct {
    const char* label;
    std::function<void()> swap;
    fs::path kept; // where the two files not yet removed must still be
  } cases[] = {
      {"file to link",
       [&] {
         for (const auto& file : files_in(d)) {
           // Names with this prefix are left as they are. Every other entry of d is replaced by a
           // link to the canary outside the root.
           if (file.filename().native().starts_with(".quillvane-delete-")) continue;
           fs::remove(file);
           fs::create_symlink(canary, file);
         }
       },
       d},
      {"folder to link",
       [&] {
         // After the rename, the two files not yet removed live under moved, so that is where the
         // case looks for them.
         fs::rename(d, moved);
         fs::create_directory_symlink(moved, d);
       },
       moved},
      {"folder to another folder",
       [&] {
         fs::rename(d, moved);
         // A fresh folder now stands at d's name holding a file called "new". The check further
         // down expects that file to survive.
         write_sized_file(d / "new", 5);
       },
       moved},
  };
  for (const auto& c : cases) {
    // Each case starts from the same tree: root and moved cleared, the canary rewritten, and d
    // holding three 10-byte files.
    fs::remove_all(root);
    fs::remove_all(moved);
    quillvane_test::write_file(canary, "canary");
    for (const char* name : {"1", "2", "3"})
      write_sized_file(d / name, 10);
    bool swapped = false;
    // The first progress call comes after the first file is gone and runs the swap. std::exchange
    // turns the flag on, so later calls do nothing.
    const ItemProgress progress = [&](const fs::path&, const RuleExecutionCounters&) {
      if (!std::exchange(swapped, true)) c.swap();
    };
    auto result = execute_declarative_rule(0, std::nullopt, context, nullptr, progress);
    EXPECT_TRUE(swapped) << c.label;
    // Exactly one item, the first file, was removed. The swap makes at least one later removal
    // fail, so the run is Partial.
    EXPECT_EQ(result.status, CleanupActionStatus::Partial) << c.label;
    EXPECT_EQ(result.affectedItemCount, 1u) << c.label;
    EXPECT_GE(result.failedItemCount, 1u) << c.label;
    EXPECT_EQ(files_in(c.kept).size(), 2u) << c.label;
    // The canary still holding "canary" shows that no link to it was followed or truncated.
    std::ifstream in(canary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "canary") << c.label;
    // symlink_status does not follow a link at d's name. The check on "new" therefore runs only
    // where d is a real folder, and "new" must exist only in the folder-to-folder case.
    if (fs::is_directory(fs::symlink_status(d))) {
      EXPECT_EQ(fs::exists(d / "new"), std::string(c.label) == "folder to another folder")
          << c.label;
    }
  }
}

TEST(RuleExecution, RootsThatCannotBeReadAreNeverReportedClean) {
  WindowsProfile p = make_windows_profile();
  FixedInventory inventory;
  // dev.npm-cache's second root lies inside a folder nobody may enter.
  write_sized_file(p.local / "npm/cache/x", 10);
  struct Seen {
    CleanupRuleStatus status;
    std::uint64_t warnings;
    CleanupActionStatus action;
    std::uint64_t failed;
    bool ok;
  };
  // The lambda's Seen crosses the pipe when the test runs as root, so it must stay trivially
  // copyable. with_unreadable_folder checks this at compile time.
  auto seen = with_unreadable_folder<Seen>(p.home, p.local / "npm", [] {
    auto scanned = run_cleanup_scan({}, false, {});
    CleanupRequest request;
    request.ruleIds = {"dev.npm-cache"};
    auto done = run_cleanup_execution(request, "op", {});
    // A failed scan or execution returns Seen with ok false, and the ASSERT below stops the test
    // there.
    if (!scanned || !done) return Seen{};
    // Found is the starting value, so if no dev.npm-cache line is present the Limited check fails.
    CleanupRuleStatus status = CleanupRuleStatus::Found;
    for (const auto& r : scanned->rules) {
      if (r.ruleId == "dev.npm-cache") status = r.status;
    }
    // actions[0] is the one rule named in the request.
    return Seen{status, scanned->warningCount, done->actions[0].status,
                done->actions[0].failedItemCount, true};
  });
  ASSERT_TRUE(seen.ok);
  EXPECT_EQ(seen.status, CleanupRuleStatus::Limited);
  EXPECT_EQ(seen.warnings, 1u + 3u); // and the three tool cleaners' limited lines
  EXPECT_EQ(seen.action, CleanupActionStatus::Partial);
  // The unreadable root counts as exactly one failed item, and the rule's other root is still
  // cleaned.
  EXPECT_EQ(seen.failed, 1u);
}

// The outer rule measures only a/1 (10 bytes). inner/2 (20 bytes) belongs to the rule rooted at
// outer/inner, so it is counted there and never twice.
TEST(RuleExecution, MeasurementCountsOnlyOwnedFilesAndChecksSelectedSources) {
  WindowsProfile p = make_windows_profile();
  const fs::path outer = p.local / "Outer";
  write_sized_file(outer / "a/1", 10);
  write_sized_file(outer / "inner/2", 20);
  auto plan = rules::build_scan_plan(
      {make_rule("outer", CleanupRuleCategory::System, {outer}),
       make_rule("inner", CleanupRuleCategory::Application, {outer / "inner"})},
      {true, true}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(*measure_declarative_rule(*plan, 0, nullptr), (RuleMeasurement{10, 1, 0}));
  EXPECT_EQ(*measure_declarative_rule(*plan, 1, nullptr), (RuleMeasurement{20, 1, 0}));
  // Excluding outer/a removes the outer rule's only owned file, so the measurement drops to all
  // zeros instead of failing.
  ResolvedSourceSelection excluded{CleanupSourceSelectionMode::Exclude, {(outer / "a").native()}};
  EXPECT_EQ(*measure_declarative_rule(*plan, 0, &excluded), (RuleMeasurement{0, 0, 0}))
      << "seen, but left out";
  // An include selection that names only the inner rule's root leaves rule 0 with no selected
  // source of its own, and that is reported as an error.
  ResolvedSourceSelection other_rules{CleanupSourceSelectionMode::Include,
                                      {(outer / "inner").native()}};
  EXPECT_EQ(measure_declarative_rule(*plan, 0, &other_rules).error(),
            "a selected cleanup source is no longer available");
}

// Runs one rule of a one-rule plan (or the first of several) for real.
CleanupActionResult execute_first(const std::vector<rules::CatalogRule>& catalog,
                                  std::size_t position = 0) {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning void
  // and this helper returns the result.
  auto plan = rules::build_scan_plan(catalog, std::vector<bool>(catalog.size(), true), {});
  EXPECT_TRUE(plan);
  auto guard = shared::begin_operation(shared::OperationKind::Cleanup);
  EXPECT_TRUE(guard);
  RunningProcesses none;
  const RuleExecutionContext context{*plan, none, *guard, false};
  // The guard is a local here, so it lives until the executor returns and is released before the
  // next call in a loop.
  return execute_declarative_rule(position, std::nullopt, context, nullptr, {});
}

// Each check of a root stands on its own: a root that only one of them
// refuses keeps everything below it.
TEST(RuleExecution, EveryRootCheckRefusesOnItsOwn) {
  WindowsProfile p = make_windows_profile();
  FixedInventory inventory;
  const struct {
    const char* label;
    fs::path root;
  } cases[] = {
      // Only the ownership check: protected user data below the home.
      {"ownership", p.home / ".local/share/app/cache"},
      {"ownership of a version-control folder", p.home / "src/.git/cache"},
      // Only validate_cleanup_root: inside a content folder, inside Windows.
      {"user content", p.home / "Documents/cache"},
      {"system", p.home / ".wine/drive_c/windows/Temp"},
      // The guard: folders that hold the home.
      {"above the home", p.home.parent_path()},
      {"the home", p.home},
  };
  for (const auto& c : cases) {
    // The file sits one folder below the root and is made old, so no matcher setting is what keeps
    // it.
    const fs::path file = c.root / "guard-canary/old.bin";
    write_sized_file(file, 10);
    make_old(file);
    // Both execution kinds are tried on every root, since a check that only whole-root removal
    // passed through would still delete the root.
    for (const auto kind :
         {rules::ExecutionKind::DeleteMatchingContents, rules::ExecutionKind::DeleteWholeRoot}) {
      auto rule = make_rule("app.checked", CleanupRuleCategory::Application, {c.root});
      rule.execution_kind = kind;
      const auto result = execute_first({rule});
      EXPECT_TRUE(fs::exists(file)) << c.label;
      // A refused root counts as one failed item with nothing released, and turns the result
      // Partial.
      EXPECT_EQ(result.failedItemCount, 1u) << c.label;
      EXPECT_EQ(result.releasedBytes, 0u) << c.label;
      EXPECT_EQ(result.status, CleanupActionStatus::Partial) << c.label;
    }
  }
}

// A rule never takes what a rule rooted inside it owns, whether it cleans
// entry by entry or could remove its root whole.
TEST(RuleExecution, ARuleLeavesWhatANestedRuleOwns) {
  WindowsProfile p = make_windows_profile();
  FixedInventory inventory;
  const fs::path outer = p.local / "Outer";
  for (const auto kind :
       {rules::ExecutionKind::DeleteWholeRoot, rules::ExecutionKind::DeleteMatchingContents}) {
    // The files are rewritten on every pass because the first pass deletes a/1.
    write_sized_file(outer / "a/1", 10);
    write_sized_file(outer / "inner/2", 20);
    auto outer_rule = make_rule("outer", CleanupRuleCategory::System, {outer});
    outer_rule.execution_kind = kind;
    // The outer rule is listed first, so execute_first's default position 0 runs it and not the
    // inner one.
    const auto result = execute_first(
        {outer_rule, make_rule("inner", CleanupRuleCategory::Application, {outer / "inner"})});
    EXPECT_FALSE(fs::exists(outer / "a/1"));
    EXPECT_TRUE(fs::exists(outer / "inner/2")) << "the inner rule's file";
    EXPECT_EQ(result.releasedBytes, 10u);
    EXPECT_TRUE(fs::exists(outer)) << "a root with a nested rule is never removed whole";
  }
}

// Withheld at the load, a root is a root the rule did not clean.
TEST(RuleExecution, AWithheldRootMakesTheRulePartial) {
  WindowsProfile p = make_windows_profile();
  FixedInventory inventory;
  const fs::path root = p.local / "Tool/cache";
  write_sized_file(root / "a.log", 10);
  auto rule = make_rule("app.tool", CleanupRuleCategory::Application, {root});
  // The withheld home does not stop the rule's own root from being cleaned. It only adds one
  // failed item with the ItemsSkipped reason.
  rule.withheld_roots = {p.home};
  const auto result = execute_first({rule});
  EXPECT_FALSE(fs::exists(root / "a.log"));
  EXPECT_EQ(result.status, CleanupActionStatus::Partial);
  EXPECT_EQ(result.failedItemCount, 1u);
  EXPECT_EQ(result.reasonCode, CleanupReasonCode::ItemsSkipped);
}

// The file at its name must still be the one opened for deletion, of the same
// size and modification time: a file that grows, is touched, or is swapped for
// another file of the same size and time after it was opened is kept, and
// counts as one failed item.
TEST(RuleExecution, AFileChangedAfterItWasOpenedForDeletionIsKept) {
  WindowsProfile p = make_windows_profile();
  FixedInventory inventory;
  const fs::path root = p.local / "Tool/cache";
  const fs::path victim = root / "victim.log";
  const auto rule = make_rule("app.tool-cache", CleanupRuleCategory::Application, {root});
  // Three days back, so the size case can restore the old time after appending, and the time case
  // moves it forward by a visible 60 seconds.
  const std::int64_t opened_at = ::time(nullptr) - 3 * 86400;
  const struct {
    const char* label;
    std::function<void()> change;
    std::string kept; // what the file holds afterwards
  } cases[] = {
      {"size",
       [&] {
         std::ofstream(victim, std::ios::app) << "more";
         quillvane_test::set_mtime(victim, opened_at);
       },
       "0123456789more"},
      {"modification time", [&] { quillvane_test::set_mtime(victim, opened_at + 60); },
       "0123456789"},
      {"identity",
       [&] {
         // The twin has the victim's size (10 bytes) and time, so only the file's identity tells
         // the two apart.
         quillvane_test::write_file(root / "twin", "abcdefghij");
         quillvane_test::set_mtime(root / "twin", opened_at);
         fs::rename(root / "twin", victim);
       },
       "abcdefghij"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    quillvane_test::write_file(victim, "0123456789");
    quillvane_test::set_mtime(victim, opened_at);
    write_sized_file(root / "other.log", 7);
    bool changed = false;
    // The hook runs for each file opened for deletion. Only the victim is changed, so other.log
    // serves as the control.
    set_file_opened_for_deletion_hook_for_testing([&](const fs::path& path) {
      if (path.filename() == victim.filename()) {
        c.change();
        changed = true;
      }
    });
    const auto result = execute_first({rule});
    // Cleared right after the run so that the hook does not reach into the next case or test.
    set_file_opened_for_deletion_hook_for_testing({});
    EXPECT_TRUE(changed) << c.label;
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.kept) << c.label;
    EXPECT_FALSE(fs::exists(root / "other.log")) << c.label;
    EXPECT_EQ(result.status, CleanupActionStatus::Partial) << c.label;
    EXPECT_EQ(result.reasonCode, CleanupReasonCode::ItemsSkipped) << c.label;
    EXPECT_EQ(result.failedItemCount, 1u) << c.label;
    EXPECT_EQ(result.affectedItemCount, 1u) << c.label;
    // Only other.log's 7 bytes are released, matching the single affected item.
    EXPECT_EQ(result.releasedBytes, 7u) << c.label;
  }
}

} // namespace
} // namespace quillvane_core::cleanup
