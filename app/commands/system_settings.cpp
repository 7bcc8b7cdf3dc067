/*
 * Reads the privacy-settings destination, logs the request and always answers with a failure,
 * because this build opens no settings pane for any destination.
 */
#include "app/commands/system_settings.hpp"

#include "app/command_frame.hpp"
#include "platform/support/logging.hpp"

namespace quillvane_lib::commands::system_settings {

namespace cf = command_frame;

namespace {
const quillvane_platform::logging::Logger kLog("quillvane_lib::commands::system_settings");
}

namespace {
// One log word per destination; "unknown" covers a value outside the enum.
std::string_view destination_log_word(MacOsPrivacyDestination destination) {
  switch (destination) {
  case MacOsPrivacyDestination::ApplicationData: return "application_data";
  case MacOsPrivacyDestination::FilesAndFolders: return "files_and_folders";
  case MacOsPrivacyDestination::FullDiskAccess: return "full_disk_access";
  }
  return "unknown";
}
} // namespace

ipc::json::ReadResult<MacOsPrivacyDestination>
read_macos_privacy_destination(const ipc::json::Value& v) {
  // Maps the three front-end words to the enum; any other value is answered as the EnumReader
  // reports.
  static const ipc::json::EnumReader<MacOsPrivacyDestination> kReader{
      {"applicationData", MacOsPrivacyDestination::ApplicationData},
      {"filesAndFolders", MacOsPrivacyDestination::FilesAndFolders},
      {"fullDiskAccess", MacOsPrivacyDestination::FullDiskAccess},
  };
  return kReader(v);
}

void open_privacy_settings(dispatcher::CommandCall call) {
  cf::run(
      std::move(call), cf::args(cf::arg_with("destination", &read_macos_privacy_destination)),
      [](MacOsPrivacyDestination destination) -> std::expected<void, std::string> {
        kLog.info(quillvane_platform::logging::LogLine("macos_privacy_settings_open_requested")
                      .field("destination", destination_log_word(destination)));
        // Every destination reaches this line, so the command never succeeds.
        return std::unexpected(
            std::string("macOS privacy settings are unavailable on this platform"));
      },
      cf::kNoAnswer);
}

} // namespace quillvane_lib::commands::system_settings
