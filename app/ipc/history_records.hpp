#pragma once
// Wire form of the operation history: the stored records with their stored
// keys, order and words, written compactly by the same record writers as the
// history document (core/history/models).
#include "app/ipc/json.hpp"
#include "core/history/models.hpp"

#include <vector>

namespace quillvane_lib::ipc {

void write_cleanup_action_result(json::JsonWriter& w,
                                 const quillvane_core::history::CleanupActionResult& r);
void write_application_leftover_action_result(
    json::JsonWriter& w, const quillvane_core::history::ApplicationLeftoverActionResult& r);
void write_application_uninstall_action_result(
    json::JsonWriter& w, const quillvane_core::history::ApplicationUninstallActionResult& r);
void write_operation_record(json::JsonWriter& w,
                            const quillvane_core::history::OperationRecord& record);
void write_operation_record_list(
    json::JsonWriter& w, const std::vector<quillvane_core::history::OperationRecord>& records);

} // namespace quillvane_lib::ipc
