#include "core/cleanup/rules/declarative_schema.hpp"

#include "core/cleanup/rules/rule_checks.hpp"

#include <array>
#include <functional>
#include <map>
#include <set>
#include <utility>

namespace quillvane_core::cleanup::rules {
namespace {

using Kind = DocumentValueKind;
using Failure = std::optional<DocumentReadError>;
using FieldReader = std::function<Failure(const DocumentValue&)>;

constexpr std::array<std::string_view, 12> kMatcherWords = {
    "all",        "nameEquals",  "nameGlob", "extensionIn", "pathSegmentIn", "olderThan",
    "largerThan", "smallerThan", "maxDepth", "allOf",       "anyOf",         "not"};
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
constexpr std::array<std::string_view, 2> kExecutionWords = {"deleteMatchingContents",
                                                             "deleteWholeRoot"};

constexpr std::string_view kMatcherExpected = "internally tagged enum DeclarativeMatcherSource";
constexpr std::string_view kApplicabilityExpected =
    "internally tagged enum DeclarativeApplicabilitySource";
constexpr std::string_view kExecutionExpected = "internally tagged enum DeclarativeExecutionSource";

constexpr std::array<std::string_view, 14> kRuleKeys = {"id",
                                                        "schema_version",
                                                        "rule_version",
                                                        "platform",
                                                        "category",
                                                        "risk",
                                                        "default_selected",
                                                        "recommended_selected",
                                                        "required_stopped_processes",
                                                        "applicability",
                                                        "roots",
                                                        "matcher",
                                                        "execution",
                                                        "verification"};
constexpr std::array<std::string_view, 7> kRootKeys = {"template",
                                                       "kind",
                                                       "child_names",
                                                       "child_prefixes",
                                                       "include_all_children",
                                                       "suffixes",
                                                       "verified_rebuildable"};
constexpr std::array<std::string_view, 5> kVerificationKeys = {
    "lifecycle", "evidence", "verified_at", "verified_platform", "references"};

template <class T> Failure store(DocumentRead<T> read, T& target) {
  if (!read) return std::move(read.error());
  target = std::move(*read);
  return std::nullopt;
}

template <class T> Failure store_optional(DocumentRead<T> read, std::optional<T>& target) {
  if (!read) return std::move(read.error());
  target = std::move(*read);
  return std::nullopt;
}

std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  return std::nullopt;
}

// --- tagged entries ----------------------------------------------------------

DocumentRead<std::size_t> kind_from_word(const DocumentValue& word,
                                         std::span<const std::string_view> words) {
  if (word.kind != Kind::String) {
    return std::unexpected(
        read_error(invalid_type_message(describe_found(word), "variant identifier"), word.span));
  }
  if (const std::optional<std::size_t> index = index_of(words, word.text)) return *index;
  return std::unexpected(read_error(unknown_variant_message(word.text, words), word.span));
}

struct FieldSpec {
  std::string_view key;
  bool required;
  FieldReader read;
};

// Reads the fields of an alternative with keys from the rest of its entry.
Failure read_rest_fields(const TaggedRest& rest, std::span<const FieldSpec> fields,
                         std::string_view variant) {
  if (rest.positional) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= rest.elements.size()) {
        return read_error(invalid_length_message(i, with_elements(variant, fields.size())));
      }
      if (Failure failure = fields[i].read(rest.elements[i])) return failure;
    }
    if (rest.elements.size() > fields.size()) {
      return read_error(invalid_length_message(
          rest.elements.size(), fields.size() == 1
                                    ? std::string("1 element in sequence")
                                    : std::to_string(fields.size()) + " elements in sequence"));
    }
    return std::nullopt;
  }
  std::vector<std::string_view> names;
  for (const FieldSpec& field : fields)
    names.push_back(field.key);
  std::vector<bool> seen(fields.size(), false);
  for (const DocumentEntry& entry : rest.entries) {
    const std::optional<std::size_t> index = index_of(names, entry.key);
    if (!index) return read_error(unknown_field_message(entry.key, names));
    if (seen[*index]) return read_error(duplicate_field_message(entry.key));
    seen[*index] = true;
    if (Failure failure = fields[*index].read(entry.value)) return failure;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return read_error(missing_field_message(fields[i].key));
  }
  return std::nullopt;
}

