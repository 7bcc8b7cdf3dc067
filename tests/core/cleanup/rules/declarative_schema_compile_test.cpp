// Compiling catalogs of rule documents: the three reference documents compile to
// their records, the steps run in their fixed order, and the result is all or
// nothing.
#include "core/cleanup/rules/declarative_schema.hpp"
#include "tests/core/cleanup/rule_test_support.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quillvane_core::cleanup::rules {
namespace {

using test::base_document;
using test::changed;
using test::compile_error;
using test::fixture_text;
using test::kBasePath;
using A = DeclarativeApplicabilitySource;
using M = DeclarativeMatcherSource;

// Each fixture path follows platform/category/ID.toml. fixture_text reads it from the tests'
// fixtures folder, and compilation checks it against the document's content.
constexpr const char* kUvPath = "windows/development/dev.uv-cache.toml";
constexpr const char* kChromePath = "windows/browser/browser.chrome-cache.toml";
constexpr const char* kDownloadsPath = "windows/system/system.stale-partial-downloads.toml";

// Builds the anyOf probe the reference documents use as their top-level applicability entry.
A any_of(std::vector<A> items) {
  A probe;
  probe.kind = A::Kind::AnyOf;
  probe.items = std::move(items);
  return probe;
}

// A default-built probe equals an anyRootExists probe. The base document's and the downloads
// document's probes are compared against this value.
A any_root_exists() {
  return A{};
}

// Builds a root of the default kind, which is static, holding the template text as written and not
// expanded.
DeclarativeRootSource static_root(std::string text, bool rebuildable = false) {
  DeclarativeRootSource root;
  root.template_text = std::move(text);
  root.verified_rebuildable = rebuildable;
  return root;
}

TEST(RuleCompilation, ReferenceDocumentsCompileToTheirRecords) {
  const std::string uv = fixture_text(kUvPath);
  const std::string chrome = fixture_text(kChromePath);
  const std::string downloads = fixture_text(kDownloadsPath);
  const std::vector<EmbeddedRuleDocument> records = {
      {kUvPath, uv}, {kChromePath, chrome}, {kDownloadsPath, downloads}};
  // The records come back in input order, which is why at(0), at(1) and at(2) map to the uv,
  // browser and downloads documents.
  const auto compiled = compile_declarative_rules(records);
  ASSERT_TRUE(compiled) << compiled.error();
  ASSERT_EQ(compiled->size(), 3u);

  // dev.uv-cache: a whole-root rule.
  const DeclarativeRule& uv_rule = compiled->at(0);
  // catalog_path is taken from the record, not rebuilt from the document.
  EXPECT_EQ(uv_rule.catalog_path, kUvPath);
  const DeclarativeRuleSource& u = uv_rule.document;
  EXPECT_EQ(u.id, "dev.uv-cache");
  EXPECT_EQ(u.schema_version, 3u);
  EXPECT_EQ(u.rule_version, 2u);
  EXPECT_EQ(u.platform, SourcePlatform::Windows);
  EXPECT_EQ(u.category, SourceCategory::Development);
  EXPECT_EQ(u.risk, SourceRisk::Recoverable);
  EXPECT_FALSE(u.default_selected);
  // recommended_selected stays nullopt when a document leaves it out, as the other two reference
  // documents show.
  EXPECT_EQ(u.recommended_selected, std::optional<bool>(true));
  EXPECT_EQ(u.required_stopped_processes, std::vector<std::string>{"uv"});
  A uv_tool;
  uv_tool.kind = A::Kind::ExecutableAvailable;
  uv_tool.names = {"uv.exe"};
  EXPECT_EQ(u.applicability, std::vector<A>{any_of({uv_tool, any_root_exists()})});
  EXPECT_EQ(u.roots,
            std::vector<DeclarativeRootSource>{static_root("${local_app_data}/uv/cache", true)});
  // An all matcher compiles to the default-built matcher value.
  EXPECT_EQ(u.matcher, M{});
  EXPECT_EQ(u.execution,
            (DeclarativeExecutionSource{DeclarativeExecutionSource::Kind::DeleteWholeRoot, true}));
  EXPECT_EQ(u.verification.lifecycle, SourceLifecycle::Verified);
  EXPECT_EQ(u.verification.verified_at, "2026-08-03");
  EXPECT_EQ(u.verification.verified_platform, SourcePlatform::Windows);
  EXPECT_EQ(u.verification.references.size(), 2u);

  // browser.chrome-cache: seven static roots and one child-directory root.
  const DeclarativeRuleSource& c = compiled->at(1).document;
  EXPECT_EQ(c.id, "browser.chrome-cache");
  EXPECT_EQ(c.rule_version, 1u);
  EXPECT_EQ(c.category, SourceCategory::Browser);
  EXPECT_EQ(c.risk, SourceRisk::Safe);
  EXPECT_TRUE(c.default_selected);
  EXPECT_EQ(c.recommended_selected, std::nullopt);
  EXPECT_EQ(c.required_stopped_processes,
            (std::vector<std::string>{"Google Chrome", "chrome.exe"}));
  A installed;
  installed.kind = A::Kind::ApplicationInstalled;
  installed.identifiers = {"com.google.Chrome", "Google Chrome"};
  EXPECT_EQ(c.applicability, std::vector<A>{any_of({installed, any_root_exists()})});
  // The browser roots are compared in document order: the seven static folders first, then the
  // child-directory root.
  std::vector<DeclarativeRootSource> chrome_roots;
  for (const char* name : {"ShaderCache", "GrShaderCache", "GraphiteDawnCache", "DawnGraphiteCache",
                           "DawnWebGPUCache", "component_crx_cache", "extensions_crx_cache"}) {
    chrome_roots.push_back(
        static_root(std::string("${local_app_data}/Google/Chrome/User Data/") + name));
  }
  DeclarativeRootSource profiles = static_root("${local_app_data}/Google/Chrome/User Data");
  // A child-directory root keeps its exact child names, its child-name prefixes and its suffix
  // folders as separate lists.
  profiles.kind = DeclarativeRootKind::ChildDirectories;
  profiles.child_names = {"Default", "Guest Profile", "System Profile"};
  profiles.child_prefixes = {"Profile "};
  profiles.suffixes = {"Cache",         "Code Cache",        "GPUCache",
                       "DawnCache",     "DawnGraphiteCache", "DawnWebGPUCache",
                       "GrShaderCache", "GraphiteDawnCache", "Media Cache"};
  chrome_roots.push_back(profiles);
  EXPECT_EQ(c.roots, chrome_roots);
  EXPECT_EQ(c.matcher, M{});
  EXPECT_EQ(c.execution, (DeclarativeExecutionSource{
                             DeclarativeExecutionSource::Kind::DeleteMatchingContents, true}));
  EXPECT_EQ(c.verification.verified_at, "2026-07-18");

  // system.stale-partial-downloads: a composite matcher on the Downloads folder.
  const DeclarativeRuleSource& d = compiled->at(2).document;
  EXPECT_EQ(d.id, "system.stale-partial-downloads");
  EXPECT_EQ(d.category, SourceCategory::System);
  EXPECT_EQ(d.risk, SourceRisk::Recoverable);
  EXPECT_FALSE(d.default_selected);
  EXPECT_EQ(d.recommended_selected, std::nullopt);
  EXPECT_TRUE(d.required_stopped_processes.empty());
  EXPECT_EQ(d.applicability, std::vector<A>{any_root_exists()});
  EXPECT_EQ(d.roots, std::vector<DeclarativeRootSource>{static_root("${home}/Downloads")});
  M older;
  older.kind = M::Kind::OlderThan;
  older.days = 7;
  M extensions;
  extensions.kind = M::Kind::ExtensionIn;
  extensions.values = {"crdownload", "download", "partial", "part"};
  M depth;
  depth.kind = M::Kind::MaxDepth;
  depth.depth = 3;
  M group;
  group.kind = M::Kind::AllOf;
  group.items = {older, extensions, depth};
  // The composite is kept as written: allOf with age, extensions and depth in document order.
  EXPECT_EQ(d.matcher, group);
  EXPECT_EQ(d.execution, (DeclarativeExecutionSource{
                             DeclarativeExecutionSource::Kind::DeleteMatchingContents, false}));
  EXPECT_EQ(d.verification.verified_at, "2026-07-17");
  EXPECT_TRUE(d.verification.references.empty());
}

// An empty catalog is a success with no rules, not an error.
TEST(RuleCompilation, EmptyCatalogCompilesToNoRules) {
  const auto compiled = compile_declarative_rules({});
  ASSERT_TRUE(compiled);
  EXPECT_TRUE(compiled->empty());
}

TEST(RuleCompilation, StepsReportInTheirFixedOrder) {
  const std::string path(kBasePath);
  const std::string named = "declarative rule app.example-cache";
  // Recoverable risk together with default selection is the single fault this document carries.
  // The inner changed() call is applied first.
  const std::string recoverable_default =
      changed("risk = \"safe\"", "risk = \"recoverable\"",
              changed("default_selected = false", "default_selected = true"));
  // Each case pairs a document with its catalog path and the exact message expected. "<compiled>"
  // means success. Until the path check passes a rule is named by its path, after that by its ID.
  // An ID of 128 characters compiles once its file name matches, while 129 characters is rejected.
  // Path messages show the given path, then the path the document's platform, category and ID call
  // for.
  struct Case {
    std::string text;
    std::string path;
    std::string expected;
  } cases[] = {
      {base_document(), path, "<compiled>"},
      {changed("schema_version = 3", "schema_version = 2"), path,
       "declarative rule " + path + " must use schema version 3"},
      // A fault found through the path hides every later one.
      {changed("schema_version = 3", "schema_version = 0",
               changed("rule_version = 1", "rule_version = 0")),
       path, "declarative rule " + path + " must use schema version 3"},
      {changed("rule_version = 1", "rule_version = 0"), path,
       "declarative rule " + path + " must have a positive version"},
      {changed("id = \"app.example-cache\"", "id = \"\""), path,
       "declarative rule " + path + " has an invalid ID"},
      {changed("id = \"app.example-cache\"", "id = \"App.example-cache\""), path,
       "declarative rule " + path + " has an invalid ID"},
      {changed("id = \"app.example-cache\"", "id = \"app.example cache\""), path,
       "declarative rule " + path + " has an invalid ID"},
      {changed("id = \"app.example-cache\"", "id = \"app/example\""), path,
       "declarative rule " + path + " has an invalid ID"},
      {changed("id = \"app.example-cache\"", "id = \"" + std::string(129, 'a') + "\""), path,
       "declarative rule " + path + " has an invalid ID"},
      {changed("id = \"app.example-cache\"", "id = \"" + std::string(128, 'a') + "\""),
       "windows/application/" + std::string(128, 'a') + ".toml", "<compiled>"},
      {base_document(), "windows/app.example-cache.toml",
       "declarative rules must use platform/category/ID.toml paths: windows/app.example-cache.toml "
       "-> " +
           path},
      {base_document(), "windows/application/x/app.example-cache.toml",
       "declarative rules must use platform/category/ID.toml paths: "
       "windows/application/x/app.example-cache.toml -> " +
           path},
      {base_document(), "windows/Application/app.example-cache.toml",
       "declarative rules must use platform/category/ID.toml paths: "
       "windows/Application/app.example-cache.toml -> " +
           path},
      {base_document(), "windows/application/app.example-cache.TOML",
       "declarative rules must use platform/category/ID.toml paths: "
       "windows/application/app.example-cache.TOML -> " +
           path},
      {changed("platform = \"windows\"", "platform = \"macos\""), path,
       "declarative rules must use platform/category/ID.toml paths: " + path +
           " -> macos/application/app.example-cache.toml"},
      // From here on the rule is named by its id.
      {recoverable_default, path, named + " has an unsafe default risk"},
      {changed("default_selected = false", "default_selected = true\nrecommended_selected = false"),
       path, named + " cannot disable the interactive recommendation for an automatic rule"},
      {changed("default_selected = false", "default_selected = true"), path, "<compiled>"},
      {changed("risk = \"safe\"", "risk = \"recoverable\"",
               changed("default_selected = false",
                       "default_selected = false\nrecommended_selected = true")),
       path, named + " must verify every rebuildable root before recommending recoverable cleanup"},
      {changed("risk = \"safe\"", "risk = \"recoverable\"",
               changed("default_selected = false",
                       "default_selected = false\nrecommended_selected = false")),
       path, "<compiled>"},
      {changed("risk = \"safe\"", "risk = \"recoverable\""), path, "<compiled>"},
      {changed("lifecycle = \"verified\"", "lifecycle = \"candidate\""), path,
       named + " has a lifecycle that is not allowed in production"},
      {changed("lifecycle = \"verified\"", "lifecycle = \"disabled\""), path,
       named + " has a lifecycle that is not allowed in production"},
      {changed("lifecycle = \"verified\"", "lifecycle = \"deprecated\""), path, "<compiled>"},
      {changed("verified_platform = \"windows\"", "verified_platform = \"macos\""), path,
       named + " has a mismatched verification platform"},
      {changed("evidence = \"Only the example cache folder is selected\"", "evidence = \"  \""),
       path, "verification evidence is empty or exceeds 256 bytes"},
      {changed("verified_platform = \"windows\"",
               "verified_platform = \"windows\"\nreferences = [\"http://example.org/x\"]"),
       path, named + " contains an invalid verification reference"},
      {changed("verified_at = \"2026-07-18\"", "verified_at = \"2026-7-18\""), path,
       named + " has an invalid verification date"},
      {changed("[[roots]]\ntemplate = \"${local_app_data}/Example/Cache\"\n", "",
               changed("rule_version = 1", "rule_version = 1\nroots = []")),
       path, named + " must have 1-32 roots"},
      {changed("[[applicability]]\nkind = \"anyRootExists\"\n", "",
               changed("rule_version = 1", "rule_version = 1\napplicability = []")),
       path, named + " must have 1-64 applicability probes"},
      {changed("kind = \"anyRootExists\"", "kind = \"anyOf\"\nitems = []"), path,
       named + " has invalid applicability probe parameters"},
      {changed("template = \"${local_app_data}/Example/Cache\"", "template = \"${home}\""), path,
       named + " cannot own the user home directory"},
      {changed("[matcher]\nkind = \"all\"", "[matcher]\nkind = \"olderThan\"\ndays = 0"), path,
       named + " has invalid matcher parameters"},
      {changed("kind = \"deleteMatchingContents\"", "kind = \"deleteWholeRoot\""), path,
       named + " may delete whole roots only for non-default, rebuildable static roots with an "
               "all matcher"},
      {changed("requires_app_close = false", "requires_app_close = true"), path,
       named + " has inconsistent app-close behavior and process names"},
  };
  // compile_error turns success into "<compiled>", so passing and failing documents share one
  // comparison.
  for (const Case& c : cases) {
    EXPECT_EQ(compile_error(c.text, c.path), c.expected) << c.text;
  }
}

TEST(RuleCompilation, LaterStepsOnlyAfterEarlierOnesPass) {
  const std::string named = "declarative rule app.example-cache";
  // Probes (16) before roots (17) before the matcher (18) before execution (19)
  // before processes (20).
  std::string text = changed("kind = \"anyRootExists\"", "kind = \"anyOf\"\nitems = []");
  text = changed("template = \"${local_app_data}/Example/Cache\"", "template = \"${home}\"", text);
  EXPECT_EQ(compile_error(text), named + " has invalid applicability probe parameters");
  // The probe is repaired and a zero-day matcher is added. Now the home-root error is the first
  // one left.
  text = changed("kind = \"anyOf\"\nitems = []", "kind = \"anyRootExists\"", text);
  text = changed("[matcher]\nkind = \"all\"", "[matcher]\nkind = \"olderThan\"\ndays = 0", text);
  EXPECT_EQ(compile_error(text), named + " cannot own the user home directory");
  // The root is repaired and whole-root execution is added. The matcher error still comes first.
  text = changed("template = \"${home}\"", "template = \"${local_app_data}/Example/Cache\"", text);
  text = changed("kind = \"deleteMatchingContents\"", "kind = \"deleteWholeRoot\"", text);
  EXPECT_EQ(compile_error(text), named + " has invalid matcher parameters");
  // Once the matcher is valid, the whole-root error appears even though the app-close mismatch
  // added here is also a fault.
  text = changed("days = 0", "days = 1", text);
  text = changed("requires_app_close = false", "requires_app_close = true", text);
  EXPECT_EQ(compile_error(text),
            named + " may delete whole roots only for non-default, rebuildable static roots with "
                    "an all matcher");
  // The read error is rendered behind the path.
  EXPECT_EQ(
      compile_error("id = 1\n"),
      std::string("declarative rule ") + std::string(kBasePath) +
          " has invalid TOML: TOML parse error at line 1, column 6\n  |\n1 | id = 1\n  |      "
          "^\ninvalid type: integer `1`, expected a string");
}

TEST(RuleCompilation, CatalogIsAllOrNothingAndIdsAreUniquePerPlatform) {
  const std::string good = base_document();
  // The same ID on macOS needs platform, verified platform and root template changed together, or
  // the path or verification checks would reject it first.
  const std::string mac =
      changed("${local_app_data}/Example/Cache", "${user_library}/Caches/Example",
              changed("verified_platform = \"windows\"", "verified_platform = \"macos\"",
                      changed("platform = \"windows\"", "platform = \"macos\"")));
  const std::string other = changed("id = \"app.example-cache\"", "id = \"app.other-cache\"");
  const std::string unreadable = "id = \n";
  const std::string bad_id = changed("id = \"app.example-cache\"", "id = \"Bad\"");
  const std::string mac_path = "macos/application/app.example-cache.toml";
  const std::string other_path = "windows/application/app.other-cache.toml";

  const std::vector<EmbeddedRuleDocument> both_platforms = {{kBasePath, good}, {mac_path, mac}};
  const auto compiled = compile_declarative_rules(both_platforms);
  ASSERT_TRUE(compiled) << compiled.error();
  // The macOS record compiles alongside the Windows one and keeps its own catalog path.
  EXPECT_EQ(compiled->at(1).catalog_path, mac_path);

  const std::vector<EmbeddedRuleDocument> twice = {
      {kBasePath, good}, {other_path, other}, {"windows/application/app.example-cache.toml", good}};
  // The duplicate message names both paths, here the same path twice because both records use it.
  EXPECT_EQ(compile_declarative_rules(twice).error(),
            "duplicate declarative rule ID on the same platform: app.example-cache "
            "(windows/application/app.example-cache.toml / "
            "windows/application/app.example-cache.toml)");

  // A duplicate is only reported once every document passed on its own.
  const std::vector<EmbeddedRuleDocument> duplicate_then_fault = {
      {kBasePath, good}, {kBasePath, good}, {other_path, bad_id}};
  // The invalid ID in the third record is reported even though the duplicate comes before it.
  EXPECT_EQ(compile_declarative_rules(duplicate_then_fault).error(),
            "declarative rule " + other_path + " has an invalid ID");

  // The unreadable second record comes before the later duplicates and the later invalid ID, so
  // its read error is the one returned.
  const std::vector<EmbeddedRuleDocument> first_fault_wins = {{kBasePath, good},
                                                              {other_path, unreadable},
                                                              {kBasePath, good},
                                                              {kBasePath, good},
                                                              {other_path, bad_id}};
  const auto failed = compile_declarative_rules(first_fault_wins);
  ASSERT_FALSE(failed);
  // Only the start is compared, because the TOML reader's detailed message follows it.
  EXPECT_TRUE(failed.error().starts_with("declarative rule " + other_path + " has invalid TOML: "))
      << failed.error();
}

} // namespace
} // namespace quillvane_core::cleanup::rules
