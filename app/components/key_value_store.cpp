#include "app/components/key_value_store.hpp"

#include "platform/error.hpp"
#include "platform/support/atomic_file.hpp"
#include "platform/support/logging.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace quillvane_lib::components::key_value_store {
namespace {

using ipc::json::CommandArguments;
using ipc::json::Value;
using quillvane_platform::logging::LogLine;

const quillvane_platform::logging::Logger& store_log() {
  static const quillvane_platform::logging::Logger kLog(
      "quillvane_lib::components::key_value_store");
  return kLog;
}

std::string os_text(std::string_view what, int error) {
  return std::string(what) + ": " + quillvane_platform::io_error_text(error);
}

std::string dump(const Value& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Deeper values are refused: the store writes and copies values
// recursively, and settings never come close.
constexpr std::size_t kMaxNesting = 256;
// The largest store file read or written; the front end's stores are a few
// kilobytes.
constexpr std::size_t kMaxStoreBytes = 16 * 1024 * 1024;

} // namespace

std::expected<std::filesystem::path, std::string>
KeyValueStores::store_file(std::string_view path) const {
  // Only a plain file name inside the config folder: the front end's text
  // must not reach any other place. Hidden names are the program's own files
  // there (".window-state.json" and the temporary files of saves).
  if (path.empty() || path.front() == '.' || path.find('/') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return std::unexpected("invalid store path " + std::string(path));
  }
  return folder_ / std::string(path);
}

std::expected<Value, std::string>
KeyValueStores::read_file(const std::filesystem::path& file) const {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return Value::object();
    return std::unexpected(os_text("failed to read the store file", errno));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected("the store file is not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > kMaxStoreBytes) {
    return std::unexpected(std::string("the store file is too large"));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(std::string("failed to read the store file"));
  std::string text;
  char buffer[64 * 1024];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // It may have grown since the size was read.
    if (text.size() > kMaxStoreBytes)
      return std::unexpected(std::string("the store file is too large"));
  }
  Value value = Value::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return std::unexpected(std::string("the store file is not a JSON object"));
  }
  if (ipc::json::nesting_exceeds(value, kMaxNesting + 1)) {
    return std::unexpected(std::string("the store file nests values too deeply"));
  }
  return value;
}

ComponentResult KeyValueStores::run(std::string_view command, const CommandArguments& args) {
  if (command == "load" || command == "get_store") {
    auto path = ipc::json::read_argument(args, command, "path", ipc::json::read_string);
    if (!path) return std::unexpected(std::move(path.error()));
    auto file = store_file(*path);
    if (!file) return std::unexpected(file.error());
    std::lock_guard lock(mutex_);
    for (const auto& [rid, store] : stores_) {
      if (store->file == *file) return std::to_string(rid);
    }
    if (command == "get_store") return std::string("null");
    auto values = read_file(*file);
    if (!values) {
      store_log().warn(LogLine("store_load_failed")
                           .path("path", *file)
                           .error_digest("error_digest", values.error()));
      return std::unexpected(values.error());
    }
    const int rid = next_rid_++;
    stores_[rid] = std::make_shared<Store>(Store{*file, std::move(*values)});
    return std::to_string(rid);
  }

  auto rid = ipc::json::read_argument(args, command, "rid", ipc::json::read_i32);
  if (!rid) return std::unexpected(std::move(rid.error()));
  std::lock_guard lock(mutex_);
  auto it = stores_.find(*rid);
  if (it == stores_.end()) return std::unexpected(std::string("resource id is invalid"));
  Store& store = *it->second;
  Value& values = store.values;

  const bool needs_key =
      command == "get" || command == "set" || command == "delete" || command == "has";
  std::string key;
  if (needs_key) {
    auto read = ipc::json::read_argument(args, command, "key", ipc::json::read_string);
    if (!read) return std::unexpected(std::move(read.error()));
    key = std::move(*read);
  }

  if (command == "get") {
    auto found = values.find(key);
    if (found == values.end()) return std::string("[null,false]");
    return "[" + dump(*found) + ",true]";
  }
  if (command == "set") {
    const Value* value = args.find("value");
    if (value != nullptr && ipc::json::nesting_exceeds(*value, kMaxNesting)) {
      return std::unexpected(
          fmt::format("the value of `{}` nests deeper than {} levels", key, kMaxNesting));
    }
    values[key] = value == nullptr ? Value() : *value;
    return std::string("null");
  }
  if (command == "delete") return std::string(values.erase(key) > 0 ? "true" : "false");
  if (command == "has") return std::string(values.contains(key) ? "true" : "false");
  if (command == "clear" || command == "reset") {
    values = Value::object();
    return std::string("null");
  }
  if (command == "length") return std::to_string(values.size());
  if (command == "keys" || command == "values" || command == "entries") {
    Value list = Value::array();
    for (auto member = values.begin(); member != values.end(); ++member) {
      if (command == "keys")
        list.push_back(member.key());
      else if (command == "values")
        list.push_back(member.value());
      else
        list.push_back(Value::array({member.key(), member.value()}));
    }
    return dump(list);
  }
  if (command == "reload") {
    auto loaded = read_file(store.file);
    if (!loaded) return std::unexpected(loaded.error());
    values = std::move(*loaded);
    return std::string("null");
  }
  if (command == "save") {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return std::unexpected("failed to create the store folder: " + ec.message());
    const std::string document =
        values.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // Never written bigger than it may be read back.
    if (document.size() > kMaxStoreBytes)
      return std::unexpected(std::string("the store is too large to save"));
    auto written = quillvane_platform::support::atomic_file::write_atomically(store.file, document,
                                                                              "store file");
    if (!written) {
      store_log().warn(LogLine("store_save_failed")
                           .path("path", store.file)
                           .error_digest("error_digest", written.error()));
      return std::unexpected(written.error());
    }
    return std::string("null");
  }
  return std::nullopt;
}

} // namespace quillvane_lib::components::key_value_store
