/*
 * Turns the embedded rule documents into catalog rules for a Windows host.
 * declarative_rule_catalog compiles the documents once per process, keeps the Windows rules and
 * sorts them. load_declarative_rules then resolves each compiled rule on every call: it expands
 * root templates from host folders, lists dynamic roots for chosen child folders, gives
 * applicability probes their paths and copies the document's fields. Finally it moves roots the
 * guard refuses into the withheld roots. The first compile or resolve error fails the whole load.
 */
#include "core/cleanup/rules/declarative_catalog.hpp"

#include "core/cleanup/rules/embedded_documents.hpp"
#include "core/cleanup/rules/protected_paths.hpp"
#include "core/cleanup/templates.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/contracts/tree_walk.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace quillvane_core::cleanup::rules {

namespace fs = std::filesystem;
namespace host = quillvane_platform::contracts;
namespace contracts = quillvane_platform::contracts;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::path_log_label;

namespace {

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::cleanup::rules::declarative_catalog");
  return kLogger;
}

std::string unresolved(const char* variable) {
  return std::string("failed to resolve controlled system path variable ") + variable;
}

// Maps each template variable to a folder from the host. UserLibrary, ApplicationSupport and
// DarwinUserCache reach the error after the switch, so a rule using them fails to resolve.
std::expected<fs::path, std::string> variable_base(TemplateVariable variable) {
  switch (variable) {
  case TemplateVariable::Home:
    if (auto home = host::profile_directory()) return *home;
    return std::unexpected("failed to resolve the current user's home directory");
  case TemplateVariable::Temp:
    // The prefix's own temporary folder (or TEMP when set), never /tmp.
    if (auto places = host::user_directories()) return places->temporary_directory;
    return std::unexpected(unresolved("TEMP"));
  case TemplateVariable::LocalAppData:
    if (auto p = host::known_folder_path(host::KnownFolder::LocalAppData, "local application data"))
      return *p;
    return std::unexpected(unresolved("LOCALAPPDATA"));
  case TemplateVariable::RoamingAppData:
    if (auto p =
            host::known_folder_path(host::KnownFolder::RoamingAppData, "roaming application data"))
      return *p;
    return std::unexpected(unresolved("APPDATA"));
  case TemplateVariable::SystemRoot:
    if (auto p = host::windows_directory()) return *p;
    return std::unexpected(unresolved("SystemRoot"));
  case TemplateVariable::ProgramFiles:
    if (auto p = host::known_folder_path(host::KnownFolder::ProgramFiles, "program files"))
      return *p;
    return std::unexpected(unresolved("ProgramFiles"));
  case TemplateVariable::ProgramData:
    if (auto p = host::known_folder_path(host::KnownFolder::ProgramData, "program data")) return *p;
    return std::unexpected(unresolved("PROGRAMDATA"));
  case TemplateVariable::UserLibrary:
  case TemplateVariable::ApplicationSupport:
  case TemplateVariable::DarwinUserCache: break;
  }
  return std::unexpected("variable ${" + std::string(template_variable_word(variable)) +
                         "} is not available on Windows");
}

// Matching a wanted name requires equal length plus an ASCII case-insensitive prefix match, which
// amounts to case-insensitive equality. So wanted "Cache" takes "cache" but not "Caches", while a
// prefix "Cache" takes both.
bool is_selected_dynamic_child(const DeclarativeRootSource& root, std::string_view name) {
  if (root.include_all_children) return true;
  for (const auto& wanted : root.child_names) {
    if (wanted.size() == name.size() &&
        quillvane_platform::support::ascii_istarts_with(name, wanted))
      return true;
  }
  for (const auto& prefix : root.child_prefixes) {
    if (quillvane_platform::support::ascii_istarts_with(name, prefix)) return true;
  }
  return false;
}

// Errors that mean the path is absent, not unreadable.
bool is_missing(int code) {
  return code == ENOENT || code == ENOTDIR;
}

