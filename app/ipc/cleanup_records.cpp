/*
 * Writes the deep cleanup's scan result, execution result and execution progress as JSON, and
 * reads a cleanup request from the parsed arguments. A scan result nests rule summaries, and each
 * summary nests its sources. Enum values go out as words from the cleanup and history word
 * functions, never as numbers. The execution answer uses the history module's writers for its
 * actions and operation record. Each reader is built once in a function-local static and reused by
 * every call.
 */
#include "app/ipc/cleanup_records.hpp"

#include "app/ipc/progress_records.hpp"
#include "core/history/models.hpp"

namespace quillvane_lib::ipc {

namespace c = quillvane_core::cleanup;

namespace {
void write_cleanup_rule_source(json::JsonWriter& w, const c::CleanupRuleSource& s) {
  w.begin_object();
  w.member("path", s.path);
  w.member("bytes", s.bytes);
  w.member("fileCount", s.fileCount);
  w.member("modifiedAtMs", s.modifiedAtMs);
  // The key is written by itself so its value can be either a word or null. A source with no block
  // reason still carries the key, as null.
  w.key("blockReason");
  if (s.blockReason) {
    w.string(c::block_reason_word(*s.blockReason));
  } else {
    w.null();
  }
  w.end_object();
}

void write_cleanup_rule_summary(json::JsonWriter& w, const c::CleanupRuleSummary& s) {
  w.begin_object();
  w.member("ruleId", s.ruleId);
  w.member("category", c::category_word(s.category));
  w.member("group", c::group_word(s.group));
  // Only Recoverable gives "recoverable". Any other risk value is written as "safe".
  w.member("risk", s.risk == c::CleanupRisk::Recoverable ? "recoverable" : "safe");
  w.member("defaultSelected", s.defaultSelected);
  w.member("recommendedSelected", s.recommendedSelected);
  w.member("bytes", s.bytes);
  w.member("fileCount", s.fileCount);
  w.member("available", s.available);
  w.member("selectable", s.selectable);
  w.member("status", c::status_word(s.status));
  w.member("runningProcesses", s.runningProcesses);
  w.member("requiresAppClose", s.requiresAppClose);
  // The sources array may be capped. sourceCount and sourcesTruncated are written beside it as
  // given, not recomputed from the array.
  w.list_member("sources", s.sources, &write_cleanup_rule_source);
  w.member("sourceCount", s.sourceCount);
  w.member("sourcesTruncated", s.sourcesTruncated);
  w.member("scanElapsedMs", s.scanElapsedMs);
  w.end_object();
}
} // namespace

void write_cleanup_scan_result(json::JsonWriter& w, const c::CleanupScanResult& r) {
  w.begin_object();
  w.member("schemaVersion", r.schemaVersion);
  w.member("scannedAtMs", r.scannedAtMs);
  // member_with writes the "disk" key and then lets the lambda write the disk object in its place.
  w.member_with("disk", [&](json::JsonWriter& out) { write_disk_info(out, r.disk); });
  w.list_member("rules", r.rules, &write_cleanup_rule_summary);
  w.member("warningCount", r.warningCount);
  w.member("safeBytes", r.safeBytes);
  w.member("reclaimableBytes", r.reclaimableBytes);
  w.member("applicabilityElapsedMs", r.applicabilityElapsedMs);
  w.member("applicableRuleCount", r.applicableRuleCount);
  w.member("filteredRuleCount", r.filteredRuleCount);
  w.member("inventoryApplicationCount", r.inventoryApplicationCount);
  w.member("inventoryProcessCount", r.inventoryProcessCount);
  w.member("elapsedMs", r.elapsedMs);
  w.end_object();
}

void write_cleanup_execution_result(json::JsonWriter& w, const c::CleanupExecutionResult& r) {
  w.begin_object();
  w.member("planId", r.planId);
  w.member("planHash", r.planHash);
  w.member("expectedBytes", r.expectedBytes);
  w.member("releasedBytes", r.releasedBytes);
  w.member("affectedItemCount", r.affectedItemCount);
  w.member("failedItemCount", r.failedItemCount);
  w.member("dryRun", r.dryRun);
  // Each action is written by the history module's action writer, and the record by the operation
  // record writer.
  w.list_member("actions", r.actions, &quillvane_core::history::write_cleanup_action_result);
  w.member_with("record", [&](json::JsonWriter& out) { write_operation_record(out, r.record); });
  w.member("historySaved", r.historySaved);
  w.end_object();
}

void write_cleanup_execution_progress(json::JsonWriter& w, const c::CleanupExecutionProgress& p) {
  w.begin_object();
  w.member("stage", c::execution_stage_word(p.stage));
  w.member("plannedRuleIds", p.plannedRuleIds);
  w.member("currentRuleId", p.currentRuleId);
  w.member("currentItemPath", p.currentItemPath);
  w.member("currentRuleAffectedItemCount", p.currentRuleAffectedItemCount);
  w.member("currentRuleReleasedBytes", p.currentRuleReleasedBytes);
  // Completed rules are written inline. Their status goes through the history module's enum_word,
  // not a cleanup word function.
  w.list_member("completedRuleResults", p.completedRuleResults,
                [](json::JsonWriter& out, const c::CleanupRuleProgress& r) {
                  out.begin_object();
                  out.member("ruleId", r.ruleId);
                  out.member("status", quillvane_core::history::enum_word(r.status));
                  out.member("affectedItemCount", r.affectedItemCount);
                  out.member("releasedBytes", r.releasedBytes);
                  out.end_object();
                });
  w.member("validatedRuleCount", p.validatedRuleCount);
  w.member("completedRuleCount", p.completedRuleCount);
  w.member("totalRuleCount", p.totalRuleCount);
  w.member("checkedItemCount", p.checkedItemCount);
  w.member("checkedBytes", p.checkedBytes);
  w.member("affectedItemCount", p.affectedItemCount);
  w.member("releasedBytes", p.releasedBytes);
  w.member("elapsedMs", p.elapsedMs);
  w.end_object();
}

json::ReadResult<c::CleanupSourceSelectionMode>
read_cleanup_source_selection_mode(const json::Value& value) {
  // Built once on first use. It accepts "include" or "exclude", either as a string or as a
  // single-key map with a null value. Any other word fails with an unknown-variant text that lists
  // both words.
  static const json::EnumReader<c::CleanupSourceSelectionMode> kReader{
      {"include", c::CleanupSourceSelectionMode::Include},
      {"exclude", c::CleanupSourceSelectionMode::Exclude}};
  return kReader(value);
}

namespace {
json::ReadResult<c::CleanupSourceSelection>
read_cleanup_source_selection(const json::Value& value) {
  // The true argument makes this reader refuse unknown keys, so an extra key in a selection fails
  // the whole request. No member is defaulted, so a missing key fails unless its member type is
  // std::optional. Any path holding a NUL also fails the selection.
  static const auto kReader =
      json::RecordReader<c::CleanupSourceSelection>("struct CleanupSourceSelection", true)
          .field("ruleId", &c::CleanupSourceSelection::ruleId)
          .field("mode", &c::CleanupSourceSelection::mode, &read_cleanup_source_selection_mode)
          .field("paths", &c::CleanupSourceSelection::paths, json::list_of(json::PathTextReader{}));
  return kReader(value);
}
} // namespace

json::ReadResult<c::CleanupRequest> read_cleanup_request(const json::Value& value) {
  // No second argument, so unknown keys in the request are ignored. projectRoots and
  // sourceSelections keep their default-built values when absent. In array form the trailing
  // defaulted members may be left off, so [["a"], true] reads, while [["a"]] fails with an
  // invalid-length text naming 4 elements.
  static const auto kReader =
      json::RecordReader<c::CleanupRequest>("struct CleanupRequest")
          .field("ruleIds", &c::CleanupRequest::ruleIds)
          .field("dryRun", &c::CleanupRequest::dryRun)
          .defaulted("projectRoots", &c::CleanupRequest::projectRoots,
                     json::list_of(json::PathTextReader{}))
          .defaulted("sourceSelections", &c::CleanupRequest::sourceSelections,
                     json::list_of(&read_cleanup_source_selection));
  return kReader(value);
}

} // namespace quillvane_lib::ipc
