/*
 * Writes the uninstall catalog, batch plan, preparation, batch result and execution progress as
 * JSON, and reads selections, plan items and batch plans back. The four RecordMapping
 * specializations give one key list per record. support::write_record and json::mapped_reader both
 * use that list, so a written plan and a read plan agree key for key. The other records are
 * written by hand. Their enums pass through u::word, and optional enums become null. The
 * preparation nests the batch plan next to a preview batch result, and each batch result nests one
 * result per application.
 */
#include "app/ipc/uninstall_records.hpp"

#include "core/history/models.hpp"
#include "platform/support/record_mapping.hpp"

// The records that go out and come back: one list of keys each, for the
// writer and the reader alike.
namespace quillvane_platform::support {

// Both keys are required, so a selection without componentIds is refused rather than read as
// empty.
template <>
struct RecordMapping<quillvane_core::applications::uninstall::ApplicationUninstallBatchSelection> {
  using T = quillvane_core::applications::uninstall::ApplicationUninstallBatchSelection;
  static constexpr std::string_view kName = "ApplicationUninstallBatchSelection";
  template <class Io> static void map(Io& io) {
    io.required("applicationId", &T::applicationId);
    io.required("componentIds", &T::componentIds);
  }
};

// This is one item of a plan. It carries its kind together with the byte, file-count and
// snapshot-fingerprint values expected for it.
template <>
struct RecordMapping<quillvane_core::applications::uninstall::ApplicationUninstallPlanItem> {
  using T = quillvane_core::applications::uninstall::ApplicationUninstallPlanItem;
  static constexpr std::string_view kName = "ApplicationUninstallPlanItem";
  template <class Io> static void map(Io& io) {
    io.required("componentId", &T::componentId);
    io.required("kind", &T::kind);
    io.required("expectedBytes", &T::expectedBytes);
    io.required("expectedFileCount", &T::expectedFileCount);
    io.required("expectedSnapshotFingerprint", &T::expectedSnapshotFingerprint);
  }
};

// This is one application's plan. The same list governs writing and reading, so a field added here
// is both sent and demanded back.
template <>
struct RecordMapping<quillvane_core::applications::uninstall::ApplicationUninstallPlan> {
  using T = quillvane_core::applications::uninstall::ApplicationUninstallPlan;
  static constexpr std::string_view kName = "ApplicationUninstallPlan";
  template <class Io> static void map(Io& io) {
    io.required("schemaVersion", &T::schemaVersion);
    io.required("planId", &T::planId);
    io.required("planHash", &T::planHash);
    io.required("createdAtMs", &T::createdAtMs);
    io.required("applicationId", &T::applicationId);
    io.required("catalogRevision", &T::catalogRevision);
    io.required("items", &T::items);
    io.required("expectedBytes", &T::expectedBytes);
  }
};

// This is the sealed batch. Every key is required, so a client that drops batchHash or any other
// key gets the plan refused instead of partly read.
template <>
struct RecordMapping<quillvane_core::applications::uninstall::ApplicationUninstallBatchPlan> {
  using T = quillvane_core::applications::uninstall::ApplicationUninstallBatchPlan;
  static constexpr std::string_view kName = "ApplicationUninstallBatchPlan";
  template <class Io> static void map(Io& io) {
    io.required("schemaVersion", &T::schemaVersion);
    io.required("batchId", &T::batchId);
    io.required("batchHash", &T::batchHash);
    io.required("createdAtMs", &T::createdAtMs);
    io.required("catalogRevision", &T::catalogRevision);
    io.required("plans", &T::plans);
    io.required("expectedBytes", &T::expectedBytes);
  }
};

} // namespace quillvane_platform::support

