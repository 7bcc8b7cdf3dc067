/*
 * Tests `build_scan_plan` and the queries that run on its result. The plan builder turns catalog
 * rules, their applicability flags and the known volumes into root tasks, a list of rules settled
 * without I/O, and a `plan_id` digest. `owner_of_entry`, `positional_owner`,
 * `rule_owns_whole_root` and `needs_traversal` then answer, per task, which rule takes a path and
 * whether to descend. The helpers mark every rule applicable and read task roots in plan order, so
 * order checks compare plain strings.
 */
#include "../engine_support.hpp"
#include "core/cleanup/rules/scan_plan.hpp"
#include "platform/support/blake3.hpp"

#include <gtest/gtest.h>

namespace quillvane_core::cleanup::rules {
namespace {

namespace fs = std::filesystem;
using namespace quillvane_core::cleanup::test;
using C = CleanupRuleCategory;

// Gives one `true` per rule, so the flag count always matches the rule count and no rule is
// skipped.
std::vector<bool> all_true(std::size_t n) {
  return std::vector<bool>(n, true);
}

// On an error the failure is recorded through EXPECT, and a default `ScanPlan` is returned so the
// caller still gets a value.
ScanPlan plan_of(std::vector<CatalogRule> rules, std::vector<fs::path> volumes = {}) {
  const auto flags = all_true(rules.size());
  auto plan = build_scan_plan(std::move(rules), flags, volumes);
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error());
  return plan ? std::move(*plan) : ScanPlan{};
}

// Keeps plan order, since the round-robin test compares sequences, not sets.
std::vector<std::string> task_roots(const ScanPlan& plan) {
  std::vector<std::string> roots;
  for (const auto& t : plan.root_tasks)
    roots.push_back(t.root.native());
  return roots;
}

// With no rules, the id is the Blake3 of the domain string framed by its length as a 64-bit
// little-endian prefix.
TEST(ScanPlan, EmptyPlanIsTheDigestOfTheDomainAlone) {
  auto plan = build_scan_plan({}, {}, {});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->root_tasks.empty());
  EXPECT_TRUE(plan->completed_without_io.empty());
  quillvane_platform::support::Blake3Hasher h;
  h.update_u64_le(kScanPlanDomain.size());
  h.update(kScanPlanDomain);
  EXPECT_EQ(plan->plan_id, quillvane_platform::support::digest_hex(h.finalize()));
}

// Zero flags for one rule is refused. With flags {false, true, true}, rule 0 (inapplicable) and
// rule 1 (no roots) are listed by index as settled without I/O, and only rule c yields a task.
TEST(ScanPlan, RefusesMismatchedFlagsAndSettlesRulesWithoutWork) {
  EXPECT_EQ(build_scan_plan({make_rule("a", C::System, {"/a"})}, {}, {}).error(),
            "scan plan rule count does not match applicability results");
  std::vector<CatalogRule> rules = {make_rule("a.off", C::Application, {"/x/a"}),
                                    make_rule("b.none", C::Application, {}),
                                    make_rule("c.on", C::Application, {"/x/c"})};
  auto plan = build_scan_plan(rules, {false, true, true}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->completed_without_io, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(task_roots(*plan), (std::vector<std::string>{"/x/c"}));
  EXPECT_EQ(io_root_paths(*plan), (std::vector<fs::path>{"/x/c"}));
  auto all_on = build_scan_plan(rules, {true, true, true}, {});
  EXPECT_NE(plan->plan_id, all_on->plan_id) << "applicability is part of the fingerprint";
}

// The roots differ only in a doubled slash and a trailing slash, so they are one root. The message
// names sys.a first although it was given second.
TEST(ScanPlan, EqualRootsAndPriorityConflictButACategoryClassBreaksTheTie) {
  auto conflict = build_scan_plan({make_rule("sys.b", C::System, {"/home/u/tmp"}),
                                   make_rule("sys.a", C::System, {"/home//u/tmp/"})},
                                  all_true(2), {});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(),
            "scan plan ownership conflict: sys.a and sys.b use the same root and priority");
  EXPECT_EQ(check_catalog_ownership_conflicts(
                {make_rule("x", C::System, {"/t"}), make_rule("y", C::System, {"/t"})})
                .error(),
            "scan plan ownership conflict: x and y use the same root and priority");
  // Case matters on this host: these are two folders, not one.
  EXPECT_TRUE(build_scan_plan(
      {make_rule("a", C::System, {"/t/Cache"}), make_rule("b", C::System, {"/t/cache"})},
      all_true(2), {}));

  // Same root, different categories: one task, and the Application rule owns `/t/f`.
  auto plan = plan_of(
      {make_rule("sys.temp", C::System, {"/t"}), make_rule("app.temp", C::Application, {"/t"})});
  ASSERT_EQ(plan.root_tasks.size(), 1u);
  const auto* owner = owner_of_entry(plan.root_tasks[0], "/t/f", EntryFacts{}, plan.rules);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(plan.rules[owner->rule_index].id, "app.temp");
}

