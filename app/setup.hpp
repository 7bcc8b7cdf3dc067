#pragma once
// The shell's call-backs into the application: the setup hook that runs once
// the main window exists, and the hand-over of a second start.
//
// `prepare_application` is the part of the hook that every transport needs
// (storage directories, the first log line); `setup_main_window` is the part
// that needs a window; `setup_application` runs both in that order. A desktop
// start that has already called `prepare_application` calls only
// `setup_main_window` after the window exists.
//
// Threading: everything here runs on the main thread, which owns the windows.
#include "app/application.hpp"
#include "app/shell/main_window.hpp"
#include "core/shared/storage_paths.hpp"

#include <expected>
#include <string>
#include <vector>

namespace quillvane_lib {

inline constexpr std::string_view kMainWindowLabel = "main";

// Resolves the local data folder, configures the storage directories (data
// and runtime below it, cache below the same root) in `cell` and logs
// "application_started version=". The error is the hook's error text; on an
// error nothing is logged.
std::expected<void, std::string>
prepare_application(const Application& app, quillvane_core::shared::StoragePathsCell& cell =
                                                quillvane_core::shared::process_storage_paths());

// Restores the saved state of "main" and raises an axis that is below the
// configured minimum to that minimum, then centres the window. Never fails:
// each problem is logged and the window stays as it is.
void setup_main_window(const Application& app, const shell::main_window::WindowLookup& windows);

// The setup hook: `prepare_application`, then `setup_main_window`.
std::expected<void, std::string>
setup_application(const Application& app, const shell::main_window::WindowLookup& windows,
                  quillvane_core::shared::StoragePathsCell& cell =
                      quillvane_core::shared::process_storage_paths());

// The single-instance callback: logs the request and brings "main" to the
// front. The arguments and the working directory are not used.
void handle_secondary_instance(const shell::main_window::WindowLookup& windows,
                               const std::vector<std::string>& arguments,
                               const std::string& working_directory);

// Unminimizes, shows and focuses "main"; each step is tried whatever the
// previous one gave.
void focus_main_window(const shell::main_window::WindowLookup& windows);

} // namespace quillvane_lib
