#include "app/ipc/history_records.hpp"

namespace quillvane_lib::ipc {

namespace h = quillvane_core::history;

// The IPC side keeps the writer-first order of its other record writers, so
// these can be passed to `list_member` and `to_text` as they are.

void write_cleanup_action_result(json::JsonWriter& w, const h::CleanupActionResult& r) {
  h::write_cleanup_action_result(r, w);
}

void write_application_leftover_action_result(json::JsonWriter& w,
                                              const h::ApplicationLeftoverActionResult& r) {
  h::write_application_leftover_action_result(r, w);
}

void write_application_uninstall_action_result(json::JsonWriter& w,
                                               const h::ApplicationUninstallActionResult& r) {
  h::write_application_uninstall_action_result(r, w);
}

void write_operation_record(json::JsonWriter& w, const h::OperationRecord& r) {
  h::write_operation_record(r, w);
}

void write_operation_record_list(json::JsonWriter& w,
                                 const std::vector<h::OperationRecord>& records) {
  w.list_value(records,
               [](json::JsonWriter& out, const auto& r) { h::write_operation_record(r, out); });
}

} // namespace quillvane_lib::ipc
