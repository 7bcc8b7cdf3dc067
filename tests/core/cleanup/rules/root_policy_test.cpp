// Where rules may clean: ownership, the Downloads folder and broad matchers, and
// the protected name tests behind them.
#include "core/cleanup/rules/protected_names.hpp"
#include "core/cleanup/rules/root_policy.hpp"
#include "tests/core/cleanup/rule_test_support.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quillvane_core::cleanup::rules {
namespace {

using test::fixture_text;
using test::value_of;

// Rule id handed to the checks; their rule-level messages start with the declarative rule prefix
// built from it, as the expected strings show.
constexpr const char* kId = "app.example-cache";

// Parses a template through validate_root_template; a failure is recorded with the text and a
// default ParsedRootTemplate is returned, so the calling check still runs and shows its own
// mismatch.
ParsedRootTemplate parsed(const std::string& text) {
  auto result = validate_root_template(text);
  EXPECT_TRUE(result) << text;
  return result ? *result : ParsedRootTemplate{};
}

// A CheckResult holds a message when the check fails; accepted results become <ok>, so a table can
// list the exact error or success in one string column.
std::string outcome(const CheckResult& result) {
  return result ? *result : "<ok>";
}

TEST(ProtectedNames, UserContentBelowTheHomeFolder) {
  // Segments are the path below the home folder, in order, and names are compared without regard
  // to case. A cloud-sync folder is protected when its name stands alone or carries a suffix after
  // the dash, but not when nothing follows the dash. Anything below .local/share is protected
  // except a few package cache folders at exactly that depth; one level deeper, or another cache
  // name there, is protected again. A VCS folder anywhere in the chain protects what lies below
  // it.
  struct Case {
    std::vector<std::string> segments;
    bool protected_content;
  } cases[] = {
      {{"OneDrive"}, true},
      {{"OneDrive - Example", "x"}, true},
      {{"onedrive -"}, false},
      {{".SSH"}, true},
      {{"Creative Cloud Files", "x"}, true},
      {{"Saved Games"}, true},
      {{"tools", "repo", ".Git", "x"}, true},
      {{".local"}, false},
      {{".local", "share", "x"}, true},
      {{".local", "SHARE"}, true},
      {{".local", "share", "NuGet", "v3-cache"}, false},
      {{".local", "share", "nuget", "HTTP-cache"}, false},
      {{".local", "share", "nuget", "plugins-cache"}, true},
      {{".local", "share", "nuget", "v3-cache", "x"}, true},
      {{".local", "state", "x"}, false},
      {{"Library", "Mail"}, true},
      {{"Library", "Mobile Documents"}, true},
      {{"Library", "Caches"}, false},
      {{"Library"}, false},
      {{"AppData", "Local", "X"}, false},
      {{".cache", "huggingface"}, false},
  };
  // The message gives only the first segment and the segment count, which is enough to tell the
  // rows apart.
  for (const Case& c : cases) {
    EXPECT_EQ(is_protected_user_content_name(c.segments), c.protected_content)
        << c.segments.front() << " (" << c.segments.size() << " segments)";
  }
  // VCS folder names match as whole names in any case, so a name that only begins with .git is not
  // one.
  for (const char* name : {".git", ".HG", ".Svn", ".bzr"})
    EXPECT_TRUE(is_vcs_directory_name(name));
  EXPECT_FALSE(is_vcs_directory_name(".gitignore"));
  EXPECT_TRUE(is_protected_user_data_name("KeyChains"));
  // Protected data names ignore case but not spacing; a doubled space makes a different name.
  EXPECT_FALSE(is_protected_user_data_name("mobile  documents"));
}

TEST(RootPolicy, Ownership) {
  const std::string named = "declarative rule app.example-cache";
  const std::string content = named + " cannot own protected user content";
  // Ownership is judged on the parsed template before any variable is expanded. Repository
  // metadata is refused at any depth and under any variable, temp included; Documents, Pictures
  // and other personal folders under the home are refused, while Downloads passes here in any case
  // because check_downloads_policy limits it separately. ${user_library} itself passes, a
  // protected folder under it is refused, and Caches below it is allowed.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"${home}/.git/x", named + " cannot own repository metadata"},
      {"${local_app_data}/Tool/.SVN", named + " cannot own repository metadata"},
      {"${temp}/.hg", named + " cannot own repository metadata"},
      {"${home}", named + " cannot own the user home directory"},
      {"${home}/Documents/X", content},
      {"${home}/OneDrive - Example/X", content},
      {"${home}/.ssh", content},
      {"${home}/Library/Mail", content},
      {"${home}/.local/share/x", content},
      {"${home}/Pictures", content},
      {"${home}/.local/share/NuGet/v3-cache", "<ok>"},
      {"${home}/AppData/Local/X", "<ok>"},
      {"${home}/Downloads", "<ok>"},
      {"${home}/downloads", "<ok>"},
      {"${user_library}/Safari", named + " cannot own protected Library content"},
      {"${user_library}/Caches/X", "<ok>"},
      {"${user_library}", "<ok>"},
      {"${program_data}/Microsoft", "<ok>"},
  };
  for (const Case& c : cases) {
    // Each row goes through parsed(), so a template that does not parse is reported as its own
    // failure before ownership is compared.
    EXPECT_EQ(outcome(check_root_ownership(kId, parsed(c.text))), c.expected) << c.text;
  }
}

