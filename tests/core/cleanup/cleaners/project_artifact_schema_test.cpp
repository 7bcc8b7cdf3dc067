// Project-artifact rule documents: the reader's messages and text form, the
// artifact declaration and marker checks, the catalog's ordered checks, and the
// embedded catalog itself.
#include "core/cleanup/cleaners/project_artifact_schema.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quillvane_core::cleanup::cleaners::project_artifact_schema {
namespace {

using rules::DocumentReadError;

// This minimal document passes both the reader and every catalog check (the first case of the
// check table expects "<ok>"), and each case below breaks it in exactly one place.
const std::string kBase = R"(id = "project.example-build"
schema_version = 1
rule_version = 1
platforms = ["macos", "windows"]
category = "development"
risk = "recoverable"
default_selected = false

[match]
file_names_any = ["example.json"]

[[artifacts]]
kind = "relativeDirectory"
path = "out"

[verification]
lifecycle = "verified"
evidence = ["https://example.org/docs"]
verified_at = "2026-07-31"
)";

// The base document with the first occurrence of `from` replaced by `to`.
std::string changed(std::string_view from, std::string_view to, std::string text = kBase) {
  // A `from` text that is not found fails the test here. The document is then returned unchanged,
  // so the case still runs and its mismatch is reported as well.
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// "<ok>" stands for a successful read, so successes and error messages can share one expected
// column.
std::string read_message(const std::string& text) {
  auto read = parse_project_artifact_rule_document(text);
  return read ? std::string("<ok>") : read.error().message;
}

TEST(ProjectArtifactReader, ReadsTheBaseDocumentIntoItsValues) {
  auto read = parse_project_artifact_rule_document(kBase);
  ASSERT_TRUE(read) << reader_error_text(read.error());
  EXPECT_EQ(read->id, "project.example-build");
  EXPECT_EQ(read->platforms, (std::vector<std::string>{"macos", "windows"}));
  EXPECT_EQ(read->match.file_names_any, std::vector<std::string>{"example.json"});
  // List fields absent from the match table read as empty lists.
  EXPECT_TRUE(read->match.file_suffixes_any.empty());
  ASSERT_EQ(read->artifacts.size(), 1U);
  EXPECT_EQ(std::get<RelativeDirectory>(read->artifacts[0]).path, "out");
  EXPECT_EQ(read->verification.verified_at, "2026-07-31");
}

TEST(ProjectArtifactReader, MessagesOfFaultyDocuments) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // Removing the match table alone gives a missing `match`.
  const std::string without_match = changed("[match]\nfile_names_any = [\"example.json\"]\n", "");
  // With both `risk` and `verification` removed, only `risk` is named, so missing fields are
  // reported in declaration order and only the first one.
  const std::string without_risk_and_verification =
      changed("risk = \"recoverable\"\n", "",
              changed("[verification]\nlifecycle = \"verified\"\nevidence = "
                      "[\"https://example.org/docs\"]\nverified_at = \"2026-07-31\"\n",
                      ""));
  // The reader only checks shape and types. Empty platforms, an empty match table, any quoted date
  // text and the largest u32 all read fine, and the catalog checks later catch meaning. Keys are
  // case-sensitive, and unknown keys list the allowed keys in declaration order. The two "visited"
  // cases show the first fault met in file order wins, and an unknown key is reported before a
  // field is found missing.
  const std::vector<Case> cases = {
      {"empty text", "", "missing field `id`"},
      {"no match table", without_match, "missing field `match`"},
      {"risk named before verification", without_risk_and_verification, "missing field `risk`"},
      {"empty match table", changed("file_names_any = [\"example.json\"]\n", ""), "<ok>"},
      {"declarative key at the top",
       changed("default_selected = false",
               "recommended_selected = false\ndefault_selected = false"),
       "unknown field `recommended_selected`, expected one of `id`, `schema_version`, "
       "`rule_version`, `platforms`, `category`, `risk`, `default_selected`, `match`, "
       "`artifacts`, `verification`"},
      {"declarative key in verification",
       changed("lifecycle = \"verified\"", "lifecycle = \"verified\"\nreferences = []"),
       "unknown field `references`, expected one of `lifecycle`, `evidence`, `verified_at`"},
      {"unlisted key in match", changed("[match]\n", "[match]\nnames = []\n"),
       "unknown field `names`, expected one of `file_names_any`, `file_suffixes_any`, "
       "`relative_paths_all`, `relative_paths_any`"},
      {"key in capitals", changed("id = ", "ID = "),
       "unknown field `ID`, expected one of `id`, `schema_version`, `rule_version`, "
       "`platforms`, `category`, `risk`, `default_selected`, `match`, `artifacts`, "
       "`verification`"},
      {"largest u32", changed("schema_version = 1", "schema_version = 4294967295"), "<ok>"},
      {"u32 overflow", changed("schema_version = 1", "schema_version = 4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative u32", changed("rule_version = 1", "rule_version = -1"),
       "invalid value: integer `-1`, expected u32"},
      {"quoted flag", changed("default_selected = false", "default_selected = \"false\""),
       "invalid type: string \"false\", expected a boolean"},
      {"platforms as a string", changed(R"(["macos", "windows"])", "\"windows\""),
       "invalid type: string \"windows\", expected a sequence"},
      {"number in platforms", changed(R"(["macos", "windows"])", "[\"macos\", 7]"),
       "invalid type: integer `7`, expected a string"},
      {"empty platforms are read", changed(R"(["macos", "windows"])", "[]"), "<ok>"},
      {"unquoted date", changed("\"2026-07-31\"", "2026-07-31"),
       "invalid type: map, expected a string"},
      {"any quoted date text", changed("\"2026-07-31\"", "\"last week\""), "<ok>"},
      {"match as a string",
       changed("[match]\nfile_names_any = [\"example.json\"]\n", "",
               changed("id = ", "match = \"x\"\nid = ")),
       "invalid type: string \"x\", expected struct ProjectMatchSource"},
      {"repeated key", changed("risk = \"recoverable\"", "risk = \"recoverable\"\nrisk = \"x\""),
       "duplicate key"},
      {"table defined twice", kBase + "[match]\n", "duplicate key"},
      {"id visited before a later unlisted key",
       changed("id = \"project.example-build\"", "id = 5\nzone = 1"),
       "invalid type: integer `5`, expected a string"},
      {"unlisted key before a missing key", changed("id = \"project.example-build\"", "aaa = 1"),
       "unknown field `aaa`, expected one of `id`, `schema_version`, `rule_version`, "
       "`platforms`, `category`, `risk`, `default_selected`, `match`, `artifacts`, "
       "`verification`"},
      {"artifact without kind", changed("kind = \"relativeDirectory\"\n", ""),
       "missing field `kind`"},
      {"unknown artifact kind", changed("\"relativeDirectory\"", "\"glob\""),
       "unknown variant `glob`, expected `relativeDirectory` or `descendantDirectory`"},
      {"relative entry with a name", changed("path = \"out\"", "path = \"out\"\nname = \"x\""),
       "unknown field `name`, expected `path`"},
      {"descendant entry with a path",
       changed("kind = \"relativeDirectory\"", "kind = \"descendantDirectory\""),
       "unknown field `path`, expected `name` or `max_depth`"},
      {"descendant without name and depth",
       changed("kind = \"relativeDirectory\"\npath = \"out\"", "kind = \"descendantDirectory\""),
       "missing field `name`"},
      {"negative depth",
       changed("kind = \"relativeDirectory\"\npath = \"out\"",
               "kind = \"descendantDirectory\"\nname = \"x\"\nmax_depth = -1"),
       "invalid value: integer `-1`, expected u64"},
      {"fractional depth",
       changed("kind = \"relativeDirectory\"\npath = \"out\"",
               "kind = \"descendantDirectory\"\nname = \"x\"\nmax_depth = 1.5"),
       "invalid type: floating point `1.5`, expected u64"},
      {"artifact entry as a string",
       changed("[[artifacts]]\nkind = \"relativeDirectory\"\npath = \"out\"\n", "",
               changed("id = ", "artifacts = [\"out\"]\nid = ")),
       "invalid type: string \"out\", expected internally tagged enum ProjectArtifactSource"},
      {"inline artifacts are the same value",
       changed("[[artifacts]]\nkind = \"relativeDirectory\"\npath = \"out\"\n", "",
               changed("id = ",
                       "artifacts = [{ path = \"out\", kind = \"relativeDirectory\" }]\nid = ")),
       "<ok>"},
  };
  // Each case's name is printed on failure to identify the broken rule.
  for (const Case& c : cases) {
    EXPECT_EQ(read_message(c.text), c.message) << c.name;
  }
}

// Tables and keys in any order must read into an equal record.
TEST(ProjectArtifactReader, KeyOrderDoesNotChangeTheRecord) {
  const std::string reordered = R"([verification]
verified_at = "2026-07-31"
evidence = ["https://example.org/docs"]
lifecycle = "verified"

[[artifacts]]
path = "out"
kind = "relativeDirectory"

[match]
file_names_any = ["example.json"]
)";
  // TOML puts top-level keys before the first table header, so the reversed top-level keys are
  // prepended rather than appended.
  const std::string top = "default_selected = false\nrisk = \"recoverable\"\ncategory = "
                          "\"development\"\nplatforms = [\"macos\", \"windows\"]\nrule_version = "
                          "1\nschema_version = 1\nid = \"project.example-build\"\n";
  auto a = parse_project_artifact_rule_document(kBase);
  auto b = parse_project_artifact_rule_document(top + reordered);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(ProjectArtifactReader, TextFormPointsAtTheValue) {
  auto read = parse_project_artifact_rule_document(
      changed("default_selected = false", "default_selected = \"no\""));
  ASSERT_FALSE(read);
  EXPECT_EQ(reader_error_text(read.error()), "TOML parse error at line 7, column 20\n"
                                             "  |\n"
                                             "7 | default_selected = \"no\"\n"
                                             "  |                    ^^^^\n"
                                             "invalid type: string \"no\", expected a boolean\n");
  EXPECT_EQ(read.error().key_path, std::vector<std::string>{"default_selected"});

  auto empty = parse_project_artifact_rule_document("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(reader_error_text(empty.error()),
            "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `id`\n");

  // An error without a position prints only the message and a dotted key path line.
  DocumentReadError unpositioned = rules::read_error("missing field `name`");
  unpositioned.key_path = {"artifacts", "name"};
  EXPECT_EQ(reader_error_text(unpositioned), "missing field `name`\nin `artifacts.name`\n");
}

// On success a declaration yields a key, either "relative:" + path or "descendant:" + name + ":" +
// depth. Relative paths keep their spelling in the key (double slashes, "./" inside the path and
// backslashes survive). Empty, leading "./", "..", rooted, UNC and drive-qualified paths are
// rejected. Depth must be 1 to 64 inclusive, and a descendant name must be one component with no
// separator, dot entry or drive prefix.
TEST(ArtifactDeclarations, KeysAndReasons) {
  struct Case {
    ProjectArtifactSource declaration;
    const char* expected; // the key, or the reason after "doc.toml: "
  };
  const std::vector<Case> cases = {
      {RelativeDirectory{"build"}, "relative:build"},
      {RelativeDirectory{"a//b/"}, "relative:a//b/"},
      {RelativeDirectory{"a/./b"}, "relative:a/./b"},
      {RelativeDirectory{"a\\b"}, "relative:a\\b"},
      {RelativeDirectory{""}, "artifact path must be a normalized relative path"},
      {RelativeDirectory{"./build"}, "artifact path must be a normalized relative path"},
      {RelativeDirectory{"a/../b"}, "artifact path must be a normalized relative path"},
      {RelativeDirectory{".."}, "artifact path must be a normalized relative path"},
      {RelativeDirectory{"/build"}, "artifact path must be a normalized relative path"},
      {RelativeDirectory{"\\build"}, "artifact path must be a normalized relative path"},
      {RelativeDirectory{R"(\\server\share\x)"},
       "artifact path must be a normalized relative path"},
      {RelativeDirectory{"C:build"}, "artifact path must be a normalized relative path"},
      {RelativeDirectory{"C:\\build"}, "artifact path must be a normalized relative path"},
      {DescendantDirectory{"__pycache__", 1}, "descendant:__pycache__:1"},
      {DescendantDirectory{".ipynb_checkpoints", 64}, "descendant:.ipynb_checkpoints:64"},
      {DescendantDirectory{"a b.c", 32}, "descendant:a b.c:32"},
      {DescendantDirectory{"x", 0}, "descendant max_depth must be between 1 and 64"},
      {DescendantDirectory{"x", 65}, "descendant max_depth must be between 1 and 64"},
      {DescendantDirectory{"a/b", 3}, "descendant directory name must be one safe path component"},
      {DescendantDirectory{"a\\b", 3}, "descendant directory name must be one safe path component"},
      {DescendantDirectory{".", 3}, "descendant directory name must be one safe path component"},
      {DescendantDirectory{"..", 3}, "descendant directory name must be one safe path component"},
      {DescendantDirectory{"", 3}, "descendant directory name must be one safe path component"},
      {DescendantDirectory{"C:", 3}, "descendant directory name must be one safe path component"},
      {DescendantDirectory{"c:cache", 3},
       "descendant directory name must be one safe path component"},
  };
  for (const Case& c : cases) {
    auto key = validate_artifact_declaration("doc.toml", c.declaration);
    // On success the key is compared with the expected text as written. On failure the expected
    // reason gets the document-name prefix, so a wrongly accepted declaration shows its key
    // against the reason.
    const std::string got = key ? *key : key.error();
    const std::string want = key ? std::string(c.expected) : std::string("doc.toml: ") + c.expected;
    EXPECT_EQ(got, want) << c.expected;
  }
}

// One document named doc.toml is compiled as a whole catalog, returning "<ok>" or the full error
// text.
std::string compile_one(const std::string& text) {
  const ProjectArtifactDocument documents[] = {{"doc.toml", text}};
  auto compiled = compile_project_artifact_catalog(documents);
  return compiled ? std::string("<ok>") : compiled.error();
}

// Each case breaks one rule, and the expected reason is the first check to fail. The checks run in
// this order: id, schema_version (only 1), positive rule_version, platforms, category and risk,
// opt-in, markers, artifacts, then verification. The case with both a bad id and schema_version 2
// shows the id check runs first.
TEST(ProjectArtifactCatalogChecks, ReasonsInCheckOrder) {
  struct Case {
    std::string text;
    const char* reason; // after "doc.toml: ", or "<ok>"
  };
  // Ids must start with "project." followed by lowercase tokens. Tokens may be joined by dots or
  // hyphens, but a token may not be empty or begin or end with a hyphen.
  const char* id_reason = "project rule id must start with project. and use lowercase ASCII tokens";
  auto id = [](const char* value) {
    return changed("\"project.example-build\"", std::string("\"") + value + "\"");
  };
  auto markers = [](const char* table) {
    return changed("file_names_any = [\"example.json\"]", table);
  };
  // With no entries, the document gets an empty inline `artifacts = []`. Deleting the array
  // outright would fail in the reader as a missing field, while the empty list reaches the
  // catalog's "at least one artifact" check.
  auto artifacts = [](const char* entries) {
    const std::string none = changed("id = ", "artifacts = []\nid = ");
    return std::string(entries).empty()
               ? changed("[[artifacts]]\nkind = \"relativeDirectory\"\npath = \"out\"\n", "", none)
               : changed("[[artifacts]]\nkind = \"relativeDirectory\"\npath = \"out\"\n", entries);
  };
  const std::vector<Case> cases = {
      {kBase, "<ok>"},
      {id("project.a.b-c.d9"), "<ok>"},
      {id("project."), id_reason},
      {id("project.Example"), id_reason},
      {id("project..x"), id_reason},
      {id("project.x."), id_reason},
      {id("project.-x"), id_reason},
      {id("project.x-"), id_reason},
      {id("projects.x"), id_reason},
      {changed("schema_version = 1", "schema_version = 2", id("bad")), id_reason},
      {changed("schema_version = 1", "schema_version = 2"), "unsupported schema_version 2"},
      {changed("schema_version = 1", "schema_version = 0"), "unsupported schema_version 0"},
      {changed("rule_version = 1", "rule_version = 0"), "rule_version must be positive"},
      {changed(R"(["macos", "windows"])", "[]"), "platforms must contain only macos or windows"},
      {changed(R"(["macos", "windows"])", "[\"Windows\"]"),
       "platforms must contain only macos or windows"},
      {changed(R"(["macos", "windows"])", R"(["windows", "windows"])"),
       "platforms must not contain duplicates"},
      {changed("\"development\"", "\"system\""),
       "project artifacts must use category development and risk recoverable"},
      {changed("\"recoverable\"", "\"safe\""),
       "project artifacts must use category development and risk recoverable"},
      {changed("default_selected = false", "default_selected = true"),
       "project artifact rules must remain opt-in"},
      {markers("file_names_any = [\"a/b\"]"), "marker file name must be one safe path component"},
      {markers("relative_paths_all = [\"config\"]"),
       "at least one marker file name or suffix is required"},
      {markers("file_suffixes_any = [\".\"]"),
       "marker suffix must be a single extension-like suffix"},
      {markers("file_suffixes_any = [\"csproj\"]"),
       "marker suffix must be a single extension-like suffix"},
      {markers("file_suffixes_any = [\".a/b\"]"),
       "marker suffix must be a single extension-like suffix"},
      {markers("file_suffixes_any = [\".tar.gz\"]"), "<ok>"},
      {markers("file_names_any = [\"x\"]\nrelative_paths_any = [\"../up\"]"),
       "required project path must be a normalized relative path"},
      {artifacts(""), "at least one artifact directory is required"},
      {artifacts("[[artifacts]]\nkind = \"relativeDirectory\"\npath = \"/abs\"\n"),
       "artifact path must be a normalized relative path"},
      {artifacts("[[artifacts]]\nkind = \"relativeDirectory\"\npath = \"a\"\n[[artifacts]]\nkind "
                 "= \"relativeDirectory\"\npath = \"a\"\n"),
       "duplicate artifact directory definition"},
      {artifacts("[[artifacts]]\nkind = \"relativeDirectory\"\npath = \"a/b\"\n[[artifacts]]\nkind "
                 "= \"relativeDirectory\"\npath = \"a\\\\b\"\n"),
       "<ok>"},
      {artifacts("[[artifacts]]\nkind = \"descendantDirectory\"\nname = \"x\"\nmax_depth = "
                 "3\n[[artifacts]]\nkind = \"descendantDirectory\"\nname = \"x\"\nmax_depth = 4\n"),
       "<ok>"},
      {artifacts("[[artifacts]]\nkind = \"descendantDirectory\"\nname = \"x\"\nmax_depth = "
                 "3\n[[artifacts]]\nkind = \"descendantDirectory\"\nname = \"x\"\nmax_depth = 3\n"),
       "duplicate artifact directory definition"},
      {artifacts("[[artifacts]]\nkind = \"relativeDirectory\"\npath = \"..\"\n[[artifacts]]\nkind "
                 "= \"descendantDirectory\"\nname = \"x\"\nmax_depth = 0\n"),
       "artifact path must be a normalized relative path"},
      {changed("lifecycle = \"verified\"", "lifecycle = \"candidate\""),
       "verification.lifecycle must be verified"},
      {changed("[\"https://example.org/docs\"]", "[]"),
       "verification.evidence must contain HTTPS sources"},
      {changed("https://example.org/docs", "HTTPS://example.org/docs"),
       "verification.evidence must contain HTTPS sources"},
      {changed("https://example.org/docs", "http://example.org/docs"),
       "verification.evidence must contain HTTPS sources"},
      {changed("https://example.org/docs", "https://"), "<ok>"},
      {changed("2026-07-31", "2024-02-29"), "<ok>"},
      {changed("2026-07-31", "2000-02-29"), "<ok>"},
      {changed("2026-07-31", "2026-02-29"), "verification.verified_at must use YYYY-MM-DD"},
      {changed("2026-07-31", "1900-02-29"), "verification.verified_at must use YYYY-MM-DD"},
      {changed("2026-07-31", "2026-7-31"), "verification.verified_at must use YYYY-MM-DD"},
      {changed("2026-07-31", "2026/07/31"), "verification.verified_at must use YYYY-MM-DD"},
      {changed("2026-07-31", "2026-04-31"), "verification.verified_at must use YYYY-MM-DD"},
      {changed("2026-07-31", "2026-13-01"), "verification.verified_at must use YYYY-MM-DD"},
      {changed("2026-07-31", "2026-01-00"), "verification.verified_at must use YYYY-MM-DD"},
  };
  for (const Case& c : cases) {
    const std::string want =
        std::string(c.reason) == "<ok>" ? "<ok>" : std::string("doc.toml: ") + c.reason;
    EXPECT_EQ(compile_one(c.text), want) << c.text;
  }
}

// Reader failures inside a compile carry the document name followed by the full positioned text.
// Column 16 follows from the 15 characters of "rule_version = ".
TEST(ProjectArtifactCatalogChecks, ReaderFailureNamesTheDocumentAndPosition) {
  EXPECT_EQ(compile_one(changed("rule_version = 1", "rule_version = \"1\"")),
            "doc.toml: TOML parse error at line 3, column 16\n"
            "  |\n"
            "3 | rule_version = \"1\"\n"
            "  |                ^^^\n"
            "invalid type: string \"1\", expected u32\n");
}

TEST(ProjectArtifactCatalogChecks, DuplicateIdsAndSortingAndPlatformFilter) {
  const std::string a = changed("project.example-build", "project.zeta");
  const std::string b = changed(R"(["macos", "windows"])", "[\"macos\"]",
                                changed("project.example-build", "project.alpha"));
  const ProjectArtifactDocument twice[] = {{"a.toml", a}, {"b.toml", a}};
  // A repeated id is blamed on the later document.
  EXPECT_EQ(compile_project_artifact_catalog(twice).error(),
            "b.toml: duplicate project rule id project.zeta");

  // The compiled list is sorted by id, not by input order, so alpha precedes zeta.
  const ProjectArtifactDocument both[] = {{"a.toml", a}, {"b.toml", b}};
  auto compiled = compile_project_artifact_catalog(both);
  ASSERT_TRUE(compiled);
  ASSERT_EQ(compiled->size(), 2U);
  EXPECT_EQ((*compiled)[0].id, "project.alpha");
  EXPECT_EQ((*compiled)[1].id, "project.zeta");
}

// This counter records each call to the document source, showing how often the catalog builds. The
// documents are function-local statics created on the first call.
std::atomic<int> g_builds{0};
std::span<const ProjectArtifactDocument> failing_source() {
  ++g_builds;
  static const std::string kBad = changed("rule_version = 1", "rule_version = 0");
  static const std::string kMacosOnly =
      changed(R"(["macos", "windows"])", "[\"macos\"]", changed("example-build", "mac"));
  static const ProjectArtifactDocument kDocuments[] = {{"a.toml", kMacosOnly}, {"b.toml", kBad}};
  return kDocuments;
}

std::span<const ProjectArtifactDocument> mixed_source() {
  static const std::string kMacosOnly =
      changed(R"(["macos", "windows"])", "[\"macos\"]", changed("example-build", "mac"));
  static const ProjectArtifactDocument kDocuments[] = {{"a.toml", kMacosOnly}, {"b.toml", kBase}};
  return kDocuments;
}

// The counter is cleared after construction, and the first rules() call brings it to 1. So the
// build happens on first use, and the stored failure is returned again without calling the source
// a second time.
TEST(ProjectArtifactCatalogChecks, FailedBuildIsKeptAndNeverRetried) {
  ProjectArtifactCatalog catalog(&failing_source);
  g_builds = 0;
  EXPECT_EQ(catalog.rules().error(), "b.toml: rule_version must be positive");
  EXPECT_EQ(catalog.rules().error(), "b.toml: rule_version must be positive");
  EXPECT_EQ(g_builds.load(), 1);

  // Through the catalog the macOS-only rule is dropped and only the rule that also lists windows
  // remains, unlike the direct compile in the previous test.
  ProjectArtifactCatalog mixed(&mixed_source);
  auto rules = mixed.rules();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1U);
  EXPECT_EQ((*rules)[0].id, "project.example-build");
}

