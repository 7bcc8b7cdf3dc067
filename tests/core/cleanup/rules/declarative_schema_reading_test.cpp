// Reading rule documents: value readers, enum words, kind-tagged entries, matcher,
// applicability, root, execution and verification entries, the top-level table,
// and the positions, key paths and rendering of a failed reading.
#include "core/cleanup/rules/declarative_schema.hpp"
#include "tests/core/cleanup/rule_test_support.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quillvane_core::cleanup::rules {
namespace {

using test::base_document;
using test::changed;
using test::value_of;

using Reader = std::function<std::string(const DocumentValue&)>;

// Wraps a typed read function so that every case yields one string: "<ok>" when the read succeeds,
// or the error's message when it fails. The cases table can then hold one expected text per case,
// and a single EXPECT_EQ can compare them. Only the result's truth value and error() are used, so
// T plays no part in the comparison.
template <class T, class Read> Reader reader(Read read) {
  return [read](const DocumentValue& value) -> std::string {
    auto result = read(value);
    return result ? std::string("<ok>") : result.error().message;
  };
}

// One row of the reader table. The name labels a failure, read is the wrapped reader, and snippet
// is TOML value text that value_of turns into a DocumentValue before the read.
struct ReaderCase {
  const char* name;
  Reader read;
  const char* snippet;
  // The reader returns the same "<ok>" sentinel on success, so a row expecting success compares
  // equal only when the read succeeded.
  const char* expected; // "<ok>" or the message
};

// Value readers for plain scalars and lists. Their rows pin the exact wording for range and type
// faults.
const Reader kU32 = reader<std::uint32_t>(read_toml_u32);
const Reader kBool = reader<bool>(read_toml_bool);
const Reader kText = reader<std::string>(read_toml_string);
const Reader kTexts = reader<std::vector<std::string>>(read_toml_string_list);
// Each enum type goes through the same read_enum_value template. Only the list of allowed words in
// the messages differs between them.
const Reader kPlatform = reader<SourcePlatform>(read_enum_value<SourcePlatform>);
const Reader kCategory = reader<SourceCategory>(read_enum_value<SourceCategory>);
const Reader kRisk = reader<SourceRisk>(read_enum_value<SourceRisk>);
const Reader kLifecycle = reader<SourceLifecycle>(read_enum_value<SourceLifecycle>);
const Reader kRootKind = reader<DeclarativeRootKind>(read_enum_value<DeclarativeRootKind>);
// Kind-tagged readers take either a table carrying a `kind` key or an array whose first element is
// the kind word. Any remaining elements fill that variant's fields in order.
const Reader kMatcher = reader<DeclarativeMatcherSource>(read_matcher_tagged);
const Reader kProbe = reader<DeclarativeApplicabilitySource>(read_applicability_tagged);
const Reader kExecution = reader<DeclarativeExecutionSource>(read_execution_tagged);
// Verification entries are not kind-tagged. They are read as a struct from a table of named keys
// or from a positional array of at least five elements.
const Reader kVerification = reader<DeclarativeVerificationSource>(read_verification_source);
// Reads a whole sequence of root entries. One bad element fails the read, and a table or string in
// place of the sequence fails with "expected a sequence".
const Reader kRoots = reader<std::vector<DeclarativeRootSource>>(read_root_entries);

// Expected word list for an unknown matcher kind. TopLevelFaultOrder appends it to the `every`
// case's message so the long text is written once.
constexpr const char* kMatcherWordList =
    "one of `all`, `nameEquals`, `nameGlob`, `extensionIn`, `pathSegmentIn`, `olderThan`, "
    "`largerThan`, `smallerThan`, `maxDepth`, `allOf`, `anyOf`, `not`";
constexpr const char* kRootKeyList =
    "one of `template`, `kind`, `child_names`, `child_prefixes`, `include_all_children`, "
    "`suffixes`, `verified_rebuildable`";
constexpr const char* kVerificationKeyList =
    "one of `lifecycle`, `evidence`, `verified_at`, `verified_platform`, `references`";

// Builds the table on the first call only, because kCases is a function-local static. Each later
// call returns the same vector.
const std::vector<ReaderCase>& reader_cases() {
  // Besides exact wording, the rows pin several reading rules. Enum words match case- and
  // space-exactly. An enum may also be written as a one-key table whose value is an empty table or
  // an empty array. Datetimes reach readers as a map, which is why dates report "invalid type:
  // map". In a table, keys are checked in byte order and the first fault wins: `alpha` is reported
  // before `item`'s type error, and `zeta` only after it. Tagged variants reject extra positional
  // elements. Root and verification structs accept trailing extras.
  static const std::vector<ReaderCase> kCases = {
      // Common value readers.
      {"u32", kU32, "3", "<ok>"},
      {"u32", kU32, "0x3", "<ok>"},
      {"u32", kU32, "4294967295", "<ok>"},
      {"u32", kU32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u32", kU32, "-1", "invalid value: integer `-1`, expected u32"},
      {"u32", kU32, "3.0", "invalid type: floating point `3.0`, expected u32"},
      {"u32", kU32, "1e3", "invalid type: floating point `1000.0`, expected u32"},
      {"u32", kU32, "nan", "invalid type: floating point `NaN`, expected u32"},
      {"u32", kU32, "-inf", "invalid type: floating point `-inf`, expected u32"},
      {"u32", kU32, "\"3\"", "invalid type: string \"3\", expected u32"},
      {"u32", kU32, "true", "invalid type: boolean `true`, expected u32"},
      {"u32", kU32, "[3]", "invalid type: sequence, expected u32"},
      {"u32", kU32, "{ a = 3 }", "invalid type: map, expected u32"},
      {"u32", kU32, "1979-05-27", "invalid type: map, expected u32"},
      {"bool", kBool, "\"true\"", "invalid type: string \"true\", expected a boolean"},
      {"text", kText, "false", "invalid type: boolean `false`, expected a string"},
      {"text escapes", kText, "7", "invalid type: integer `7`, expected a string"},
      {"list", kTexts, "[]", "<ok>"},
      {"list", kTexts, "\"a.exe\"", "invalid type: string \"a.exe\", expected a sequence"},
      {"list", kTexts, "[\"a.exe\", 1]", "invalid type: integer `1`, expected a string"},
      {"list escapes", kTexts, R"(["a\"b\\c\n\u0001\u0085"])", "<ok>"},
      {"found escapes", kU32, R"("a\"b\\c\n\t\u0001\u0085é")",
       "invalid type: string \"a\\\"b\\\\c\\n\\t\\u{1}\\u{85}é\", expected u32"},

      // Enum words.
      {"platform", kPlatform, "\"windows\"", "<ok>"},
      {"platform", kPlatform, "\"Windows\"",
       "unknown variant `Windows`, expected `macos` or `windows`"},
      {"platform", kPlatform, "\"WINDOWS\"",
       "unknown variant `WINDOWS`, expected `macos` or `windows`"},
      {"platform", kPlatform, "\" windows\"",
       "unknown variant ` windows`, expected `macos` or `windows`"},
      {"platform", kPlatform, "\"windows \"",
       "unknown variant `windows `, expected `macos` or `windows`"},
      {"platform", kPlatform, "\"\"", "unknown variant ``, expected `macos` or `windows`"},
      {"platform", kPlatform, "{ windows = {} }", "<ok>"},
      {"platform", kPlatform, "{ windows = [] }", "<ok>"},
      {"platform", kPlatform, "{ windows = 1 }", "expected table, found integer"},
      {"platform", kPlatform, "{ windows = \"x\" }", "expected table, found string"},
      {"platform", kPlatform, "{ windows = 1.5 }", "expected table, found float"},
      {"platform", kPlatform, "{ windows = true }", "expected table, found boolean"},
      {"platform", kPlatform, "{ windows = 07:32:00 }", "expected table, found datetime"},
      {"platform", kPlatform, "{ windows = { a = 1 } }", "expected empty table"},
      {"platform", kPlatform, "{ windows = [1] }", "expected empty array"},
      {"platform", kPlatform, "{ linux = 1 }",
       "unknown variant `linux`, expected `macos` or `windows`"},
      {"platform", kPlatform, "{}", "wanted exactly 1 element, found 0 elements"},
      {"platform", kPlatform, "{ macos = {}, windows = {} }",
       "wanted exactly 1 element, more than 1 element"},
      {"platform", kPlatform, "[\"windows\"]", "wanted string or table"},
      {"platform", kPlatform, "1", "wanted string or table"},
      {"platform", kPlatform, "true", "wanted string or table"},
      {"platform", kPlatform, "1979-05-27T07:32:00Z", "wanted string or table"},
      {"category", kCategory, "\"apps\"",
       "unknown variant `apps`, expected one of `system`, `browser`, `application`, "
       "`development`, `ai`, `container`"},
      {"risk", kRisk, "\"highImpact\"", "<ok>"},
      {"risk", kRisk, "\"high_impact\"",
       "unknown variant `high_impact`, expected one of `safe`, `recoverable`, `highImpact`"},
      {"risk", kRisk, "\"highimpact\"",
       "unknown variant `highimpact`, expected one of `safe`, `recoverable`, `highImpact`"},
      {"lifecycle", kLifecycle, "\"Verified\"",
       "unknown variant `Verified`, expected one of `candidate`, `verified`, `stable`, "
       "`deprecated`, `disabled`"},
      {"root kind", kRootKind, "\"childDirectories\"", "<ok>"},
      {"root kind", kRootKind, "\"childdirectories\"",
       "unknown variant `childdirectories`, expected `static` or `childDirectories`"},

      // Kind-tagged entries, shown on the matcher.
      {"tag", kMatcher, "{ kind = \"all\" }", "<ok>"},
      {"tag", kMatcher, R"({ kind = "all", values = ["x"] })", "<ok>"},
      {"tag", kMatcher, "[\"all\"]", "<ok>"},
      {"tag", kMatcher, "[\"all\", 1]", "invalid length 1, expected 0 elements in sequence"},
      {"tag", kMatcher, R"({ values = ["x"], kind = "all" })", "<ok>"},
      {"tag", kMatcher, "{ Kind = \"all\" }", "missing field `kind`"},
      {"tag", kMatcher, "[]", "missing field `kind`"},
      {"tag", kMatcher, "1979-05-27", "missing field `kind`"},
      {"tag", kMatcher, "{ kind = \"AllOf\" }",
       "unknown variant `AllOf`, expected one of `all`, `nameEquals`, `nameGlob`, `extensionIn`, "
       "`pathSegmentIn`, `olderThan`, `largerThan`, `smallerThan`, `maxDepth`, `allOf`, "
       "`anyOf`, `not`"},
      {"tag", kMatcher, "{ kind = \" allOf\" }",
       "unknown variant ` allOf`, expected one of `all`, `nameEquals`, `nameGlob`, "
       "`extensionIn`, `pathSegmentIn`, `olderThan`, `largerThan`, `smallerThan`, `maxDepth`, "
       "`allOf`, `anyOf`, `not`"},
      {"tag", kMatcher, "{ kind = 9 }", "invalid type: integer `9`, expected variant identifier"},
      {"tag", kMatcher, "{ kind = 2.5 }",
       "invalid type: floating point `2.5`, expected variant identifier"},
      {"tag", kMatcher, "{ kind = [1] }", "invalid type: sequence, expected variant identifier"},
      {"tag", kMatcher, "{ kind = {} }", "invalid type: map, expected variant identifier"},
      {"tag", kMatcher, "{ kind = 1979-05-27 }", "invalid type: map, expected variant identifier"},
      {"tag", kMatcher, "[9]", "invalid type: integer `9`, expected variant identifier"},
      {"tag", kMatcher, "\"all\"",
       "invalid type: string \"all\", expected internally tagged enum DeclarativeMatcherSource"},
      {"tag", kMatcher, "true",
       "invalid type: boolean `true`, expected internally tagged enum DeclarativeMatcherSource"},
      {"tag", kMatcher, "5",
       "invalid type: integer `5`, expected internally tagged enum DeclarativeMatcherSource"},

      // Groups.
      {"group", kMatcher, R"({ kind = "not", items = [ { kind = "all" } ] })",
       "unknown field `items`, expected `item`"},
      {"group", kMatcher, R"({ kind = "anyOf", item = { kind = "all" } })",
       "unknown field `item`, expected `items`"},
      {"group", kMatcher, "{ kind = \"anyOf\", items = [] }", "<ok>"},
      {"group", kMatcher, "{ kind = \"anyOf\" }", "missing field `items`"},
      {"group", kMatcher, "{ kind = \"not\" }", "missing field `item`"},
      {"group", kMatcher, "{ kind = \"not\", alpha = 1, item = 5 }",
       "unknown field `alpha`, expected `item`"},
      {"group", kMatcher, "{ kind = \"not\", zeta = 1, item = 5 }",
       "invalid type: integer `5`, expected internally tagged enum DeclarativeMatcherSource"},
      {"group", kMatcher, R"({ kind = "allOf", items = { kind = "all" } })",
       "invalid type: map, expected a sequence"},
      {"group", kMatcher, R"({ kind = "allOf", items = ["all"] })",
       "invalid type: string \"all\", expected internally tagged enum DeclarativeMatcherSource"},
      {"group", kMatcher, R"(["not", { kind = "all" }])", "<ok>"},
      {"group", kMatcher, R"(["not", ["nameEquals", ["ccache.conf"]]])", "<ok>"},
      {"group", kMatcher, "[\"anyOf\"]",
       "invalid length 0, expected struct variant DeclarativeMatcherSource::AnyOf with 1 element"},
      {"group", kMatcher, "[\"not\"]",
       "invalid length 0, expected struct variant DeclarativeMatcherSource::Not with 1 element"},
      {"group", kMatcher, "[\"anyOf\", [], []]",
       "invalid length 2, expected 1 element in sequence"},
      {"group", kMatcher, "[\"anyOf\", 5, []]", "invalid type: integer `5`, expected a sequence"},
      {"group", kMatcher,
       "{ kind = \"not\", item = { kind = \"allOf\", items = [ { kind = \"not\", item = { kind = "
       "\"all\" } } ] } }",
       "<ok>"},

      // Matcher leaves.
      {"leaf", kMatcher, "{ kind = \"olderThan\", days = 14 }", "<ok>"},
      {"leaf", kMatcher, "{ kind = \"olderThan\", days = 0 }", "<ok>"},
      {"leaf", kMatcher, "{ kind = \"largerThan\", bytes = 9223372036854775807 }", "<ok>"},
      {"leaf", kMatcher, "{ kind = \"nameGlob\" }", "missing field `values`"},
      {"leaf", kMatcher, "{ kind = \"olderThan\", day = 7 }",
       "unknown field `day`, expected `days`"},
      {"leaf", kMatcher, "{ kind = \"largerThan\", days = 7 }",
       "unknown field `days`, expected `bytes`"},
      {"leaf", kMatcher, R"({ kind = "nameEquals", Values = ["x"] })",
       "unknown field `Values`, expected `values`"},
      {"leaf", kMatcher, R"({ kind = "nameEquals", values = ["x"], note = "n" })",
       "unknown field `note`, expected `values`"},
      {"leaf", kMatcher, R"({ kind = "nameEquals", note = "n", values = "tmp" })",
       "unknown field `note`, expected `values`"},
      {"leaf", kMatcher, R"({ kind = "nameEquals", zone = "n", values = "tmp" })",
       "invalid type: string \"tmp\", expected a sequence"},
      {"leaf", kMatcher, R"({ kind = "extensionIn", values = ["tmp", 1] })",
       "invalid type: integer `1`, expected a string"},
      {"leaf", kMatcher, "{ kind = \"nameEquals\", values = [] }", "<ok>"},
      {"leaf", kMatcher, "{ kind = \"olderThan\", days = -1 }",
       "invalid value: integer `-1`, expected u64"},
      {"leaf", kMatcher, "{ kind = \"olderThan\", days = 7.0 }",
       "invalid type: floating point `7.0`, expected u64"},
      {"leaf", kMatcher, R"({ kind = "smallerThan", bytes = "7" })",
       "invalid type: string \"7\", expected u64"},
      {"leaf", kMatcher, "{ kind = \"maxDepth\", depth = true }",
       "invalid type: boolean `true`, expected usize"},
      {"leaf", kMatcher, "{ kind = \"maxDepth\", depth = 1979-05-27 }",
       "invalid type: map, expected usize"},
      {"leaf", kMatcher, "[\"maxDepth\"]",
       "invalid length 0, expected struct variant DeclarativeMatcherSource::MaxDepth with 1 "
       "element"},
      {"leaf", kMatcher, "[\"olderThan\", 1, 2]",
       "invalid length 2, expected 1 element in sequence"},
      {"leaf", kMatcher, "[\"olderThan\", 1]", "<ok>"},

      // Applicability entries.
      {"probe", kProbe, "{ kind = \"anyOf\" }", "missing field `items`"},
      {"probe", kProbe, "{ kind = \"any\" }",
       "unknown variant `any`, expected one of `anyRootExists`, `pathExists`, "
       "`applicationInstalled`, `executableAvailable`, `applicationVersion`, `systemVersion`, "
       "`fileSystemIn`, `capabilityAvailable`, `processRunning`, `anyOf`, `allOf`, `not`"},
      {"probe", kProbe, "7",
       "invalid type: integer `7`, expected internally tagged enum DeclarativeApplicabilitySource"},
      {"probe", kProbe, "[\"anyRootExists\", 1]",
       "invalid length 1, expected 0 elements in sequence"},
      {"probe", kProbe, R"({ kind = "anyRootExists", template = "x" })", "<ok>"},
      {"probe", kProbe, "{ kind = \"pathExists\" }", "missing field `template`"},
      {"probe", kProbe, R"({ kind = "pathExists", Template = "x" })",
       "unknown field `Template`, expected `template`"},
      {"probe", kProbe, R"({ kind = "applicationVersion", minimum = "1" })",
       "missing field `identifier`"},
      {"probe", kProbe, R"({ kind = "applicationVersion", identifier = "x" })", "<ok>"},
      {"probe", kProbe, "{ kind = \"systemVersion\" }", "<ok>"},
      {"probe", kProbe, "{ kind = \"applicationInstalled\", identifiers = [] }", "<ok>"},
      {"probe", kProbe, R"({ kind = "processRunning", names = ["x"] })",
       "unknown field `names`, expected `values`"},
      {"probe", kProbe, R"({ kind = "systemVersion", maximum = "1" })",
       "unknown field `maximum`, expected `minimum` or `maximum_exclusive`"},
      {"probe", kProbe, R"({ kind = "applicationVersion", maximum = "1" })",
       "unknown field `maximum`, expected one of `identifier`, `minimum`, `maximum_exclusive`"},
      {"probe", kProbe, "{ kind = \"applicationVersion\", zeta = 1, beta = 2 }",
       "unknown field `beta`, expected one of `identifier`, `minimum`, `maximum_exclusive`"},
      {"probe", kProbe, R"({ kind = "executableAvailable", names = "node.exe" })",
       "invalid type: string \"node.exe\", expected a sequence"},
      {"probe", kProbe, R"({ kind = "applicationInstalled", identifiers = ["a", 2] })",
       "invalid type: integer `2`, expected a string"},
      {"probe", kProbe, R"({ kind = "applicationVersion", identifier = "x", minimum = 10 })",
       "invalid type: integer `10`, expected a string"},
      {"probe", kProbe, R"(["pathExists", "${temp}"])", "<ok>"},
      {"probe", kProbe, R"(["systemVersion", "1"])",
       "invalid length 1, expected struct variant DeclarativeApplicabilitySource::SystemVersion "
       "with 2 elements"},
      {"probe", kProbe, R"(["pathExists", "a", "b"])",
       "invalid length 2, expected 1 element in sequence"},
      {"probe", kProbe, R"(["applicationVersion", "x"])",
       "invalid length 1, expected struct variant "
       "DeclarativeApplicabilitySource::ApplicationVersion with 3 elements"},
      {"probe", kProbe, R"(["systemVersion", "1", "2", "3"])",
       "invalid length 3, expected 2 elements in sequence"},
      {"probe", kProbe, "[\"fileSystemIn\"]",
       "invalid length 0, expected struct variant DeclarativeApplicabilitySource::FileSystemIn "
       "with 1 element"},
      {"probe", kProbe, "[\"allOf\"]",
       "invalid length 0, expected struct variant DeclarativeApplicabilitySource::AllOf with 1 "
       "element"},

      // Execution entries.
      {"execution", kExecution, "[\"deleteWholeRoot\", true]", "<ok>"},
      {"execution", kExecution, "\"deleteWholeRoot\"",
       "invalid type: string \"deleteWholeRoot\", expected internally tagged enum "
       "DeclarativeExecutionSource"},
      {"execution", kExecution, "true",
       "invalid type: boolean `true`, expected internally tagged enum DeclarativeExecutionSource"},
      {"execution", kExecution, "{ deleteWholeRoot = { requires_app_close = true } }",
       "missing field `kind`"},
      {"execution", kExecution, "{ Kind = \"deleteWholeRoot\", requires_app_close = true }",
       "missing field `kind`"},
      {"execution", kExecution, "[{ kind = \"deleteWholeRoot\", requires_app_close = true }]",
       "invalid type: map, expected variant identifier"},
      {"execution", kExecution, "{ kind = \"DeleteWholeRoot\", requires_app_close = true }",
       "unknown variant `DeleteWholeRoot`, expected `deleteMatchingContents` or `deleteWholeRoot`"},
      {"execution", kExecution, "{ kind = \"deleteWholeRoot \", requires_app_close = true }",
       "unknown variant `deleteWholeRoot `, expected `deleteMatchingContents` or "
       "`deleteWholeRoot`"},
      {"execution", kExecution, "{ kind = 0, requires_app_close = true }",
       "invalid type: integer `0`, expected variant identifier"},
      {"execution", kExecution, "{ kind = \"deleteWholeRoot\" }",
       "missing field `requires_app_close`"},
      {"execution", kExecution, "{ kind = \"deleteMatchingContents\" }",
       "missing field `requires_app_close`"},
      {"execution", kExecution, "{ kind = \"deleteWholeRoot\", requires_app_close = 1 }",
       "invalid type: integer `1`, expected a boolean"},
      {"execution", kExecution, R"({ kind = "deleteWholeRoot", requires_app_close = "true" })",
       "invalid type: string \"true\", expected a boolean"},
      {"execution", kExecution, "{ kind = \"deleteWholeRoot\", requires_app_close = 1979-05-27 }",
       "invalid type: map, expected a boolean"},
      {"execution", kExecution,
       "{ kind = \"deleteWholeRoot\", requires_app_close = 1, apply = true }",
       "unknown field `apply`, expected `requires_app_close`"},
      {"execution", kExecution,
       "{ kind = \"deleteWholeRoot\", requires_app_close = 1, zone = true }",
       "invalid type: integer `1`, expected a boolean"},
      {"execution", kExecution,
       "{ kind = \"deleteWholeRoot\", requires_app_close = true, zone = true }",
       "unknown field `zone`, expected `requires_app_close`"},
      {"execution", kExecution, "[\"deleteWholeRoot\"]",
       "invalid length 0, expected struct variant DeclarativeExecutionSource::DeleteWholeRoot with "
       "1 element"},
      {"execution", kExecution, "[\"deleteMatchingContents\"]",
       "invalid length 0, expected struct variant "
       "DeclarativeExecutionSource::DeleteMatchingContents with 1 element"},
      {"execution", kExecution, "[\"deleteMatchingContents\", true, false]",
       "invalid length 2, expected 1 element in sequence"},
      {"execution", kExecution, "[]", "missing field `kind`"},
      {"execution", kExecution, "1979-05-27", "missing field `kind`"},

      // Verification entries.
      {"verification", kVerification,
       "{ lifecycle = \"verified\", evidence = \"e\", verified_at = 2026-07-17, "
       "verified_platform = \"windows\" }",
       "invalid type: map, expected a string"},
      {"verification", kVerification, R"(["verified", "e", "17 July 2026", "windows"])", "<ok>"},
      {"verification", kVerification, R"(["verified", "e", "2026-07-17"])",
       "invalid length 3, expected struct DeclarativeVerificationSource with 5 elements"},
      {"verification", kVerification, "[]",
       "invalid length 0, expected struct DeclarativeVerificationSource with 5 elements"},
      {"verification", kVerification, R"(["verified", "e", "2026-07-17", "windows", [], {}])",
       "<ok>"},
      {"verification", kVerification, "[\"verified\", 5]",
       "invalid type: integer `5`, expected a string"},
      {"verification", kVerification, R"({ lifecycle = "verified", verified_at = "d" })",
       "missing field `evidence`"},
      {"verification", kVerification, R"({ notes = "n", evidence = "e" })",
       "unknown field `notes`, expected one of `lifecycle`, `evidence`, `verified_at`, "
       "`verified_platform`, `references`"},
      {"verification", kVerification, "{ notes = \"n\", evidence = 1 }",
       "invalid type: integer `1`, expected a string"},
      {"verification", kVerification, "{ notes = \"n\", verified_at = 1 }",
       "unknown field `notes`, expected one of `lifecycle`, `evidence`, `verified_at`, "
       "`verified_platform`, `references`"},
      {"verification", kVerification, "{ Lifecycle = \"verified\" }",
       "unknown field `Lifecycle`, expected one of `lifecycle`, `evidence`, `verified_at`, "
       "`verified_platform`, `references`"},
      {"verification", kVerification, "\"x\"",
       "invalid type: string \"x\", expected struct DeclarativeVerificationSource"},
      {"verification", kVerification, "1979-05-27",
       "unknown field `$__toml_private_datetime`, expected one of `lifecycle`, `evidence`, "
       "`verified_at`, `verified_platform`, `references`"},
      {"verification", kVerification,
       "{ lifecycle = \"candidate\", evidence = \"\", verified_at = \"x\", verified_platform = "
       "\"macos\" }",
       "<ok>"},

      // Root entries.
      {"roots", kRoots, "[]", "<ok>"},
      {"roots", kRoots, "{ template = \"x\" }", "invalid type: map, expected a sequence"},
      {"roots", kRoots, "1979-05-27", "invalid type: map, expected a sequence"},
      {"roots", kRoots, "\"x\"", "invalid type: string \"x\", expected a sequence"},
      {"roots", kRoots, "[[]]",
       "invalid length 0, expected struct DeclarativeRootSource with 7 elements"},
      {"roots", kRoots, "[\"x\"]",
       "invalid type: string \"x\", expected struct DeclarativeRootSource"},
      {"roots", kRoots, "[1979-05-27]",
       "unknown field `$__toml_private_datetime`, expected one of `template`, `kind`, "
       "`child_names`, `child_prefixes`, `include_all_children`, `suffixes`, "
       "`verified_rebuildable`"},
      {"roots", kRoots, R"([{ Template = "a", template = "b" }])",
       "unknown field `Template`, expected one of `template`, `kind`, `child_names`, "
       "`child_prefixes`, `include_all_children`, `suffixes`, `verified_rebuildable`"},
      {"roots", kRoots, R"([{ aaa = 1, kind = "x", template = "t" }])",
       "unknown field `aaa`, expected one of `template`, `kind`, `child_names`, `child_prefixes`, "
       "`include_all_children`, `suffixes`, `verified_rebuildable`"},
      {"roots", kRoots, R"([{ kind = "x", template = "t", zzz = 1 }])",
       "unknown variant `x`, expected `static` or `childDirectories`"},
      {"roots", kRoots, "[{ alias = 1, kind = 5, template = \"t\" }]",
       "unknown field `alias`, expected one of `template`, `kind`, `child_names`, "
       "`child_prefixes`, `include_all_children`, `suffixes`, `verified_rebuildable`"},
      {"roots", kRoots, "[{ kind = 5, template = \"t\", zone = 1 }]", "wanted string or table"},
      {"roots", kRoots, "[{ kind = \"static\" }]", "missing field `template`"},
      {"roots", kRoots, R"([{ template = "t", kind = "childDirectories" }])", "<ok>"},
      {"roots", kRoots, R"([{ template = "t", include_all_children = "yes" }])",
       "invalid type: string \"yes\", expected a boolean"},
      {"roots", kRoots,
       R"([["t", "childDirectories", [], ["Profile "], true, ["Cache"], true, 1, {}]])", "<ok>"},
      {"roots", kRoots, R"([["t", "bogus"]])",
       "unknown variant `bogus`, expected `static` or `childDirectories`"},
      {"roots", kRoots, R"([{ template = "a" }, { template = "b" }, { template = 3 }])",
       "invalid type: integer `3`, expected a string"},
  };
  // The reference stays valid for the whole run because it refers to the function-local static.
  return kCases;
}