Failure read_unit_rest(const TaggedRest& rest) {
  if (rest.positional && !rest.elements.empty()) {
    return read_error(invalid_length_message(rest.elements.size(), "0 elements in sequence"));
  }
  return std::nullopt;
}

FieldReader string_field(std::string& target) {
  return [&target](const DocumentValue& value) { return store(read_toml_string(value), target); };
}

FieldReader optional_string_field(std::optional<std::string>& target) {
  return [&target](const DocumentValue& value) {
    return store_optional(read_toml_string(value), target);
  };
}

FieldReader string_list_field(std::vector<std::string>& target) {
  return
      [&target](const DocumentValue& value) { return store(read_toml_string_list(value), target); };
}

FieldReader u64_field(std::uint64_t& target, std::string_view expected) {
  return [&target, expected](const DocumentValue& value) {
    return store(read_toml_u64(value, expected), target);
  };
}

template <class T, class ReadMember>
FieldReader items_field(std::vector<T>& target, ReadMember read_member) {
  return [&target, read_member](const DocumentValue& value) -> Failure {
    if (value.kind != Kind::Array) {
      return read_error(invalid_type_message(describe_found(value), "a sequence"), value.span);
    }
    for (const DocumentValue& element : value.elements) {
      DocumentRead<T> member = read_member(element);
      if (!member) return std::move(member.error());
      target.push_back(std::move(*member));
    }
    return std::nullopt;
  };
}

template <class T, class ReadMember>
FieldReader item_field(Boxed<T>& target, ReadMember read_member) {
  return [&target, read_member](const DocumentValue& value) -> Failure {
    DocumentRead<T> member = read_member(value);
    if (!member) return std::move(member.error());
    target = Boxed<T>(std::move(*member));
    return std::nullopt;
  };
}

// Takes the record by reference so that it is moved only after its fields were read.
template <class T> DocumentRead<T> finish(Failure failure, T& value) {
  if (failure) return std::unexpected(std::move(*failure));
  return std::move(value);
}

// --- matcher -------------------------------------------------------------------

std::string matcher_variant(std::string_view alternative) {
  return "struct variant DeclarativeMatcherSource::" + std::string(alternative);
}

DocumentRead<DeclarativeMatcherSource> read_matcher_variant(std::size_t index,
                                                            const TaggedRest& rest) {
  using M = DeclarativeMatcherSource;
  static constexpr std::array<std::string_view, 12> kAlternatives = {
      "All",        "NameEquals",  "NameGlob", "ExtensionIn", "PathSegmentIn", "OlderThan",
      "LargerThan", "SmallerThan", "MaxDepth", "AllOf",       "AnyOf",         "Not"};
  M matcher;
  matcher.kind = static_cast<M::Kind>(index);
  const std::string variant = matcher_variant(kAlternatives[index]);
  switch (matcher.kind) {
  case M::Kind::All: return finish(read_unit_rest(rest), matcher);
  case M::Kind::NameEquals:
  case M::Kind::NameGlob:
  case M::Kind::ExtensionIn:
  case M::Kind::PathSegmentIn: {
    const std::array<FieldSpec, 1> fields = {{{"values", true, string_list_field(matcher.values)}}};
    return finish(read_rest_fields(rest, fields, variant), matcher);
  }
  case M::Kind::OlderThan: {
    const std::array<FieldSpec, 1> fields = {{{"days", true, u64_field(matcher.days, "u64")}}};
    return finish(read_rest_fields(rest, fields, variant), matcher);
  }
  case M::Kind::LargerThan:
  case M::Kind::SmallerThan: {
    const std::array<FieldSpec, 1> fields = {{{"bytes", true, u64_field(matcher.bytes, "u64")}}};
    return finish(read_rest_fields(rest, fields, variant), matcher);
  }
  case M::Kind::MaxDepth: {
    const std::array<FieldSpec, 1> fields = {{{"depth", true, u64_field(matcher.depth, "usize")}}};
    return finish(read_rest_fields(rest, fields, variant), matcher);
  }
  case M::Kind::AllOf:
  case M::Kind::AnyOf: {
    const std::array<FieldSpec, 1> fields = {
        {{"items", true, items_field(matcher.items, read_matcher_tagged)}}};
    return finish(read_rest_fields(rest, fields, variant), matcher);
  }
  case M::Kind::Not: {
    const std::array<FieldSpec, 1> fields = {
        {{"item", true, item_field(matcher.item, read_matcher_tagged)}}};
    return finish(read_rest_fields(rest, fields, variant), matcher);
  }
  }
  return matcher;
}

