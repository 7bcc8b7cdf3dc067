#pragma once
// Wire form of the icon commands: the file icon requests, the file icon batch
// (assignments, then one asset per icon key) and the application icon list.
#include "app/ipc/json.hpp"
#include "app/services/application_icon/application_icons.hpp"
#include "platform/file_icon/file_icons.hpp"

#include <string>
#include <vector>

namespace quillvane_lib::ipc {

struct FileIconAssetRecord {
  std::string icon_key;
  std::string data_url;
};

struct FileIconBatch {
  std::vector<quillvane_platform::file_icon::FileIconAssignment> assignments;
  std::vector<FileIconAssetRecord> assets;
};

// The `requests` argument: an array of {path, kind, mode} (object or array form).
json::ReadResult<std::vector<quillvane_platform::file_icon::FileIconRequest>>
read_file_icon_requests(const json::Value& value);

void write_file_icon_batch(json::JsonWriter& w, const FileIconBatch& batch);
void write_application_icons(json::JsonWriter& w,
                             const std::vector<services::application_icon::ApplicationIcon>& icons);

} // namespace quillvane_lib::ipc
