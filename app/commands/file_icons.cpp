/*
 * Answers get_file_icons by resolving the requested icons through the platform resolver, with an
 * on-disk cache folder when the app has one. Each PNG asset is then converted to a data URL for
 * the front end. The cache folder is looked up on every call. When it is missing, a warning is
 * logged and resolution still runs with no cache folder.
 */
#include "app/commands/file_icons.hpp"

#include "app/command_frame.hpp"
#include "app/services/application_icon/application_icons.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"

#include <algorithm>
#include <chrono>

namespace quillvane_lib::commands::file_icons {

namespace cf = command_frame;
namespace fi = quillvane_platform::file_icon;
using quillvane_platform::logging::LogLine;

namespace {

const quillvane_platform::logging::Logger kLog("quillvane_lib::commands::file_icons");

std::optional<std::filesystem::path> cache_folder_of(const AppHandle& app) {
  auto folder = app->folders().cache_folder("file-icons");
  if (!folder) {
    kLog.warn(LogLine("file_icon_cache_path_unavailable").field("error", "no cache directory"));
  }
  return folder;
}

} // namespace

ipc::FileIconBatch file_icon_batch(const std::vector<fi::FileIconRequest>& requests,
                                   const std::optional<std::filesystem::path>& cache_folder) {
  // Start time for the elapsed_ms log field.
  const auto started = std::chrono::steady_clock::now();
  fi::FileIconResult result = fi::resolve_file_icons(requests, cache_folder);
  // The logged request count is capped at kMaxFileIconRequests, so a longer request list logs the
  // cap rather than its true size.
  kLog.info(LogLine("file_icons_loaded")
                .field("requested", std::min(requests.size(), fi::kMaxFileIconRequests))
                .field("identities", result.identities)
                .field("assignments", result.assignments.size())
                .field("assets", result.assets.size())
                .field("cache_hits", result.cache_hits)
                .field("system_lookups", result.system_lookups)
                .field("elapsed_ms", quillvane_platform::support::elapsed_ms(started)));
  ipc::FileIconBatch batch;
  batch.assignments = std::move(result.assignments);
  batch.assets.reserve(result.assets.size());
  for (auto& asset : result.assets) {
    // The icon key moves into the answer, and the PNG bytes are encoded as a data URL with an
    // empty first argument.
    batch.assets.push_back({std::move(asset.icon_key),
                            services::application_icon::png_data_url("", asset.png).data_url});
    // Releases each PNG buffer once its data URL exists, so the raw bytes and the encoded text are
    // not both held for every asset until the end.
    asset.png = {};
  }
  return batch;
}

void get_file_icons(dispatcher::CommandCall call) {
  cf::run(
      std::move(call), cf::args(cf::kApp, cf::arg_with("requests", &ipc::read_file_icon_requests)),
      [](AppHandle app, std::vector<fi::FileIconRequest> requests) {
        return file_icon_batch(requests, cache_folder_of(app));
      },
      &ipc::write_file_icon_batch);
}

} // namespace quillvane_lib::commands::file_icons