// Runs every row through its reader and checks the exact message, or "<ok>" for success.
TEST(DocumentReading, ReadersWordEveryFaultExactly) {
  // Many rows share a name such as "tag" or "leaf". The snippet is streamed next to the name so a
  // failing row can still be told apart.
  for (const ReaderCase& c : reader_cases()) {
    EXPECT_EQ(c.read(value_of(c.snippet)), c.expected) << c.name << ": " << c.snippet;
  }
}

// Checks decoded values, not just success, for the number forms, the kind-tagged forms and the
// optional fields.
TEST(DocumentReading, ValuesReadAsWritten) {
  // Underscore digit separators are dropped, so "3_0" reads as 30 and not as 3 or 0.
  EXPECT_EQ(*read_toml_u32(value_of("3_0")), 30u);
  EXPECT_EQ(*read_toml_u32(value_of("0x3")), 3u);
  // 9223372036854775807 is 2^63 − 1, the largest integer TOML can write. This checks it survives
  // the unsigned 64-bit read unchanged. The "u64" argument matches the type name the u64 faults
  // print.
  EXPECT_EQ(*read_toml_u64(value_of("9223372036854775807"), "u64"), 9223372036854775807ULL);

  // Values are kept in document order with duplicates and the empty string intact. NameGlob
  // reading does no dedupe or filtering here.
  const DocumentRead<DeclarativeMatcherSource> glob =
      read_matcher_tagged(value_of(R"({ kind = "nameGlob", values = ["a", "a", ""] })"));
  ASSERT_TRUE(glob);
  EXPECT_EQ(glob->kind, DeclarativeMatcherSource::Kind::NameGlob);
  EXPECT_EQ(glob->values, (std::vector<std::string>{"a", "a", ""}));

  // The same nested matcher is written as nested tables and as nested positional arrays. The two
  // reads must compare equal field for field.
  const auto table = read_matcher_tagged(
      value_of(R"({ kind = "not", item = { kind = "nameEquals", values = ["ccache.conf"] } })"));
  const auto positional =
      read_matcher_tagged(value_of(R"(["not", ["nameEquals", ["ccache.conf"]]])"));
  ASSERT_TRUE(table && positional);
  EXPECT_EQ(*table, *positional);
  // Asserted before the dereference on the next line, so an absent item stops the test instead of
  // dereferencing nothing.
  ASSERT_TRUE(table->item);
  EXPECT_EQ(table->item->values, std::vector<std::string>{"ccache.conf"});

  // The depth inside an allOf item is read as an unsigned integer. The matching row rejects true
  // as "expected usize". at(0) throws rather than reading past an empty items list.
  const auto max_depth = read_matcher_tagged(
      value_of(R"({ kind = "allOf", items = [{ kind = "maxDepth", depth = 3 }] })"));
  ASSERT_TRUE(max_depth);
  EXPECT_EQ(max_depth->items.at(0).depth, 3u);

  // requires_app_close comes before kind here. The tag is still found, which shows table entries
  // do not depend on `kind` being written first.
  const auto exec_table =
      read_execution_tagged(value_of(R"({ requires_app_close = true, kind = "deleteWholeRoot" })"));
  const auto exec_positional = read_execution_tagged(value_of(R"(["deleteWholeRoot", true])"));
  ASSERT_TRUE(exec_table && exec_positional);
  EXPECT_EQ(*exec_table, *exec_positional);
  EXPECT_EQ(exec_table->kind, DeclarativeExecutionSource::Kind::DeleteWholeRoot);
  EXPECT_TRUE(exec_table->requires_app_close);

  const auto probe_table =
      read_applicability_tagged(value_of(R"({ kind = "pathExists", template = "${temp}" })"));
  const auto probe_positional = read_applicability_tagged(value_of(R"(["pathExists", "${temp}"])"));
  ASSERT_TRUE(probe_table && probe_positional);
  EXPECT_EQ(*probe_table, *probe_positional);

  // An explicit empty minimum stays a present empty string, distinct from an absent one. The
  // unwritten maximum_exclusive reads as nullopt.
  const auto version = read_applicability_tagged(
      value_of(R"({ kind = "applicationVersion", identifier = "x", minimum = "" })"));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->minimum, std::optional<std::string>(""));
  EXPECT_EQ(version->maximum_exclusive, std::nullopt);
}