// All three roots sit under `/v/u/Local`, so they merge into a single task at the outermost root.
// With no volumes given, that task's volume is "/".
TEST(ScanPlan, NestedRootsBecomeBoundariesAndTheDeeperOneOwnsItsEntries) {
  auto plan = plan_of({make_rule("outer", C::System, {"/v/u/Local"}),
                       make_rule("inner", C::Browser, {"/v/u/Local/Browser/Cache"}),
                       make_rule("logs", C::Application, {"/v/u/Local/App"},
                                 m_values(MKind::ExtensionIn, {"log"}))});
  ASSERT_EQ(plan.root_tasks.size(), 1u);
  const RootTask& task = plan.root_tasks[0];
  EXPECT_EQ(task.root, "/v/u/Local");
  EXPECT_EQ(task.volume, "/");
  EXPECT_EQ(task.activations.size(), 3u);
  auto owner_id = [&](const char* path) -> std::string {
    const auto* owner = owner_of_entry(task, path, EntryFacts{}, plan.rules);
    return owner ? plan.rules[owner->rule_index].id : "";
  };
  EXPECT_EQ(owner_id("/v/u/Local/Browser/Cache/data_0"), "inner");
  EXPECT_EQ(owner_id("/v/u/Local/Browser/Other/x"), "outer");
  EXPECT_EQ(owner_id("/v/u/Local/App/run.log"), "logs");
  // The `ExtensionIn` "log" matcher refuses settings.ini, so ownership falls back to the enclosing
  // boundary's rule.
  EXPECT_EQ(owner_id("/v/u/Local/App/settings.ini"), "outer")
      << "the outer rule takes what the inner matcher refuses";
  EXPECT_EQ(owner_id("/v/elsewhere"), "");
  // Position alone, ignoring matchers: the deepest boundary holding the path wins, here
  // `/v/u/Local/App`.
  const auto* positional = positional_owner(task, "/v/u/Local/App/settings.ini", plan.rules);
  ASSERT_NE(positional, nullptr);
  EXPECT_EQ(plan.rules[positional->rule_index].id, "logs");

  // Rule 0 is outer; the inner and logs boundaries lie below its root.
  EXPECT_FALSE(rule_owns_whole_root(plan, 0, "/v/u/Local")) << "another rule has a boundary inside";
  EXPECT_TRUE(rule_owns_whole_root(plan, 1, "/v/u/Local/Browser/Cache"));
  EXPECT_FALSE(rule_owns_whole_root(plan, 1, "/v/u/Local/Browser"))
      << "not one of the rule's roots";
}