// --- applicability -------------------------------------------------------------

DocumentRead<DeclarativeApplicabilitySource> read_applicability_variant(std::size_t index,
                                                                        const TaggedRest& rest) {
  using A = DeclarativeApplicabilitySource;
  static constexpr std::array<std::string_view, 12> kAlternatives = {"AnyRootExists",
                                                                     "PathExists",
                                                                     "ApplicationInstalled",
                                                                     "ExecutableAvailable",
                                                                     "ApplicationVersion",
                                                                     "SystemVersion",
                                                                     "FileSystemIn",
                                                                     "CapabilityAvailable",
                                                                     "ProcessRunning",
                                                                     "AnyOf",
                                                                     "AllOf",
                                                                     "Not"};
  A probe;
  probe.kind = static_cast<A::Kind>(index);
  const std::string variant =
      "struct variant DeclarativeApplicabilitySource::" + std::string(kAlternatives[index]);
  auto single = [&](std::string_view key, FieldReader read) {
    const std::array<FieldSpec, 1> fields = {{{key, true, std::move(read)}}};
    return finish(read_rest_fields(rest, fields, variant), probe);
  };
  switch (probe.kind) {
  case A::Kind::AnyRootExists: return finish(read_unit_rest(rest), probe);
  case A::Kind::PathExists: return single("template", string_field(probe.template_text));
  case A::Kind::ApplicationInstalled:
    return single("identifiers", string_list_field(probe.identifiers));
  case A::Kind::ExecutableAvailable: return single("names", string_list_field(probe.names));
  case A::Kind::ApplicationVersion: {
    const std::array<FieldSpec, 3> fields = {{
        {"identifier", true, string_field(probe.identifier)},
        {"minimum", false, optional_string_field(probe.minimum)},
        {"maximum_exclusive", false, optional_string_field(probe.maximum_exclusive)},
    }};
    return finish(read_rest_fields(rest, fields, variant), probe);
  }
  case A::Kind::SystemVersion: {
    const std::array<FieldSpec, 2> fields = {{
        {"minimum", false, optional_string_field(probe.minimum)},
        {"maximum_exclusive", false, optional_string_field(probe.maximum_exclusive)},
    }};
    return finish(read_rest_fields(rest, fields, variant), probe);
  }
  case A::Kind::FileSystemIn:
  case A::Kind::CapabilityAvailable:
  case A::Kind::ProcessRunning: return single("values", string_list_field(probe.values));
  case A::Kind::AnyOf:
  case A::Kind::AllOf: return single("items", items_field(probe.items, read_applicability_tagged));
  case A::Kind::Not: return single("item", item_field(probe.item, read_applicability_tagged));
  }
  return probe;
}

// --- execution -----------------------------------------------------------------

