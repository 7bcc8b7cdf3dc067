#pragma once
// The uninstall preflight: every planned application checked again, against
// a catalog the batch run has just read, before anything runs. An application
// is either blocked (every planned component failed for one reason) or
// inspected (its fresh inspection, and a preview that says component by
// component whether the plan still matches). The comparison is also the
// preview of a batch preparation. With it live the builders of the uniform
// results that the batch run uses wherever a whole application fails or is
// cancelled.
//
// Threading: plain functions on the caller's thread; the inspection reads the
// registration.
#include "core/applications/uninstall/models.hpp"
#include "core/applications/uninstall/windows.hpp"
#include "core/applications/uninstall_catalog.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace quillvane_core::applications::uninstall {

struct UninstallPreflight {
  // The application's preview (dryRun true) in both forms.
  ApplicationUninstallResult result;
  // None: the application is blocked.
  std::optional<ApplicationUninstallInspection> inspection;
  bool blocked() const { return !inspection.has_value(); }
};

// A message (not a blocked application) fails the whole batch run.
std::expected<UninstallPreflight, std::string> preflight_uninstall_plan(
    const ApplicationUninstallPlan& plan, const ApplicationUninstallCatalog& catalog,
    std::chrono::steady_clock::time_point started, const RegistrationQuery& query);

ApplicationUninstallResult compare_plan_with_inspection(const ApplicationUninstallPlan& plan,
                                                        const ApplicationUninstallInspection&);

// Every planned component failed with `reason`. `dry_run`: whether the result
// belongs to a preview (the preflight) or to a real run (the native wait), so
// that a real run never reports itself as a dry run.
ApplicationUninstallResult failed_plan_result(const ApplicationUninstallPlan& plan,
                                              std::optional<std::string> application_name,
                                              ApplicationUninstallFailureReason reason,
                                              bool dry_run);
// Every planned component cancelled; a real run's result (dryRun false).
ApplicationUninstallResult
cancelled_plan_result(const ApplicationUninstallPlan& plan,
                      std::optional<std::string> application_name,
                      std::optional<ApplicationUninstallFailureReason> reason);

} // namespace quillvane_core::applications::uninstall
