#pragma once
// The privacy settings of the operating system, which this platform does not have.
#include "app/dispatcher.hpp"
#include "app/ipc/json.hpp"

#include <cstdint>
#include <string_view>

namespace quillvane_lib::commands::system_settings {

enum class MacOsPrivacyDestination : std::uint8_t {
  ApplicationData = 0,
  FilesAndFolders = 1,
  FullDiskAccess = 2,
};

ipc::json::ReadResult<MacOsPrivacyDestination>
read_macos_privacy_destination(const ipc::json::Value& v);

void open_privacy_settings(dispatcher::CommandCall call);

} // namespace quillvane_lib::commands::system_settings
