#pragma once
// Handles the front end holds on back-end objects (an update it checked, the
// bytes it downloaded). A handle is a number (rid) that the front end passes
// back; `plugin:resources|close` releases it.
#include "app/ipc/json.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace quillvane_lib::components::resource_table {

using ResourceId = std::uint32_t;

struct Resource {
  virtual ~Resource() = default;
  // Called once when the handle is released (closed, or the table goes away),
  // so that work still running on the object can stop.
  virtual void on_close() {}
};

class ResourceTable {
public:
  ResourceTable() = default;
  ~ResourceTable();
  ResourceTable(const ResourceTable&) = delete;
  ResourceTable& operator=(const ResourceTable&) = delete;

  ResourceId add(std::shared_ptr<Resource> resource);
  // The resource under `rid` when it is of type T.
  template <class T> std::shared_ptr<T> get(ResourceId rid) const {
    std::lock_guard lock(mutex_);
    auto it = resources_.find(rid);
    if (it == resources_.end()) return nullptr;
    return std::dynamic_pointer_cast<T>(it->second);
  }
  // Releases `rid`; false when no such handle is open.
  bool close(ResourceId rid);
  std::size_t size() const;

private:
  mutable std::mutex mutex_;
  std::map<ResourceId, std::shared_ptr<Resource>> resources_;
  ResourceId next_ = 1;
};

// `plugin:resources|close {rid}`.
std::expected<std::string, std::string> close_command(ResourceTable& table,
                                                      const ipc::json::CommandArguments& args);

} // namespace quillvane_lib::components::resource_table