DocumentRead<DeclarativeExecutionSource> read_execution_variant(std::size_t index,
                                                                const TaggedRest& rest) {
  DeclarativeExecutionSource execution;
  execution.kind = static_cast<DeclarativeExecutionSource::Kind>(index);
  const std::string variant =
      index == 0 ? "struct variant DeclarativeExecutionSource::DeleteMatchingContents"
                 : "struct variant DeclarativeExecutionSource::DeleteWholeRoot";
  const std::array<FieldSpec, 1> fields = {
      {{"requires_app_close", true, [&execution](const DocumentValue& value) {
          return store(read_toml_bool(value), execution.requires_app_close);
        }}}};
  return finish(read_rest_fields(rest, fields, variant), execution);
}

// --- records read from real tables ---------------------------------------------

FieldReader root_field(DeclarativeRootSource& root, std::size_t index) {
  switch (index) {
  case 0: return string_field(root.template_text);
  case 1:
    return [&root](const DocumentValue& value) {
      return store(read_enum_value<DeclarativeRootKind>(value), root.kind);
    };
  case 2: return string_list_field(root.child_names);
  case 3: return string_list_field(root.child_prefixes);
  case 4:
    return [&root](const DocumentValue& value) {
      return store(read_toml_bool(value), root.include_all_children);
    };
  case 5: return string_list_field(root.suffixes);
  default:
    return [&root](const DocumentValue& value) {
      return store(read_toml_bool(value), root.verified_rebuildable);
    };
  }
}

FieldReader verification_field(DeclarativeVerificationSource& verification, std::size_t index) {
  switch (index) {
  case 0:
    return [&verification](const DocumentValue& value) {
      return store(read_enum_value<SourceLifecycle>(value), verification.lifecycle);
    };
  case 1: return string_field(verification.evidence);
  case 2: return string_field(verification.verified_at);
  case 3:
    return [&verification](const DocumentValue& value) {
      return store(read_enum_value<SourcePlatform>(value), verification.verified_platform);
    };
  default: return string_list_field(verification.references);
  }
}

FieldReader rule_field(DeclarativeRuleSource& rule, std::size_t index) {
  switch (index) {
  case 0: return string_field(rule.id);
  case 1:
    return [&rule](const DocumentValue& v) { return store(read_toml_u32(v), rule.schema_version); };
  case 2:
    return [&rule](const DocumentValue& v) { return store(read_toml_u32(v), rule.rule_version); };
  case 3:
    return [&rule](const DocumentValue& v) {
      return store(read_enum_value<SourcePlatform>(v), rule.platform);
    };
  case 4:
    return [&rule](const DocumentValue& v) {
      return store(read_enum_value<SourceCategory>(v), rule.category);
    };
  case 5:
    return [&rule](const DocumentValue& v) {
      return store(read_enum_value<SourceRisk>(v), rule.risk);
    };
  case 6:
    return
        [&rule](const DocumentValue& v) { return store(read_toml_bool(v), rule.default_selected); };
  case 7:
    return [&rule](const DocumentValue& v) {
      return store_optional(read_toml_bool(v), rule.recommended_selected);
    };
  case 8: return string_list_field(rule.required_stopped_processes);
  case 9:
    return [&rule](const DocumentValue& v) {
      return store(read_applicability_list(v), rule.applicability);
    };
  case 10:
    return [&rule](const DocumentValue& v) { return store(read_root_entries(v), rule.roots); };
  case 11:
    return [&rule](const DocumentValue& v) { return store(read_matcher_tagged(v), rule.matcher); };
  case 12:
    return
        [&rule](const DocumentValue& v) { return store(read_execution_tagged(v), rule.execution); };
  default:
    return [&rule](const DocumentValue& v) {
      return store(read_verification_source(v), rule.verification);
    };
  }
}

