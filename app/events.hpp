#pragma once
// Progress events to the front end: fire and forget. A failed emission is
// logged once at warn level and never fails the operation that emitted it.
#include "app/application.hpp"
#include "app/ipc/json.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace quillvane_lib::events {

inline constexpr std::string_view kAnalysisProgress = "analysis-progress";
inline constexpr std::string_view kLargeFilesProgress = "large-files-progress";
inline constexpr std::string_view kDuplicateFilesProgress = "duplicate-files-progress";
inline constexpr std::string_view kDuplicateFilesGroups = "duplicate-files-groups";
inline constexpr std::string_view kCleanupScanProgress = "cleanup-scan-progress";
inline constexpr std::string_view kApplicationUninstallProgress = "application-uninstall-progress";
inline constexpr std::string_view kApplicationUninstallExecutionProgress =
    "application-uninstall-execution-progress";
inline constexpr std::string_view kCleanupExecutionProgress = "cleanup-execution-progress";

// Emits one event whose payload is already written as JSON.
void emit_desktop_event_json(const AppHandle& app, std::string_view name, std::string payload);

// A sink bound to one event name, holding a copy of the application handle.
template <class T, class W>
std::function<void(const T&)> progress_sink(AppHandle app, std::string name, W write) {
  return
      [app = std::move(app), name = std::move(name), write = std::move(write)](const T& payload) {
        emit_desktop_event_json(app, name, ipc::json::to_text(payload, write));
      };
}

} // namespace quillvane_lib::events
