#pragma once
// Wire form of the application leftovers: the scan's answer, the reviewed
// entries of an execution (read) and the execution's answer.
#include "app/ipc/json.hpp"
#include "core/applications/leftovers/service.hpp"

namespace quillvane_lib::ipc {

void write_application_leftover_scan_result(
    json::JsonWriter& w,
    const quillvane_core::applications::leftovers::ApplicationLeftoverScanResult& result);
void write_application_leftover_execution_result(
    json::JsonWriter& w,
    const quillvane_core::applications::leftovers::ApplicationLeftoverExecutionResult& result);

json::ReadResult<quillvane_core::applications::leftovers::ApplicationLeftoverPlanItem>
read_application_leftover_plan_item(const json::Value& value);

} // namespace quillvane_lib::ipc
