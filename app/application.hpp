#pragma once
// The application handle: what a command body reaches through the call's
// context. It carries the configuration, the runtime, the managed state and
// the event channel of every connected front end (the desktop web view, the
// browser transport's event streams).
#include "app/configuration.hpp"
#include "app/runtime.hpp"

#include <any>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>

namespace quillvane_lib {

// Folders of the application, resolved from the XDG folders and the identifier.
struct ApplicationFolders {
  std::filesystem::path local_data; // $XDG_DATA_HOME/<id>
  std::filesystem::path config;     // $XDG_CONFIG_HOME/<id>
  std::filesystem::path cache;      // $XDG_CACHE_HOME/<id>
  std::filesystem::path runtime;    // $XDG_RUNTIME_DIR/<id>, else <local_data>/runtime
  std::filesystem::path logs() const { return local_data / "logs"; }
  // A folder below the cache folder; none when the cache folder is unknown.
  std::optional<std::filesystem::path> cache_folder(std::string_view name) const {
    if (cache.empty() || !cache.is_absolute()) return std::nullopt;
    return cache / name;
  }
};

// Resolves the folders; fails when the user's folders cannot be determined.
std::expected<ApplicationFolders, std::string>
resolve_application_folders(std::string_view identifier);

// Delivers one event (name, payload JSON) to one front end.
using EventSink = std::function<std::expected<void, std::string>(std::string_view name,
                                                                 const std::string& payload)>;

class Application {
public:
  Application(configuration::BuiltInConfiguration config, ApplicationFolders folders);
  ~Application();

  const configuration::BuiltInConfiguration& configuration() const { return config_; }
  const ApplicationFolders& folders() const { return folders_; }
  runtime::Runtime& runtime() { return runtime_; }

  // Managed state: one value per type, placed at start-up before any command runs.
  template <class T> void manage(std::shared_ptr<T> state) {
    std::unique_lock lock(state_mutex_);
    state_[std::type_index(typeid(T))] = std::move(state);
  }
  template <class T> std::shared_ptr<T> state() const {
    std::shared_lock lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // Event channel. Sinks are added by the transports; `emit_event` refuses a
  // name outside letters, digits, '-', '/', ':' and '_'.
  int add_event_sink(EventSink sink);
  void remove_event_sink(int id);
  std::expected<void, std::string> emit_event(std::string_view name, const std::string& payload);

private:
  configuration::BuiltInConfiguration config_;
  ApplicationFolders folders_;
  runtime::Runtime runtime_;
  mutable std::shared_mutex state_mutex_;
  std::map<std::type_index, std::any> state_;
  std::mutex sinks_mutex_;
  std::map<int, EventSink> sinks_;
  int next_sink_ = 1;
};

using AppHandle = std::shared_ptr<Application>;

} // namespace quillvane_lib