// Keyed form of a record read from a table of the document: unknown keys are
// refused at the key, a value's error gets the key in front of its key path.
template <class MakeReader>
Failure read_keyed_record(const DocumentValue& value, std::span<const std::string_view> keys,
                          std::vector<bool>& seen, MakeReader make_reader) {
  const TableView view(value);
  for (const DocumentEntry& entry : view.entries()) {
    const std::optional<std::size_t> index = index_of(keys, entry.key);
    if (!index) return read_error(unknown_field_message(entry.key, keys), entry.key_span);
    if (seen[*index]) return read_error(duplicate_field_message(entry.key), value.span);
    seen[*index] = true;
    if (Failure failure = make_reader(*index)(entry.value)) {
      return under_key(std::move(*failure), entry.key, entry.value.span);
    }
  }
  return std::nullopt;
}

} // namespace

std::span<const std::string_view> matcher_kind_words() {
  return kMatcherWords;
}
std::span<const std::string_view> applicability_kind_words() {
  return kApplicabilityWords;
}
std::span<const std::string_view> execution_kind_words() {
  return kExecutionWords;
}

DocumentRead<TaggedEntry> split_tagged_entry(const DocumentValue& value,
                                             std::span<const std::string_view> words,
                                             std::string_view expected) {
  TaggedEntry tagged;
  if (is_table_like(value)) {
    const TableView view(value);
    bool found = false;
    for (const DocumentEntry& entry : view.entries()) {
      if (entry.key == "kind") {
        if (found) {
          return std::unexpected(read_error(duplicate_field_message("kind"), value.span));
        }
        DocumentRead<std::size_t> index = kind_from_word(entry.value, words);
        if (!index) {
          DocumentReadError error = std::move(index.error());
          // A `kind` read straight from the document names its key; one inside
          // the rest of an outer entry has no position and no key of its own.
          if (value.span) error = under_key(std::move(error), "kind", entry.value.span);
          return std::unexpected(std::move(error));
        }
        tagged.index = *index;
        found = true;
      } else {
        tagged.rest.entries.push_back({entry.key, std::nullopt, without_positions(entry.value)});
      }
    }
    if (!found) return std::unexpected(read_error(missing_field_message("kind"), value.span));
    return tagged;
  }
  if (value.kind == Kind::Array) {
    if (value.elements.empty()) {
      return std::unexpected(read_error(missing_field_message("kind"), value.span));
    }
    DocumentRead<std::size_t> index = kind_from_word(value.elements.front(), words);
    if (!index) return std::unexpected(std::move(index.error()));
    tagged.index = *index;
    tagged.rest.positional = true;
    for (std::size_t i = 1; i < value.elements.size(); ++i) {
      tagged.rest.elements.push_back(without_positions(value.elements[i]));
    }
    return tagged;
  }
  return std::unexpected(
      read_error(invalid_type_message(describe_found(value), expected), value.span));
}

DocumentRead<DeclarativeMatcherSource> read_matcher_tagged(const DocumentValue& value) {
  DocumentRead<TaggedEntry> tagged = split_tagged_entry(value, kMatcherWords, kMatcherExpected);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return read_matcher_variant(tagged->index, tagged->rest);
}

DocumentRead<DeclarativeApplicabilitySource> read_applicability_tagged(const DocumentValue& value) {
  DocumentRead<TaggedEntry> tagged =
      split_tagged_entry(value, kApplicabilityWords, kApplicabilityExpected);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return read_applicability_variant(tagged->index, tagged->rest);
}

DocumentRead<DeclarativeExecutionSource> read_execution_tagged(const DocumentValue& value) {
  DocumentRead<TaggedEntry> tagged = split_tagged_entry(value, kExecutionWords, kExecutionExpected);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return read_execution_variant(tagged->index, tagged->rest);
}

DocumentRead<std::vector<DeclarativeApplicabilitySource>>
read_applicability_list(const DocumentValue& value) {
  if (value.kind != Kind::Array) {
    return std::unexpected(
        read_error(invalid_type_message(describe_found(value), "a sequence"), value.span));
  }
  std::vector<DeclarativeApplicabilitySource> probes;
  probes.reserve(value.elements.size());
  for (const DocumentValue& element : value.elements) {
    DocumentRead<DeclarativeApplicabilitySource> probe = read_applicability_tagged(element);
    if (!probe) return std::unexpected(positioned(std::move(probe.error()), value.span));
    probes.push_back(std::move(*probe));
  }
  return probes;
}

