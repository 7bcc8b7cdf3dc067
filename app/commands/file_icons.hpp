#pragma once
// `get_file_icons`: the icon theme's icons of files and folders for the result
// lists, one image per icon key. Begins no operation: it runs beside any scan.
#include "app/dispatcher.hpp"
#include "app/ipc/icon_records.hpp"

namespace quillvane_lib::commands::file_icons {

// The answer of one call: assignments as resolved, each asset as a data URL.
ipc::FileIconBatch
file_icon_batch(const std::vector<quillvane_platform::file_icon::FileIconRequest>& requests,
                const std::optional<std::filesystem::path>& cache_folder);

void get_file_icons(dispatcher::CommandCall call);

} // namespace quillvane_lib::commands::file_icons
