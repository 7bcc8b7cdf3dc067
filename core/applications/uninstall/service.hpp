#pragma once
// The uninstall catalog's entries: one per installed application except this
// program itself, with a stable id, how its uninstaller runs, whether it can
// run now, whether the registration is orphaned, and its one native-installer
// component. Sizes come from the inventory; nothing is measured on disk here.
//
// Threading: pure apart from metadata reads of install folders and programs.
#include "core/applications/catalog.hpp"
#include "core/applications/uninstall/models.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quillvane_core::applications::uninstall {

using quillvane_platform::contracts::InstalledApplication;

// The text that names the uninstaller within its kind (product code, package
// full name, app name, package id, registry key name).
std::string uninstaller_key_text(const NativeUninstallRequest& request);
std::uint64_t uninstaller_size_estimate(const NativeUninstallRequest& request);
ApplicationInstallerKind installer_kind_of(const NativeUninstallRequest& request);
std::string native_component_id(std::string_view application_id, std::string_view key_text);

bool is_own_application(const InstalledApplication& application);

ApplicationUninstallCatalogEntry
build_uninstall_candidate(const InstalledApplication& application,
                          const catalog::ProcessSnapshot& snapshot);
std::vector<ApplicationUninstallCatalogEntry>
collect_uninstall_candidates(const std::vector<InstalledApplication>& applications,
                             const catalog::ProcessSnapshot& snapshot);
// Gives the entry its component and sizes (a ready entry without one becomes
// view-only).
void summarize_uninstall_components(ApplicationUninstallCatalogEntry& entry);
// By name without ASCII case, then by id; stable.
void sort_uninstall_candidates(std::vector<ApplicationUninstallCatalogEntry>& entries);

} // namespace quillvane_core::applications::uninstall
