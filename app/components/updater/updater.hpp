#pragma once
// The updater component: asks the update endpoints whether a newer version
// exists, downloads the package that the answer names, checks its minisign
// signature against the configured public key, and hands a verified package
// to the system. All network work is blocking and runs on the runtime's
// blocking pool; the commands answer later.
#include "app/application.hpp"
#include "app/components/resource_table.hpp"
#include "app/components/updater/version.hpp"
#include "app/ipc/json.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillvane_lib::components::updater {

struct UpdaterSettings {
  // Addresses with the placeholders {{current_version}}, {{target}}, {{arch}};
  // https only.
  std::vector<std::string> endpoints;
  // Base64 of the two-line minisign public-key file.
  std::string pubkey;
  std::string install_mode;
  std::string current_version;
  std::string target = "linux";
  std::string arch;
  // Downloads and the package handed to the system live below this folder.
  std::filesystem::path cache_folder;
  std::uint64_t max_package_bytes = 1024ull * 1024 * 1024;
  std::uint64_t max_manifest_bytes = 1024 * 1024;
  // When set, the only certificate authorities trusted for the requests
  // (a PEM file) instead of the system's. The built-in configuration never
  // sets it; tests point it at the certificate of their local server.
  std::optional<std::filesystem::path> trusted_ca_file;
};

// The settings of the built-in configuration for this machine.
UpdaterSettings settings_from(const configuration::BuiltInConfiguration& config,
                              const ApplicationFolders& folders);

// The processor architecture as update manifests name it ("x86_64", "aarch64", …).
std::string machine_arch();

// The fixed name of the verified package handed to the system, below the cache folder.
std::filesystem::path package_file(const UpdaterSettings& settings);

// Replaces the placeholders with the URL-encoded values.
std::string substitute_endpoint(std::string_view endpoint, const UpdaterSettings& settings);

using CommandResult = std::expected<std::string, std::string>;
// Delivers an event (name, payload JSON) to the front end.
using EmitEvent = std::function<void(std::string_view name, const std::string& payload)>;
// True when the caller is gone and running work should stop.
using StopRequested = std::function<bool()>;

class Updater {
public:
  Updater(UpdaterSettings settings, std::shared_ptr<resource_table::ResourceTable> resources);

  const UpdaterSettings& settings() const { return settings_; }
  resource_table::ResourceTable& resources() { return *resources_; }

  // `check {headers, timeout}`: the update handle {rid, currentVersion,
  // version, date, body}, or null when no newer version is offered.
  CommandResult check(const ipc::json::CommandArguments& args, const StopRequested& stop);
  // `download {rid, headers, timeout, channel}`: the handle of the verified
  // package; progress goes out on `channel`. Closing `rid` cancels it.
  CommandResult download(const ipc::json::CommandArguments& args, const EmitEvent& emit,
                         const StopRequested& stop);
  // `install {rid, bytesRid}`: checks the package again, writes it under its
  // fixed name and hands it to the system.
  CommandResult install(const ipc::json::CommandArguments& args);

private:
  UpdaterSettings settings_;
  std::shared_ptr<resource_table::ResourceTable> resources_;
};

// Places the resource table and the updater as managed state of `app`.
void manage_updater(Application& app);

// Runs an updater command on the blocking pool and calls `done` with its
// answer from there. False (and `done` is never called) when `command` is not
// an updater command.
bool run_command(const AppHandle& app, std::string_view command, ipc::json::CommandArguments args,
                 std::function<void(CommandResult)> done);

// `plugin:resources|close`.
CommandResult close_resource(const AppHandle& app, const ipc::json::CommandArguments& args);

} // namespace quillvane_lib::components::updater
