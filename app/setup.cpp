/*
 * Prepares the application at start and then restores and checks the main window.
 * prepare_application resolves the storage paths, opens the runtime folder, configures the
 * storage-path cell and installs the catalog inventory source, and it returns the text of the
 * first failure. setup_application then restores the window's saved state and raises any side that
 * falls below its configured minimum; window problems are only logged. A secondary instance
 * request unminimizes, shows and focuses the main window.
 */
#include "app/setup.hpp"

#include "app/components/window_state.hpp"
#include "core/applications/cleanup_inventory.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/private_folder.hpp"

#include <cmath>
#include <fmt/format.h>

namespace quillvane_lib {
namespace {

using quillvane_platform::logging::LogLine;
using shell::main_window::Window;

const quillvane_platform::logging::Logger& app_log() {
  static const quillvane_platform::logging::Logger kLog("quillvane_lib");
  return kLog;
}

// Shortest text that reads back to the same double: 1000, 853.3333333333334.
std::string number_text(double value) {
  return fmt::format("{}", value);
}

// isnormal already rejects zero, subnormals, infinities and NaN, and scale > 0 drops negatives, so
// the size divisions below never divide by zero.
bool usable_scale_factor(double scale) {
  return std::isfinite(scale) && std::isnormal(scale) && scale > 0;
}

} // namespace

std::expected<void, std::string>
prepare_application(const Application& app, quillvane_core::shared::StoragePathsCell& cell) {
  const auto& config = app.configuration();
  // The Linux layout: data in the user's data folder, cache in the cache
  // folder, runtime in the runtime folder, each named after the identifier.
  auto paths = quillvane_core::shared::storage_paths_for_application(config.identifier);
  if (!paths) return std::unexpected(paths.error().diagnostic);
  // Refused at start, not at the first operation: the locks live there.
  if (auto runtime =
          quillvane_platform::support::private_folder::open_private_folder(paths->runtime);
      !runtime) {
    // An error that already names the runtime folder is passed on unchanged; any other error gets
    // the prefix, so the message never names the folder twice.
    if (runtime.error().starts_with("the runtime folder")) return std::unexpected(runtime.error());
    return std::unexpected("failed to open the runtime folder: " + runtime.error());
  }
  // The cell is configured only after the runtime folder has opened, so a refused folder leaves it
  // unconfigured.
  if (auto configured = cell.configure(*paths); !configured) {
    return std::unexpected(configured.error().diagnostic);
  }
  // The cleanup engine learns what is installed and what runs from the catalog.
  quillvane_core::applications::install_catalog_inventory_source();
  // The start is logged only once every preparation step has succeeded.
  app_log().info(LogLine("application_started").field("version", config.package.version.text()));
  return {};
}

void setup_main_window(const Application& app, const shell::main_window::WindowLookup& windows) {
  // An empty lookup is treated the same as a missing window.
  Window* window = windows ? windows(kMainWindowLabel) : nullptr;
  if (window == nullptr) {
    app_log().warn(LogLine("window_state_restore_skipped reason=main_window_missing"));
    return;
  }
  // A failed restore is logged, and the minimum-size check still runs on whatever size the window
  // has now.
  if (auto restored = components::window_state::restore_window_state(
          app.folders().config, *window, components::window_state::kProgramFlags);
      !restored) {
    app_log().warn(LogLine("window_state_restore_failed")
                       .field("label", kMainWindowLabel)
                       .field("error", restored.error()));
  }
  // Without a configured entry for the window there are no minimums to enforce.
  const auto* config = app.configuration().window(kMainWindowLabel);
  if (config == nullptr) {
    app_log().warn(LogLine("window_state_validation_skipped reason=main_window_config_missing"));
    return;
  }
  auto scale = window->scale_factor();
  if (!scale || !usable_scale_factor(*scale)) {
    // Tells a scale that was read but is unusable, shown as its shortest text, apart from a scale
    // that could not be read at all.
    const std::string error =
        scale ? "scale factor " + number_text(*scale) + " is not a positive finite number"
              : scale.error();
    app_log().warn(LogLine("window_state_validation_skipped reason=scale_factor_unavailable")
                       .field("error", error));
    return;
  }
  auto size = window->inner_size();
  if (!size) {
    app_log().warn(LogLine("window_state_validation_skipped reason=window_size_unavailable")
                       .field("error", size.error()));
    return;
  }
  // Physical pixels become logical ones, so 2560 physical pixels at scale 2.0 are 1280 logical.
  const double width = static_cast<double>(size->width) / *scale;
  const double height = static_cast<double>(size->height) / *scale;
  // A missing minimum never marks its axis short. With minimums of 1000×700 and a restored
  // 853.33×800, only the width is short and the target becomes 1000×800.
  const bool width_short = config->min_width && *config->min_width > width;
  const bool height_short = config->min_height && *config->min_height > height;
  if (!width_short && !height_short) return;
  // Only an axis below its minimum is raised; the other keeps the size the
  // user gave it.
  const double target_width = width_short ? *config->min_width : width;
  const double target_height = height_short ? *config->min_height : height;
  // The minimum_* fields carry the target size, which for an axis that is not short is simply the
  // restored value.
  app_log().warn(LogLine("window_state_size_recovered")
                     .field("label", kMainWindowLabel)
                     .field("restored_width", number_text(width))
                     .field("restored_height", number_text(height))
                     .field("minimum_width", number_text(target_width))
                     .field("minimum_height", number_text(target_height)));
  // After a failed resize the window is not centred.
  if (auto resized = window->set_size_logical(target_width, target_height); !resized) {
    app_log().warn(LogLine("window_state_size_recovery_failed")
                       .field("label", kMainWindowLabel)
                       .field("error", resized.error()));
    return;
  }
  // Centring happens only after a resize, so when no axis was short the restored position is left
  // alone.
  if (auto centred = window->center(); !centred) {
    app_log().warn(LogLine("window_state_center_recovery_failed")
                       .field("label", kMainWindowLabel)
                       .field("error", centred.error()));
  }
}

std::expected<void, std::string> setup_application(const Application& app,
                                                   const shell::main_window::WindowLookup& windows,
                                                   quillvane_core::shared::StoragePathsCell& cell) {
  // A preparation failure ends setup before any window work; window problems are only logged, so
  // success is returned whatever they were.
  if (auto prepared = prepare_application(app, cell); !prepared) return prepared;
  setup_main_window(app, windows);
  return {};
}

void handle_secondary_instance(const shell::main_window::WindowLookup& windows,
                               const std::vector<std::string>& /*arguments*/,
                               const std::string& /*working_directory*/) {
  // The second launch's arguments and working directory are ignored; the only effect is bringing
  // the main window forward.
  app_log().info(LogLine("secondary_instance_requested"));
  focus_main_window(windows);
}

void focus_main_window(const shell::main_window::WindowLookup& windows) {
  Window* window = windows ? windows(kMainWindowLabel) : nullptr;
  if (window == nullptr) {
    app_log().warn(LogLine("single_instance_focus_failed reason=main_window_missing"));
    return;
  }
  // Each of the three steps runs even when an earlier one failed, and each failure logs its own
  // warning.
  if (auto done = window->unminimize(); !done) {
    app_log().warn(LogLine("single_instance_unminimize_failed").field("error", done.error()));
  }
  if (auto done = window->show(); !done) {
    app_log().warn(LogLine("single_instance_show_failed").field("error", done.error()));
  }
  if (auto done = window->set_focus(); !done) {
    app_log().warn(LogLine("single_instance_focus_failed").field("error", done.error()));
  }
}

} // namespace quillvane_lib
