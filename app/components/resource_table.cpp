/*
 * Keeps shared objects under numeric ids in a mutex-guarded map. add hands out the next unused
 * nonzero id, close removes an entry and then calls its on_close, and close_command exposes close
 * to the front end.
 */
#include "app/components/resource_table.hpp"

namespace quillvane_lib::components::resource_table {

ResourceTable::~ResourceTable() {
  for (auto& [rid, resource] : resources_)
    resource->on_close();
}

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  ResourceId rid = next_++;
  // Skip a number still in use after the counter wrapped (and 0).
  while (rid == 0 || resources_.contains(rid))
    rid = next_++;
  resources_.emplace(rid, std::move(resource));
  return rid;
}

bool ResourceTable::close(ResourceId rid) {
  // The entry is moved out under the lock and on_close runs only after the lock is dropped, so
  // on_close can call back into the table without blocking on the non-recursive mutex.
  std::shared_ptr<Resource> resource;
  {
    std::lock_guard lock(mutex_);
    auto it = resources_.find(rid);
    if (it == resources_.end()) return false;
    resource = std::move(it->second);
    resources_.erase(it);
  }
  resource->on_close();
  return true;
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return resources_.size();
}

std::expected<std::string, std::string> close_command(ResourceTable& table,
                                                      const ipc::json::CommandArguments& args) {
  auto rid = ipc::json::read_required(args, "close", "rid", ipc::json::read_u32);
  if (!rid) return std::unexpected(ipc::json::argument_error_text("close", rid.error()));
  if (!table.close(*rid)) {
    return std::unexpected("resource id " + std::to_string(*rid) + " is invalid");
  }
  // On success the answer is the JSON text null.
  return std::string("null");
}

} // namespace quillvane_lib::components::resource_table
