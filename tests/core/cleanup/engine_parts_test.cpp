// The smaller parts of the engine: catalog load, applicability, source
// selections, the request fingerprint and the execution progress tracker.
#include "core/cleanup/applicability.hpp"
#include "core/cleanup/execution_progress.hpp"
#include "core/cleanup/rules/validation.hpp"
#include "core/cleanup/source_selection.hpp"
#include "engine_support.hpp"
#include "windows_profile.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

namespace quillvane_core::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace quillvane_core::cleanup::test;
using Outcome = ApplicabilityOutcome;
using PKind = rules::ApplicabilityProbe::Kind;

TEST(CatalogLoad, ResolvesTheWindowsRulesInsideTheWinePrefix) {
  WindowsProfile p = make_windows_profile();
  const fs::path user_data = p.local / "Google/Chrome/User Data";
  // Only real folders named as profiles should yield cache roots. "Other", the "Profile 3" link
  // and the "Profile 4" file are expected to be left out.
  for (const char* name : {"Default", "Profile 2", "profile 10", "System Profile", "Other"}) {
    fs::create_directories(user_data / name);
  }
  fs::create_directory_symlink(user_data / "Default", user_data / "Profile 3");
  quillvane_test::write_file(user_data / "Profile 4", "file");
  auto catalog = rules::validate_cleanup_catalog();
  ASSERT_TRUE(catalog) << catalog.error();
  ASSERT_EQ(catalog->size(), 82u);
  EXPECT_EQ(catalog->front().id, "ai.huggingface-xet-cache");
  EXPECT_EQ(catalog->back().id, "system.user-temp");
  EXPECT_EQ(catalog->back().roots, (std::vector<fs::path>{p.temp}));
  // rfind with position 0 checks that the temp path starts with WINEPREFIX.
  EXPECT_NE(p.temp.native().rfind(std::getenv("WINEPREFIX"), 0), std::string::npos)
      << "temp is the prefix's, never /tmp";
  const auto chrome = std::find_if(catalog->begin(), catalog->end(),
                                   [](const auto& r) { return r.id == "browser.chrome-cache"; });
  ASSERT_NE(chrome, catalog->end());
  std::vector<std::string> cache_roots;
  for (const auto& root : chrome->roots) {
    if (root.filename() == "Cache") cache_roots.push_back(root.parent_path().filename().string());
  }
  // The expected order is byte order, with uppercase before lowercase: "Default" < "Profile 2" <
  // "System Profile" < "profile 10".
  EXPECT_EQ(cache_roots,
            (std::vector<std::string>{"Default", "Profile 2", "System Profile", "profile 10"}));
  auto again = rules::validate_cleanup_catalog();
  // Loading a second time must give an equal catalog.
  EXPECT_EQ(*again, *catalog);
}

TEST(CatalogValidation, RefusesRulesThatMayNotEnterProduction) {
  // Each case changes one field of a rule that is otherwise valid, so exactly one message is
  // expected.
  auto base = [] { return make_rule("app.x", CleanupRuleCategory::Application, {"/a"}); };
  const struct {
    const char* label;
    std::function<void(rules::CatalogRule&)> change;
    std::string error;
  } cases[] = {
      {"schema", [](auto& r) { r.schema_version = 2; },
       "cleanup rule app.x uses an unsupported schema version"},
      {"id", [](auto& r) { r.id = "App.X"; }, "cleanup rule App.X has an invalid ID"},
      {"default risky",
       [](auto& r) { r.default_selected = true, r.risk = rules::SourceRisk::Recoverable; },
       "cleanup rule app.x is not safe and cannot be selected by default"},
      {"high impact", [](auto& r) { r.risk = rules::SourceRisk::HighImpact; },
       "high-impact cleanup rule app.x must use a dedicated cleaner"},
      {"candidate", [](auto& r) { r.lifecycle = rules::SourceLifecycle::Candidate; },
       "unverified or disabled rule app.x cannot enter the production catalog"},
      {"evidence", [](auto& r) { r.evidence = "  "; },
       "cleanup rule app.x has no verification evidence"},
      {"relative",
       [](auto& r) {
         r.roots = {"/a", "rel"};
       },
       "cleanup rule app.x contains a non-absolute root at index 1"},
      {"overlap",
       [](auto& r) {
         // "/a/b/" and "/a/b/c" overlap once the trailing slash is ignored, so the error names
         // indexes 0 and 2.
         r.roots = {"/a/b/", "/c", "/a/b/c"};
       },
       "cleanup rule app.x contains overlapping roots at indexes 0 and 2"},
  };
  for (const auto& c : cases) {
    auto rule = base();
    c.change(rule);
    auto validated = rules::validate_cleanup_rules({rule});
    ASSERT_FALSE(validated) << c.label;
    EXPECT_EQ(validated.error(), c.error) << c.label;
  }
  EXPECT_EQ(rules::validate_cleanup_rules({base(), base()}).error(),
            "Duplicate cleanup rule ID: app.x");
  auto siblings = base();
  // "/a/Cache2" shares text with "/a/Cache" but is not inside it, so nesting is judged by path
  // component.
  siblings.roots = {"/a/Cache", "/a/Cache2"};
  EXPECT_TRUE(rules::validate_cleanup_rules({siblings}));
}

