/*
 * Implements the application commands on the command frame: icon loading, the leftover scan and
 * execution, and the uninstall flow of catalog scan, batch preparation and batch execution. The
 * catalog scan stores its result in the ApplicationUninstallCatalogCache held as managed state.
 * Preparation reuses that cached catalog when the caller's revision matches, and otherwise scans
 * afresh without caching. Commands that report progress build their event sinks inside the
 * blocking body from the app handle.
 */
#include "app/commands/applications.hpp"

#include "app/command_frame.hpp"
#include "app/events.hpp"
#include "app/ipc/icon_records.hpp"
#include "app/ipc/leftover_records.hpp"
#include "app/ipc/progress_records.hpp"
#include "app/ipc/uninstall_records.hpp"
#include "app/services/application_uninstall_catalog.hpp"
#include "core/applications/leftovers/service.hpp"
#include "core/applications/uninstall/scan.hpp"
#include "core/shared/operation.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"

#include <chrono>

namespace quillvane_lib::commands::applications {

namespace cf = command_frame;
namespace icons = services::application_icon;
namespace leftovers = quillvane_core::applications::leftovers;
namespace op = quillvane_core::shared;
namespace u = quillvane_core::applications::uninstall;
using quillvane_core::shared::CoreResult;
using quillvane_platform::logging::LogLine;
using services::application_uninstall_catalog::ApplicationUninstallCatalogCache;

namespace {

const quillvane_platform::logging::Logger kLog("quillvane_lib::commands::applications");

// Icons go below the cache folder. When that folder is unknown, the miss is logged as a warning
// and none is returned, and the loader is still called without a cache.
std::optional<std::filesystem::path> icon_cache_folder_of(const AppHandle& app) {
  auto folder = app->folders().cache_folder("application-icons");
  if (!folder) {
    kLog.warn(
        LogLine("application_icon_cache_path_unavailable").field("error", "no cache directory"));
  }
  return folder;
}

} // namespace

std::vector<icons::ApplicationIcon>
application_icons(std::vector<std::string> paths,
                  const std::optional<std::filesystem::path>& cache_folder) {
  // Paths beyond kMaxApplicationIconPaths are dropped before loading, so the logged requested
  // count is the truncated size, not the number the caller sent.
  if (paths.size() > icons::kMaxApplicationIconPaths) paths.resize(icons::kMaxApplicationIconPaths);
  const auto started = std::chrono::steady_clock::now();
  icons::ApplicationIconLoadResult result = icons::load_application_icons(paths, cache_folder);
  // One summary line per call gives requested, resolved, cache hits, decoded, and milliseconds
  // elapsed since the start time taken before loading.
  kLog.info(LogLine("application_icons_loaded")
                .field("requested", paths.size())
                .field("resolved", result.icons.size())
                .field("cache_hits", result.cache_hits)
                .field("decoded", result.decoded)
                .field("elapsed_ms", quillvane_platform::support::elapsed_ms(started)));
  return std::move(result.icons);
}

void get_application_icons(dispatcher::CommandCall call) {
  cf::run(
      std::move(call), cf::args(cf::kApp, cf::path_list_arg("paths")),
      [](AppHandle app, std::vector<std::string> paths) {
        // The paths were read with the path-text reader, so a text holding NUL was already refused
        // as an argument error before this body runs.
        return application_icons(std::move(paths), icon_cache_folder_of(app));
      },
      &ipc::write_application_icons);
}

void scan_application_leftovers(dispatcher::CommandCall call) {
  // Takes no arguments and no app handle, so no progress sink is built here; operation bookkeeping
  // is left to the leftover service.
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
        // The deep-cleanup operation id and dryRun from the front end are handed to the service
        // unchanged.
        return leftovers::execute_leftovers(std::move(items), dry_run, operation_id);
      },
      &ipc::write_application_leftover_execution_result);
}

