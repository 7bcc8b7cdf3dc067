#pragma once
// Wire form of the application uninstall: the catalog (written), the batch
// selection (read), the sealed batch plan with its plans and items (written
// and read back unchanged), the preparation, the batch result and the
// execution progress (written). The plan readers refuse unknown keys at every
// depth and require every key, so a plan that comes back is either exactly
// what was written or refused before the command body runs.
#include "app/ipc/json.hpp"
#include "core/applications/uninstall/models.hpp"
#include "core/applications/uninstall_catalog.hpp"

#include <vector>

namespace quillvane_lib::ipc {

void write_application_uninstall_catalog(
    json::JsonWriter& w,
    const quillvane_core::applications::uninstall::ApplicationUninstallCatalog& c);

void write_application_uninstall_batch_plan(
    json::JsonWriter& w,
    const quillvane_core::applications::uninstall::ApplicationUninstallBatchPlan& b);
void write_application_uninstall_batch_preparation(
    json::JsonWriter& w,
    const quillvane_core::applications::uninstall::ApplicationUninstallBatchPreparation& p);

void write_application_uninstall_batch_result(
    json::JsonWriter& w,
    const quillvane_core::applications::uninstall::ApplicationUninstallBatchResult& r);
void write_application_uninstall_execution_progress(
    json::JsonWriter& w,
    const quillvane_core::applications::uninstall::ApplicationUninstallExecutionProgress& p);

json::ReadResult<
    std::vector<quillvane_core::applications::uninstall::ApplicationUninstallBatchSelection>>
read_application_uninstall_batch_selections(const json::Value& value);
json::ReadResult<quillvane_core::applications::uninstall::ApplicationUninstallPlanItem>
read_application_uninstall_plan_item(const json::Value& value);
json::ReadResult<quillvane_core::applications::uninstall::ApplicationUninstallBatchPlan>
read_application_uninstall_batch_plan(const json::Value& value);

} // namespace quillvane_lib::ipc