rules::ApplicabilityProbe probe(PKind kind, std::vector<std::string> values = {}) {
  rules::ApplicabilityProbe p;
  p.kind = kind;
  p.values = values;
  // The same list is copied into values, identifiers and names, so one helper serves every probe
  // kind whichever field it reads.
  p.identifiers = values;
  p.names = values;
  return p;
}
rules::ApplicabilityProbe group(PKind kind, std::vector<rules::ApplicabilityProbe> items) {
  auto p = probe(kind);
  p.items = std::move(items);
  return p;
}

TEST(Applicability, ThreeValuedAnswers) {
  InstalledInventory incomplete;
  InstalledInventory complete;
  complete.applications_complete = complete.system_complete = complete.tools_complete = true;
  complete.applications = {"google chrome"};
  complete.versions = {{"google chrome", {"120.0.6099.71"}}, {"empty", {}}};
  complete.system_version = "10.0.22631";
  const RunningProcesses running({"C:\\Apps\\Thing.exe"});
  auto rule = make_rule("r", CleanupRuleCategory::Application, {"/nowhere/a"});
  auto version = [](std::string id, std::optional<std::string> min,
                    std::optional<std::string> max) {
    auto p = probe(PKind::ApplicationVersion);
    p.identifier = std::move(id);
    p.minimum = std::move(min);
    p.maximum_exclusive = std::move(max);
    return p;
  };
  const struct {
    const char* label;
    rules::ApplicabilityProbe probe;
    const InstalledInventory& inventory;
    const RunningProcesses* processes;
    Outcome outcome;
  } cases[] = {
      {"missing roots", probe(PKind::AnyRootExists), incomplete, nullptr, Outcome::DoesNotApply},
      {"any of missing and unknown",
       group(PKind::AnyOf,
             {probe(PKind::AnyRootExists), probe(PKind::ApplicationInstalled, {"x"})}),
       incomplete, nullptr, Outcome::Unknown},
      {"any of with complete inventory",
       group(PKind::AnyOf,
             {probe(PKind::AnyRootExists), probe(PKind::ApplicationInstalled, {"x"})}),
       complete, nullptr, Outcome::DoesNotApply},
      {"installed, trimmed and lower-cased",
       probe(PKind::ApplicationInstalled, {" Google Chrome "}), complete, nullptr,
       Outcome::Applies},
      {"not of unknown", group(PKind::Not, {probe(PKind::ApplicationInstalled, {"x"})}), incomplete,
       nullptr, Outcome::Unknown},
      {"not of empty anyOf", group(PKind::Not, {group(PKind::AnyOf, {})}), incomplete, nullptr,
       Outcome::Applies},
      {"process without snapshot", probe(PKind::ProcessRunning, {"thing.exe"}), incomplete, nullptr,
       Outcome::Unknown},
      {"process running", probe(PKind::ProcessRunning, {"THING"}), incomplete, &running,
       Outcome::Applies},
      {"process not running", probe(PKind::ProcessRunning, {"other.exe"}), incomplete, &running,
       Outcome::DoesNotApply},
      {"version in range", version("google chrome", "100", "121"), complete, nullptr,
       Outcome::Applies},
      {"version too new", version("google chrome", std::nullopt, "120"), complete, nullptr,
       Outcome::DoesNotApply},
      {"no versions recorded", version("empty", "1", std::nullopt), complete, nullptr,
       Outcome::DoesNotApply},
      {"installed without version", version("installed-only", "1", std::nullopt), incomplete,
       nullptr, Outcome::Unknown},
  };
  for (const auto& c : cases) {
    rule.applicability = {c.probe};
    EXPECT_EQ(evaluate_applicability(c.inventory, rule, c.processes), c.outcome) << c.label;
  }
  // Versions that cannot be read as numbers give Unknown even with no bounds set.
  for (const char* unknown : {"Unknown", "UNKNOWN", "   ", "beta"}) {
    EXPECT_EQ(version_in_range(unknown, std::nullopt, std::nullopt), Outcome::Unknown) << unknown;
  }
  for (const char* inside : {"10", "10.0.0", "10.9.99999"}) {
    // The range is [10.0, 11): "10" and "10.9.99999" are inside, while "9.9" and "11.0" are
    // outside.
    EXPECT_EQ(version_in_range(inside, "10.0", "11"), Outcome::Applies) << inside;
  }
  for (const char* outside : {"9.9", "11.0"}) {
    EXPECT_EQ(version_in_range(outside, "10.0", "11"), Outcome::DoesNotApply) << outside;
  }
  // These pairs are pinned as equal: a twenty-digit component and a "-beta3" suffix do not rank
  // either side higher.
  EXPECT_EQ(compare_versions("1.99999999999999999999.2", "1.2"), 0);
  EXPECT_EQ(compare_versions("2.0-beta3", "2.0.3"), 0);
  rule.applicability = {
      group(PKind::Not, {group(PKind::AnyOf, {probe(PKind::ProcessRunning, {"x"})})})};
  // The process probe is found even when nested inside Not and AnyOf.
  EXPECT_TRUE(applicability_has_process_probe(rule));
}

