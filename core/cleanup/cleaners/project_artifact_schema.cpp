#include "core/cleanup/cleaners/project_artifact_schema.hpp"

#include "core/cleanup/rules/document_record.hpp"
#include "platform/support/reader_errors.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <utility>

namespace quillvane_core::cleanup::cleaners::project_artifact_schema {
namespace {

namespace reader_errors = quillvane_platform::support::reader_errors;
using rules::DocumentRead;
using rules::DocumentReadError;
using rules::DocumentRecordReader;
using rules::DocumentValue;
using rules::read_error;

constexpr std::array<std::string_view, 2> kArtifactKinds = {"relativeDirectory",
                                                            "descendantDirectory"};
constexpr std::string_view kArtifactExpected = "internally tagged enum ProjectArtifactSource";

// Every field of the document is read from a table: none has a positional form.
const DocumentRecordReader<ProjectMatchSource>& match_reader() {
  using M = ProjectMatchSource;
  static const auto kReader =
      DocumentRecordReader<M>("struct ProjectMatchSource")
          .optional("file_names_any", &M::file_names_any, rules::read_toml_string_list)
          .optional("file_suffixes_any", &M::file_suffixes_any, rules::read_toml_string_list)
          .optional("relative_paths_all", &M::relative_paths_all, rules::read_toml_string_list)
          .optional("relative_paths_any", &M::relative_paths_any, rules::read_toml_string_list);
  return kReader;
}

const DocumentRecordReader<ProjectVerificationSource>& verification_reader() {
  using V = ProjectVerificationSource;
  static const auto kReader =
      DocumentRecordReader<V>("struct ProjectVerificationSource")
          .required("lifecycle", &V::lifecycle, rules::read_toml_string)
          .required("evidence", &V::evidence, rules::read_toml_string_list)
          .required("verified_at", &V::verified_at, rules::read_toml_string);
  return kReader;
}

const DocumentRecordReader<RelativeDirectory>& relative_reader() {
  static const auto kReader =
      DocumentRecordReader<RelativeDirectory>("struct variant ProjectArtifactSource::Relative")
          .required("path", &RelativeDirectory::path, rules::read_toml_string);
  return kReader;
}

const DocumentRecordReader<DescendantDirectory>& descendant_reader() {
  using D = DescendantDirectory;
  static const auto kReader =
      DocumentRecordReader<D>("struct variant ProjectArtifactSource::Descendant")
          .required("name", &D::name, rules::read_toml_string)
          .required("max_depth", &D::max_depth,
                    [](const DocumentValue& v) { return rules::read_toml_u64(v, "u64"); });
  return kReader;
}

template <class T>
DocumentRead<ProjectArtifactSource> read_artifact(const DocumentRecordReader<T>& reader,
                                                  const DocumentValue& rest) {
  DocumentRead<T> artifact = reader(rest);
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  return ProjectArtifactSource(std::move(*artifact));
}

// One entry of `artifacts`; errors are positioned in the document.
DocumentRead<ProjectArtifactSource> read_project_artifact_source(const DocumentValue& value) {
  // The whole entry is taken in before its variant is chosen: `kind` first, then
  // the other keys, where they stand in the document, against the chosen
  // variant's fields.
  DocumentRead<rules::TaggedEntry> tagged =
      rules::split_tagged_entry(value, kArtifactKinds, kArtifactExpected, rules::TagForm::InPlace);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  if (tagged->index == 0) return read_artifact(relative_reader(), tagged->rest);
  return read_artifact(descendant_reader(), tagged->rest);
}

const DocumentRecordReader<ProjectArtifactRuleSource>& rule_reader() {
  using R = ProjectArtifactRuleSource;
  static const auto kReader =
      DocumentRecordReader<R>("struct ProjectArtifactRuleSource")
          .required("id", &R::id, rules::read_toml_string)
          .required("schema_version", &R::schema_version, rules::read_toml_u32)
          .required("rule_version", &R::rule_version, rules::read_toml_u32)
          .required("platforms", &R::platforms, rules::read_toml_string_list)
          .required("category", &R::category, rules::read_toml_string)
          .required("risk", &R::risk, rules::read_toml_string)
          .required("default_selected", &R::default_selected, rules::read_toml_bool)
          .required("match", &R::match, match_reader())
          .required("artifacts", &R::artifacts, rules::list_of(read_project_artifact_source))
          .required("verification", &R::verification, verification_reader());
  return kReader;
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}
bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool has_drive_designator(std::string_view text) {
  return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
}

std::string failure(std::string_view document, std::string_view reason) {
  return std::string(document) + ": " + std::string(reason);
}

bool is_valid_project_rule_id(std::string_view id) {
  constexpr std::string_view kPrefix = "project.";
  if (!id.starts_with(kPrefix) || id.size() == kPrefix.size()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = id.find('.', start);
    const std::string_view token =
        id.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (token.empty() || token.front() == '-' || token.back() == '-') return false;
    for (const char c : token) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!allowed) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_extension_like_suffix(std::string_view suffix) {
  return suffix.size() > 1 && suffix.front() == '.' &&
         std::none_of(suffix.begin(), suffix.end(), is_separator);
}

bool is_https_evidence(std::string_view entry) {
  return entry.size() >= 8 && entry.starts_with("https://");
}

// "<document>: <what> must be one safe path component" unless the text is one
// plain name: not empty, ".", "..", no separator, no leading drive designator.
std::expected<void, std::string> validate_safe_path_component(std::string_view document,
                                                              std::string_view what,
                                                              std::string_view text) {
  const bool safe = !text.empty() && text != "." && text != ".." &&
                    std::none_of(text.begin(), text.end(), is_separator) &&
                    !has_drive_designator(text);
  if (safe) return {};
  return std::unexpected(failure(document, std::string(what) + " must be one safe path component"));
}

// "<document>: <what> must be a normalized relative path" unless, parsed as a
// Windows path, the text is relative and each counted component a plain name.
std::expected<void, std::string> check_normalized_relative_path(std::string_view document,
                                                                std::string_view what,
                                                                std::string_view text) {
  auto refuse = [&] {
    return std::unexpected(
        failure(document, std::string(what) + " must be a normalized relative path"));
  };
  // A drive designator, a network or device prefix ("\\server", "\\?\") and a
  // leading root are components of their own, and none of them is a plain name.
  if (text.empty() || has_drive_designator(text) || is_separator(text.front())) return refuse();
  bool first = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end]))
      ++end;
    const std::string_view component = text.substr(start, end - start);
    if (!component.empty()) {
      if (component == ".." || (component == "." && first)) return refuse();
      first = false;
    }
    start = end + 1;
  }
  return {};
}