// Reads the fixture for the stale partial downloads rule; each variant in the Downloads test
// starts from this rule and changes one property of it.
DeclarativeRuleSource downloads_rule() {
  auto read = read_declarative_rule_source(
      fixture_text("windows/system/system.stale-partial-downloads.toml"));
  EXPECT_TRUE(read);
  return read ? *read : DeclarativeRuleSource{};
}

TEST(RootPolicy, DownloadsIsReachedOnlyByTheStalePartialDownloadsShape) {
  const std::string general = "declarative rule system.stale-partial-downloads cannot use "
                              "Downloads as a general cleanup root";
  const std::string unsafe =
      "declarative rule system.stale-partial-downloads does not meet the Downloads safety policy";
  const ParsedRootTemplate downloads = parsed("${home}/Downloads");
  // The unchanged fixture rule is accepted at the home Downloads root; the variants below must
  // fail with the safety message unless the expectation says otherwise.
  EXPECT_EQ(outcome(check_downloads_policy(downloads_rule(), downloads)), "<ok>");

  // Applies change to every top-level item of the rule's matcher, so a variant edits only the
  // items of one kind and leaves the rest as in the fixture.
  auto with_items = [](std::function<void(DeclarativeMatcherSource&)> change) {
    DeclarativeRuleSource rule = downloads_rule();
    for (DeclarativeMatcherSource& item : rule.matcher.items)
      change(item);
    return rule;
  };
  using M = DeclarativeMatcherSource;
  // Variants that widen the rule: a lower age of 6 days, a deeper depth limit of 4, or an extra
  // pdf extension; each one is refused as unsafe.
  const DeclarativeRuleSource six_days = with_items([](M& m) {
    if (m.kind == M::Kind::OlderThan) m.days = 6;
  });
  const DeclarativeRuleSource deeper = with_items([](M& m) {
    if (m.kind == M::Kind::MaxDepth) m.depth = 4;
  });
  const DeclarativeRuleSource pdf = with_items([](M& m) {
    if (m.kind == M::Kind::ExtensionIn) m.values.emplace_back("pdf");
  });
  // Rewriting the extension list with leading dots and upper case still passes, as the expectation
  // below shows.
  const DeclarativeRuleSource dotted = with_items([](M& m) {
    if (m.kind == M::Kind::ExtensionIn) m.values = {".CRDOWNLOAD", "..part"};
  });
  // Rule-level changes: Safe risk, default selection or a different id each fail the policy, and
  // the message carries the changed id.
  DeclarativeRuleSource safe = downloads_rule();
  safe.risk = SourceRisk::Safe;
  DeclarativeRuleSource other_id = downloads_rule();
  other_id.id = "system.other-downloads";
  DeclarativeRuleSource selected = downloads_rule();
  selected.default_selected = true;
  DeclarativeRuleSource everything = downloads_rule();
  // A default-constructed matcher draws the general-root message rather than the safety message,
  // while appending a default item to the matcher's items still passes.
  everything.matcher = M{};
  DeclarativeRuleSource extra_item = downloads_rule();
  extra_item.matcher.items.push_back(M{});

  EXPECT_EQ(outcome(check_downloads_policy(six_days, downloads)), unsafe);
  EXPECT_EQ(outcome(check_downloads_policy(deeper, downloads)), unsafe);
  EXPECT_EQ(outcome(check_downloads_policy(pdf, downloads)), unsafe);
  EXPECT_EQ(outcome(check_downloads_policy(dotted, downloads)), "<ok>");
  EXPECT_EQ(outcome(check_downloads_policy(safe, downloads)), unsafe);
  EXPECT_EQ(outcome(check_downloads_policy(selected, downloads)), unsafe);
  EXPECT_EQ(outcome(check_downloads_policy(extra_item, downloads)), "<ok>");
  EXPECT_EQ(outcome(check_downloads_policy(other_id, downloads)),
            "declarative rule system.other-downloads does not meet the Downloads safety policy");
  EXPECT_EQ(outcome(check_downloads_policy(everything, downloads)), general);

  // Any capitalisation and any depth below the home folder's Downloads folder.
  for (const char* text : {"${home}/downloads", "${home}/DOWNLOADS",
                           "${home}/Downloads/Telegram Desktop", "${home}/downloads/a/b"}) {
    EXPECT_EQ(outcome(check_downloads_policy(everything, parsed(text))), general) << text;
    // A rule other than the stale-downloads rule fails the safety policy at each of these roots
    // even with the fixture's narrow matcher.
    EXPECT_EQ(outcome(check_downloads_policy(other_id, parsed(text))),
              "declarative rule system.other-downloads does not meet the Downloads safety policy")
        << text;
  }
  // Only a Downloads folder directly under ${home} is governed: the same name under another
  // variable, a name that merely contains it, or one nested inside another home folder passes even
  // with a default matcher.
  for (const char* text :
       {"${local_app_data}/Downloads", "${home}/My Downloads", "${home}/x/Downloads"}) {
    EXPECT_EQ(outcome(check_downloads_policy(everything, parsed(text))), "<ok>") << text;
  }
}

