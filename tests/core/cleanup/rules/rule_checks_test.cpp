// Compile checks: roots and their expansion fields, matchers, probes, processes,
// whole-root execution and the verification record.
#include "core/cleanup/rules/rule_checks.hpp"
#include "tests/core/cleanup/rule_test_support.hpp"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace quillvane_core::cleanup::rules {
namespace {

using test::value_of;

// Rule id passed to every check; rule-level messages begin with the declarative rule prefix built
// from it, capitalised in the root and expansion messages.
constexpr const char* kId = "app.example-cache";

// Parses a matcher snippet by its kind tag; on failure the snippet is recorded and a default
// matcher is returned so the check still runs.
DeclarativeMatcherSource matcher(const std::string& snippet) {
  auto read = read_matcher_tagged(value_of(snippet));
  EXPECT_TRUE(read) << snippet;
  return read ? *read : DeclarativeMatcherSource{};
}

// Parses an applicability probe snippet in the same way, returning a default probe after recording
// a failure.
DeclarativeApplicabilitySource probe(const std::string& snippet) {
  auto read = read_applicability_tagged(value_of(snippet));
  EXPECT_TRUE(read) << snippet;
  return read ? *read : DeclarativeApplicabilitySource{};
}

// Wraps leaf depth times in wrapper_open; an opener ending in [ starts an items list and is closed
// with ] }, any other with a brace. Example: depth 2 with the not opener gives not(not(leaf)),
// putting the leaf two levels below the top.
std::string nested(const std::string& wrapper_open, const std::string& leaf, int depth) {
  const std::string close = wrapper_open.ends_with("[") ? "] }" : " }";
  std::string text = leaf;
  for (int i = 0; i < depth; ++i)
    text = wrapper_open + text + close;
  return text;
}

// Accepted results become <ok> and failures give their message, so each table holds one expected
// string per row.
std::string outcome(const CheckResult& result) {
  return result ? *result : "<ok>";
}

// Builds a quoted list of count values, prefix followed by its index, e.g. values_list(2) gives [
// "v0", "v1" ]; the indices keep the values distinct so only the count limit is at stake.
std::string values_list(std::size_t count, const std::string& prefix = "v") {
  std::string list = "[";
  for (std::size_t i = 0; i < count; ++i)
    list += (i ? ", \"" : "\"") + prefix + std::to_string(i) + "\"";
  return list + "]";
}

// Nesting allows 8 levels above the top: 8 wrapping nots or anyOf groups pass and 9 fail. An allOf
// holding all under 8 nots fails because its child sits one level lower, while an empty allOf
// there has no child and fails as an empty group instead.
TEST(MatcherChecks, DepthGroupsThresholdsAndValues) {
  const std::string not_open = "{ kind = \"not\", item = ";
  const std::string named = "declarative rule app.example-cache";
  // Exactly the 256-byte limit; appending one more a makes the value one byte too long.
  const std::string v256(256, 'a');
  struct Case {
    std::string snippet;
    std::string expected;
  } cases[] = {
      {"{ kind = \"all\" }", "<ok>"},
      {"{ kind = \"allOf\", items = [{ kind = \"olderThan\", days = 7 }, { kind = \"extensionIn\", "
       "values = [\"crdownload\", \"download\", \"partial\", \"part\"] }, { kind = \"maxDepth\", "
       "depth = 3 }] }",
       "<ok>"},
      {nested(not_open, "{ kind = \"all\" }", 8), "<ok>"},
      {nested(not_open, "{ kind = \"all\" }", 9), named + " has matchers nested too deeply"},
      {nested(not_open, R"({ kind = "allOf", items = [{ kind = "all" }] })", 8),
       named + " has matchers nested too deeply"},
      {nested(not_open, "{ kind = \"allOf\", items = [] }", 8),
       named + " has invalid matcher parameters"},
      {nested("{ kind = \"anyOf\", items = [", "{ kind = \"all\" }", 8), "<ok>"},
      {nested("{ kind = \"anyOf\", items = [", "{ kind = \"all\" }", 9),
       named + " has matchers nested too deeply"},
      {"{ kind = \"olderThan\", days = 0 }", named + " has invalid matcher parameters"},
      {"{ kind = \"largerThan\", bytes = 0 }", named + " has invalid matcher parameters"},
      {"{ kind = \"smallerThan\", bytes = 0 }", named + " has invalid matcher parameters"},
      {"{ kind = \"maxDepth\", depth = 0 }", named + " has invalid matcher parameters"},
      {"{ kind = \"maxDepth\", depth = 1 }", "<ok>"},
      {"{ kind = \"anyOf\", items = [" +
           [] {
             // Builds 65 olderThan items joined by commas for a single anyOf list.
             std::string items;
             for (int i = 0; i < 65; ++i)
               items += (i ? ", " : "") + std::string("{ kind = \"olderThan\", days = 0 }");
             return items;
           }() +
           "] }",
       named + " has invalid matcher parameters"},
      {"{ kind = \"nameEquals\", values = [] }",
       named + " has an invalid number of matcher values"},
      {"{ kind = \"nameEquals\", values = " + values_list(64) + " }", "<ok>"},
      {"{ kind = \"nameEquals\", values = " + values_list(65) + " }",
       named + " has an invalid number of matcher values"},
      {R"({ kind = "nameEquals", values = [""] })", "matcher value is empty or exceeds 256 bytes"},
      {R"({ kind = "nameEquals", values = ["   "] })",
       "matcher value is empty or exceeds 256 bytes"},
      {R"({ kind = "nameEquals", values = [")" + v256 + "\"] }", "<ok>"},
      {R"({ kind = "nameEquals", values = [")" + v256 + "a\"] }",
       "matcher value is empty or exceeds 256 bytes"},
      {R"({ kind = "pathSegmentIn", values = ["a/b"] })",
       named + " name matcher cannot contain a path"},
      {R"({ kind = "extensionIn", values = [" log"] })",
       named + " name matcher cannot contain a path"},
      {R"({ kind = "extensionIn", values = ["log\u2028"] })",
       named + " name matcher cannot contain a path"},
      {R"({ kind = "nameEquals", values = ["a\u0085b"] })",
       named + " name matcher cannot contain a path"},
      {R"({ kind = "nameEquals", values = ["a\\b"] })",
       named + " name matcher cannot contain a path"},
      {R"({ kind = "nameGlob", values = ["**/x"] })",
       named + " name matcher cannot contain a path"},
      {R"({ kind = "nameGlob", values = ["**x"] })", named + " name glob does not support `**`"},
      {R"({ kind = "nameEquals", values = ["**x"] })", "<ok>"},
      {R"({ kind = "nameGlob", values = ["thumbcache_*.db", "iconcache_*.db"] })", "<ok>"},
      {R"({ kind = "extensionIn", values = ["log", "LOG"] })",
       named + " contains a duplicate matcher value"},
      {R"({ kind = "extensionIn", values = ["log", ".log"] })", "<ok>"},
  };
  // Messages about a single value carry no rule name, while rule-level ones start with it.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(check_matcher(kId, matcher(c.snippet), 0)), c.expected) << c.snippet;
  }
}