// Pins TOML 1.1 syntax the parser accepts. These are newlines and a trailing comma inside an
// inline table, the \e escape, a non-ASCII bare key and a time written without seconds.
TEST(DocumentReading, AcceptsTomlOnePointOneAdditions) {
  const auto probe = read_applicability_tagged(value_of(
      "{\n  kind = \"applicationInstalled\",\n  identifiers = [\"Caf\\u00e9\", \"x\\e\"],\n}"));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->identifiers, (std::vector<std::string>{"Café", "x\x1b"}));
  // A bare key holding é parses, and the seconds-less time 07:32 still has the DateTime kind.
  const auto document = parse_toml_document("clé = 07:32\n");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->entries.at(0).key, "clé");
  EXPECT_EQ(document->entries.at(0).value.kind, DocumentValueKind::DateTime);
}

// Checks that omitted root fields take their defaults. Those are kind Static, empty name, prefix
// and suffix lists, and both booleans false. A bare table, a fully spelled table and a one-element
// positional array must all give the same record.
TEST(DocumentReading, RootEntriesTakeTheirDefaults) {
  const auto bare = read_root_entries(value_of(R"([{ template = "t" }])"));
  const auto spelled = read_root_entries(value_of(
      R"([{ template = "t", kind = "static", child_names = [], include_all_children = false }])"));
  // A positional entry with only the template fills the remaining six fields with the same
  // defaults as the table form.
  const auto positional = read_root_entries(value_of(R"([["t"]])"));
  ASSERT_TRUE(bare && spelled && positional);
  EXPECT_EQ(*bare, *spelled);
  EXPECT_EQ(*bare, *positional);
  EXPECT_EQ(bare->at(0),
            (DeclarativeRootSource{"t", DeclarativeRootKind::Static, {}, {}, false, {}, false}));

  // Six positional elements fill every field but the last, so verified_rebuildable keeps its false
  // default. The trailing space in "Profile " is kept, not trimmed.
  const auto six = read_root_entries(
      value_of(R"([["t", "childDirectories", [], ["Profile "], true, ["Cache"]]])"));
  ASSERT_TRUE(six);
  EXPECT_EQ(
      six->at(0),
      (DeclarativeRootSource{
          "t", DeclarativeRootKind::ChildDirectories, {}, {"Profile "}, true, {"Cache"}, false}));
}