TEST(SourceSelections, ResolutionLimitsAndChecks) {
  const std::unordered_set<std::string> selected = {"a", "b"};
  auto sel = [](std::string id, std::vector<std::string> paths,
                CleanupSourceSelectionMode mode = CleanupSourceSelectionMode::Include) {
    return CleanupSourceSelection{std::move(id), mode, std::move(paths)};
  };
  const struct {
    std::vector<CleanupSourceSelection> selections;
    std::string error;
  } cases[] = {
      {std::vector<CleanupSourceSelection>(257, sel("x", {})),
       "the cleanup request contains too many source selections"},
      {{sel("A", {"/p"})}, "a cleanup source selection references an unselected rule"},
      {{sel("a", {})}, "a cleanup source selection must contain at least one path"},
      {{sel("a", {"/d/cache", "/d//cache/"})},
       "cleanup source paths must be unique absolute paths"},
      {{sel("a", {"d/cache"})}, "cleanup source paths must be unique absolute paths"},
      {{sel("a", {"/p"}), sel("a", {"/q"})},
       "the cleanup request contains duplicate source selections"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_cleanup_source_selections(selected, c.selections);
    ASSERT_FALSE(resolved) << c.error;
    EXPECT_EQ(resolved.error(), c.error);
  }
  std::vector<std::string> many(4096);
  for (std::size_t i = 0; i < many.size(); ++i)
    many[i] = "/p/" + std::to_string(i);
  // 4096 paths in one selection pass, but one more path in a second selection exceeds the
  // request's total.
  EXPECT_TRUE(resolve_cleanup_source_selections(selected, {sel("a", many)}));
  EXPECT_EQ(resolve_cleanup_source_selections(selected, {sel("a", many), sel("b", {"/x"})}).error(),
            "the cleanup request contains too many source paths");
  EXPECT_TRUE(resolve_cleanup_source_selections(
      selected, {sel("a", {"/d/cache", "/d/Cache"}), sel("b", {"/d/cache"})}));

  EXPECT_EQ(cleanup_source_for_path("/r", "/r"), "/r");
  EXPECT_EQ(cleanup_source_for_path("/r", "/r/f.txt"), "/r");
  // A root or a file directly in it maps to the root. Deeper paths map to the root's first-level
  // child.
  EXPECT_EQ(cleanup_source_for_path("/r", "/r/d/e/f.txt"), "/r/d");
  // "/rr/x" only shares text with "/r", so it falls back to the root.
  EXPECT_EQ(cleanup_source_for_path("/r", "/rr/x"), "/r");
  const ResolvedSourceSelection exclude{CleanupSourceSelectionMode::Exclude, {"/r/d"}};
  EXPECT_FALSE(selection_takes_source(&exclude, "/r/d/"));
  EXPECT_TRUE(selection_takes_source(&exclude, "/r"));
  // With no selection at all, every source is taken.
  EXPECT_TRUE(selection_takes_source(nullptr, "/r"));
  EXPECT_FALSE(check_selected_sources({CleanupSourceSelectionMode::Include, {"/r/d"}}, {}));
  EXPECT_TRUE(check_selected_sources({CleanupSourceSelectionMode::Include, {}}, {}));
  // An Include naming "/r/d" fails when that source is not found, including when only "/r/D"
  // exists. An empty Include passes.
  EXPECT_FALSE(check_selected_sources({CleanupSourceSelectionMode::Include, {"/r/d"}}, {"/r/D"}));
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char b : digest) {
    static const char* hex = "0123456789abcdef";
    // Hex digits are lowercase, high nibble first.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string piece(const std::string& text) {
  std::string out(8, '\0');
  std::uint64_t size = text.size();
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return out + text;
}

TEST(SelectionFingerprint, IsTheDigestOfLengthPrefixedSortedTexts) {
  CleanupRequest request;
  request.ruleIds = {"b.y", "a.x"};
  const std::string stream = piece("plan-999") + piece("apply") + piece("a.x") + piece("b.y");
  // 4 × 8 length bytes + 8 + 5 + 3 + 3 text bytes = 51. The rule IDs appear sorted, although the
  // request lists "b.y" first.
  EXPECT_EQ(stream.size(), 51u);
  EXPECT_EQ(fingerprint_cleanup_selection("plan-999", request), sha256_hex(stream));
  CleanupRequest reordered = request;
  reordered.ruleIds = {"a.x", "b.y"};
  reordered.sourceSelections = {{"b.y", CleanupSourceSelectionMode::Exclude, {"/2", "/1"}}};
  CleanupRequest same = reordered;
  same.sourceSelections[0].paths = {"/1", "/2"};
  // Reordering the paths inside a selection leaves the digest unchanged.
  EXPECT_EQ(fingerprint_cleanup_selection("p", reordered),
            fingerprint_cleanup_selection("p", same));
  CleanupRequest dry = request;
  dry.dryRun = true;
  // A dry run changes the digest, so a preview's fingerprint cannot be reused for applying.
  EXPECT_NE(fingerprint_cleanup_selection("plan-999", dry),
            fingerprint_cleanup_selection("plan-999", request));
}

TEST(ExecutionTracker, ThrottlesItemsAndCountsCompletedRules) {
  auto now = std::chrono::steady_clock::time_point{};
  std::vector<CleanupExecutionProgress> sent;
  // The clock is injected, so throttling is driven by the test's own time point.
  CleanupExecutionTracker tracker(
      {"a", "b"}, [&](const CleanupExecutionProgress& p) { sent.push_back(p); },
      [&] { return now; });
  tracker.begin_cleanup_rule();
  tracker.record_cleanup_item_progress("a", "/r/1", 10, 1);
  now += std::chrono::milliseconds(10);
  // The first item is sent at once, while the one 10 ms later is held back. Its 20 bytes still
  // show on the next explicit emit.
  tracker.record_cleanup_item_progress("a", "/r/2", 20, 2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].currentItemPath, "/r/1");
  tracker.emit(CleanupExecutionStage::Cleaning, "a");
  EXPECT_EQ(sent.back().currentItemPath, "/r/1") << "the path waits for the next emission 80 ms on";
  EXPECT_EQ(sent.back().currentRuleReleasedBytes, 20u);
  now += std::chrono::milliseconds(80);
  // At 90 ms from the first item, the next item's path is sent.
  tracker.record_cleanup_item_progress("a", "/r/3", 30, 3);
  EXPECT_EQ(sent.back().currentItemPath, "/r/3");
  CleanupActionResult done;
  done.ruleId = "a";
  done.releasedBytes = 30;
  done.affectedItemCount = 3;
  tracker.complete_cleanup_rule(done);
  tracker.complete_cleanup_rule(done);
  // Each completion adds its 30 bytes, giving 90 in total, but the completed count stops at the 2
  // planned rules.
  tracker.complete_cleanup_rule(done);
  tracker.emit(CleanupExecutionStage::Finalizing, std::nullopt);
  EXPECT_EQ(sent.back().completedRuleCount, 2u) << "never past the planned count";
  // A Finalizing emission with no rule clears the current path, the current rule and the current
  // rule's bytes.
  EXPECT_FALSE(sent.back().currentItemPath);
  EXPECT_FALSE(sent.back().currentRuleId);
  EXPECT_EQ(sent.back().currentRuleReleasedBytes, 0u);
  EXPECT_EQ(sent.back().releasedBytes, 90u);
}

} // namespace
} // namespace quillvane_core::cleanup