TEST(ProbeChecks, DepthGroupsValuesAndVersions) {
  // Probes share the matchers' nesting limit of 8 levels, an anyOf may hold 64 items, and an empty
  // group is invalid.
  const std::string not_open = "{ kind = \"not\", item = ";
  const std::string named = "declarative rule app.example-cache";
  // platform decides which variables a pathExists template may use: ${local_app_data} passes on
  // Windows and fails on macOS, and ${application_support} fails on Windows.
  struct Case {
    std::string snippet;
    SourcePlatform platform;
    std::string expected;
  } cases[] = {
      {"{ kind = \"anyRootExists\" }", SourcePlatform::Windows, "<ok>"},
      {"{ kind = \"anyOf\", items = [{ kind = \"applicationInstalled\", identifiers = [\"Google "
       "Chrome\", \"com.google.Chrome\"] }, { kind = \"anyRootExists\" }] }",
       SourcePlatform::Windows, "<ok>"},
      {nested(not_open, "{ kind = \"anyRootExists\" }", 8), SourcePlatform::Windows, "<ok>"},
      {nested(not_open, "{ kind = \"anyRootExists\" }", 9), SourcePlatform::Windows,
       named + " has applicability probes nested too deeply"},
      {nested("{ kind = \"allOf\", items = [", "{ kind = \"anyRootExists\" }", 8),
       SourcePlatform::Windows, "<ok>"},
      {nested("{ kind = \"allOf\", items = [", "{ kind = \"anyRootExists\" }", 9),
       SourcePlatform::Windows, named + " has applicability probes nested too deeply"},
      {R"({ kind = "anyOf", items = [{ kind = "allOf", items = [{ kind = "anyRootExists" }] }] })",
       SourcePlatform::Windows, "<ok>"},
      {"{ kind = \"anyOf\", items = [] }", SourcePlatform::Windows,
       named + " has invalid applicability probe parameters"},
      {"{ kind = \"anyOf\", items = [" +
           [] {
             // 64 anyRootExists items, the largest group size these rows accept.
             std::string items;
             for (int i = 0; i < 64; ++i)
               items += (i ? ", " : "") + std::string("{ kind = \"anyRootExists\" }");
             return items;
           }() +
           "] }",
       SourcePlatform::Windows, "<ok>"},
      {"{ kind = \"applicationInstalled\", identifiers = [] }", SourcePlatform::Windows,
       named + " has an invalid number of application identifier values"},
      {R"({ kind = "applicationInstalled", identifiers = ["Chrome", "CHROME"] })",
       SourcePlatform::Windows, named + " contains a duplicate application identifier"},
      {R"({ kind = "applicationInstalled", identifiers = [""] })", SourcePlatform::Windows,
       "application identifier is empty or exceeds 256 bytes"},
      {R"({ kind = "executableAvailable", names = ["bin/go.exe"] })", SourcePlatform::Windows,
       named + " tool probes must use executable names"},
      {R"({ kind = "executableAvailable", names = ["go.exe"] })", SourcePlatform::Windows, "<ok>"},
      {R"({ kind = "executableAvailable", names = ["go\t"] })", SourcePlatform::Windows,
       named + " has an invalid executable name"},
      {R"({ kind = "processRunning", values = [" node"] })", SourcePlatform::Windows,
       named + " has an invalid process name"},
      {R"({ kind = "processRunning", values = ["bin\\node"] })", SourcePlatform::Windows,
       named + " process probes must use process names"},
      {"{ kind = \"processRunning\", values = " + values_list(65) + " }", SourcePlatform::Windows,
       named + " has an invalid number of process name values"},
      {R"({ kind = "fileSystemIn", values = ["ntfs", "a\u0001"] })", SourcePlatform::Windows,
       named + " has an invalid probe value"},
      {R"({ kind = "capabilityAvailable", values = ["x", "X"] })", SourcePlatform::Windows,
       named + " contains a duplicate probe value"},
      {"{ kind = \"systemVersion\" }", SourcePlatform::Windows,
       named + " version probe has no range"},
      {R"({ kind = "systemVersion", minimum = "10.0.19041" })", SourcePlatform::Windows, "<ok>"},
      {R"({ kind = "systemVersion", minimum = "10", maximum_exclusive = "2" })",
       SourcePlatform::Windows, "<ok>"},
      {R"({ kind = "systemVersion", minimum = "10+1" })", SourcePlatform::Windows,
       named + " has an invalid version"},
      {R"({ kind = "systemVersion", maximum_exclusive = "beta" })", SourcePlatform::Windows,
       named + " has an invalid version"},
      {R"({ kind = "systemVersion", minimum = " " })", SourcePlatform::Windows,
       "version is empty or exceeds 256 bytes"},
      {R"({ kind = "applicationVersion", identifier = " x", minimum = "1" })",
       SourcePlatform::Windows, named + " has an invalid application identifier"},
      {R"({ kind = "applicationVersion", identifier = "x" })", SourcePlatform::Windows,
       named + " version probe has no range"},
      {R"({ kind = "applicationVersion", identifier = "x", minimum = "1.2-rc_3" })",
       SourcePlatform::Windows, "<ok>"},
      {R"({ kind = "pathExists", template = "${application_support}/x" })", SourcePlatform::Windows,
       named + " uses an applicability path unavailable on this platform"},
      {R"({ kind = "pathExists", template = "${local_app_data}/x" })", SourcePlatform::Windows,
       "<ok>"},
      {R"({ kind = "pathExists", template = "${local_app_data}/x" })", SourcePlatform::Macos,
       named + " uses an applicability path unavailable on this platform"},
      {R"({ kind = "pathExists", template = "${home}\\x" })", SourcePlatform::Windows,
       "root templates must use `/` separators: ${home}\\x"},
  };
  for (const Case& c : cases) {
    // Identifiers, names and values are compared ignoring case for duplicates; tool and process
    // probes take bare names, so a directory part is refused, and a tab or leading space makes a
    // name invalid. A version of only spaces is reported as empty, while + and a plain word are
    // refused as versions.
    EXPECT_EQ(outcome(check_applicability_probe(kId, c.platform, probe(c.snippet), 0)), c.expected)
        << c.snippet;
  }
}

