/*
 * Implements the store commands on top of on-disk JSON objects. `run` turns a file name into a
 * handle through `store_file` and `read_file`, and every later command finds the `Store` by handle
 * under `mutex_` and works on its in-memory `values`. Each `set`, `delete` and `clear` also
 * records keys in `changed`. `save` replays those keys onto a fresh read of the file while
 * `lock_store` holds the cross-process lock, then writes the result with the atomic-file helper.
 * Until a save succeeds, `changed` keeps growing; `reload` drops it along with the in-memory
 * values.
 */
#include "app/components/key_value_store.hpp"

#include "platform/error.hpp"
#include "platform/support/atomic_file.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/private_folder.hpp"
#include "platform/support/unique_fd.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quillvane_lib::components::key_value_store {
namespace {

using ipc::json::CommandArguments;
using ipc::json::Value;
using quillvane_platform::logging::LogLine;

// One logger for the component, built on first use. As a function-local static, its construction
// does not depend on the order in which other files' statics are built.
const quillvane_platform::logging::Logger& store_log() {
  static const quillvane_platform::logging::Logger kLog(
      "quillvane_lib::components::key_value_store");
  return kLog;
}

// Joins a description with the platform's text for an errno value, as in "failed to lock the store
// file: <text>".
std::string os_text(std::string_view what, int error) {
  return std::string(what) + ": " + quillvane_platform::io_error_text(error);
}

std::string dump(const Value& value) {
  // Compact output with no indent. `replace` writes U+FFFD for invalid UTF-8 in strings instead of
  // throwing, so a bad string cannot abort a command.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Deeper values are refused: the store writes and copies values
// recursively, and settings never come close.
constexpr std::size_t kMaxNesting = 256;
// The largest store file read or written; the front end's stores are a few
// kilobytes.
constexpr std::size_t kMaxStoreBytes = 16 * 1024 * 1024;

// How long a save waits for another program's save of the same store.
constexpr std::chrono::seconds kLockWait{5};
// Poll interval of the lock wait: 5 s at 20 ms gives about 250 attempts before giving up.
constexpr std::chrono::milliseconds kLockRetry{20};

using quillvane_platform::support::UniqueFd;

// The store's cross-process lock, held while the descriptor lives. A bounded
// wait: a program that holds it forever must not hang every later save.
std::expected<UniqueFd, std::string> lock_store(const std::filesystem::path& file) {
  int folder_fd;
  do {
    // Retried on EINTR. The folder descriptor is handed to `open_lock_file` and closed on return,
    // while the lock file's descriptor lives on.
    folder_fd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (folder_fd < 0 && errno == EINTR);
  const UniqueFd folder(folder_fd);
  if (!folder) return std::unexpected(os_text("failed to open the store folder", errno));
  auto opened = quillvane_platform::support::private_folder::open_lock_file(
      folder.get(), "." + file.filename().string() + ".lock");
  if (!opened) return std::unexpected("failed to open the store lock: " + opened.error());
  // A zeroed start and length with SEEK_SET make the lock cover the whole file.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  // F_OFD_SETLK does not block. The lock belongs to the open file description, so it ends when the
  // returned descriptor is closed, and a second open in this same process also conflicts with it.
  while (::fcntl(opened->get(), F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    // EAGAIN or EACCES mean another holder has the lock; any other error ends the attempt at once.
    if (errno != EAGAIN && errno != EACCES)
      return std::unexpected(os_text("failed to lock the store file", errno));
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(std::string("the store file is locked by another program"));
    std::this_thread::sleep_for(kLockRetry);
  }
  // The caller keeps the lock for as long as it holds this descriptor.
  return std::move(*opened);
}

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
  // For example, "settings.json" becomes folder_/"settings.json", while "../x", "a/b" and
  // ".settings" were all refused above.
  return folder_ / std::string(path);
}

std::expected<Value, std::string>
KeyValueStores::read_file(const std::filesystem::path& file) const {
  namespace atomic_file = quillvane_platform::support::atomic_file;
  // A bounded read: a file over kMaxStoreBytes fails here instead of being loaded.
  auto text = atomic_file::read_document(file, kMaxStoreBytes);
  if (!text) {
    // A store that was never saved reads as an empty object, so `load` of a new name succeeds.
    if (text.error().kind == atomic_file::ReadError::Missing) return Value::object();
    return std::unexpected(atomic_file::read_failure_text(text.error(), "store file"));
  }
  // A non-throwing parse: malformed text gives a discarded value. That case is caught together
  // with a non-object top level such as an array.
  Value value = Value::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return std::unexpected(std::string("the store file is not a JSON object"));
  }
  // One level above the `set` limit, since the store's own object adds a level above every value.
  if (ipc::json::nesting_exceeds(value, kMaxNesting + 1)) {
    return std::unexpected(std::string("the store file nests values too deeply"));
  }
  return value;
}

std::expected<void, std::string> KeyValueStores::save(Store& store) {
  std::error_code ec;
  // The lock file lives in this folder, so the folder must exist before locking, even on the first
  // save.
  std::filesystem::create_directories(folder_, ec);
  if (ec) return std::unexpected("failed to create the store folder: " + ec.message());
  // Taken before the read below and held until return, so no other save can write between this
  // process's read and its write.
  auto lock = lock_store(store.file);
  if (!lock) return std::unexpected(lock.error());
  // What the file holds now, another program's saves included. A file that
  // cannot be merged with (damaged, or not a regular file, which the write
  // sets aside) gives way to this process's whole store, as before.
  Value merged = store.values;
  if (auto current = read_file(store.file)) {
    merged = std::move(*current);
    // Replays each recorded change onto the file's current content. For example, file {a:1,b:2}
    // with changed {a: deleted, b: 3} gives {b:3}, and a key that only the other program wrote
    // stays.
    for (const auto& [key, value] : store.changed) {
      if (value)
        merged[key] = *value;
      else
        merged.erase(key);
    }
  }
  // Two-space indent gives a readable file; the size check runs on this exact text.
  const std::string document = merged.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // Never written bigger than it may be read back.
  if (document.size() > kMaxStoreBytes)
    return std::unexpected(std::string("the store is too large to save"));
  auto written = quillvane_platform::support::atomic_file::write_atomically(store.file, document,
                                                                            "store file");
  // On failure `values` and `changed` stay as they were, so a later save retries the same changes.
  if (!written) {
    store_log().warn(LogLine("store_save_failed")
                         .path("path", store.file)
                         .error_digest("error_digest", written.error()));
    return std::unexpected(written.error());
  }
  // This process now sees the merged object, including other programs' keys.
  store.values = std::move(merged);
  store.changed.clear();
  return {};
}

ComponentResult KeyValueStores::run(std::string_view command, const CommandArguments& args) {
  // `load` and `get_store` share the lookup. A file that is already open answers its existing
  // handle, so one file never has two `Store`s.
  if (command == "load" || command == "get_store") {
    auto path = ipc::json::read_argument(args, command, "path", ipc::json::read_string);
    if (!path) return std::unexpected(std::move(path.error()));
    auto file = store_file(*path);
    if (!file) return std::unexpected(file.error());
    std::lock_guard lock(mutex_);
    for (const auto& [rid, store] : stores_) {
      if (store->file == *file) return std::to_string(rid);
    }
    // `get_store` only looks up; it never reads the file or creates a handle.
    if (command == "get_store") return std::string("null");
    auto values = read_file(*file);
    if (!values) {
      store_log().warn(LogLine("store_load_failed")
                           .path("path", *file)
                           .error_digest("error_digest", values.error()));
      return std::unexpected(values.error());
    }
    // Handles start at 1 and are not reused while the object lives.
    const int rid = next_rid_++;
    stores_[rid] = std::make_shared<Store>(Store{*file, std::move(*values)});
    return std::to_string(rid);
  }

  auto rid = ipc::json::read_argument(args, command, "rid", ipc::json::read_i32);
  if (!rid) return std::unexpected(std::move(rid.error()));
  // Held for the whole command, including the file I/O and the lock wait of `save`, so other store
  // commands wait behind it.
  std::lock_guard lock(mutex_);
  auto it = stores_.find(*rid);
  if (it == stores_.end()) return std::unexpected(std::string("resource id is invalid"));
  Store& store = *it->second;
  Value& values = store.values;

  // Only these four commands take a `key`.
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
    // The flag tells a stored null ("[null,true]") apart from a missing key.
    if (found == values.end()) return std::string("[null,false]");
    return "[" + dump(*found) + ",true]";
  }
  if (command == "set") {
    const Value* value = args.find("value");
    // A missing `value` argument is stored as JSON null.
    if (value != nullptr && ipc::json::nesting_exceeds(*value, kMaxNesting)) {
      return std::unexpected(
          fmt::format("the value of `{}` nests deeper than {} levels", key, kMaxNesting));
    }
    Value stored = value == nullptr ? Value() : *value;
    // Recorded so that `save` writes this key even if the file changed underneath.
    store.changed[key] = stored;
    values[key] = std::move(stored);
    return std::string("null");
  }
  if (command == "delete") {
    // Recorded even when the key is absent here, so `save` also removes it if another program
    // wrote it.
    store.changed[key] = std::nullopt;
    return std::string(values.erase(key) > 0 ? "true" : "false");
  }
  if (command == "has") return std::string(values.contains(key) ? "true" : "false");
  if (command == "clear" || command == "reset") {
    // Every key this process knows is deleted; one that another program
    // added unseen is not this process's to remove.
    for (auto member = values.begin(); member != values.end(); ++member)
      store.changed[member.key()] = std::nullopt;
    values = Value::object();
    return std::string("null");
  }
  // Counts the members of the in-memory object, unsaved changes included.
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
    // Replaces the in-memory object with the file's content and drops unsaved changes. On a read
    // error, both stay as they were.
    auto loaded = read_file(store.file);
    if (!loaded) return std::unexpected(loaded.error());
    values = std::move(*loaded);
    store.changed.clear();
    return std::string("null");
  }
  if (command == "save") {
    auto saved = save(store);
    if (!saved) return std::unexpected(saved.error());
    return std::string("null");
  }
  // Not a store command, so the caller may hand it to another component.
  return std::nullopt;
}

} // namespace quillvane_lib::components::key_value_store