std::expected<void, std::string> validate_project_markers(std::string_view document,
                                                          const ProjectMatchSource& match) {
  for (const std::string& name : match.file_names_any) {
    if (auto checked = validate_safe_path_component(document, "marker file name", name); !checked) {
      return checked;
    }
  }
  if (match.file_names_any.empty() && match.file_suffixes_any.empty()) {
    return std::unexpected(
        failure(document, "at least one marker file name or suffix is required"));
  }
  for (const std::string& suffix : match.file_suffixes_any) {
    if (!is_extension_like_suffix(suffix)) {
      return std::unexpected(
          failure(document, "marker suffix must be a single extension-like suffix"));
    }
  }
  for (const auto* paths : {&match.relative_paths_all, &match.relative_paths_any}) {
    for (const std::string& path : *paths) {
      if (auto checked = check_normalized_relative_path(document, "required project path", path);
          !checked) {
        return checked;
      }
    }
  }
  return {};
}

// YYYY-MM-DD naming a real day of the proleptic Gregorian calendar.
bool is_calendar_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  auto number = [text](std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i)
      value = value * 10 + (text[i] - '0');
    return value;
  };
  const int year = number(0, 4);
  const int month = number(5, 2);
  const int day = number(8, 2);
  if (month < 1 || month > 12) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr std::array<int, 12> kLengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int length = month == 2 && leap ? 29 : kLengths[static_cast<std::size_t>(month - 1)];
  return day >= 1 && day <= length;
}

std::optional<std::string> check_rule(std::string_view name,
                                      const ProjectArtifactRuleSource& rule) {
  if (!is_valid_project_rule_id(rule.id)) {
    return failure(name, "project rule id must start with project. and use lowercase ASCII tokens");
  }
  if (rule.schema_version != 1) {
    return failure(name, "unsupported schema_version " + std::to_string(rule.schema_version));
  }
  if (rule.rule_version == 0) return failure(name, "rule_version must be positive");
  const bool known_platforms =
      !rule.platforms.empty() &&
      std::all_of(rule.platforms.begin(), rule.platforms.end(), [](const std::string& platform) {
        return platform == "macos" || platform == "windows";
      });
  if (!known_platforms) return failure(name, "platforms must contain only macos or windows");
  if (std::set<std::string>(rule.platforms.begin(), rule.platforms.end()).size() !=
      rule.platforms.size()) {
    return failure(name, "platforms must not contain duplicates");
  }
  if (rule.category != "development" || rule.risk != "recoverable") {
    return failure(name, "project artifacts must use category development and risk recoverable");
  }
  if (rule.default_selected) return failure(name, "project artifact rules must remain opt-in");
  if (auto markers = validate_project_markers(name, rule.match); !markers) return markers.error();
  if (rule.artifacts.empty()) return failure(name, "at least one artifact directory is required");
  std::set<std::string> keys;
  for (const ProjectArtifactSource& declaration : rule.artifacts) {
    std::expected<std::string, std::string> key = validate_artifact_declaration(name, declaration);
    if (!key) return key.error();
    if (!keys.insert(*key).second) return failure(name, "duplicate artifact directory definition");
  }
  if (rule.verification.lifecycle != "verified") {
    return failure(name, "verification.lifecycle must be verified");
  }
  const std::vector<std::string>& evidence = rule.verification.evidence;
  if (evidence.empty() || !std::all_of(evidence.begin(), evidence.end(), [](const auto& entry) {
        return is_https_evidence(entry);
      })) {
    return failure(name, "verification.evidence must contain HTTPS sources");
  }
  if (!is_calendar_date(rule.verification.verified_at)) {
    return failure(name, "verification.verified_at must use YYYY-MM-DD");
  }
  return std::nullopt;
}

} // namespace