// Parses an inline-table snippet by its kind tag; a failure is recorded with the snippet and
// yields a default matcher source.
DeclarativeMatcherSource matcher(const std::string& snippet) {
  auto read = read_matcher_tagged(value_of(snippet));
  EXPECT_TRUE(read) << snippet;
  return read ? *read : DeclarativeMatcherSource{};
}

TEST(RootPolicy, BroadMatchers) {
  struct BroadCase {
    const char* snippet;
    bool broad;
  } broad_cases[] = {
      {"{ kind = \"all\" }", true},
      {R"({ kind = "not", item = { kind = "olderThan", days = 1 } })", true},
      {R"({ kind = "nameGlob", values = ["*"] })", true},
      {R"({ kind = "nameGlob", values = ["", "?*"] })", true},
      {R"({ kind = "nameGlob", values = [""] })", false},
      {R"({ kind = "nameGlob", values = ["*.log"] })", false},
      {"{ kind = \"allOf\", items = [{ kind = \"all\" }, { kind = \"not\", item = { kind = \"all\" "
       "} }] }",
       true},
      {R"({ kind = "allOf", items = [{ kind = "all" }, { kind = "olderThan", days = 1 }] })",
       false},
      {"{ kind = \"allOf\", items = [] }", true},
      {"{ kind = \"anyOf\", items = [] }", false},
      {R"({ kind = "anyOf", items = [{ kind = "olderThan", days = 1 }, { kind = "all" }] })", true},
      {"{ kind = \"olderThan\", days = 1 }", false},
  };
  // The rows show: all and both not rows are broad; a glob list is broad when any value is a
  // catch-all such as * or ?*, and an empty value alone is not; an allOf is broad when empty or
  // when every member is broad, so an age test inside makes it narrow; an anyOf is broad when a
  // member is broad and not when empty.
  for (const BroadCase& c : broad_cases)
    EXPECT_EQ(matcher_is_broad(matcher(c.snippet)), c.broad) << c.snippet;

  // A default-constructed matcher source, used as the rule's matcher for every root check below.
  const DeclarativeMatcherSource all;
  // Reads the root entry from its snippet and runs check_broad_matcher_root with the given default
  // selection and that root's own parsed template.
  auto check = [&](const std::string& root_snippet, bool default_selected) {
    auto root = read_root_entry(value_of(root_snippet));
    EXPECT_TRUE(root) << root_snippet;
    return outcome(
        check_broad_matcher_root(kId, default_selected, all, *root, parsed(root->template_text)));
  };
  // The failure message ends with the root's template text, so each expectation appends the
  // template.
  const std::string broad =
      "declarative rule app.example-cache uses a broad matcher outside an explicit cache root: ";
  // Locations recognised as caches, crash dumps, report queues or logs accept a broad matcher even
  // when the rule is selected by default.
  for (const char* text :
       {"${local_app_data}/CrashDumps", "${local_app_data}/Microsoft/Windows/WER/ReportArchive",
        "${program_data}/Microsoft/Windows/WER/ReportQueue", "${roaming_app_data}/App/GPUCache",
        "${home}/.cache/sccache", "${roaming_app_data}/App/logs", "${home}/.npm/_cacache",
        "${darwin_user_cache}/x"}) {
    EXPECT_EQ(check(std::string("{ template = \"") + text + "\" }", true), "<ok>") << text;
  }
  // Other locations refuse it both when selected by default, even if marked verified_rebuildable,
  // and when not selected and not marked.
  for (const char* text : {"${temp}", "${program_files}/X/Cache", "${local_app_data}/Tool/Data",
                           "${home}/Tools/Data", "${roaming_app_data}/App/Cookies/Cache",
                           "${home}/Documents/Cache", "${program_data}/Microsoft/Windows/WER"}) {
    EXPECT_EQ(
        check(std::string("{ template = \"") + text + "\", verified_rebuildable = true }", true),
        broad + text)
        << text;
    EXPECT_EQ(check(std::string("{ template = \"") + text + "\" }", false), broad + text) << text;
  }
  // A verified_rebuildable root can take a broad matcher only when the rule is not selected by
  // default; a folder named Data passes on that basis, while one named models is refused even
  // then.
  EXPECT_EQ(
      check("{ template = \"${local_app_data}/go-build\", verified_rebuildable = true }", false),
      "<ok>");
  EXPECT_EQ(
      check("{ template = \"${local_app_data}/go-build\", verified_rebuildable = true }", true),
      broad + "${local_app_data}/go-build");
  EXPECT_EQ(check("{ template = \"${home}/Tools/Data\", verified_rebuildable = true }", false),
            "<ok>");
  EXPECT_EQ(check("{ template = \"${home}/Tools/models\", verified_rebuildable = true }", false),
            broad + "${home}/Tools/models");

  // A child-directory root for a browser profile folder whose suffixes name cache folders under
  // each chosen child; the list is left open so each use can append more suffixes and close the
  // table.
  const std::string edge =
      "{ template = \"${local_app_data}/Microsoft/Edge/User Data\", kind = "
      "\"childDirectories\", child_names = [\"Default\"], suffixes = [\"Cache\", "
      "\"Service Worker/CacheStorage\"";
  EXPECT_EQ(check(edge + "] }", true), "<ok>");
  // Adding a suffix that is not a cache location makes the root need the verified_rebuildable mark
  // and a rule that is not selected by default.
  EXPECT_EQ(check(edge + ", \"Preferences\"] }", true),
            broad + "${local_app_data}/Microsoft/Edge/User Data");
  EXPECT_EQ(check(edge + ", \"Preferences\"], verified_rebuildable = true }", false), "<ok>");

  // The TOML text carries a\\b, which reads as the suffix a\b with one backslash; the pattern
  // splits it on the backslash as it would on /.
  auto root = read_root_entry(value_of(edge + R"(, "a\\b"] })"));
  ASSERT_TRUE(root);
  // One pattern per suffix; its segments are the template path below the variable, a
  // <selected-child> placeholder, then the suffix parts.
  const auto patterns = root_check_patterns(*root, parsed(root->template_text));
  ASSERT_EQ(patterns.size(), 3u);
  EXPECT_EQ(patterns[2].segments, (std::vector<std::string>{"Microsoft", "Edge", "User Data",
                                                            "<selected-child>", "a", "b"}));
  // An empty list of locations counts as rebuildable.
  EXPECT_TRUE(is_rebuildable_location(std::vector<ParsedRootTemplate>{}));
}

} // namespace
} // namespace quillvane_core::cleanup::rules
