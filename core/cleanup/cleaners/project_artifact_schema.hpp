#pragma once
// Project-artifact rule documents: the records one document is read into, the
// checks of its artifact declarations and markers, and the catalog compiled from
// the embedded documents.
//
// The reader judges form only (which keys a table holds, which are required, the
// kind of each value) and stops at the first fault, visiting a table's keys in
// ascending byte order. Every judgement of content belongs to the compile, which
// applies its checks in a fixed order and ends with the first failure text,
// always "<document name>: <reason>".
//
// Threading: the reader and the checks are pure and run on any thread. The
// process-wide catalog is built once, under a one-time guard, on first use; every
// later caller reads the same list without a lock.
#include "core/cleanup/rules/document_value.hpp"

#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillvane_core::cleanup::cleaners::project_artifact_schema {

// The marker files of a project; every list may be empty.
struct ProjectMatchSource {
  std::vector<std::string> file_names_any;
  std::vector<std::string> file_suffixes_any;
  std::vector<std::string> relative_paths_all;
  std::vector<std::string> relative_paths_any;

  friend bool operator==(const ProjectMatchSource&, const ProjectMatchSource&) = default;
};

// A directory at a fixed path below the project root; "/" and "\" both separate.
struct RelativeDirectory {
  std::string path;

  friend bool operator==(const RelativeDirectory&, const RelativeDirectory&) = default;
};

// Directories of one exact name anywhere below the project root, down to a depth.
struct DescendantDirectory {
  std::string name;
  std::uint64_t max_depth = 0;

  friend bool operator==(const DescendantDirectory&, const DescendantDirectory&) = default;
};

// One entry of `artifacts`, told apart by its `kind`.
using ProjectArtifactSource = std::variant<RelativeDirectory, DescendantDirectory>;

struct ProjectVerificationSource {
  std::string lifecycle;
  std::vector<std::string> evidence;
  std::string verified_at;

  friend bool operator==(const ProjectVerificationSource&,
                         const ProjectVerificationSource&) = default;
};

// One document as read; texts exactly as the TOML parser gives them.
struct ProjectArtifactRuleSource {
  std::string id;
  std::uint32_t schema_version = 0;
  std::uint32_t rule_version = 0;
  std::vector<std::string> platforms;
  std::string category;
  std::string risk;
  bool default_selected = false;
  ProjectMatchSource match;
  std::vector<ProjectArtifactSource> artifacts;
  ProjectVerificationSource verification;

  friend bool operator==(const ProjectArtifactRuleSource&,
                         const ProjectArtifactRuleSource&) = default;
};

// A catalog entry is the document's record kept whole once its checks passed.
using ProjectArtifactRule = ProjectArtifactRuleSource;

// One embedded document: its file name ("node.toml") and text, views of constant data.
struct ProjectArtifactDocument {
  std::string_view name;
  std::string_view text;
};

// ------------------------------------------------------------------ reading

rules::DocumentRead<ProjectArtifactRuleSource>
parse_project_artifact_rule_document(std::string_view text);

// The reader error's text form: the five positioned lines, each ended by a line
// feed, or the message (and "in `a.b`") when there is no position.
std::string reader_error_text(const rules::DocumentReadError& error);

// ------------------------------------------------------------------- checks

// The artifact key of a valid declaration ("relative:<path>",
// "descendant:<name>:<depth>"), or "<document>: <reason>".
std::expected<std::string, std::string>
validate_artifact_declaration(std::string_view document, const ProjectArtifactSource& declaration);

// ------------------------------------------------------------------ catalog

// Every checked rule of every platform, sorted by id; or the first failure text.
std::expected<std::vector<ProjectArtifactRule>, std::string>
compile_project_artifact_catalog(std::span<const ProjectArtifactDocument> documents);

// The embedded documents, in ascending byte order of their names.
std::span<const ProjectArtifactDocument> embedded_project_artifact_documents();

// The platform word whose rules the running program keeps.
inline constexpr std::string_view kCatalogPlatform = "windows";

// A catalog built at most once from a source of documents: the rules of
// `kCatalogPlatform`, in id order, or the failure text of the build, kept for the
// catalog's life. Callers that arrive during the build wait for it.
class ProjectArtifactCatalog {
public:
  using DocumentSource = std::span<const ProjectArtifactDocument> (*)();

  explicit ProjectArtifactCatalog(DocumentSource source) : source_(source) {}
  ProjectArtifactCatalog(const ProjectArtifactCatalog&) = delete;
  ProjectArtifactCatalog& operator=(const ProjectArtifactCatalog&) = delete;

  std::expected<std::span<const ProjectArtifactRule>, std::string> rules();

private:
  void build();

  DocumentSource source_;
  std::once_flag once_;
  std::vector<ProjectArtifactRule> rules_;
  std::string failure_;
  bool failed_ = false;
};

// The process-wide catalog of the embedded documents.
std::expected<std::span<const ProjectArtifactRule>, std::string> project_artifact_catalog();

namespace generated {
// The table written by cmake/EmbedRules.cmake.
std::span<const ProjectArtifactDocument> documents();
} // namespace generated

} // namespace quillvane_core::cleanup::cleaners::project_artifact_schema