// Pins which fault wins when a whole rule document has several. Unknown keys and faults in present
// values are reported before missing keys, and keys are visited in byte order.
TEST(DocumentReading, TopLevelFaultOrder) {
  const std::string unknown_name =
      "unknown field `name`, expected one of `id`, `schema_version`, `rule_version`, "
      "`platform`, `category`, `risk`, `default_selected`, `recommended_selected`, "
      "`required_stopped_processes`, `applicability`, `roots`, `matcher`, `execution`, "
      "`verification`";
  // Reads a full document and reduces the result to "<ok>" or the bare message, with no position
  // or key path.
  auto message = [](const std::string& text) {
    const auto read = read_declarative_rule_source(text);
    return read ? std::string("<ok>") : read.error().message;
  };
  // The base document with its [matcher] table removed. The cases below use it to show a missing
  // matcher is reported only when no present key is at fault.
  const std::string without_matcher = changed("[matcher]\nkind = \"all\"\n", "");
  // For example, `name` sorts before `risk`, so with risk = 1 the unknown `name` is reported.
  // `zone` sorts after `risk`, so risk's "wanted string or table" is reported instead. That stays
  // true even with id removed, since present-key faults come first. The empty document names `id`,
  // the first key of the schema.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", "missing field `id`"},
      {base_document(), "<ok>"},
      {changed("id = \"app.example-cache\"", "name = 1"), unknown_name},
      {changed("id = \"app.example-cache\"", "ID = \"x\""),
       "unknown field `ID`, expected one of `id`, `schema_version`, `rule_version`, `platform`, "
       "`category`, `risk`, `default_selected`, `recommended_selected`, "
       "`required_stopped_processes`, `applicability`, `roots`, `matcher`, `execution`, "
       "`verification`"},
      // Missing keys: the lowest-numbered is named.
      {changed("[[roots]]\ntemplate = \"${local_app_data}/Example/Cache\"\n", "",
               changed("id = \"app.example-cache\"\n", "")),
       "missing field `id`"},
      {changed("[verification]\n", "[other]\n", without_matcher),
       "unknown field `other`, expected one of `id`, `schema_version`, `rule_version`, `platform`, "
       "`category`, `risk`, `default_selected`, `recommended_selected`, "
       "`required_stopped_processes`, `applicability`, `roots`, `matcher`, `execution`, "
       "`verification`"},
      {without_matcher.substr(0, without_matcher.find("[verification]")),
       "missing field `matcher`"},
      // Present-key faults come before missing keys; keys go in byte order.
      {changed("risk = \"safe\"", "risk = 1\nname = 1"), unknown_name},
      {changed("risk = \"safe\"", "risk = 1\nzone = 1"), "wanted string or table"},
      {changed("risk = \"safe\"", "risk = 1\nzone = 1",
               changed("id = \"app.example-cache\"\n", "")),
       "wanted string or table"},
      {changed("[execution]\nkind = \"deleteMatchingContents\"\nrequires_app_close = false\n", "",
               changed("[matcher]\nkind = \"all\"", "[matcher]\nkind = \"every\"")),
       "unknown variant `every`, expected " + std::string(kMatcherWordList)},
      {changed("[[roots]]", "[roots]"), "invalid type: map, expected a sequence"},
      {changed("[[applicability]]", "[applicability]"), "invalid type: map, expected a sequence"},
      {changed("schema_version = 3", "schema_version = -1"),
       "invalid value: integer `-1`, expected u32"},
      {changed("default_selected = false", "default_selected = \"true\""),
       "invalid type: string \"true\", expected a boolean"},
      {changed("required_stopped_processes = []", "required_stopped_processes = \"a.exe\""),
       "invalid type: string \"a.exe\", expected a sequence"},
      {"id = \"x\"\nid = \"y\"\n", "<syntax>"},
  };
  // Most cases compare the exact message. The "<syntax>" sentinel marks text that must fail to
  // parse, here a repeated key.
  for (const Case& c : cases) {
    const std::string got = message(c.text);
    // A syntax error's wording comes from the parser. Only the failure is asserted.
    if (c.expected == "<syntax>") {
      EXPECT_NE(got, "<ok>");
      continue;
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
  (void)kRootKeyList;
  (void)kVerificationKeyList;
}

// Checks that the order of keys, quoting of keys, and table versus inline or positional forms do
// not change the record that is read.
TEST(DocumentReading, SameRecordWhateverTheKeyOrderAndForm) {
  const auto base = read_declarative_rule_source(base_document());
  ASSERT_TRUE(base);
  // The base document leaves recommended_selected out and writes required_stopped_processes as an
  // empty array.
  EXPECT_EQ(base->recommended_selected, std::nullopt);
  EXPECT_TRUE(base->required_stopped_processes.empty());

  // Every section here is inline or positional and the order is reversed. Keys are double- or
  // single-quoted, rule_version is written in hex, and category is a one-key table. All of it must
  // read equal to the base record.
  const std::string reordered =
      R"("verification" = { verified_platform = "windows", verified_at = "2026-07-18", evidence = "Only the example cache folder is selected", lifecycle = "verified" }
execution = ["deleteMatchingContents", false]
matcher = ["all"]
roots = [["${local_app_data}/Example/Cache"]]
applicability = [["anyRootExists"]]
"risk" = "safe"
default_selected = false
category = { application = {} }
platform = "windows"
rule_version = 0x1
schema_version = 3
'id' = "app.example-cache"
)";
  const auto other = read_declarative_rule_source(reordered);
  // render() is streamed only when the assertion fails, to show where the reordered text broke.
  ASSERT_TRUE(other) << other.error().render();
  EXPECT_EQ(*base, *other);

  // An explicit false for recommended_selected must read as a present false, not as the absent
  // nullopt of the base.
  const auto recommended = read_declarative_rule_source(changed(
      "default_selected = false", "default_selected = false\nrecommended_selected = false"));
  ASSERT_TRUE(recommended);
  EXPECT_EQ(recommended->recommended_selected, std::optional<bool>(false));
  // Leaving required_stopped_processes out gives an empty list. That is the same record as the
  // base document's explicit [].
  const auto without_processes =
      read_declarative_rule_source(changed("required_stopped_processes = []\n", ""));
  ASSERT_TRUE(without_processes);
  EXPECT_EQ(*without_processes, *base);
}