TEST(ProbeChecks, CloneIsIndependent) {
  const DeclarativeApplicabilitySource original = probe(
      "{ kind = \"anyOf\", items = [{ kind = \"not\", item = { kind = \"processRunning\", values = "
      "[\"a\"] } }, { kind = \"anyRootExists\" }] }");
  // clone_applicability_probe copies the whole tree: the copy first compares equal to the
  // original, and editing the copy's nested value leaves the original at a.
  DeclarativeApplicabilitySource copy = clone_applicability_probe(original);
  EXPECT_EQ(copy, original);
  ASSERT_TRUE(copy.items.at(0).item);
  // Different addresses show the child held through a pointer was copied, not shared.
  EXPECT_NE(copy.items.at(0).item.get(), original.items.at(0).item.get());
  copy.items.at(0).item->values.at(0) = "b";
  EXPECT_EQ(original.items.at(0).item->values.at(0), "a");
}

// Reads the shared base rule document; root and execution tests copy it and vary platform,
// matcher, roots or execution.
DeclarativeRuleSource base_rule() {
  auto read = read_declarative_rule_source(test::base_document());
  EXPECT_TRUE(read);
  return read ? *read : DeclarativeRuleSource{};
}

// Parses one root entry snippet; a failure is recorded and a default root is returned.
DeclarativeRootSource root_of(const std::string& snippet) {
  auto read = read_root_entry(value_of(snippet));
  EXPECT_TRUE(read) << snippet;
  return read ? *read : DeclarativeRootSource{};
}

