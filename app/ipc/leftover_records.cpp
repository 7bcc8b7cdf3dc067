/*
 * Turns the application-leftovers scan result and execution result into JSON objects, and reads
 * one reviewed plan item back. Both writers emit keys in the order of their calls. Nested lists
 * are delegated: scan candidates go through write_candidate, and execution actions go through the
 * history module's action writer. The plan-item reader is a RecordReader built on the first call
 * and kept for every later call.
 */
#include "app/ipc/leftover_records.hpp"

#include "core/history/models.hpp"

namespace quillvane_lib::ipc {

namespace l = quillvane_core::applications::leftovers;

namespace {

// Writes one candidate as a flat object. The source and evidence enums go out as words from
// leftover_source_word and leftover_evidence_word, not as numbers.
void write_candidate(json::JsonWriter& w, const l::ApplicationLeftoverCandidate& c) {
  w.begin_object();
  w.member("candidateId", c.candidateId);
  w.member("applicationIdentifier", c.applicationIdentifier);
  w.member("applicationName", c.applicationName);
  w.member("source", l::leftover_source_word(c.source));
  w.member("path", c.path);
  w.member("bytes", c.bytes);
  w.member("fileCount", c.fileCount);
  w.member("modifiedAtMs", c.modifiedAtMs);
  // The candidate supplies no value here, so every candidate is written with the same literal
  // "high".
  w.member("confidence", "high");
  w.member("defaultSelected", c.defaultSelected);
  // The evidence list keeps the candidate's order, with each entry written as a bare string word.
  w.list_member("evidence", c.evidence,
                [](json::JsonWriter& out, l::ApplicationLeftoverEvidence e) {
                  out.string(l::leftover_evidence_word(e));
                });
  w.member("snapshotFingerprint", c.snapshotFingerprint);
  w.end_object();
}

} // namespace

void write_application_leftover_scan_result(json::JsonWriter& w,
                                            const l::ApplicationLeftoverScanResult& r) {
  w.begin_object();
  w.member("schemaVersion", r.schemaVersion);
  w.member("scannedAtMs", r.scannedAtMs);
  w.member("supported", r.supported);
  w.member("inventoryComplete", r.inventoryComplete);
  w.member("accessLimited", r.accessLimited);
  // Candidates are written in the order the scan stored them.
  w.list_member("candidates", r.candidates, &write_candidate);
  w.member("totalBytes", r.totalBytes);
  w.member("totalFileCount", r.totalFileCount);
  w.member("skippedCount", r.skippedCount);
  w.member("elapsedMs", r.elapsedMs);
  w.end_object();
}

void write_application_leftover_execution_result(json::JsonWriter& w,
                                                 const l::ApplicationLeftoverExecutionResult& r) {
  w.begin_object();
  w.member("planId", r.planId);
  w.member("expectedBytes", r.expectedBytes);
  w.member("releasedBytes", r.releasedBytes);
  w.member("affectedItemCount", r.affectedItemCount);
  w.member("failedItemCount", r.failedItemCount);
  w.member("dryRun", r.dryRun);
  // Actions are written by the history module's writer, so they have the same shape that writer
  // produces elsewhere.
  w.list_member("actions", r.actions,
                &quillvane_core::history::write_application_leftover_action_result);
  w.member("historySaved", r.historySaved);
  w.end_object();
}

json::ReadResult<l::ApplicationLeftoverPlanItem>
read_application_leftover_plan_item(const json::Value& value) {
  using Item = l::ApplicationLeftoverPlanItem;
  // This is a function-local static, so the four-field reader is built once on the first call, and
  // later calls reuse the same instance.
  static const auto kReader =
      json::RecordReader<Item>("struct ApplicationLeftoverPlanItem", true)
          .field("candidateId", &Item::candidateId)
          .field("expectedBytes", &Item::expectedBytes)
          .field("expectedFileCount", &Item::expectedFileCount)
          .field("expectedSnapshotFingerprint", &Item::expectedSnapshotFingerprint);
  return kReader(value);
}

} // namespace quillvane_lib::ipc
