/*
 * Builds the per-application results the uninstall batch uses before and instead of a real run.
 * The preflight looks the plan's application up in a freshly scanned catalog, blocks it for its
 * readiness state, and otherwise inspects the candidate again and compares each planned component
 * with that inspection. A blocked application gets a uniform result where every planned component
 * failed for one reason. The same uniform builder backs the whole-application failure and
 * cancellation results.
 */
#include "core/applications/uninstall/preflight.hpp"

#include "platform/support/logging.hpp"

#include <algorithm>
#include <unordered_map>

namespace quillvane_core::applications::uninstall {

namespace logging = quillvane_platform::logging;
using Status = ApplicationUninstallActionStatus;
using Reason = ApplicationUninstallFailureReason;

namespace {

const logging::Logger kLog("quillvane_core::applications::uninstall::service");

// Copies the plan's identity and expected total, then gives every planned item the same status and
// reason, keeping the item's expected bytes and putting 0 in the action's last field; the counters
// are left at their defaults for the callers to set.
ApplicationUninstallResult uniform_result(const ApplicationUninstallPlan& plan,
                                          std::optional<std::string> application_name,
                                          Status status, std::optional<Reason> reason) {
  ApplicationUninstallResult result;
  result.planId = plan.planId;
  result.applicationId = plan.applicationId;
  result.applicationName = std::move(application_name);
  result.expectedBytes = plan.expectedBytes;
  for (const auto& item : plan.items) {
    result.actions.push_back({item.componentId, item.kind, status, reason, item.expectedBytes, 0});
  }
  return result;
}

} // namespace

// Every item failed, so the failed count is simply the number of planned items; an empty plan
// yields zero actions and a zero count.
ApplicationUninstallResult failed_plan_result(const ApplicationUninstallPlan& plan,
                                              std::optional<std::string> application_name,
                                              Reason reason, bool dry_run) {
  auto result = uniform_result(plan, std::move(application_name), Status::Failed, reason);
  result.failedItemCount = plan.items.size();
  result.dryRun = dry_run;
  return result;
}

// Unlike the failure builder, no failed count is set and the result is always marked as a real
// run.
ApplicationUninstallResult cancelled_plan_result(const ApplicationUninstallPlan& plan,
                                                 std::optional<std::string> application_name,
                                                 std::optional<Reason> reason) {
  auto result = uniform_result(plan, std::move(application_name), Status::Cancelled, reason);
  result.dryRun = false;
  return result;
}

ApplicationUninstallResult
compare_plan_with_inspection(const ApplicationUninstallPlan& plan,
                             const ApplicationUninstallInspection& inspection) {
  // Keys are views into the inspection's own component ids, so the map is valid only while
  // `inspection` lives; with duplicate ids, emplace keeps the first component.
  std::unordered_map<std::string_view, const InspectedUninstallComponent*> components;
  for (const auto& component : inspection.components)
    components.emplace(component.componentId, &component);
  ApplicationUninstallResult result;
  result.planId = plan.planId;
  result.applicationId = plan.applicationId;
  result.applicationName = inspection.name;
  result.expectedBytes = plan.expectedBytes;
  result.dryRun = true;
  // For example, with two planned items, one matching an inspected 500-byte component and one
  // absent, the result has previewedBytes 500, previewedItemCount 1 and failedItemCount 1. A
  // component is previewed only if kind, bytes, file count and snapshot fingerprint all match the
  // plan.
  for (const auto& item : plan.items) {
    ApplicationUninstallActionResult action{item.componentId, item.kind,          Status::Failed,
                                            std::nullopt,     item.expectedBytes, 0};
    const auto found = components.find(item.componentId);
    if (found == components.end()) {
      action.reason = Reason::ComponentUnavailable;
    } else if (const auto& c = *found->second;
               c.kind != item.kind || c.bytes != item.expectedBytes ||
               c.fileCount != item.expectedFileCount ||
               c.snapshotFingerprint != item.expectedSnapshotFingerprint) {
      action.reason = Reason::ComponentChanged;
    } else {
      action.status = Status::Previewed;
      result.previewedBytes = saturating_add(result.previewedBytes, c.bytes);
      ++result.previewedItemCount;
    }
    if (action.status == Status::Failed) ++result.failedItemCount;
    result.actions.push_back(std::move(action));
  }
  return result;
}

std::expected<UninstallPreflight, std::string> preflight_uninstall_plan(
    const ApplicationUninstallPlan& plan, const ApplicationUninstallCatalog& catalog,
    std::chrono::steady_clock::time_point started, const RegistrationQuery& query) {
  // Every blocked outcome is a dry-run failure with no inspection, which is what makes
  // `UninstallPreflight::blocked()` true.
  const auto blocked = [&](std::optional<std::string> name, Reason reason) {
    return UninstallPreflight{failed_plan_result(plan, std::move(name), reason, true),
                              std::nullopt};
  };
  // The application is located by id in the catalog's candidates; if none matches, the
  // application's name is unknown, so the result carries none.
  const auto entry = std::ranges::find(catalog.candidates, plan.applicationId,
                                       &ApplicationUninstallCatalogEntry::applicationId);
  if (entry == catalog.candidates.end())
    return blocked(std::nullopt, Reason::ApplicationUnavailable);
  // Readiness is checked before the catalog revision, so a running, protected or view-only
  // application is blocked even when the catalog has no revision.
  switch (entry->capability) {
  case ApplicationUninstallReadiness::ApplicationRunning:
    return blocked(entry->name, Reason::ApplicationRunning);
  case ApplicationUninstallReadiness::ProtectedApplication:
  case ApplicationUninstallReadiness::ViewOnly:
    return blocked(entry->name, Reason::UnsupportedExecutor);
  case ApplicationUninstallReadiness::Ready:
  case ApplicationUninstallReadiness::RequiresElevation: break;
  }
  // A catalog without a revision is reported as an error text rather than a blocked application,
  // so it fails the whole batch instead of one entry.
  if (!catalog.catalogRevision)
    return std::unexpected(std::string("application uninstall catalog revision is unavailable"));
  auto inspection = inspect_uninstall_candidate(*entry, *catalog.catalogRevision, started, query);
  // A failed inspection is logged only as a digest of its error text and turns into a blocked
  // application whose components are unavailable.
  if (!inspection) {
    kLog.warn(logging::LogLine("application_uninstall_preflight_inspection_failed")
                  .error_digest("error_digest", inspection.error()));
    return blocked(entry->name, Reason::ComponentUnavailable);
  }
  auto result = compare_plan_with_inspection(plan, *inspection);
  return UninstallPreflight{std::move(result), std::move(*inspection)};
}

} // namespace quillvane_core::applications::uninstall