TEST(RootChecks, PlatformDuplicatesAndExpansionFields) {
  const std::string named = "declarative rule app.example-cache";
  const std::string capital = "Declarative rule app.example-cache";
  // An unfinished childDirectories root; each row appends its own expansion fields and closes the
  // table.
  const std::string profile = "{ template = \"${local_app_data}/Google/Chrome/User Data\", kind = "
                              "\"childDirectories\", ";
  // Expansion fields belong only to childDirectories roots, which need suffixes plus a child
  // selector (child_names, child_prefixes or include_all_children), and include_all_children rules
  // out the child lists. Child names and prefixes may not hold separators or edge spaces; suffixes
  // may hold inner / or backslash but no empty, leading, trailing or .. segment, no colon and no
  // trailing space. The 65 invalid child names fail on the count limit, so the count is checked
  // before the values.
  struct Case {
    std::string snippet;
    std::string expected;
  } cases[] = {
      {"{ template = \"${user_library}/Caches/x\" }",
       named + " uses path variable ${user_library}, which is not available on windows"},
      {R"({ template = "${local_app_data}/Tool\\Cache" })",
       "root templates must use `/` separators: ${local_app_data}/Tool\\Cache"},
      {R"({ template = "${local_app_data}/x/Cache", suffixes = ["a"] })",
       capital + " gives expansion fields to a static root"},
      {"{ template = \"${local_app_data}/x/Cache\", include_all_children = true }",
       capital + " gives expansion fields to a static root"},
      {profile + "include_all_children = true }",
       capital + " has an incomplete child-directory root"},
      {profile + R"(include_all_children = true, child_names = ["a"], suffixes = ["Cache"] })",
       capital + " combines all-child expansion with redundant filters"},
      {profile + "child_names = [\"Default\"] }",
       capital + " has an incomplete child-directory root"},
      {profile + "suffixes = [\"Cache\"] }", capital + " has an incomplete child-directory root"},
      {profile + R"(child_prefixes = ["Profile "], suffixes = ["Cache"] })", "<ok>"},
      {profile + "child_names = " + values_list(64) + ", suffixes = [\"Cache\"] }", "<ok>"},
      {profile + "child_names = " + values_list(65, " bad/") + ", suffixes = [\"Cache\"] }",
       capital + " exceeds root expansion limits"},
      {profile + R"(child_names = [""], suffixes = ["Cache"] })",
       "child name is empty or exceeds 256 bytes"},
      {profile + R"(child_names = ["a/b"], suffixes = ["Cache"] })",
       capital + " contains an invalid child name: a/b"},
      {profile + R"(child_names = ["Default "], suffixes = ["Cache"] })",
       capital + " contains an invalid child name: Default "},
      {profile + R"(child_prefixes = [" Profile"], suffixes = ["Cache"] })",
       capital + " contains an invalid child prefix:  Profile"},
      {profile + R"(child_prefixes = ["Pro\\file"], suffixes = ["Cache"] })",
       capital + " contains an invalid child prefix: Pro\\file"},
      {profile + R"(child_names = ["Default", "DEFAULT"], suffixes = ["Cache"] })",
       capital + " contains a duplicate child name: DEFAULT"},
      {profile + "child_names = [\"Default\"], suffixes = [\"Service Worker/CacheStorage\", "
                 "\"Shared Dictionary\\\\cache\"] }",
       "<ok>"},
      {profile + R"(child_names = ["Default"], suffixes = ["a//Cache"] })",
       capital + " contains an invalid root suffix: a//Cache"},
      {profile + R"(child_names = ["Default"], suffixes = ["/Cache"] })",
       capital + " contains an invalid root suffix: /Cache"},
      {profile + R"(child_names = ["Default"], suffixes = ["Cache/"] })",
       capital + " contains an invalid root suffix: Cache/"},
      {profile + R"(child_names = ["Default"], suffixes = ["../Cache"] })",
       capital + " contains an invalid root suffix: ../Cache"},
      {profile + R"(child_names = ["Default"], suffixes = ["C:Cache"] })",
       capital + " contains an invalid root suffix: C:Cache"},
      {profile + R"(child_names = ["Default"], suffixes = ["Cache "] })",
       capital + " contains an invalid root suffix: Cache "},
  };
  const DeclarativeRuleSource rule = base_rule();
  // seen collects the roots already checked for one rule; each row gets a fresh set so none is
  // refused as a duplicate of an earlier row.
  for (const Case& c : cases) {
    std::set<std::string> seen;
    EXPECT_EQ(outcome(check_rule_root(rule, root_of(c.snippet), seen)), c.expected) << c.snippet;
  }

  // These three share one set: the second differs only in the variable's case and is refused as an
  // unknown variable, and the third differs from the first only in path letter case and is refused
  // as a duplicate, so duplicate roots compare without regard to case.
  std::set<std::string> seen;
  EXPECT_EQ(
      outcome(check_rule_root(rule, root_of("{ template = \"${local_app_data}/X/Cache\" }"), seen)),
      "<ok>");
  EXPECT_EQ(
      outcome(check_rule_root(rule, root_of("{ template = \"${LOCAL_APP_DATA}/x/cache\" }"), seen)),
      "root template uses an unauthorized variable: LOCAL_APP_DATA");
  EXPECT_EQ(
      outcome(check_rule_root(rule, root_of("{ template = \"${local_app_data}/x/cache\" }"), seen)),
      named + " contains a duplicate root");

  // The base rule targets Windows, as the first table row's unavailable ${user_library} shows; a
  // macOS copy with an age matcher accepts a ${system_root} root.
  DeclarativeRuleSource mac = rule;
  mac.platform = SourcePlatform::Macos;
  mac.matcher = matcher("{ kind = \"olderThan\", days = 1 }");
  std::set<std::string> mac_seen;
  EXPECT_EQ(outcome(check_rule_root(
                mac, root_of("{ template = \"${system_root}/Library/Caches/x\" }"), mac_seen)),
            "<ok>");
}

