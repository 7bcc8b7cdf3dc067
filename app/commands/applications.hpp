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

void scan_application_uninstall_catalog(dispatcher::CommandCall call);
void prepare_application_uninstall_batch(dispatcher::CommandCall call);
void execute_application_uninstall_batch(dispatcher::CommandCall call);

} // namespace quillvane_lib::commands::applications