TEST(EmbeddedProjectArtifactCatalog, HoldsTheDocumentsOfTheTable) {
  const auto documents = embedded_project_artifact_documents();
  // The embedded table holds 31 documents, ordered by file name.
  ASSERT_EQ(documents.size(), 31U);
  EXPECT_EQ(documents.front().name, "autoconf.toml");
  EXPECT_EQ(documents.back().name, "zig.toml");

  // Every embedded document must compile. The counts below pin the table's shape: 66 relative
  // artifacts (10 of them nested with a '/'), 3 descendant artifacts all at depth 32, and how many
  // rules use each kind of marker.
  auto all = compile_project_artifact_catalog(documents);
  ASSERT_TRUE(all) << all.error();
  std::size_t relative = 0, descendant = 0, nested = 0, names = 0, suffixes = 0, all_paths = 0,
              any_paths = 0;
  for (const ProjectArtifactRule& rule : *all) {
    for (const ProjectArtifactSource& artifact : rule.artifacts) {
      if (const auto* r = std::get_if<RelativeDirectory>(&artifact)) {
        ++relative;
        if (r->path.find('/') != std::string::npos) ++nested;
      } else {
        ++descendant;
        EXPECT_EQ(std::get<DescendantDirectory>(artifact).max_depth, 32U);
      }
    }
    names += !rule.match.file_names_any.empty();
    suffixes += !rule.match.file_suffixes_any.empty();
    all_paths += !rule.match.relative_paths_all.empty();
    any_paths += !rule.match.relative_paths_any.empty();
  }
  EXPECT_EQ(relative, 66U);
  EXPECT_EQ(nested, 10U);
  EXPECT_EQ(descendant, 3U);
  EXPECT_EQ(names, 28U);
  EXPECT_EQ(suffixes, 3U);
  EXPECT_EQ(all_paths, 2U);
  EXPECT_EQ(any_paths, 2U);

  auto catalog = project_artifact_catalog();
  ASSERT_TRUE(catalog) << catalog.error();
  // The filtered catalog holds 30 of the 31 rules, and the excluded one is the cocoapods rule. The
  // strict less-than check proves both sorted order and unique ids.
  ASSERT_EQ(catalog->size(), 30U);
  EXPECT_EQ(catalog->front().id, "project.autoconf-cache");
  EXPECT_EQ(catalog->back().id, "project.zig-build-artifacts");
  for (std::size_t i = 1; i < catalog->size(); ++i) {
    EXPECT_LT((*catalog)[i - 1].id, (*catalog)[i].id);
  }
  for (const ProjectArtifactRule& rule : *catalog) {
    EXPECT_NE(rule.id, "project.cocoapods-build-artifacts");
  }
}