TEST(RootChecks, ExpansionGoesThroughTheEngineInRootOrder) {
  const std::vector<DeclarativeRootSource> roots = {root_of("{ template = \"${temp}\" }"),
                                                    root_of("{ template = \"${home}/bad\" }"),
                                                    root_of("{ template = \"${home}/never\" }")};
  std::vector<std::string> asked;
  // Records each template asked for and fails on ${home}/bad; expand_rule_roots calls the
  // enumerator in root order and stops at the first error, so ${home}/never is never asked.
  const DynamicRootEnumerator enumerate = [&](const DeclarativeRootSource& root)
      -> std::expected<std::vector<std::filesystem::path>, std::string> {
    asked.push_back(root.template_text);
    if (root.template_text == "${home}/bad")
      return std::unexpected("failed to enumerate dynamic root x: denied");
    return std::vector<std::filesystem::path>{"/t"};
  };
  const auto expanded = expand_rule_roots(kId, roots, enumerate);
  ASSERT_FALSE(expanded);
  // The enumerator's message is returned behind the capitalised rule label and a colon.
  EXPECT_EQ(expanded.error(),
            "Declarative rule app.example-cache: failed to enumerate dynamic root x: denied");
  EXPECT_EQ(asked, (std::vector<std::string>{"${temp}", "${home}/bad"}));

  // Expansion keeps one list of paths per root, in root order.
  const auto first = expand_rule_roots(kId, std::span(roots).first(1), enumerate);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<std::vector<std::filesystem::path>>{{"/t"}}));
}