// ------------------------------------------------------------------ reading

DocumentRead<ProjectArtifactRuleSource>
parse_project_artifact_rule_document(std::string_view text) {
  DocumentRead<DocumentValue> root = rules::parse_toml_document(text);
  auto attach = [text](DocumentReadError error) {
    error.document_text = std::string(text);
    return std::unexpected(std::move(error));
  };
  if (!root) {
    // A key given twice in one table, or a table defined twice, is the
    // parser's "duplicate key", whatever words the parser uses for it.
    if (root.error().message.find("cannot redefine existing") != std::string::npos) {
      root.error().message = reader_errors::duplicate_key_message();
    }
    return attach(std::move(root.error()));
  }
  DocumentRead<ProjectArtifactRuleSource> rule = rule_reader()(*root);
  if (!rule) return attach(std::move(rule.error()));
  return rule;
}

std::string reader_error_text(const DocumentReadError& error) {
  if (error.position && error.document_text.empty()) {
    // An empty document: its one line is empty and the mark stands at column 1.
    return "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\n" + error.message + "\n";
  }
  return error.render() + "\n";
}

// ------------------------------------------------------------------- checks

std::expected<std::string, std::string>
validate_artifact_declaration(std::string_view document, const ProjectArtifactSource& declaration) {
  if (const auto* relative = std::get_if<RelativeDirectory>(&declaration)) {
    if (auto checked = check_normalized_relative_path(document, "artifact path", relative->path);
        !checked) {
      return std::unexpected(checked.error());
    }
    return "relative:" + relative->path;
  }
  const auto& descendant = std::get<DescendantDirectory>(declaration);
  if (auto checked =
          validate_safe_path_component(document, "descendant directory name", descendant.name);
      !checked) {
    return std::unexpected(checked.error());
  }
  if (descendant.max_depth < 1 || descendant.max_depth > 64) {
    return std::unexpected(failure(document, "descendant max_depth must be between 1 and 64"));
  }
  return "descendant:" + descendant.name + ":" + std::to_string(descendant.max_depth);
}

// ------------------------------------------------------------------ catalog

std::expected<std::vector<ProjectArtifactRule>, std::string>
compile_project_artifact_catalog(std::span<const ProjectArtifactDocument> documents) {
  std::vector<ProjectArtifactRule> rules;
  std::set<std::string> ids;
  for (const ProjectArtifactDocument& document : documents) {
    DocumentRead<ProjectArtifactRuleSource> read =
        parse_project_artifact_rule_document(document.text);
    if (!read) return std::unexpected(failure(document.name, reader_error_text(read.error())));
    if (std::optional<std::string> refused = check_rule(document.name, *read)) {
      return std::unexpected(std::move(*refused));
    }
    if (!ids.insert(read->id).second) {
      return std::unexpected(failure(document.name, "duplicate project rule id " + read->id));
    }
    rules.push_back(std::move(*read));
  }
  std::sort(rules.begin(), rules.end(),
            [](const ProjectArtifactRule& a, const ProjectArtifactRule& b) { return a.id < b.id; });
  return rules;
}

std::span<const ProjectArtifactDocument> embedded_project_artifact_documents() {
  return generated::documents();
}

void ProjectArtifactCatalog::build() {
  std::expected<std::vector<ProjectArtifactRule>, std::string> compiled =
      compile_project_artifact_catalog(source_());
  if (!compiled) {
    failure_ = std::move(compiled.error());
    failed_ = true;
    return;
  }
  for (ProjectArtifactRule& rule : *compiled) {
    const auto& platforms = rule.platforms;
    if (std::find(platforms.begin(), platforms.end(), kCatalogPlatform) != platforms.end()) {
      rules_.push_back(std::move(rule));
    }
  }
}

std::expected<std::span<const ProjectArtifactRule>, std::string> ProjectArtifactCatalog::rules() {
  std::call_once(once_, [this] { build(); });
  if (failed_) return std::unexpected(failure_);
  return std::span<const ProjectArtifactRule>(rules_);
}

std::expected<std::span<const ProjectArtifactRule>, std::string> project_artifact_catalog() {
  static ProjectArtifactCatalog catalog(&embedded_project_artifact_documents);
  return catalog.rules();
}

} // namespace quillvane_core::cleanup::cleaners::project_artifact_schema
