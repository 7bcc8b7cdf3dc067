#pragma once
// The key-value store component: one JSON object per store file, kept in the
// application's config folder. A store is opened once per file and answered
// by a handle number; changes reach the disk only through `save`, which
// replaces the file atomically.
//
// Two programs may share one config folder. A save therefore takes the store's
// cross-process lock (an open-file-description lock on ".<name>.lock" beside
// the store), reads the file again, applies only the keys this process set or
// deleted since its last load or save, and writes the result: a key that only
// the other program changed survives. The merged object is what this process
// sees afterwards.
#include "app/ipc/json.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillvane_lib::components::key_value_store {

using ComponentResult = std::optional<std::expected<std::string, std::string>>;

class KeyValueStores {
public:
  explicit KeyValueStores(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Runs one store command; none when the command is not a store command.
  ComponentResult run(std::string_view command, const ipc::json::CommandArguments& args);

private:
  struct Store {
    std::filesystem::path file;
    ipc::json::Value values = ipc::json::Value::object();
    // Keys changed since the last load or save: the new value, or none for
    // a deleted key.
    std::map<std::string, std::optional<ipc::json::Value>> changed;
  };
  std::expected<void, std::string> save(Store& store);
  std::expected<std::filesystem::path, std::string> store_file(std::string_view path) const;
  std::expected<ipc::json::Value, std::string> read_file(const std::filesystem::path& file) const;

  std::filesystem::path folder_;
  std::mutex mutex_;
  std::map<int, std::shared_ptr<Store>> stores_;
  int next_rid_ = 1;
};

} // namespace quillvane_lib::components::key_value_store