TEST(RuleChecks, ExecutionProcessesAndVerification) {
  const std::string named = "declarative rule app.example-cache";
  // DeleteWholeRoot passes only for a rule that is not selected by default, keeps the base rule's
  // matcher, and has a static root marked verified_rebuildable; each variant below breaks one of
  // these and gets the same message.
  const std::string whole_roots =
      named + " may delete whole roots only for non-default, rebuildable static roots with an all "
              "matcher";
  DeclarativeRuleSource rule = base_rule();
  rule.execution.kind = DeclarativeExecutionSource::Kind::DeleteWholeRoot;
  rule.roots = {
      root_of("{ template = \"${local_app_data}/go-build\", verified_rebuildable = true }")};
  EXPECT_EQ(outcome(check_whole_root_execution(rule)), "<ok>");
  DeclarativeRuleSource selected = rule;
  selected.default_selected = true;
  EXPECT_EQ(outcome(check_whole_root_execution(selected)), whole_roots);
  DeclarativeRuleSource matched = rule;
  matched.matcher = matcher("{ kind = \"olderThan\", days = 1 }");
  EXPECT_EQ(outcome(check_whole_root_execution(matched)), whole_roots);
  DeclarativeRuleSource children = rule;
  children.roots = {
      root_of("{ template = \"${local_app_data}/x\", kind = \"childDirectories\", "
              "include_all_children = true, suffixes = [\"c\"], verified_rebuildable = true }")};
  EXPECT_EQ(outcome(check_whole_root_execution(children)), whole_roots);
  DeclarativeRuleSource unmarked = rule;
  unmarked.roots.at(0).verified_rebuildable = false;
  EXPECT_EQ(outcome(check_whole_root_execution(unmarked)), whole_roots);
  // Even when those hold, some locations may not be deleted whole and get a message naming the
  // template, as the report folder and the models folder show.
  DeclarativeRuleSource wer = rule;
  wer.roots = {root_of("{ template = \"${program_data}/Microsoft/Windows/WER/Temp\", "
                       "verified_rebuildable = true }")};
  EXPECT_EQ(outcome(check_whole_root_execution(wer)),
            named + " may not delete the whole root: ${program_data}/Microsoft/Windows/WER/Temp");
  DeclarativeRuleSource models = rule;
  models.roots = {
      root_of("{ template = \"${local_app_data}/Tool/models\", verified_rebuildable = true }")};
  EXPECT_EQ(outcome(check_whole_root_execution(models)),
            named + " may not delete the whole root: ${local_app_data}/Tool/models");

  // App close and stopped process names must agree: requiring app close needs at least one process
  // name, and process names without app close are refused too.
  DeclarativeRuleSource processes = base_rule();
  EXPECT_EQ(outcome(check_stopped_processes(processes)), "<ok>");
  processes.execution.requires_app_close = true;
  EXPECT_EQ(outcome(check_stopped_processes(processes)),
            named + " has inconsistent app-close behavior and process names");
  processes.required_stopped_processes = {"Code.exe", "node"};
  EXPECT_EQ(outcome(check_stopped_processes(processes)), "<ok>");
  processes.execution.requires_app_close = false;
  EXPECT_EQ(outcome(check_stopped_processes(processes)),
            named + " has inconsistent app-close behavior and process names");
  processes.execution.requires_app_close = true;
  // Process names are compared ignoring case for duplicates and must be single executable names
  // with no comma, quote, separator or trailing space; a name of only spaces counts as empty, and
  // 257 bytes is one over the limit.
  const std::pair<std::vector<std::string>, std::string> process_cases[] = {
      {{"Code.exe", "code.exe"}, named + " contains a duplicate process name"},
      {{"a,b"}, named + " process names must be individual executable names"},
      {{"a\"b"}, named + " process names must be individual executable names"},
      {{"bin/a"}, named + " process names must be individual executable names"},
      {{"a "}, named + " process names must be individual executable names"},
      {{" "}, "process name is empty or exceeds 256 bytes"},
      {{std::string(257, 'p')}, "process name is empty or exceeds 256 bytes"},
  };
  for (const auto& [names, expected] : process_cases) {
    processes.required_stopped_processes = names;
    EXPECT_EQ(outcome(check_stopped_processes(processes)), expected);
  }

  // The text is measured after trimming spaces: the empty text fails, and 256 bytes with a space
  // on each side passes although the raw string is 258 bytes.
  EXPECT_EQ(outcome(check_bounded_text("verification evidence", "")),
            "verification evidence is empty or exceeds 256 bytes");
  EXPECT_EQ(outcome(check_bounded_text("verification evidence", " " + std::string(256, 'e') + " ")),
            "<ok>");

  // Up to eight references pass and a ninth exceeds the limit; an empty list also passes.
  std::vector<std::string> references;
  for (int i = 0; i < 8; ++i)
    references.push_back("https://example.org/" + std::to_string(i));
  EXPECT_EQ(outcome(check_verification_references(kId, references)), "<ok>");
  EXPECT_EQ(outcome(check_verification_references(kId, std::vector<std::string>{})), "<ok>");
  references.emplace_back("https://example.org/8");
  EXPECT_EQ(outcome(check_verification_references(kId, references)),
            named + " exceeds the verification reference limit");
  const std::string invalid = named + " contains an invalid verification reference";
  const std::vector<std::string> bad_references[] = {
      {"http://example.org"},
      {"HTTPS://example.org"},
      {"https://a b"},
      {"https:/"},
      {"https://" + std::string(1017, 'a')},
      {"https://a\u00a0b"},
      {"https://example.org/A", "https://example.org/a"}};
  for (const auto& bad : bad_references) {
    EXPECT_EQ(outcome(check_verification_references(kId, bad)), invalid) << bad.back();
  }
  const std::vector<std::string> longest = {"https://" + std::string(1016, 'a')};
  EXPECT_EQ(outcome(check_verification_references(kId, longest)), "<ok>");

  // Dates need a four-digit year, two-digit month and day joined by hyphens, a real calendar day,
  // and a year no earlier than a lower bound; leap days follow the Gregorian rule, so a year
  // divisible by 100 is a leap year only when also divisible by 400.
  for (const char* date : {"2024-02-29", "2020-01-01", "2400-02-29", "2026-12-31"}) {
    EXPECT_TRUE(is_valid_verification_date(date)) << date;
  }
  for (const char* date :
       {"2023-02-29", "2019-12-31", "2024-13-01", "2024-04-31", "2024-4-01", "2024/04/01",
        "2100-02-29", "2024-00-10", "2024-01-00", "2024-01-0a", "2024-01-011", ""}) {
    EXPECT_FALSE(is_valid_verification_date(date)) << date;
  }
}

} // namespace
} // namespace quillvane_core::cleanup::rules
