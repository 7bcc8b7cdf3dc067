#include "app/commands/applications.hpp"

#include "app/command_frame.hpp"
#include "app/ipc/icon_records.hpp"
#include "app/ipc/leftover_records.hpp"
#include "core/applications/leftovers/service.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"

#include <chrono>

namespace quillvane_lib::commands::applications {

namespace cf = command_frame;
namespace icons = services::application_icon;
namespace leftovers = quillvane_core::applications::leftovers;
using quillvane_platform::logging::LogLine;

namespace {

const quillvane_platform::logging::Logger log("quillvane_lib::commands::applications");

std::optional<std::filesystem::path> icon_cache_folder_of(const AppHandle& app) {
  auto folder = app->folders().cache_folder("application-icons");
  if (!folder) {
    log.warn(
        LogLine("application_icon_cache_path_unavailable").field("error", "no cache directory"));
  }
  return folder;
}

} // namespace

std::vector<icons::ApplicationIcon>
application_icons(std::vector<std::string> paths,
                  const std::optional<std::filesystem::path>& cache_folder) {
  if (paths.size() > icons::kMaxApplicationIconPaths) paths.resize(icons::kMaxApplicationIconPaths);
  const auto started = std::chrono::steady_clock::now();
  icons::ApplicationIconLoadResult result = icons::load_application_icons(paths, cache_folder);
  log.info(LogLine("application_icons_loaded")
               .field("requested", paths.size())
               .field("resolved", result.icons.size())
               .field("cache_hits", result.cache_hits)
               .field("decoded", result.decoded)
               .field("elapsed_ms", quillvane_platform::support::elapsed_ms(started)));
  return std::move(result.icons);
}

void get_application_icons(dispatcher::CommandCall call) {
  cf::run(
      std::move(call), cf::args(cf::app, cf::path_list_arg("paths")),
      [](AppHandle app, std::vector<std::string> paths) {
        return application_icons(std::move(paths), icon_cache_folder_of(app));
      },
      &ipc::write_application_icons);
}

void scan_application_leftovers(dispatcher::CommandCall call) {
  cf::run(
      std::move(call), cf::args(), [] { return leftovers::scan_leftovers(); },
      &ipc::write_application_leftover_scan_result);
}

void execute_application_leftovers(dispatcher::CommandCall call) {
  cf::run(
      std::move(call),
      cf::args(cf::arg_with("reviewedItems",
                            ipc::json::list_of(&ipc::read_application_leftover_plan_item)),
               cf::arg<bool>("dryRun"), cf::arg<std::string>("deepCleanupOperationId")),
      [](std::vector<leftovers::ApplicationLeftoverPlanItem> items, bool dry_run,
         std::string operation_id) {
        return leftovers::execute_leftovers(std::move(items), dry_run, operation_id);
      },
      &ipc::write_application_leftover_execution_result);
}

} // namespace quillvane_lib::commands::applications
