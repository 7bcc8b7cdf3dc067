/*
 * Resolves the per-user folders of the application from the XDG variables, and implements the
 * Application's event channel and teardown. Sinks are kept in a map under their own mutex, with
 * increasing ids. emit_event checks the name, copies the sinks under the lock and calls them after
 * releasing it, so a sink may add or remove sinks without deadlocking. The first failing sink's
 * text becomes the result, but every sink is still called.
 */
#include "app/application.hpp"

#include <cstdlib>
#include <vector>

namespace quillvane_lib {
namespace {

std::expected<std::filesystem::path, std::string> xdg_folder(const char* variable,
                                                             const char* fallback) {
  const char* value = std::getenv(variable);
  // Only an absolute value counts. An unset or relative one falls back to HOME: with XDG_DATA_HOME
  // unset and HOME=/home/u, the result is /home/u/.local/share.
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    return std::unexpected(std::string("the user's home folder is unknown"));
  }
  return std::filesystem::path(home) / fallback;
}

} // namespace

std::expected<ApplicationFolders, std::string>
resolve_application_folders(std::string_view identifier) {
  auto data = xdg_folder("XDG_DATA_HOME", ".local/share");
  if (!data) return std::unexpected(data.error());
  auto config = xdg_folder("XDG_CONFIG_HOME", ".config");
  if (!config) return std::unexpected(config.error());
  auto cache = xdg_folder("XDG_CACHE_HOME", ".cache");
  if (!cache) return std::unexpected(cache.error());
  ApplicationFolders folders;
  const std::string id(identifier);
  folders.local_data = *data / id;
  folders.config = *config / id;
  folders.cache = *cache / id;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Without an absolute XDG_RUNTIME_DIR, the runtime folder sits under the data folder, for
  // example /home/u/.local/share/<id>/runtime.
  folders.runtime = (runtime != nullptr && runtime[0] == '/') ? std::filesystem::path(runtime) / id
                                                              : folders.local_data / "runtime";
  return folders;
}

namespace {
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Checked per byte and ASCII only: "analysis:progress" passes, while a space or any non-ASCII
  // byte fails.
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}
} // namespace

Application::Application(configuration::BuiltInConfiguration config, ApplicationFolders folders)
    : config_(std::move(config)), folders_(std::move(folders)) {}

Application::~Application() {
  // Shuts the runtime down in the body, so this happens before any member, such as the sinks or
  // the state, is destroyed.
  runtime_.shutdown();
}

int Application::add_event_sink(EventSink sink) {
  std::lock_guard lock(sinks_mutex_);
  // Ids count up from 1, so removing a sink leaves a gap rather than freeing its id for the next
  // add.
  const int id = next_sink_++;
  sinks_.emplace(id, std::move(sink));
  return id;
}

void Application::remove_event_sink(int id) {
  std::lock_guard lock(sinks_mutex_);
  sinks_.erase(id);
}

std::expected<void, std::string> Application::emit_event(std::string_view name,
                                                         const std::string& payload) {
  if (!valid_event_name(name)) {
    return std::unexpected(
        "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  std::vector<EventSink> sinks;
  {
    std::lock_guard lock(sinks_mutex_);
    for (const auto& [id, sink] : sinks_)
      sinks.push_back(sink);
  }
  std::string failure;
  for (const auto& sink : sinks) {
    auto delivered = sink(name, payload);
    if (!delivered && failure.empty()) failure = delivered.error();
  }
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

} // namespace quillvane_lib