// Positions, key paths and the rendered error.
DocumentReadError read_failure(const std::string& text) {
  // EXPECT_FALSE records an unexpected success and lets the test go on.
  const auto read = read_declarative_rule_source(text);
  EXPECT_FALSE(read.has_value()) << text;
  // If the read succeeded, a default error is returned so the caller's checks fail normally
  // instead of touching a missing error.
  return read ? DocumentReadError{} : read.error();
}

// When there is no newline, find returns npos and substr keeps the whole text.
std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// Checks that errors carry a key path and a 1-based line and column. Each position below is traced
// from the character counts in the edited line.
TEST(DocumentReading, ErrorsCarryPositionAndKeyPath) {
  const DocumentReadError lifecycle =
      read_failure(changed("lifecycle = \"verified\"", "lifecycle = \"Verified\""));
  EXPECT_EQ(lifecycle.key_path, (std::vector<std::string>{"verification", "lifecycle"}));
  // `lifecycle = ` is 12 characters, so the quoted value starts at column 13.
  EXPECT_EQ(first_line(lifecycle.render()), "TOML parse error at line 24, column 13");
  // The caret run is 10 long, the width of "Verified" with its two quotes. The underline therefore
  // covers the whole string token.
  EXPECT_EQ(lifecycle.render(),
            "TOML parse error at line 24, column 13\n"
            "   |\n"
            "24 | lifecycle = \"Verified\"\n"
            "   |             ^^^^^^^^^^\n"
            "unknown variant `Verified`, expected one of `candidate`, `verified`, `stable`, "
            "`deprecated`, `disabled`");

  // Columns count characters, not bytes: 17 characters, 21 bytes, precede the 5.
  const std::string fifth_line = "a = 1\nb = 2\nc = 3\nd = 4\nx = [\"éé\", \"éé\", 5]\n";
  DocumentRead<DocumentValue> parsed = parse_toml_document(fifth_line);
  ASSERT_TRUE(parsed);
  // Reads the last entry's value on its own, outside any rule document. The error then points at
  // the offending element 5, not at the array.
  DocumentRead<std::vector<std::string>> list = read_toml_string_list(parsed->entries.back().value);
  ASSERT_FALSE(list);
  DocumentReadError error = list.error();
  // A value-level read carries no document text, so it is attached by hand. Without it, render()
  // could not show a line and column.
  error.document_text = fifth_line;
  EXPECT_EQ(first_line(error.render()), "TOML parse error at line 5, column 18");

  // `required_stopped_processes = [` is 30 characters and `"a.exe", ` adds 9, so the bad 1 sits at
  // column 40. The key path stops at the array's own key.
  const DocumentReadError process = read_failure(
      changed("required_stopped_processes = []", "required_stopped_processes = [\"a.exe\", 1]"));
  EXPECT_EQ(process.key_path, std::vector<std::string>{"required_stopped_processes"});
  EXPECT_EQ(first_line(process.render()), "TOML parse error at line 8, column 40");

  // Deep inside applicability: the whole array; at the top-level matcher: its kind.
  const DocumentReadError deep = read_failure(changed(
      "[[applicability]]\nkind = \"anyRootExists\"\n",
      "applicability = [\n  { kind = \"anyRootExists\" },\n  { kind = \"anyOf\", items = [{ kind "
      "= \"not\", item = { kind = \"bogus\" } }] },\n]\n"));
  EXPECT_EQ(first_line(deep.render()), "TOML parse error at line 10, column 17");
  EXPECT_EQ(deep.key_path, std::vector<std::string>{"applicability"});
  const DocumentReadError element = read_failure(
      changed("[[applicability]]\nkind = \"anyRootExists\"\n",
              "applicability = [\n  { kind = \"anyRootExists\" },\n  { Kind = \"anyOf\" },\n]\n"));
  EXPECT_EQ(element.message, "missing field `kind`");
  EXPECT_EQ(first_line(element.render()), "TOML parse error at line 12, column 3");

  // For the top-level matcher table, the unknown kind points at the kind value. `kind = ` is 7
  // characters, so the value is at column 8.
  const DocumentReadError top_kind =
      read_failure(changed("[matcher]\nkind = \"all\"", "[matcher]\nkind = \"every\""));
  EXPECT_EQ(top_kind.key_path, (std::vector<std::string>{"matcher", "kind"}));
  EXPECT_EQ(first_line(top_kind.render()), "TOML parse error at line 17, column 8");
  const DocumentReadError nested_leaf = read_failure(changed(
      "[matcher]\nkind = \"all\"", "[matcher]\nkind = \"not\"\nitem = { kind = \"olderThan\" }"));
  EXPECT_EQ(nested_leaf.message, "missing field `days`");
  EXPECT_EQ(nested_leaf.key_path, std::vector<std::string>{"matcher"});
  EXPECT_EQ(first_line(nested_leaf.render()), "TOML parse error at line 16, column 1");

  // Like the matcher, an unknown execution kind points at the value after `kind = `, which is
  // column 8.
  const DocumentReadError exec_kind =
      read_failure(changed("kind = \"deleteMatchingContents\"", "kind = \"wipe\""));
  EXPECT_EQ(exec_kind.key_path, (std::vector<std::string>{"execution", "kind"}));
  EXPECT_EQ(first_line(exec_kind.render()), "TOML parse error at line 20, column 8");
  const DocumentReadError exec_key =
      read_failure(changed("requires_app_close = false", "requires_app_close = false\nzone = 1"));
  EXPECT_EQ(exec_key.message, "unknown field `zone`, expected `requires_app_close`");
  EXPECT_EQ(first_line(exec_key.render()), "TOML parse error at line 19, column 1");

  const DocumentReadError root_key =
      read_failure(changed("template = \"${local_app_data}/Example/Cache\"",
                           "template = \"${local_app_data}/Example/Cache\"\nalias = 1"));
  EXPECT_EQ(first_line(root_key.render()), "TOML parse error at line 15, column 1");
  // A missing top-level key belongs to no key, so its key path is empty.
  const DocumentReadError missing = read_failure(changed("risk = \"safe\"\n", ""));
  EXPECT_EQ(missing.message, "missing field `risk`");
  EXPECT_TRUE(missing.key_path.empty());

  // Only the prefix up to the line number is compared. The column of a syntax error is left open.
  const DocumentReadError syntax = read_failure("id = \"a\"\nrisk = = 1\n");
  EXPECT_EQ(first_line(syntax.render()).substr(0, 28), "TOML parse error at line 2, ");

  // An error built from a message alone has no document text. render() then prints the message and
  // the dotted key path on a second line, with no position header.
  DocumentReadError bare = read_error("invalid type: map, expected a string");
  bare.key_path = {"verification", "evidence"};
  EXPECT_EQ(bare.render(), "invalid type: map, expected a string\nin `verification.evidence`");
}

} // namespace
} // namespace quillvane_core::cleanup::rules
