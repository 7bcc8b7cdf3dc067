#pragma once
// Uninstall plans and batches: what the user confirmed, sealed with a BLAKE3
// digest over its own content and an identifier taken from that digest, so
// that execution refuses a plan or batch the front end (or anyone) changed.
// Each step answers nothing or the message of the first fault it finds.
//
// Threading: pure functions apart from reading the system clock when sealing.
#include "core/applications/uninstall/models.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillvane_core::applications::uninstall {

using PlanMessage = std::optional<std::string>; // none: the check passed

template <typename T> struct Planned {
  std::optional<T> value;
  std::string message; // when there is no value
};

PlanMessage validate_uninstall_selections(const std::vector<ApplicationUninstallBatchSelection>&);
PlanMessage validate_uninstall_plan_items(const std::vector<ApplicationUninstallPlanItem>& items);
PlanMessage verify_uninstall_plan(const ApplicationUninstallPlan& plan);
PlanMessage verify_uninstall_batch_plan(const ApplicationUninstallBatchPlan& batch);

Planned<ApplicationUninstallPlan>
seal_uninstall_plan(std::string_view application_id, std::string_view catalog_revision,
                    std::vector<ApplicationUninstallPlanItem> items);
Planned<ApplicationUninstallBatchPlan>
seal_uninstall_batch(std::string_view catalog_revision,
                     std::vector<ApplicationUninstallPlan> plans);
Planned<ApplicationUninstallPlan>
plan_application_uninstall(const ApplicationUninstallInspection& inspection,
                           const std::vector<std::string>& component_ids);

// Milliseconds since 1970 of the system clock (0 before the epoch).
std::uint64_t system_clock_ms();

} // namespace quillvane_core::applications::uninstall