TEST(EmbeddedProjectArtifactCatalog, PythonDocumentReadsAsWritten) {
  const auto documents = embedded_project_artifact_documents();
  const auto python = std::find_if(documents.begin(), documents.end(),
                                   [](const auto& d) { return d.name == "python.toml"; });
  ASSERT_NE(python, documents.end());
  // The python document is read directly, without catalog checks or platform filtering.
  auto rule = parse_project_artifact_rule_document(python->text);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->id, "project.python-build-artifacts");
  // File names are kept in the order the document writes them.
  EXPECT_EQ(rule->match.file_names_any,
            (std::vector<std::string>{"pyproject.toml", "setup.py", "setup.cfg", "requirements.txt",
                                      "Pipfile", "poetry.lock"}));
  // Artifacts also keep document order, so index 5 is the relative __pypackages__ entry and index
  // 6 the __pycache__ descendant at depth 32.
  ASSERT_EQ(rule->artifacts.size(), 8U);
  EXPECT_EQ(std::get<RelativeDirectory>(rule->artifacts[5]).path, "__pypackages__");
  EXPECT_EQ(std::get<DescendantDirectory>(rule->artifacts[6]),
            (DescendantDirectory{"__pycache__", 32}));
  EXPECT_EQ(rule->verification.evidence.size(), 8U);
  EXPECT_EQ(rule->verification.verified_at, "2026-07-31");
}

} // namespace
} // namespace quillvane_core::cleanup::cleaners::project_artifact_schema