DocumentRead<DeclarativeRootSource> read_root_entry(const DocumentValue& value) {
  DeclarativeRootSource root;
  if (is_table_like(value)) {
    std::vector<bool> seen(kRootKeys.size(), false);
    if (Failure failure = read_keyed_record(value, kRootKeys, seen, [&root](std::size_t index) {
          return root_field(root, index);
        })) {
      return std::unexpected(positioned(std::move(*failure), value.span));
    }
    if (!seen[0]) return std::unexpected(read_error(missing_field_message("template"), value.span));
    return root;
  }
  if (value.kind == Kind::Array) {
    if (value.elements.empty()) {
      return std::unexpected(read_error(
          invalid_length_message(0, with_elements("struct DeclarativeRootSource", 7)), value.span));
    }
    const std::size_t count = std::min<std::size_t>(value.elements.size(), kRootKeys.size());
    for (std::size_t i = 0; i < count; ++i) {
      if (Failure failure = root_field(root, i)(value.elements[i])) {
        return std::unexpected(positioned(std::move(*failure), value.elements[i].span));
      }
    }
    return root;
  }
  return std::unexpected(read_error(
      invalid_type_message(describe_found(value), "struct DeclarativeRootSource"), value.span));
}

DocumentRead<std::vector<DeclarativeRootSource>> read_root_entries(const DocumentValue& value) {
  if (value.kind != Kind::Array) {
    return std::unexpected(
        read_error(invalid_type_message(describe_found(value), "a sequence"), value.span));
  }
  std::vector<DeclarativeRootSource> roots;
  roots.reserve(value.elements.size());
  for (const DocumentValue& element : value.elements) {
    DocumentRead<DeclarativeRootSource> root = read_root_entry(element);
    if (!root) return std::unexpected(positioned(std::move(root.error()), value.span));
    roots.push_back(std::move(*root));
  }
  return roots;
}

DocumentRead<DeclarativeVerificationSource> read_verification_source(const DocumentValue& value) {
  DeclarativeVerificationSource verification;
  if (is_table_like(value)) {
    std::vector<bool> seen(kVerificationKeys.size(), false);
    if (Failure failure =
            read_keyed_record(value, kVerificationKeys, seen, [&verification](std::size_t index) {
              return verification_field(verification, index);
            })) {
      return std::unexpected(positioned(std::move(*failure), value.span));
    }
    for (std::size_t i = 0; i < 4; ++i) {
      if (!seen[i]) {
        return std::unexpected(read_error(missing_field_message(kVerificationKeys[i]), value.span));
      }
    }
    return verification;
  }
  if (value.kind == Kind::Array) {
    const std::size_t count =
        std::min<std::size_t>(value.elements.size(), kVerificationKeys.size());
    for (std::size_t i = 0; i < count; ++i) {
      if (Failure failure = verification_field(verification, i)(value.elements[i])) {
        return std::unexpected(positioned(std::move(*failure), value.elements[i].span));
      }
    }
    if (count < 4) {
      return std::unexpected(read_error(
          invalid_length_message(count, with_elements("struct DeclarativeVerificationSource", 5)),
          value.span));
    }
    return verification;
  }
  return std::unexpected(read_error(
      invalid_type_message(describe_found(value), "struct DeclarativeVerificationSource"),
      value.span));
}

