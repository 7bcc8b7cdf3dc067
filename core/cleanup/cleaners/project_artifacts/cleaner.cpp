#include "core/cleanup/cleaners/project_artifacts/cleaner.hpp"

#include "core/cleanup/cleaners/project_artifacts/root_index.hpp"
#include "core/filesystem/permanent_delete.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/contracts/tree_walk.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"

#include <algorithm>

namespace quillvane_core::cleanup::cleaners::project_artifacts {
namespace {

namespace fs = std::filesystem;
namespace contracts = quillvane_platform::contracts;
using project_artifact_schema::ProjectArtifactRule;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::saturating_add;

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::cleanup::cleaners::project_artifacts");
  return kLogger;
}

CleanupRuleSummary project_line(const std::string& id) {
  CleanupRuleSummary summary;
  summary.ruleId = id;
  summary.category = CleanupRuleCategory::Project;
  summary.group = CleanupRuleGroup::Project;
  summary.risk = CleanupRisk::Recoverable;
  summary.defaultSelected = false;
  summary.recommendedSelected = false;
  summary.available = true;
  return summary;
}

CleanupActionResult rule_failure(const std::string& id, CleanupReasonCode reason) {
  CleanupActionResult result;
  result.ruleId = id;
  result.actionKind = CleanupActionKind::Delete;
  result.status = CleanupActionStatus::Failed;
  result.reasonCode = reason;
  result.failedItemCount = 1;
  return result;
}

std::vector<fs::path> to_paths(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

void log_skipped(const std::string& rule_id, const fs::path& path, std::string_view reason) {
  log().warn(LogLine("project_artifact_delete_skipped")
                 .field("rule_id", rule_id)
                 .path("path", path)
                 .field("reason", reason));
}

// The project is still a project of this rule and the folder still one of its
// artifact directories.
bool revalidated(const PlannedProjectRule& entry, const PlannedArtifact& artifact) {
  auto listing = read_project_directory(artifact.project_root);
  if (!listing) return false;
  if (!project_rule_matches(artifact.project_root, listing->file_names, entry.rule.match)) {
    return false;
  }
  return check_artifact_candidate(artifact.project_root, artifact.directory).has_value();
}

struct Totals {
  std::uint64_t released = 0;
  std::uint64_t affected = 0;
  std::uint64_t failed = 0;
};

void delete_one(const PlannedProjectRule& entry, const PlannedArtifact& artifact,
                const shared::CancellationToken& token, Totals& totals) {
  const std::string& id = entry.rule.id;
  auto target = filesystem::open_deletion_target(artifact.directory);
  if (!target) {
    ++totals.failed;
    log().warn(LogLine("project_artifact_delete_skipped")
                   .field("rule_id", id)
                   .path("path", artifact.directory)
                   .field("reason", "identityCaptureFailed")
                   .error_digest("error_digest", target.error().message));
    return;
  }
  if (!revalidated(entry, artifact)) {
    ++totals.failed;
    log_skipped(id, artifact.directory, "revalidationFailed");
    return;
  }
  const ArtifactMeasurement measured =
      measure_artifact_directory(artifact.directory, token.as_check(), {}, {});
  if (measured.skipped_count > 0) {
    ++totals.failed;
    log().warn(LogLine("project_artifact_delete_skipped")
                   .field("rule_id", id)
                   .path("path", artifact.directory)
                   .field("reason", "incompleteMeasurement")
                   .field("skipped_count", measured.skipped_count));
    return;
  }
  auto deleted = filesystem::delete_target_permanently(std::move(*target), measured.bytes,
                                                       measured.file_count);
  if (deleted) {
    totals.released = saturating_add(totals.released, measured.bytes);
    totals.affected = saturating_add(totals.affected, measured.file_count);
    return;
  }
  const filesystem::PermanentDeleteError& error = deleted.error();
  totals.released = saturating_add(totals.released, error.releasedBytes);
  totals.affected = saturating_add(totals.affected, error.affectedItemCount);
  ++totals.failed;
  log().warn(LogLine("project_artifact_delete_failed")
                 .field("rule_id", id)
                 .path("path", artifact.directory)
                 .field("partial", error.partial)
                 .field("released_bytes", error.releasedBytes)
                 .field("affected_item_count", error.affectedItemCount)
                 .error_digest("error_digest", error.message));
}

bool is_known_project_location(const fs::path& root, const std::vector<fs::path>& remembered) {
  return std::any_of(remembered.begin(), remembered.end(), [&](const fs::path& known) {
    return quillvane_platform::support::is_same_or_within(known, root);
  });
}

} // namespace

std::vector<CleanupRuleSource> collect_rule_sources(const PlannedProjectRule& entry) {
  std::vector<CleanupRuleSource> sources;
  sources.reserve(entry.artifacts.size());
  for (const PlannedArtifact& artifact : entry.artifacts) {
    CleanupRuleSource source;
    source.path = quillvane_platform::support::display_path(artifact.directory);
    source.bytes = artifact.bytes;
    source.fileCount = artifact.file_count;
    source.modifiedAtMs = artifact.modified_at_ms;
    if (artifact.incomplete) source.blockReason = CleanupSourceBlockReason::IncompleteMeasurement;
    sources.push_back(std::move(source));
  }
  std::stable_sort(sources.begin(), sources.end(),
                   [](const CleanupRuleSource& a, const CleanupRuleSource& b) {
                     if (a.bytes != b.bytes) return a.bytes > b.bytes;
                     return a.path < b.path;
                   });
  return sources;
}

CleanupRuleSummary summarize_planned_rule(const PlannedProjectRule& entry, bool plan_limited,
                                          std::uint64_t scan_elapsed_ms) {
  std::uint64_t complete_bytes = 0, complete_files = 0, all_bytes = 0, all_files = 0;
  std::uint64_t incomplete_bytes = 0;
  for (const PlannedArtifact& artifact : entry.artifacts) {
    all_bytes = saturating_add(all_bytes, artifact.bytes);
    all_files = saturating_add(all_files, artifact.file_count);
    if (artifact.incomplete) {
      incomplete_bytes = saturating_add(incomplete_bytes, artifact.bytes);
    } else {
      complete_bytes = saturating_add(complete_bytes, artifact.bytes);
      complete_files = saturating_add(complete_files, artifact.file_count);
    }
  }
  CleanupRuleSummary summary = project_line(entry.rule.id);
  if (plan_limited || (complete_bytes == 0 && incomplete_bytes > 0)) {
    summary.status = CleanupRuleStatus::Limited;
  } else if (complete_bytes > 0) {
    summary.status = CleanupRuleStatus::Found;
  } else {
    summary.status = CleanupRuleStatus::Clean;
  }
  const bool found = summary.status == CleanupRuleStatus::Found;
  summary.bytes = found ? complete_bytes : all_bytes;
  summary.fileCount = found ? complete_files : all_files;
  summary.selectable = found;
  summary.sources = collect_rule_sources(entry);
  summary.sourceCount = entry.artifacts.size();
  summary.sourcesTruncated = false;
  summary.scanElapsedMs = scan_elapsed_ms;
  return summary;
}

CleanupRuleSummary project_artifact_placeholder_summary(const ProjectArtifactRule& rule) {
  CleanupRuleSummary summary = project_line(rule.id);
  summary.selectable = false;
  summary.status = CleanupRuleStatus::Limited;
  return summary;
}

std::vector<CleanupRuleSummary>
preview_project_artifacts(const std::vector<fs::path>& project_roots, bool deep,
                          const CancelCheck& is_cancelled, const PathCallback& on_current_path,
                          const ItemsCallback& on_scanned_items,
                          const PlanEnvironment& environment) {
  auto catalog = project_artifact_schema::project_artifact_catalog();
  if (!catalog) {
    log().error(LogLine("project_artifact_catalog_load_failed")
                    .error_digest("error_digest", catalog.error()));
    return {};
  }
  auto plan = build_project_artifact_plan(project_roots, deep, *catalog, is_cancelled,
                                          on_current_path, on_scanned_items, environment);
  std::vector<CleanupRuleSummary> summaries;
  if (!plan) {
    log().warn(
        LogLine("project_artifact_preview_failed").error_digest("error_digest", plan.error()));
    for (const ProjectArtifactRule& rule : *catalog)
      summaries.push_back(project_artifact_placeholder_summary(rule));
    return summaries;
  }
  const std::uint64_t share = plan->elapsed_ms / std::max<std::uint64_t>(1, plan->rules.size());
  for (const PlannedProjectRule& entry : plan->rules)
    summaries.push_back(summarize_planned_rule(entry, plan->limited, share));
  return summaries;
}

bool is_project_artifact_rule(std::string_view rule_id) {
  auto catalog = project_artifact_schema::project_artifact_catalog();
  if (!catalog) return false;
  return std::any_of(catalog->begin(), catalog->end(),
                     [&](const ProjectArtifactRule& rule) { return rule.id == rule_id; });
}

std::expected<void, std::string>
validate_requested_project_roots(const std::vector<std::string>& roots,
                                 const shared::StoragePathsCell& storage) {
  if (roots.empty()) return {};
  auto remembered = load_project_root_index(storage);
  if (!remembered) return std::unexpected("project roots cannot be checked: " + remembered.error());
  for (const std::string& text : roots) {
    const fs::path root(text);
    if (text.empty() || !root.is_absolute()) {
      return std::unexpected("a project root must be an absolute path");
    }
    auto status = contracts::entry_status(root);
    if (!status || status->kind != contracts::EntryKind::Directory) {
      return std::unexpected("a project root must be an existing directory that is not a link");
    }
    if (contracts::is_protected_or_ancestor(root, root, contracts::ProtectionLevel::System)) {
      return std::unexpected("a project root must not be or contain a protected location");
    }
    if (!is_known_project_location(root, *remembered)) {
      return std::unexpected("a project root must be a project location found by a scan");
    }
  }
  return {};
}

CleanupActionResult delete_project_artifacts(const PlannedProjectRule& entry,
                                             const ResolvedSourceSelection* selection, bool dry_run,
                                             const shared::CancellationToken& token) {
  const std::string& id = entry.rule.id;
  if (selection) {
    std::vector<fs::path> offered;
    for (const PlannedArtifact& artifact : entry.artifacts)
      offered.push_back(artifact.directory);
    if (!check_selected_sources(*selection, offered)) {
      return rule_failure(id, CleanupReasonCode::PreflightFailed);
    }
  }
  std::vector<const PlannedArtifact*> chosen;
  std::uint64_t expected = 0;
  // Chosen folders that the plan withheld as incomplete: work not done, so
  // the rule never reads as completed over them.
  std::uint64_t withheld = 0;
  for (const PlannedArtifact& artifact : entry.artifacts) {
    if (!selection_takes_source(selection, artifact.directory)) continue;
    if (artifact.incomplete) {
      withheld = saturating_add(withheld, 1);
      continue;
    }
    chosen.push_back(&artifact);
    expected = saturating_add(expected, artifact.bytes);
  }
  CleanupActionResult result;
  result.ruleId = id;
  result.actionKind = CleanupActionKind::Delete;
  result.bytesExpected = expected;
  if (dry_run) {
    result.status = CleanupActionStatus::Previewed;
    return result;
  }
  Totals totals;
  for (const PlannedArtifact* artifact : chosen) {
    if (token.is_cancelled()) {
      ++totals.failed;
      break;
    }
    delete_one(entry, *artifact, token, totals);
  }
  // Withheld folders alone make the rule partial (completed with items
  // skipped); a real failure with nothing released makes it failed.
  result.status = totals.failed == 0 && withheld == 0         ? CleanupActionStatus::Completed
                  : totals.released > 0 || totals.failed == 0 ? CleanupActionStatus::Partial
                                                              : CleanupActionStatus::Failed;
  const std::uint64_t not_removed = saturating_add(totals.failed, withheld);
  if (token.is_cancelled()) {
    result.reasonCode = CleanupReasonCode::Cancelled;
  } else if (not_removed > 0) {
    result.reasonCode = CleanupReasonCode::ItemsSkipped;
  }
  result.releasedBytes = totals.released;
  result.affectedItemCount = totals.affected;
  result.failedItemCount = not_removed;
  return result;
}

std::vector<CleanupActionResult> execute_project_artifacts(
    const std::vector<std::string>& rule_ids, const std::vector<std::string>& project_roots,
    const SourceSelectionMap& selections, bool dry_run, const shared::CancellationToken& token,
    CleanupExecutionTracker& tracker, const PlanEnvironment& environment) {
  std::vector<CleanupActionResult> results;
  if (rule_ids.empty()) return results;
  auto each = [&](auto&& result_of) {
    for (const std::string& id : rule_ids) {
      tracker.begin_cleanup_rule();
      tracker.emit(CleanupExecutionStage::Cleaning, id);
      CleanupActionResult result = result_of(id);
      tracker.complete_cleanup_rule(result);
      tracker.emit(CleanupExecutionStage::Cleaning, id);
      results.push_back(std::move(result));
    }
    return results;
  };
  auto fail_all = [&](CleanupReasonCode reason) {
    return each([reason](const std::string& id) { return rule_failure(id, reason); });
  };

  auto catalog = project_artifact_schema::project_artifact_catalog();
  if (!catalog) {
    log().error(LogLine("project_artifact_execute_failed")
                    .field("reason", "catalogLoad")
                    .error_digest("error_digest", catalog.error()));
    return fail_all(CleanupReasonCode::CleanerUnavailable);
  }
  // Roots that came with the request are checked before anything is searched.
  if (auto valid = validate_requested_project_roots(project_roots, *environment.storage); !valid) {
    log().warn(LogLine("project_artifact_execute_failed")
                   .field("reason", "preflight")
                   .error_digest("error_digest", valid.error()));
    return fail_all(CleanupReasonCode::PreflightFailed);
  }
  auto plan = plan_project_artifacts_for_execution(to_paths(project_roots), *catalog, dry_run,
                                                   token.as_check(), environment);
  if (!plan) {
    log().warn(LogLine("project_artifact_execute_failed")
                   .field("reason", "preflight")
                   .error_digest("error_digest", plan.error()));
    return fail_all(CleanupReasonCode::PreflightFailed);
  }
  // Nothing is deleted on the strength of an incomplete search.
  if (plan->limited) return fail_all(CleanupReasonCode::PreflightFailed);
  return each([&](const std::string& id) {
    const auto entry = std::find_if(plan->rules.begin(), plan->rules.end(),
                                    [&](const PlannedProjectRule& e) { return e.rule.id == id; });
    if (entry == plan->rules.end()) return rule_failure(id, CleanupReasonCode::CleanerUnavailable);
    return delete_project_artifacts(*entry, find_cleanup_source_selection(selections, id), dry_run,
                                    token);
  });
}

SpecialCleanerGroup project_artifacts_group() {
  SpecialCleanerGroup group;
  group.group = "projectArtifacts";
  group.owns = [](std::string_view id) { return is_project_artifact_rule(id); };
  group.descriptors = [] {
    std::vector<CleanupRuleSummary> lines;
    if (auto catalog = project_artifact_schema::project_artifact_catalog(); catalog) {
      for (const ProjectArtifactRule& rule : *catalog)
        lines.push_back(project_artifact_placeholder_summary(rule));
    }
    return lines;
  };
  group.preview = [](const CleanerPreviewContext& context) {
    return preview_project_artifacts(to_paths(context.project_roots),
                                     context.deep_project_discovery, context.is_cancelled,
                                     context.path_progress, context.measured_progress);
  };
  group.action_kind = [](std::string_view) { return CleanupActionKind::Delete; };
  group.takes_source_selection = true;
  group.batch = true;
  group.execute_batch = [](const std::vector<std::string>& ids,
                           const CleanerExecutionContext& context) {
    return execute_project_artifacts(ids, context.project_roots, context.selections,
                                     context.dry_run, context.guard.token(), context.tracker);
  };
  return group;
}

} // namespace quillvane_core::cleanup::cleaners::project_artifacts