namespace {
// The uninstall catalog, scanned under its own operation (kind
// application_scan) with progress events; a successful scan is kept in the
// shell's catalog cache for the preparation that follows.
CoreResult<u::ApplicationUninstallCatalog> run_uninstall_catalog_scan(AppHandle app) {
  // A scan runs only under an ApplicationScan operation. When beginning it fails, that error is
  // the answer and nothing is scanned.
  auto guard = op::begin_operation(op::OperationKind::ApplicationScan);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto sink = events::progress_sink<op::OperationProgress>(
      std::move(app), std::string(events::kApplicationUninstallProgress),
      &ipc::write_operation_progress);
  auto catalog =
      u::scan_uninstall_catalog(guard->id(), true, std::move(sink), op::cancellation_token(*guard));
  // Only a successful catalog marks the operation completed; a failed scan returns its error
  // without that mark.
  if (catalog) op::mark_operation_completed(*guard);
  return catalog;
}

CoreResult<u::ApplicationUninstallCatalog> scan_and_cache_uninstall_catalog(const AppHandle& app) {
  auto catalog = run_uninstall_catalog_scan(app);
  if (!catalog) return catalog;
  // state returns null when no cache was managed at start-up; the catalog is then answered but not
  // kept.
  if (auto cache = app->state<ApplicationUninstallCatalogCache>())
    cache->store_uninstall_catalog(*catalog);
  return catalog;
}

// Plans against the cached catalog when its revision is the requested one,
// else against a fresh scan that is not cached.
CoreResult<u::ApplicationUninstallBatchPreparation> prepare_uninstall_batch_with_cache(
    const AppHandle& app, const std::string& revision,
    const std::vector<u::ApplicationUninstallBatchSelection>& selections) {
  std::optional<u::ApplicationUninstallCatalog> cached;
  // When no cache was managed, or the lookup finds nothing for this revision, cached stays empty
  // and a fresh scan follows.
  if (auto cache = app->state<ApplicationUninstallCatalogCache>())
    cached = cache->lookup_uninstall_catalog(revision);
  if (cached) {
    kLog.info(LogLine("application_uninstall_prepare_catalog_cache_hit"));
    return u::prepare_uninstall_batch_from_catalog(selections, *cached);
  }
  kLog.info(LogLine("application_uninstall_prepare_catalog_cache_miss"));
  // The fresh path neither updates the cache nor emits progress, since prepare_uninstall_batch
  // gets only the selections.
  return u::prepare_uninstall_batch(selections);
}
} // namespace

void scan_application_uninstall_catalog(dispatcher::CommandCall call) {
  cf::run(
      std::move(call), cf::args(cf::kApp),
      [](AppHandle app) { return scan_and_cache_uninstall_catalog(app); },
      &ipc::write_application_uninstall_catalog);
}

void prepare_application_uninstall_batch(dispatcher::CommandCall call) {
  cf::run(
      std::move(call),
      cf::args(cf::kApp,
               cf::arg_with("selections", &ipc::read_application_uninstall_batch_selections),
               cf::arg<std::string>("catalogRevision")),
      [](AppHandle app, std::vector<u::ApplicationUninstallBatchSelection> selections,
         std::string revision) {
        // Arguments arrive in declared order (app, selections, then catalogRevision), while the
        // helper takes the revision before the selections.
        return prepare_uninstall_batch_with_cache(app, revision, selections);
      },
      &ipc::write_application_uninstall_batch_preparation);
}

void execute_application_uninstall_batch(dispatcher::CommandCall call) {
  cf::run(
      std::move(call),
      cf::args(cf::kApp, cf::arg_with("plan", &ipc::read_application_uninstall_batch_plan),
               cf::arg<bool>("dryRun")),
      [](AppHandle app, u::ApplicationUninstallBatchPlan plan, bool dry_run) {
        // Execution progress uses its own record type and writer and goes out under the uninstall
        // execution channel, not the scan's.
        auto sink = events::progress_sink<u::ApplicationUninstallExecutionProgress>(
            std::move(app), std::string(events::kApplicationUninstallExecutionProgress),
            &ipc::write_application_uninstall_execution_progress);
        return u::execute_uninstall_batch(std::move(plan), dry_run, std::move(sink));
      },
      &ipc::write_application_uninstall_batch_result);
}

} // namespace quillvane_lib::commands::applications