// Splits on both '/' and '\\' and drops empty parts, so "a//b\\c/" gives a, b and c.
std::vector<std::string> split_suffix(std::string_view suffix) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= suffix.size(); ++i) {
    if (i == suffix.size() || suffix[i] == '/' || suffix[i] == '\\') {
      if (i > start) parts.emplace_back(suffix.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Lists only the top level of base (max_depth 0). A missing base gives no children rather than an
// error, any other folder failure is an error, and an unreadable entry is logged and skipped.
std::expected<std::vector<fs::path>, std::string>
list_selected_children(const DeclarativeRootSource& root, const fs::path& base) {
  std::vector<fs::path> children;
  contracts::TreeWalk listing(contracts::TreeWalkOptions{.root = base, .max_depth = 0});
  while (const contracts::WalkEvent* event = listing.next()) {
    if (event->kind == contracts::WalkEventKind::FolderFailed) {
      if (is_missing(event->error.code)) return std::vector<fs::path>{};
      return std::unexpected("failed to enumerate dynamic root " + path_log_label(base) + ": " +
                             quillvane_platform::io_error_text(event->error));
    }
    if (event->kind == contracts::WalkEventKind::ReadFailed) {
      log().debug(LogLine("cleanup_dynamic_root_entry_skipped")
                      .path("root", base)
                      .field("error", quillvane_platform::io_error_text(event->error)));
      continue;
    }
    // Only plain folders: a link, a mount point or a file is never a root.
    if (event->kind != contracts::WalkEventKind::Entry ||
        event->entry_class != contracts::WalkEntryClass::Directory) {
      continue;
    }
    const std::string name(event->name);
    if (!is_selected_dynamic_child(root, quillvane_platform::support::lossy_utf8(name))) continue;
    children.push_back(base / name);
  }
  // Sorted by native path text, so the roots come out in the same order whatever order the listing
  // returned.
  std::sort(children.begin(), children.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return children;
}

// Copies the source's fields into a probe. resolve_applicability_path adds the path and the nested
// items.
ApplicabilityProbe probe_shape(const DeclarativeApplicabilitySource& source) {
  ApplicabilityProbe probe;
  probe.kind = source.kind;
  probe.identifiers = source.identifiers;
  probe.names = source.names;
  probe.identifier = source.identifier;
  probe.minimum = source.minimum;
  probe.maximum_exclusive = source.maximum_exclusive;
  probe.values = source.values;
  return probe;
}

std::string platform_mismatch(SourcePlatform platform) {
  return "declarative rule platform " + std::string(enum_word(platform)) +
         " does not match the current build target";
}

// Each listed source category maps to the category of the same name; any other value becomes
// System.
CleanupRuleCategory catalog_category(SourceCategory category) {
  switch (category) {
  case SourceCategory::System: return CleanupRuleCategory::System;
  case SourceCategory::Browser: return CleanupRuleCategory::Browser;
  case SourceCategory::Application: return CleanupRuleCategory::Application;
  case SourceCategory::Development: return CleanupRuleCategory::Development;
  case SourceCategory::Ai: return CleanupRuleCategory::Ai;
  case SourceCategory::Container: return CleanupRuleCategory::Container;
  }
  return CleanupRuleCategory::System;
}

// Sorts and keeps the build platform's rules of a compiled list.
std::vector<DeclarativeRule> retain_build_platform_rules(std::vector<DeclarativeRule> compiled) {
  std::vector<DeclarativeRule> kept;
  for (auto& rule : compiled) {
    if (rule.document.platform != SourcePlatform::Windows) continue;
    rule.catalog_path.clear();
    kept.push_back(std::move(rule));
  }
  // Orders by category word, then by id within a category.
  std::sort(kept.begin(), kept.end(), [](const DeclarativeRule& a, const DeclarativeRule& b) {
    const auto wa = enum_word(a.document.category), wb = enum_word(b.document.category);
    if (wa != wb) return wa < wb;
    return a.document.id < b.document.id;
  });
  return kept;
}

// The compiled Windows rules (sorted by category word, then id), or the
// compile failure, built on the first call.
const std::expected<std::vector<DeclarativeRule>, std::string>& declarative_rule_catalog() {
  // call_once makes concurrent first callers wait for the single compile. The result, even an
  // error, is kept for the life of the process, so a failed compile is never retried.
  static std::once_flag once;
  static std::expected<std::vector<DeclarativeRule>, std::string> cell;
  std::call_once(once, [] {
    auto compiled = compile_declarative_rules(declarative_rule_documents());
    if (!compiled) {
      cell = std::unexpected(std::move(compiled.error()));
    } else {
      cell = retain_build_platform_rules(std::move(*compiled));
    }
  });
  return cell;
}

// The base folder of a variable followed by the template's segments.
std::expected<fs::path, std::string> expand_root_template(std::string_view text) {
  // Rejects a malformed template before any host folder is looked up.
  auto parsed = validate_root_template(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto base = variable_base(parsed->variable);
  if (!base) return std::unexpected(std::move(base.error()));
  return join_template_segments(std::move(*base), std::move(parsed->segments));
}
} // namespace

// A static root yields only its expanded path. A dynamic root yields one path per suffix for each
// selected child, in sorted child order. For example, children A and B with suffixes "Cache" and
// "Logs/x" give A/Cache, A/Logs/x, B/Cache, B/Logs/x, and no children gives an empty list.
std::expected<std::vector<fs::path>, std::string>
enumerate_dynamic_root(const DeclarativeRootSource& root) {
  auto expanded = expand_root_template(root.template_text);
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  if (root.kind == DeclarativeRootKind::Static) return std::vector<fs::path>{*expanded};
  auto children = list_selected_children(root, *expanded);
  if (!children) return std::unexpected(std::move(children.error()));
  std::vector<fs::path> paths;
  for (const auto& child : *children) {
    for (const auto& suffix : root.suffixes) {
      paths.push_back(join_template_segments(child, split_suffix(suffix)));
    }
  }
  return paths;
}

namespace {
// Recursive. A PathExists probe gets its expanded path; AnyOf and AllOf resolve each item, and Not
// resolves its single item when present. Any other kind keeps only its copied shape, and the first
// error found at any depth fails the whole probe.
std::expected<ApplicabilityProbe, std::string>
resolve_applicability_path(const DeclarativeApplicabilitySource& source, std::string_view rule_id) {
  using Kind = DeclarativeApplicabilitySource::Kind;
  ApplicabilityProbe probe = probe_shape(source);
  if (source.kind == Kind::PathExists) {
    auto path = expand_root_template(source.template_text);
    if (!path) {
      return std::unexpected("failed to resolve an applicability path for rule " +
                             std::string(rule_id) + ": " + path.error());
    }
    probe.path = std::move(*path);
    return probe;
  }
  std::vector<const DeclarativeApplicabilitySource*> members;
  if (source.kind == Kind::AnyOf || source.kind == Kind::AllOf) {
    for (const auto& item : source.items)
      members.push_back(&item);
  } else if (source.kind == Kind::Not && source.item) {
    members.push_back(source.item.get());
  }
  for (const auto* member : members) {
    auto resolved = resolve_applicability_path(*member, rule_id);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    probe.items.push_back(std::move(*resolved));
  }
  return probe;
}

// Moves every root the guard refuses from the rule's roots to its withheld roots.
void withhold_refused_roots(CatalogRule& rule) {
  std::vector<fs::path> kept;
  for (auto& root : rule.roots) {
    std::error_code error;
    // The error_code overload does not throw. A root that cannot be made canonical, for example a
    // missing one, is still checked, with a null canonical path.
    const fs::path canonical = fs::canonical(root, error);
    auto allowed = check_rule_root(rule, root, error ? nullptr : &canonical);
    if (allowed) {
      kept.push_back(std::move(root));
      continue;
    }
    log().warn(LogLine("cleanup_rule_root_withheld")
                   .field("rule_id", rule.id)
                   .path("path", root)
                   .field("reason", allowed.error()));
    rule.withheld_roots.push_back(std::move(root));
  }
  rule.roots = std::move(kept);
}

// Rejects a document for another platform, expands roots and probes, then rejects one whose
// verified platform differs. Withholding runs last, so the guard sees every expanded root.
std::expected<CatalogRule, std::string> resolve_declarative_rule(const DeclarativeRule& compiled) {
  const DeclarativeRuleSource& doc = compiled.document;
  if (doc.platform != SourcePlatform::Windows)
    return std::unexpected(platform_mismatch(doc.platform));
  CatalogRule rule;
  for (const auto& root : doc.roots) {
    auto paths = enumerate_dynamic_root(root);
    if (!paths) return std::unexpected("Declarative rule " + doc.id + ": " + paths.error());
    rule.roots.insert(rule.roots.end(), paths->begin(), paths->end());
  }
  for (const auto& source : doc.applicability) {
    auto probe = resolve_applicability_path(source, doc.id);
    if (!probe) return std::unexpected(std::move(probe.error()));
    rule.applicability.push_back(std::move(*probe));
  }
  if (doc.verification.verified_platform != SourcePlatform::Windows) {
    return std::unexpected(platform_mismatch(doc.verification.verified_platform));
  }
  rule.id = doc.id;
  rule.schema_version = doc.schema_version;
  rule.rule_version = doc.rule_version;
  rule.category = catalog_category(doc.category);
  rule.risk = doc.risk;
  rule.default_selected = doc.default_selected;
  // An absent recommendation follows default_selected.
  rule.recommended_selected = doc.recommended_selected.value_or(doc.default_selected);
  rule.required_stopped_processes = doc.required_stopped_processes;
  rule.matcher = doc.matcher;
  rule.execution_kind = doc.execution.kind == DeclarativeExecutionSource::Kind::DeleteWholeRoot
                            ? ExecutionKind::DeleteWholeRoot
                            : ExecutionKind::DeleteMatchingContents;
  rule.requires_app_close = doc.execution.requires_app_close;
  rule.lifecycle = doc.verification.lifecycle;
  rule.evidence = doc.verification.evidence;
  rule.verified_at = doc.verification.verified_at;
  withhold_refused_roots(rule);
  return rule;
}

// The same over a given list of compiled rules.
std::expected<std::vector<CatalogRule>, std::string>
load_declarative_rules_from(const std::vector<DeclarativeRule>& compiled) {
  std::vector<CatalogRule> rules;
  rules.reserve(compiled.size());
  for (const auto& rule : compiled) {
    auto resolved = resolve_declarative_rule(rule);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    rules.push_back(std::move(*resolved));
  }
  return rules;
}
} // namespace

// The compiled catalog is cached, but roots and probes are resolved again on each call, so host
// folders and dynamic children are read afresh. The log counts all embedded documents against the
// rules kept after filtering.
std::expected<std::vector<CatalogRule>, std::string> load_declarative_rules() {
  const auto& cell = declarative_rule_catalog();
  if (!cell) return std::unexpected(cell.error());
  auto rules = load_declarative_rules_from(*cell);
  if (!rules) return rules;
  log().debug(LogLine("cleanup_declarative_catalog_loaded")
                  .field("platform", kBuildPlatformWord)
                  .field("source_count", declarative_rule_documents().size())
                  .field("active_rule_count", rules->size()));
  return rules;
}

} // namespace quillvane_core::cleanup::rules