namespace quillvane_lib::ipc {

namespace u = quillvane_core::applications::uninstall;
namespace h = quillvane_core::history;
namespace support = quillvane_platform::support;

namespace {

// The u::word overload chosen by E converts the enum to its word. An enum without an overload
// fails to compile.
template <class E> void word_member(json::JsonWriter& w, std::string_view name, E value) {
  w.member(name, u::word(value));
}

// The key is always written. When the optional is empty its value is null, so for example an entry
// without an installerKind still produces "installerKind":null.
template <class E>
void optional_word_member(json::JsonWriter& w, std::string_view name,
                          const std::optional<E>& value) {
  // The key goes out before the branch, so both the string case and the null case complete the
  // member.
  w.key(name);
  if (value) {
    w.string(u::word(*value));
  } else {
    w.null();
  }
}

// Each identity is a small object with a source word and an identifier.
void write_source_identity(json::JsonWriter& w, const u::ApplicationSourceIdentity& identity) {
  w.begin_object();
  word_member(w, "source", identity.source);
  w.member("identifier", identity.identifier);
  w.end_object();
}

void write_component(json::JsonWriter& w, const u::ApplicationUninstallComponent& c) {
  w.begin_object();
  w.member("componentId", c.componentId);
  word_member(w, "kind", c.kind);
  word_member(w, "risk", c.risk);
  w.member("path", c.path);
  w.member("bytes", c.bytes);
  w.member("fileCount", c.fileCount);
  w.member("defaultSelected", c.defaultSelected);
  w.end_object();
}

void write_progress_entry(json::JsonWriter& w, const u::ApplicationUninstallProgressEntry& e) {
  w.begin_object();
  w.member("applicationId", e.applicationId);
  word_member(w, "status", e.status);
  w.member("releasedBytes", e.releasedBytes);
  w.end_object();
}

// Writes one catalog entry. Only installerKind and executionMode may be null; every other field is
// always present.
void write_application_uninstall_catalog_entry(json::JsonWriter& w,
                                               const u::ApplicationUninstallCatalogEntry& e) {
  w.begin_object();
  w.member("applicationId", e.applicationId);
  w.member("primaryIdentifier", e.primaryIdentifier);
  w.list_member("sourceIdentities", e.sourceIdentities, &write_source_identity);
  w.member("name", e.name);
  w.member("version", e.version);
  w.member("publisher", e.publisher);
  w.member("estimatedBytes", e.estimatedBytes);
  w.member("lastUsedAtMs", e.lastUsedAtMs);
  w.member("installedAtMs", e.installedAtMs);
  word_member(w, "platform", e.platform);
  optional_word_member(w, "installerKind", e.installerKind);
  optional_word_member(w, "executionMode", e.executionMode);
  word_member(w, "capability", e.capability);
  word_member(w, "recordState", e.recordState);
  w.member("applicationPath", e.applicationPath);
  w.member("possibleRelatedPaths", e.possibleRelatedPaths);
  w.member("iconPath", e.iconPath);
  w.member("runningProcesses", e.runningProcesses);
  w.member("totalBytes", e.totalBytes);
  w.member("defaultSelectedBytes", e.defaultSelectedBytes);
  w.member("associatedDataComplete", e.associatedDataComplete);
  // Components are written in stored order. Their kind and risk go out as words.
  w.list_member("components", e.components, &write_component);
  w.end_object();
}
} // namespace

// Writes the catalog. Its counts and timings are copied from the catalog as stored, not recomputed
// here.
void write_application_uninstall_catalog(json::JsonWriter& w,
                                         const u::ApplicationUninstallCatalog& c) {
  w.begin_object();
  w.member("schemaVersion", c.schemaVersion);
  w.member("scannedAtMs", c.scannedAtMs);
  w.member("supported", c.supported);
  w.member("executionSupported", c.executionSupported);
  w.member("inventoryComplete", c.inventoryComplete);
  w.member("catalogRevision", c.catalogRevision);
  w.list_member("candidates", c.candidates, &write_application_uninstall_catalog_entry);
  w.member("readyCount", c.readyCount);
  w.member("blockedCount", c.blockedCount);
  w.member("hiddenCount", c.hiddenCount);
  w.member("relatedDirectoryCount", c.relatedDirectoryCount);
  w.member("relatedPathScanElapsedMs", c.relatedPathScanElapsedMs);
  w.member("elapsedMs", c.elapsedMs);
  w.end_object();
}

// Unlike the hand-written records, this writer goes through RecordMapping. Its output therefore
// has exactly the keys read_application_uninstall_batch_plan requires.
void write_application_uninstall_batch_plan(json::JsonWriter& w,
                                            const u::ApplicationUninstallBatchPlan& b) {
  support::write_record(w, b);
}

// The plan and the preview go under fixed keys. Each key is emitted before its nested writer so
// the value lands under it.
void write_application_uninstall_batch_preparation(
    json::JsonWriter& w, const u::ApplicationUninstallBatchPreparation& p) {
  w.begin_object();
  w.key("plan");
  write_application_uninstall_batch_plan(w, p.plan);
  w.key("preview");
  // The batch-result writer is defined further down but declared in the included header, which
  // makes this call valid.
  write_application_uninstall_batch_result(w, p.preview);
  w.end_object();
}

namespace {
// Writes one application's result. It is reached only through the batch result's "results" list.
void write_application_uninstall_result(json::JsonWriter& w,
                                        const u::ApplicationUninstallResult& r) {
  w.begin_object();
  w.member("planId", r.planId);
  w.member("applicationId", r.applicationId);
  w.member("applicationName", r.applicationName);
  w.member("expectedBytes", r.expectedBytes);
  w.member("previewedBytes", r.previewedBytes);
  w.member("releasedBytes", r.releasedBytes);
  w.member("previewedItemCount", r.previewedItemCount);
  w.member("affectedItemCount", r.affectedItemCount);
  w.member("failedItemCount", r.failedItemCount);
  w.member("releasedBytesIsEstimate", r.releasedBytesIsEstimate);
  w.member("restartRequired", r.restartRequired);
  w.member("dryRun", r.dryRun);
  // Actions use the history module's writer, so they match the form that writer gives them.
  w.list_member("actions", r.actions, &h::write_application_uninstall_action_result);
  w.member("historySaved", r.historySaved);
  w.end_object();
}
} // namespace

void write_application_uninstall_batch_result(json::JsonWriter& w,
                                              const u::ApplicationUninstallBatchResult& r) {
  w.begin_object();
  w.member("batchId", r.batchId);
  w.member("expectedBytes", r.expectedBytes);
  w.member("previewedBytes", r.previewedBytes);
  w.member("releasedBytes", r.releasedBytes);
  w.member("selectedApplicationCount", r.selectedApplicationCount);
  w.member("previewedApplicationCount", r.previewedApplicationCount);
  w.member("affectedApplicationCount", r.affectedApplicationCount);
  w.member("failedApplicationCount", r.failedApplicationCount);
  w.member("previewedItemCount", r.previewedItemCount);
  w.member("affectedItemCount", r.affectedItemCount);
  w.member("failedItemCount", r.failedItemCount);
  w.member("releasedBytesIsEstimate", r.releasedBytesIsEstimate);
  w.member("restartRequired", r.restartRequired);
  w.member("dryRun", r.dryRun);
  // Results are written in the order the batch stores them.
  w.list_member("results", r.results, &write_application_uninstall_result);
  w.end_object();
}

// Writes execution progress. The stage is an enum word, and completed applications are listed
// before the counts.
void write_application_uninstall_execution_progress(
    json::JsonWriter& w, const u::ApplicationUninstallExecutionProgress& p) {
  w.begin_object();
  word_member(w, "stage", p.stage);
  w.member("currentApplicationId", p.currentApplicationId);
  // Each completed entry carries its id, a status word and its released bytes.
  w.list_member("completedApplications", p.completedApplications, &write_progress_entry);
  w.member("completedApplicationCount", p.completedApplicationCount);
  w.member("totalApplicationCount", p.totalApplicationCount);
  w.member("affectedApplicationCount", p.affectedApplicationCount);
  w.member("failedApplicationCount", p.failedApplicationCount);
  w.member("releasedBytes", p.releasedBytes);
  w.member("elapsedMs", p.elapsedMs);
  w.end_object();
}

namespace {
// This single-selection reader stays private and is reached only through the list reader below.
json::ReadResult<u::ApplicationUninstallBatchSelection>
read_application_uninstall_batch_selection(const json::Value& value) {
  return json::mapped_reader<u::ApplicationUninstallBatchSelection>()(value);
}
} // namespace

// Each element of the array is read through the selection mapping.
json::ReadResult<std::vector<u::ApplicationUninstallBatchSelection>>
read_application_uninstall_batch_selections(const json::Value& value) {
  return json::list_of(&read_application_uninstall_batch_selection)(value);
}

json::ReadResult<u::ApplicationUninstallPlanItem>
read_application_uninstall_plan_item(const json::Value& value) {
  return json::mapped_reader<u::ApplicationUninstallPlanItem>()(value);
}

// Plans and their items are read by their own mappings, as the batch mapping's "plans" field
// requires.
json::ReadResult<u::ApplicationUninstallBatchPlan>
read_application_uninstall_batch_plan(const json::Value& value) {
  return json::mapped_reader<u::ApplicationUninstallBatchPlan>()(value);
}

} // namespace quillvane_lib::ipc
