#pragma once
// The declarative rule catalog as a scan or an execution uses it. The embedded
// documents are compiled once per process (a failure stays for the process);
// every load then copies the Windows rules and resolves their templates
// afresh through the host's known folders, so `temp`, the application data and
// the other Windows folders resolve inside the Wine prefix, never to /tmp, and
// new child folders (a new browser profile) appear at the next load.
//
// Threading: the compiled cell is filled once under std::call_once and read
// without a lock afterwards; a load works on its own copy.
#include "core/cleanup/models.hpp"
#include "core/cleanup/rules/declarative_schema.hpp"
#include "core/cleanup/rules/matcher.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_core::cleanup::rules {

// One applicability probe with its path template resolved.
struct ApplicabilityProbe {
  using Kind = DeclarativeApplicabilitySource::Kind;
  Kind kind = Kind::AnyRootExists;
  std::filesystem::path path; // pathExists
  std::vector<std::string> identifiers;
  std::vector<std::string> names;
  std::string identifier;
  std::optional<std::string> minimum;
  std::optional<std::string> maximum_exclusive;
  std::vector<std::string> values;
  std::vector<ApplicabilityProbe> items; // anyOf, allOf; `not` holds its one item here

  friend bool operator==(const ApplicabilityProbe&, const ApplicabilityProbe&) = default;
};

enum class ExecutionKind : std::uint8_t { DeleteMatchingContents = 0, DeleteWholeRoot = 1 };

struct CatalogRule {
  std::string id;
  std::uint32_t schema_version = 0;
  std::uint32_t rule_version = 0;
  CleanupRuleCategory category = CleanupRuleCategory::System;
  SourceRisk risk = SourceRisk::Safe;
  bool default_selected = false;
  bool recommended_selected = false;
  std::vector<std::string> required_stopped_processes;
  std::vector<ApplicabilityProbe> applicability;
  std::vector<std::filesystem::path> roots;
  // Roots the cleanup-root guard refused at this load: never scanned, never
  // cleaned; each makes the rule's line limited and its execution partial.
  std::vector<std::filesystem::path> withheld_roots;
  EntryMatcher matcher;
  ExecutionKind execution_kind = ExecutionKind::DeleteMatchingContents;
  bool requires_app_close = false;
  SourceLifecycle lifecycle = SourceLifecycle::Candidate;
  std::string evidence;
  std::string verified_at;

  friend bool operator==(const CatalogRule&, const CatalogRule&) = default;
};

inline constexpr std::string_view kBuildPlatformWord = "windows";

// Resolves every rule of the cell against the machine as it is now.
std::expected<std::vector<CatalogRule>, std::string> load_declarative_rules();

// The paths a root stands for now: one for a static root; the matching child
// folders (sorted by name, each joined with every suffix) for a child root.
std::expected<std::vector<std::filesystem::path>, std::string>
enumerate_dynamic_root(const DeclarativeRootSource& root);

} // namespace quillvane_core::cleanup::rules
