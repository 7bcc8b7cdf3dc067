/*
 * Reads TOML rule documents into the DeclarativeRuleSource records and compiles a catalog of them
 * into checked rules. Matcher, applicability and execution entries are kind-tagged and go through
 * read_tagged. split_tagged_entry picks an index from a word list, and the alternative reader at
 * that same index reads the rest of the entry. Every reader table is a function-local static built
 * on first use, and the matcher and applicability tables recurse through the public read_*_tagged
 * functions. compile_document reads one document and runs its checks in a fixed order.
 * compile_declarative_rules runs it over every record and then looks for duplicate ids.
 */
#include "core/cleanup/rules/declarative_schema.hpp"

#include "core/cleanup/rules/document_record.hpp"
#include "core/cleanup/rules/rule_checks.hpp"

#include <array>
#include <map>
#include <set>
#include <utility>

namespace quillvane_core::cleanup::rules {
namespace {

// The position of each word must equal both its Kind value and its entry in matcher_alternatives,
// because read_tagged casts the tag index straight to Kind and also uses it to pick the reader.
// For example, "olderThan" sits at index 5, becomes Kind::OlderThan = 5, and is read by the sixth
// alternative, which requires `days`.
constexpr std::array<std::string_view, 12> kMatcherWords = {
    "all",        "nameEquals",  "nameGlob", "extensionIn", "pathSegmentIn", "olderThan",
    "largerThan", "smallerThan", "maxDepth", "allOf",       "anyOf",         "not"};
// The order here is anyOf then allOf (9, 10), unlike the matcher words, where allOf comes first.
// The enum and applicability_alternatives follow this same order, so the three must be reordered
// together.
constexpr std::array<std::string_view, 12> kApplicabilityWords = {"anyRootExists",
                                                                  "pathExists",
                                                                  "applicationInstalled",
                                                                  "executableAvailable",
                                                                  "applicationVersion",
                                                                  "systemVersion",
                                                                  "fileSystemIn",
                                                                  "capabilityAvailable",
                                                                  "processRunning",
                                                                  "anyOf",
                                                                  "allOf",
                                                                  "not"};
// Index 0 and index 1 become ExecutionKind-compatible Kind values 0 and 1 through the same cast in
// read_tagged.
constexpr std::array<std::string_view, 2> kExecutionWords = {"deleteMatchingContents",
                                                             "deleteWholeRoot"};

// These texts are handed to split_tagged_entry as the description of what the entry should have
// been.
constexpr std::string_view kMatcherExpected = "internally tagged enum DeclarativeMatcherSource";
constexpr std::string_view kApplicabilityExpected =
    "internally tagged enum DeclarativeApplicabilitySource";
constexpr std::string_view kExecutionExpected = "internally tagged enum DeclarativeExecutionSource";

// Both uses read the same unsigned 64-bit value through read_toml_u64. The word given, "u64" or
// "usize", only changes the expected-type text passed along with the read.
auto u64_as(std::string_view expected) {
  return [expected](const DocumentValue& value) { return read_toml_u64(value, expected); };
}

// The field tables of the alternatives of a kind-tagged type, in the order of its
// kind words: an alternative is read from the rest of its entry with the exact
// positional form, and a unit alternative passes over any other key.
template <class T> using Alternatives = std::vector<DocumentRecordReader<T>>;

// Each alternative reader is named "struct variant Type::Name" and requires the exact positional
// form. Unknown keys are refused unless the caller passes Ignored, which only the unit
// alternatives All and AnyRootExists do, so any stray key beside their tag is passed over.
template <class T> auto alternative_maker(std::string_view type) {
  return [type](std::string_view name, UnknownKeys unknown = UnknownKeys::Refused) {
    return DocumentRecordReader<T>("struct variant " + std::string(type) + "::" + std::string(name),
                                   PositionalForm::Exact, unknown);
  };
}

// The table is built once on first call; C++ guarantees that this static initialisation runs once
// even under concurrent callers. The nested AllOf, AnyOf and Not readers call read_matcher_tagged
// only while a document is being read, which is after the table exists.
const Alternatives<DeclarativeMatcherSource>& matcher_alternatives() {
  using M = DeclarativeMatcherSource;
  static const Alternatives<M> kAlternatives = [] {
    const auto alternative = alternative_maker<M>("DeclarativeMatcherSource");
    // The four list alternatives share one shape: a single required `values` string list.
    auto values = [&](std::string_view name) {
      return alternative(name).required("values", &M::values, read_toml_string_list);
    };
    return Alternatives<M>{
        alternative("All", UnknownKeys::Ignored),
        values("NameEquals"),
        values("NameGlob"),
        values("ExtensionIn"),
        values("PathSegmentIn"),
        alternative("OlderThan").required("days", &M::days, u64_as("u64")),
        alternative("LargerThan").required("bytes", &M::bytes, u64_as("u64")),
        alternative("SmallerThan").required("bytes", &M::bytes, u64_as("u64")),
        alternative("MaxDepth").required("depth", &M::depth, u64_as("usize")),
        alternative("AllOf").required("items", &M::items, list_of(read_matcher_tagged)),
        alternative("AnyOf").required("items", &M::items, list_of(read_matcher_tagged)),
        alternative("Not").required("item", &M::item, read_matcher_tagged),
    };
  }();
  return kAlternatives;
}

// Entry order must match kApplicabilityWords and the Kind enum. ApplicationVersion requires
// `identifier`, while SystemVersion has only the two optional bounds, so an entry with neither
// bound still reads.
const Alternatives<DeclarativeApplicabilitySource>& applicability_alternatives() {
  using A = DeclarativeApplicabilitySource;
  static const Alternatives<A> kAlternatives = [] {
    const auto alternative = alternative_maker<A>("DeclarativeApplicabilitySource");
    auto values = [&](std::string_view name) {
      return alternative(name).required("values", &A::values, read_toml_string_list);
    };
    return Alternatives<A>{
        alternative("AnyRootExists", UnknownKeys::Ignored),
        alternative("PathExists").required("template", &A::template_text, read_toml_string),
        alternative("ApplicationInstalled")
            .required("identifiers", &A::identifiers, read_toml_string_list),
        alternative("ExecutableAvailable").required("names", &A::names, read_toml_string_list),
        alternative("ApplicationVersion")
            .required("identifier", &A::identifier, read_toml_string)
            .optional("minimum", &A::minimum, read_toml_string)
            .optional("maximum_exclusive", &A::maximum_exclusive, read_toml_string),
        alternative("SystemVersion")
            .optional("minimum", &A::minimum, read_toml_string)
            .optional("maximum_exclusive", &A::maximum_exclusive, read_toml_string),
        values("FileSystemIn"),
        values("CapabilityAvailable"),
        values("ProcessRunning"),
        alternative("AnyOf").required("items", &A::items, list_of(read_applicability_tagged)),
        alternative("AllOf").required("items", &A::items, list_of(read_applicability_tagged)),
        alternative("Not").required("item", &A::item, read_applicability_tagged),
    };
  }();
  return kAlternatives;
}

// Both alternatives read the same single required flag, so only the tag's index tells a contents
// deletion from a whole-root deletion.
const Alternatives<DeclarativeExecutionSource>& execution_alternatives() {
  using E = DeclarativeExecutionSource;
  static const Alternatives<E> kAlternatives = [] {
    const auto alternative = alternative_maker<E>("DeclarativeExecutionSource");
    return Alternatives<E>{
        alternative("DeleteMatchingContents")
            .required("requires_app_close", &E::requires_app_close, read_toml_bool),
        alternative("DeleteWholeRoot")
            .required("requires_app_close", &E::requires_app_close, read_toml_bool),
    };
  }();
  return kAlternatives;
}

// The tag step, then the chosen alternative's fields from the rest of the entry.
template <class T>
DocumentRead<T> read_tagged(const DocumentValue& value, std::span<const std::string_view> words,
                            std::string_view expected, const Alternatives<T>& alternatives) {
  // Any fault in the tag step, such as an unknown or missing kind word, ends the read before any
  // field is looked at.
  DocumentRead<TaggedEntry> tagged = split_tagged_entry(value, words, expected);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  T record;
  // This cast is valid only while the word list, the enum and the alternatives table keep one
  // order.
  record.kind = static_cast<typename T::Kind>(tagged->index);
  // read_into returns a failure only when one occurs. Fields the chosen alternative does not
  // declare keep their defaults, so for example a NameGlob matcher leaves `days`, `items` and
  // `item` empty.
  if (auto failure = alternatives[tagged->index].read_into(tagged->rest, record)) {
    return std::unexpected(std::move(*failure));
  }
  return record;
}

const DocumentRecordReader<DeclarativeRootSource>& root_reader() {
  using R = DeclarativeRootSource;
  // Only `template` is required. An absent `kind` keeps DeclarativeRootKind::Static from the
  // struct, and absent lists and flags stay empty or false.
  static const auto kReader =
      DocumentRecordReader<R>("struct DeclarativeRootSource", PositionalForm::Leading)
          .required("template", &R::template_text, read_toml_string)
          .optional("kind", &R::kind, read_enum_value<DeclarativeRootKind>)
          .optional("child_names", &R::child_names, read_toml_string_list)
          .optional("child_prefixes", &R::child_prefixes, read_toml_string_list)
          .optional("include_all_children", &R::include_all_children, read_toml_bool)
          .optional("suffixes", &R::suffixes, read_toml_string_list)
          .optional("verified_rebuildable", &R::verified_rebuildable, read_toml_bool);
  return kReader;
}

const DocumentRecordReader<DeclarativeVerificationSource>& verification_reader() {
  using V = DeclarativeVerificationSource;
  // `references` is the only optional field, and an absent one leaves the list empty for
  // check_verification_references.
  static const auto kReader =
      DocumentRecordReader<V>("struct DeclarativeVerificationSource", PositionalForm::Leading)
          .required("lifecycle", &V::lifecycle, read_enum_value<SourceLifecycle>)
          .required("evidence", &V::evidence, read_toml_string)
          .required("verified_at", &V::verified_at, read_toml_string)
          .required("verified_platform", &V::verified_platform, read_enum_value<SourcePlatform>)
          .optional("references", &V::references, read_toml_string_list);
  return kReader;
}

// Wraps list_of in a named function so it can sit in the rule table beside the other field
// readers.
DocumentRead<std::vector<DeclarativeApplicabilitySource>>
read_applicability_list(const DocumentValue& value) {
  return list_of(read_applicability_tagged)(value);
}

const DocumentRecordReader<DeclarativeRuleSource>& rule_reader() {
  using R = DeclarativeRuleSource;
  // `recommended_selected` is read into a std::optional, so an absent key stays empty;
  // compile_document treats that differently from an explicit false.
  static const auto kReader =
      DocumentRecordReader<R>("struct DeclarativeRuleSource")
          .required("id", &R::id, read_toml_string)
          .required("schema_version", &R::schema_version, read_toml_u32)
          .required("rule_version", &R::rule_version, read_toml_u32)
          .required("platform", &R::platform, read_enum_value<SourcePlatform>)
          .required("category", &R::category, read_enum_value<SourceCategory>)
          .required("risk", &R::risk, read_enum_value<SourceRisk>)
          .required("default_selected", &R::default_selected, read_toml_bool)
          .optional("recommended_selected", &R::recommended_selected, read_toml_bool)
          .optional("required_stopped_processes", &R::required_stopped_processes,
                    read_toml_string_list)
          .required("applicability", &R::applicability, read_applicability_list)
          .required("roots", &R::roots, read_root_entries)
          .required("matcher", &R::matcher, read_matcher_tagged)
          .required("execution", &R::execution, read_execution_tagged)
          .required("verification", &R::verification, read_verification_source);
  return kReader;
}

} // namespace

// These entry points are also the recursive readers that the alternative tables use for nested
// items.
DocumentRead<DeclarativeMatcherSource> read_matcher_tagged(const DocumentValue& value) {
  return read_tagged(value, kMatcherWords, kMatcherExpected, matcher_alternatives());
}

DocumentRead<DeclarativeApplicabilitySource> read_applicability_tagged(const DocumentValue& value) {
  return read_tagged(value, kApplicabilityWords, kApplicabilityExpected,
                     applicability_alternatives());
}

DocumentRead<DeclarativeExecutionSource> read_execution_tagged(const DocumentValue& value) {
  return read_tagged(value, kExecutionWords, kExecutionExpected, execution_alternatives());
}

DocumentRead<DeclarativeRootSource> read_root_entry(const DocumentValue& value) {
  return root_reader()(value);
}

DocumentRead<std::vector<DeclarativeRootSource>> read_root_entries(const DocumentValue& value) {
  return list_of(read_root_entry)(value);
}

DocumentRead<DeclarativeVerificationSource> read_verification_source(const DocumentValue& value) {
  return verification_reader()(value);
}

DocumentRead<DeclarativeRuleSource> read_declarative_rule_source(std::string_view text) {
  // Both a TOML syntax fault and a record fault carry a full copy of the document text, so
  // rendering the error can refer back to the source.
  auto attach = [text](DocumentReadError error) {
    error.document_text = std::string(text);
    return std::unexpected(std::move(error));
  };
  DocumentRead<DocumentValue> document = parse_toml_document(text);
  if (!document) return attach(std::move(document.error()));
  DocumentRead<DeclarativeRuleSource> rule = rule_reader()(*document);
  if (!rule) return attach(std::move(rule.error()));
  return rule;
}

namespace {

// Accepts 1 to 128 bytes made of lowercase ASCII letters, digits, '-', '.' and '_'. For example,
// "cache.v2_x" passes, "Cache" fails on the uppercase letter, and "" fails on length.
bool is_valid_rule_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// Returns no value when every check passes. On failure it returns the first failure's text; `rule`
// may already hold the read document by then, and the caller discards it.
std::optional<std::string> compile_document(const EmbeddedRuleDocument& record,
                                            DeclarativeRuleSource& rule) {
  const std::string path(record.path);
  DocumentRead<DeclarativeRuleSource> read = read_declarative_rule_source(record.text);
  if (!read) {
    return "declarative rule " + path + " has invalid TOML: " + read.error().render();
  }
  rule = std::move(*read);
  // Only schema version 3 is accepted; any other value, including 0 from a default, is refused.
  if (rule.schema_version != 3) {
    return "declarative rule " + path + " must use schema version 3";
  }
  if (rule.rule_version == 0) return "declarative rule " + path + " must have a positive version";
  if (!is_valid_rule_id(rule.id)) return "declarative rule " + path + " has an invalid ID";

  // The path must be the platform's enum word, the category's enum word and the id joined by
  // slashes, with ".toml" at the end. This ties each document's location to its contents.
  const std::string expected_path = std::string(enum_word(rule.platform)) + "/" +
                                    std::string(enum_word(rule.category)) + "/" + rule.id + ".toml";
  if (record.path != expected_path) {
    // Splitting at every slash and comparing the three pieces byte for byte is
    // the same as comparing the whole path with the expected one.
    return "declarative rules must use platform/category/ID.toml paths: " + path + " -> " +
           expected_path;
  }

  const std::string named = "declarative rule " + rule.id;
  // A rule selected by default must carry Safe risk.
  if (rule.default_selected && rule.risk != SourceRisk::Safe) {
    return named + " has an unsafe default risk";
  }
  // Comparing the optional with false is true only when the key is present and false. A
  // default-selected rule with no `recommended_selected` key passes this check.
  if (rule.default_selected && rule.recommended_selected == false) {
    return named + " cannot disable the interactive recommendation for an automatic rule";
  }
  // Recoverable rules are checked here only when they are default-selected or explicitly
  // recommended. One root without `verified_rebuildable` is enough to refuse the whole rule.
  if (rule.risk == SourceRisk::Recoverable &&
      (rule.default_selected || rule.recommended_selected == true)) {
    for (const DeclarativeRootSource& root : rule.roots) {
      if (!root.verified_rebuildable) {
        return named +
               " must verify every rebuildable root before recommending recoverable cleanup";
      }
    }
  }
  const SourceLifecycle lifecycle = rule.verification.lifecycle;
  // Candidate and Disabled lifecycles are refused, so only the other lifecycles reach a compiled
  // catalog.
  if (lifecycle == SourceLifecycle::Candidate || lifecycle == SourceLifecycle::Disabled) {
    return named + " has a lifecycle that is not allowed in production";
  }
  if (rule.verification.verified_platform != rule.platform) {
    return named + " has a mismatched verification platform";
  }
  if (CheckResult failure =
          check_bounded_text("verification evidence", rule.verification.evidence)) {
    return failure;
  }
  if (CheckResult failure = check_verification_references(rule.id, rule.verification.references)) {
    return failure;
  }
  if (!is_valid_verification_date(rule.verification.verified_at)) {
    return named + " has an invalid verification date";
  }
  // Bounds are inclusive: a rule with 0 or 33 roots is refused, and so is one with 0 or 65
  // applicability probes.
  if (rule.roots.empty() || rule.roots.size() > 32) return named + " must have 1-32 roots";
  if (rule.applicability.empty() || rule.applicability.size() > 64) {
    return named + " must have 1-64 applicability probes";
  }
  // Each top-level probe is checked starting at depth 0.
  for (const DeclarativeApplicabilitySource& probe : rule.applicability) {
    if (CheckResult failure = check_applicability_probe(rule.id, rule.platform, probe, 0)) {
      return failure;
    }
  }
  // One set is shared across all of the rule's root checks, so check_rule_root can see the
  // templates of the roots checked before.
  std::set<std::string> seen_templates;
  for (const DeclarativeRootSource& root : rule.roots) {
    if (CheckResult failure = check_rule_root(rule, root, seen_templates)) return failure;
  }
  if (CheckResult failure = check_matcher(rule.id, rule.matcher, 0)) return failure;
  if (CheckResult failure = check_whole_root_execution(rule)) return failure;
  // The last check's result is the function's result, which is empty when the rule passes.
  return check_stopped_processes(rule);
}

} // namespace

std::expected<std::vector<DeclarativeRule>, std::string>
compile_declarative_rules(std::span<const EmbeddedRuleDocument> records) {
  // The first failing record returns at once, so a partly filled vector is never handed back.
  std::vector<DeclarativeRule> rules;
  rules.reserve(records.size());
  for (const EmbeddedRuleDocument& record : records) {
    DeclarativeRuleSource rule;
    if (std::optional<std::string> failure = compile_document(record, rule)) {
      return std::unexpected(std::move(*failure));
    }
    rules.push_back(DeclarativeRule{std::move(rule), std::string(record.path)});
  }
  // The views point into `catalog_path` strings owned by `rules`, which is not changed during this
  // loop, so they stay valid. Because the path check already ties the id to platform and category,
  // a duplicate here means the same id under two categories of one platform. The same id on
  // different platforms is allowed.
  std::map<std::pair<SourcePlatform, std::string>, std::string_view> seen;
  for (const DeclarativeRule& rule : rules) {
    const auto [at, inserted] =
        seen.try_emplace({rule.document.platform, rule.document.id}, rule.catalog_path);
    // The message names the path of the first document that used the id, then the later one.
    if (!inserted) {
      return std::unexpected(
          "duplicate declarative rule ID on the same platform: " + rule.document.id + " (" +
          std::string(at->second) + " / " + rule.catalog_path + ")");
    }
  }
  return rules;
}

} // namespace quillvane_core::cleanup::rules