TEST(ScanPlan, AnEntryBelongsToTheBoundaryThatHoldsIt) {
  // Two roots of one rule inside another rule's root: the deeper one must not
  // take entries of the other, or their source would be a folder they are not in.
  auto plan = plan_of({make_rule("outer", C::System, {"/L"}),
                       make_rule("two", C::Application, {"/L/x", "/L/y/z"})});
  ASSERT_EQ(plan.root_tasks.size(), 1u);
  const auto* owner = owner_of_entry(plan.root_tasks[0], "/L/x/f", EntryFacts{}, plan.rules);
  ASSERT_NE(owner, nullptr);
  // The owner record carries the root that holds the entry, `/L/x`, not the rule's other root
  // `/L/y/z`.
  EXPECT_EQ(owner->path, "/L/x");
  const auto* positional = positional_owner(plan.root_tasks[0], "/L/x/d", plan.rules);
  ASSERT_NE(positional, nullptr);
  EXPECT_EQ(positional->path, "/L/x");
}

// Rule b's root lies under both "/" and `/mnt/data`; it goes to the deeper volume, giving a second
// task.
TEST(ScanPlan, VolumesSeparateTasksAndTheDeepestVolumeWins) {
  auto plan = plan_of(
      {make_rule("a", C::System, {"/"}), make_rule("b", C::Application, {"/mnt/data/cache"})},
      {"/", "/mnt/data"});
  ASSERT_EQ(plan.root_tasks.size(), 2u);
  EXPECT_EQ(plan.root_tasks[1].volume, "/mnt/data");
  EXPECT_EQ(plan.root_tasks[1].root, "/mnt/data/cache");
}

// Each rule's roots are sorted, then one is taken from each rule in turn. The first pass gives
// `/a/1`, `/b/1`, `/c/1`; g2 is then empty, so the next passes give `/a/2`, `/c/2` and then
// `/a/3`.
TEST(ScanPlan, TasksAreDealtRoundRobinOverRuleGroups) {
  auto plan = plan_of({make_rule("g1", C::Application, {"/a/3", "/a/1", "/a/2"}),
                       make_rule("g2", C::Application, {"/b/1"}),
                       make_rule("g3", C::Application, {"/c/2", "/c/1"})});
  EXPECT_EQ(task_roots(plan),
            (std::vector<std::string>{"/a/1", "/b/1", "/c/1", "/a/2", "/c/2", "/a/3"}));
}

// With `MaxDepth` 1, the root itself is descended into, but its child folder is not.
TEST(ScanPlan, TraversalStopsAtTheDepthLimitOfTheRule) {
  auto plan = plan_of({make_rule("shallow", C::Application, {"/r"}, m_number(MKind::MaxDepth, 1))});
  const RootTask& task = plan.root_tasks[0];
  EXPECT_TRUE(needs_traversal(task, "/r", plan.rules));
  EXPECT_FALSE(needs_traversal(task, "/r/sub", plan.rules));
  EXPECT_TRUE(needs_traversal(task, "/", plan.rules)) << "a folder above a boundary leads to it";
}

// Changing only the matcher's case changes `plan_id`, yet NameEquals "CACHE" still matches the
// entry "cache". `/r//./` hashes the same as `/r`.
TEST(ScanPlan, DigestFollowsTheStoredMatcherTextAndIsStable) {
  auto lower =
      plan_of({make_rule("a", C::Application, {"/r"}, m_values(MKind::NameEquals, {"cache"}))});
  auto upper =
      plan_of({make_rule("a", C::Application, {"/r"}, m_values(MKind::NameEquals, {"CACHE"}))});
  EXPECT_NE(lower.plan_id, upper.plan_id);
  EXPECT_NE(owner_of_entry(upper.root_tasks[0], "/r/cache", EntryFacts{}, upper.rules), nullptr);
  // Golden: a change to the digest's byte stream must be deliberate.
  EXPECT_EQ(lower.plan_id, "6aa85ca9e61e709da2ab24d2a47116172b6db710bf479ac8919461392800044e");
  auto same_path_spelled_differently =
      plan_of({make_rule("a", C::Application, {"/r//./"}, m_values(MKind::NameEquals, {"cache"}))});
  EXPECT_EQ(same_path_spelled_differently.plan_id, lower.plan_id)
      << "roots are hashed by their key";
}

} // namespace
} // namespace quillvane_core::cleanup::rules
