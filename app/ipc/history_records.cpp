#include "app/ipc/history_records.hpp"

namespace quillvane_lib::ipc {

namespace h = quillvane_core::history;

namespace {

template <class E> void word_member(json::JsonWriter& w, std::string_view name, E value) {
  w.member(name, h::enum_word(value));
}

template <class E>
void optional_word_member(json::JsonWriter& w, std::string_view name,
                          const std::optional<E>& value) {
  w.key(name);
  if (value) {
    w.string(h::enum_word(*value));
  } else {
    w.null();
  }
}

void write_file_cleanup_details(json::JsonWriter& w, const h::FileCleanupOperationDetails& d) {
  w.begin_object();
  w.list_member("items", d.items, [](json::JsonWriter& out, const h::FileCleanupHistoryItem& item) {
    out.begin_object();
    out.member("path", item.path);
    word_member(out, "status", item.status);
    out.end_object();
  });
  w.member("omittedItemCount", d.omittedItemCount);
  w.end_object();
}

void write_cleanup_details(json::JsonWriter& w, const h::CleanupOperationDetails& d) {
  w.begin_object();
  w.member("selectedRuleIds", d.selectedRuleIds);
  w.member("expectedBytes", d.expectedBytes);
  w.list_member("actions", d.actions,
                [](json::JsonWriter& out, const auto& a) { write_cleanup_action_result(out, a); });
  w.end_object();
}

void write_leftover_details(json::JsonWriter& w, const h::ApplicationLeftoverOperationDetails& d) {
  w.begin_object();
  w.member("candidateIds", d.candidateIds);
  w.member("expectedBytes", d.expectedBytes);
  w.list_member("actions", d.actions, [](json::JsonWriter& out, const auto& a) {
    write_application_leftover_action_result(out, a);
  });
  w.end_object();
}

void write_deep_cleanup_details(json::JsonWriter& w, const h::DeepCleanupOperationDetails& d) {
  w.begin_object();
  w.key("cleanup");
  if (d.cleanup) {
    write_cleanup_details(w, *d.cleanup);
  } else {
    w.null();
  }
  w.key("applicationLeftovers");
  if (d.applicationLeftovers) {
    write_leftover_details(w, *d.applicationLeftovers);
  } else {
    w.null();
  }
  w.end_object();
}

void write_uninstall_application(json::JsonWriter& w,
                                 const h::ApplicationUninstallApplicationDetails& d) {
  w.begin_object();
  w.member("restartRequired", d.restartRequired);
  w.member("planId", d.planId);
  w.member("applicationId", d.applicationId);
  w.member("applicationName", d.applicationName);
  w.member("applicationIdentifier", d.applicationIdentifier);
  w.member("applicationVersion", d.applicationVersion);
  w.member("applicationPublisher", d.applicationPublisher);
  word_member(w, "applicationPlatform", d.applicationPlatform);
  optional_word_member(w, "installerKind", d.installerKind);
  w.member("componentIds", d.componentIds);
  w.list_member("actions", d.actions, [](json::JsonWriter& out, const auto& a) {
    write_application_uninstall_action_result(out, a);
  });
  w.end_object();
}

void write_uninstall_details(json::JsonWriter& w,
                             const h::ApplicationUninstallOperationDetails& d) {
  w.begin_object();
  w.member("batchId", d.batchId);
  w.list_member("applications", d.applications,
                [](json::JsonWriter& out, const auto& a) { write_uninstall_application(out, a); });
  w.member("restartRequired", d.restartRequired);
  w.end_object();
}

void write_details(json::JsonWriter& w, const h::OperationDetails& details) {
  w.begin_object();
  word_member(w, "type", details.type());
  w.key("payload");
  switch (details.type()) {
  case h::OperationCategory::DeepCleanup:
    write_deep_cleanup_details(w, *details.deep_cleanup_details());
    break;
  case h::OperationCategory::LargeFileCleanup:
  case h::OperationCategory::DuplicateFileCleanup:
    write_file_cleanup_details(w, *details.file_cleanup_details());
    break;
  case h::OperationCategory::ApplicationUninstall:
    write_uninstall_details(w, *details.application_uninstall_details());
    break;
  }
  w.end_object();
}

} // namespace

void write_cleanup_action_result(json::JsonWriter& w, const h::CleanupActionResult& r) {
  w.begin_object();
  w.member("ruleId", r.ruleId);
  word_member(w, "actionKind", r.actionKind);
  word_member(w, "status", r.status);
  optional_word_member(w, "reasonCode", r.reasonCode);
  w.member("bytesExpected", r.bytesExpected);
  w.member("releasedBytes", r.releasedBytes);
  w.member("affectedItemCount", r.affectedItemCount);
  w.member("failedItemCount", r.failedItemCount);
  w.member("runningProcesses", r.runningProcesses);
  w.end_object();
}

void write_application_leftover_action_result(json::JsonWriter& w,
                                              const h::ApplicationLeftoverActionResult& r) {
  w.begin_object();
  w.member("candidateId", r.candidateId);
  w.member("applicationIdentifier", r.applicationIdentifier);
  w.member("applicationName", r.applicationName);
  word_member(w, "status", r.status);
  optional_word_member(w, "reason", r.reason);
  w.member("expectedBytes", r.expectedBytes);
  w.member("releasedBytes", r.releasedBytes);
  w.end_object();
}

void write_application_uninstall_action_result(json::JsonWriter& w,
                                               const h::ApplicationUninstallActionResult& r) {
  w.begin_object();
  w.member("componentId", r.componentId);
  word_member(w, "kind", r.kind);
  word_member(w, "status", r.status);
  optional_word_member(w, "reason", r.reason);
  w.member("expectedBytes", r.expectedBytes);
  w.member("releasedBytes", r.releasedBytes);
  w.end_object();
}

void write_operation_record(json::JsonWriter& w, const h::OperationRecord& r) {
  w.begin_object();
  w.member("schemaVersion", r.schemaVersion);
  w.member("operationId", r.operationId);
  word_member(w, "category", r.category);
  w.member("startedAtMs", r.startedAtMs);
  w.member("finishedAtMs", r.finishedAtMs);
  word_member(w, "outcome", r.outcome);
  w.member("dryRun", r.dryRun);
  w.member("selectedItemCount", r.selectedItemCount);
  w.member("affectedItemCount", r.affectedItemCount);
  w.member("expectedBytes", r.expectedBytes);
  w.member("releasedBytes", r.releasedBytes);
  w.member("releasedBytesIsEstimate", r.releasedBytesIsEstimate);
  w.member("failedItemCount", r.failedItemCount);
  w.key("details");
  write_details(w, r.details);
  w.end_object();
}

void write_operation_record_list(json::JsonWriter& w,
                                 const std::vector<h::OperationRecord>& records) {
  w.list_value(records,
               [](json::JsonWriter& out, const auto& r) { write_operation_record(out, r); });
}

} // namespace quillvane_lib::ipc
