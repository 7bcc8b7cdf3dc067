#pragma once
// Wire form of the deep cleanup: the scan's answer, the execution's request
// (read), answer and progress payload (written).
#include "app/ipc/json.hpp"
#include "core/cleanup/models.hpp"

namespace quillvane_lib::ipc {

void write_cleanup_scan_result(json::JsonWriter& w,
                               const quillvane_core::cleanup::CleanupScanResult& result);
void write_cleanup_execution_result(json::JsonWriter& w,
                                    const quillvane_core::cleanup::CleanupExecutionResult& result);
void write_cleanup_execution_progress(
    json::JsonWriter& w, const quillvane_core::cleanup::CleanupExecutionProgress& progress);

json::ReadResult<quillvane_core::cleanup::CleanupSourceSelectionMode>
read_cleanup_source_selection_mode(const json::Value& value);
json::ReadResult<quillvane_core::cleanup::CleanupRequest>
read_cleanup_request(const json::Value& value);

} // namespace quillvane_lib::ipc