DocumentRead<DeclarativeRuleSource> read_declarative_rule_source(std::string_view text) {
  auto attach = [text](DocumentReadError error) {
    error.document_text = std::string(text);
    return std::unexpected(std::move(error));
  };
  DocumentRead<DocumentValue> document = parse_toml_document(text);
  if (!document) return attach(std::move(document.error()));
  DeclarativeRuleSource rule;
  std::vector<bool> seen(kRuleKeys.size(), false);
  if (Failure failure = read_keyed_record(*document, kRuleKeys, seen, [&rule](std::size_t index) {
        return rule_field(rule, index);
      })) {
    return attach(positioned(std::move(*failure), document->span));
  }
  for (std::size_t i = 0; i < kRuleKeys.size(); ++i) {
    if (seen[i] || i == 7 || i == 8) continue;
    return attach(read_error(missing_field_message(kRuleKeys[i]), document->span));
  }
  return rule;
}

namespace {

bool is_valid_rule_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::optional<std::string> compile_document(const EmbeddedRuleDocument& record,
                                            DeclarativeRuleSource& rule) {
  const std::string path(record.path);
  DocumentRead<DeclarativeRuleSource> read = read_declarative_rule_source(record.text);
  if (!read) {
    return "declarative rule " + path + " has invalid TOML: " + read.error().render();
  }
  rule = std::move(*read);
  if (rule.schema_version != 3) {
    return "declarative rule " + path + " must use schema version 3";
  }
  if (rule.rule_version == 0) return "declarative rule " + path + " must have a positive version";
  if (!is_valid_rule_id(rule.id)) return "declarative rule " + path + " has an invalid ID";

  const std::string expected_path = std::string(enum_word(rule.platform)) + "/" +
                                    std::string(enum_word(rule.category)) + "/" + rule.id + ".toml";
  if (record.path != expected_path) {
    // Splitting at every slash and comparing the three pieces byte for byte is
    // the same as comparing the whole path with the expected one.
    return "declarative rules must use platform/category/ID.toml paths: " + path + " -> " +
           expected_path;
  }

  const std::string named = "declarative rule " + rule.id;
  if (rule.default_selected && rule.risk != SourceRisk::Safe) {
    return named + " has an unsafe default risk";
  }
  if (rule.default_selected && rule.recommended_selected == false) {
    return named + " cannot disable the interactive recommendation for an automatic rule";
  }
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
  if (rule.roots.empty() || rule.roots.size() > 32) return named + " must have 1-32 roots";
  if (rule.applicability.empty() || rule.applicability.size() > 64) {
    return named + " must have 1-64 applicability probes";
  }
  for (const DeclarativeApplicabilitySource& probe : rule.applicability) {
    if (CheckResult failure = check_applicability_probe(rule.id, rule.platform, probe, 0)) {
      return failure;
    }
  }
  std::set<std::string> seen_templates;
  for (const DeclarativeRootSource& root : rule.roots) {
    if (CheckResult failure = check_rule_root(rule, root, seen_templates)) return failure;
  }
  if (CheckResult failure = check_matcher(rule.id, rule.matcher, 0)) return failure;
  if (CheckResult failure = check_whole_root_execution(rule)) return failure;
  return check_stopped_processes(rule);
}

} // namespace

std::expected<std::vector<DeclarativeRule>, std::string>
compile_declarative_rules(std::span<const EmbeddedRuleDocument> records) {
  std::vector<DeclarativeRule> rules;
  rules.reserve(records.size());
  for (const EmbeddedRuleDocument& record : records) {
    DeclarativeRuleSource rule;
    if (std::optional<std::string> failure = compile_document(record, rule)) {
      return std::unexpected(std::move(*failure));
    }
    rules.push_back(DeclarativeRule{std::move(rule), std::string(record.path)});
  }
  std::map<std::pair<SourcePlatform, std::string>, std::string_view> seen;
  for (const DeclarativeRule& rule : rules) {
    const auto [at, inserted] =
        seen.try_emplace({rule.document.platform, rule.document.id}, rule.catalog_path);
    if (!inserted) {
      return std::unexpected(
          "duplicate declarative rule ID on the same platform: " + rule.document.id + " (" +
          std::string(at->second) + " / " + rule.catalog_path + ")");
    }
  }
  return rules;
}

} // namespace quillvane_core::cleanup::rules
