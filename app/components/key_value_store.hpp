#pragma once
// The key-value store component: one JSON object per store file, kept in the
// application's config folder. A store is opened once per file and answered
// by a handle number; changes reach the disk only through `save`, which
// replaces the file atomically.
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
  };
  std::expected<std::filesystem::path, std::string> store_file(std::string_view path) const;
  std::expected<ipc::json::Value, std::string> read_file(const std::filesystem::path& file) const;

  std::filesystem::path folder_;
  std::mutex mutex_;
  std::map<int, std::shared_ptr<Store>> stores_;
  int next_rid_ = 1;
};

} // namespace quillvane_lib::components::key_value_store
