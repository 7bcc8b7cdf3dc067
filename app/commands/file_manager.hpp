#pragma once
// Hands items to the desktop: open a stored scan entry with its default
// application, reveal any item in the file manager, open the log folder.
// Nothing goes through a shell: the launcher receives one absolute path as its
// own argument, so a name that begins with "-" can never act as an option.
#include "app/dispatcher.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillvane_lib::commands::file_manager {

// Opens `path` with its default application (a folder in the file manager);
// fails with the opener's error text when the item cannot be read or the
// launch fails.
std::expected<void, std::string> open_path(const std::filesystem::path& path);
// Shows the folder that holds `path` in the file manager.
std::expected<void, std::string> reveal_path(const std::filesystem::path& path);

void open_analysis_entry(dispatcher::CommandCall call);
void open_large_file_entry(dispatcher::CommandCall call);
void open_duplicate_file_entry(dispatcher::CommandCall call);
void reveal_in_file_manager(dispatcher::CommandCall call);
// Synchronous.
void open_application_log_directory(dispatcher::CommandCall call);

} // namespace quillvane_lib::commands::file_manager
