#pragma once
// The application commands. `get_application_icons`: icons of installed
// applications for the uninstall list, at most 32 paths a call. Begins no
// operation: it runs beside any scan or uninstall. The leftover commands leave
// their operation to the leftover service.
#include "app/dispatcher.hpp"
#include "app/services/application_icon/application_icons.hpp"
#include "core/applications/uninstall/batch.hpp"
#include "core/shared/error.hpp"

namespace quillvane_lib::commands::applications {

// The icons of the first 32 paths, with the summary line.
std::vector<services::application_icon::ApplicationIcon>
application_icons(std::vector<std::string> paths,
                  const std::optional<std::filesystem::path>& cache_folder);

void get_application_icons(dispatcher::CommandCall call);

// The leftovers of removed applications, as a step of a deep cleanup.
void scan_application_leftovers(dispatcher::CommandCall call);
void execute_application_leftovers(dispatcher::CommandCall call);

// The uninstall catalog, scanned under its own operation (kind
// application_scan) with progress events; a successful scan is kept in the
// shell's catalog cache for the preparation that follows.
quillvane_core::shared::CoreResult<
    quillvane_core::applications::uninstall::ApplicationUninstallCatalog>
run_uninstall_catalog_scan(AppHandle app);
quillvane_core::shared::CoreResult<
    quillvane_core::applications::uninstall::ApplicationUninstallCatalog>
scan_and_cache_uninstall_catalog(const AppHandle& app);
// Plans against the cached catalog when its revision is the requested one,
// else against a fresh scan that is not cached.
quillvane_core::shared::CoreResult<
    quillvane_core::applications::uninstall::ApplicationUninstallBatchPreparation>
prepare_uninstall_batch_with_cache(
    const AppHandle& app, const std::string& revision,
    const std::vector<quillvane_core::applications::uninstall::ApplicationUninstallBatchSelection>&
        selections);

void scan_application_uninstall_catalog(dispatcher::CommandCall call);
void prepare_application_uninstall_batch(dispatcher::CommandCall call);
void execute_application_uninstall_batch(dispatcher::CommandCall call);

} // namespace quillvane_lib::commands::applications
