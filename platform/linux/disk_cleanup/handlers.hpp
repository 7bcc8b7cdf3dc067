#pragma once
// The Disk Cleanup handlers: one registry subkey per handler below the
// machine's "SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\VolumeCaches",
// whose default value names the handler's class. A handler is activated from
// that class, initialised for the volume, asked how much space it can free,
// told to purge it, and deactivated and released on every path.
//
// The handler objects are in-process components of the system that a Wine
// prefix does not have: the host's activator answers "class not registered"
// for every class, so a listed handler reports that it cannot be created. The
// protocol itself runs against `VolumeCacheHandler`, which tests script.
//
// Threading: the caller's thread; a handler may call its callback from threads
// of its own. The activator is process-wide and read under a lock.
#include "platform/contracts/disk_cleanup_types.hpp"
#include "platform/linux/disk_cleanup/support.hpp"
#include "platform/linux/inventory/registry.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillvane_platform::linux_host::disk_cleanup {

using HandlerKey = inventory::RegistryKey;

// One handler object as the protocol sees it. `initialize_ex` is called
// instead of `initialize` when `supports_initialize_ex` answers true.
class VolumeCacheHandler {
public:
  virtual ~VolumeCacheHandler() = default;
  virtual bool supports_initialize_ex() const { return false; }
  virtual HResult initialize(const HandlerKey& key, std::string_view volume,
                             std::uint32_t& flags) = 0;
  virtual HResult initialize_ex(const HandlerKey& key, std::string_view volume,
                                std::string_view /*key_name*/, std::uint32_t& flags) {
    return initialize(key, volume, flags);
  }
  virtual HResult get_space_used(std::uint64_t& space,
                                 const std::shared_ptr<DiskCleanupCallback>& callback) = 0;
  virtual HResult purge(std::uint64_t space_to_free,
                        const std::shared_ptr<DiskCleanupCallback>& callback) = 0;
  virtual HResult deactivate(std::uint32_t& flags) = 0;
};

// Makes the object of a class id ("8-4-4-4-12" hexadecimal, no braces), or the
// failing code.
using HandlerActivator = std::function<std::expected<std::unique_ptr<VolumeCacheHandler>, HResult>(
    std::string_view class_id)>;
// Replaces the activator (tests); an empty one restores the host's.
void set_handler_activator(HandlerActivator activator);

// The subkey name of a handler kind; none for the trash and the logs.
std::optional<std::string_view> handler_subkey_name(contracts::WindowsDiskCleanupKind kind);

// The volume-cache key; none when the prefix has no such key (then no handler
// is installed), a failure text when the registry cannot be read.
std::expected<std::optional<HandlerKey>, std::string> open_volume_caches_key();

// The default value's class id without its braces, validated; or the failure.
std::expected<std::string, std::string> read_handler_class_id(const HandlerKey& key);

struct DiskCleanupHandler {
  std::string name;
  std::unique_ptr<VolumeCacheHandler> cache;
  std::shared_ptr<DiskCleanupCallback> callback;
  DiskCleanupHandler() = default;
  DiskCleanupHandler(DiskCleanupHandler&&) = default;
  DiskCleanupHandler& operator=(DiskCleanupHandler&&) = default;
  ~DiskCleanupHandler(); // releases an object that was never released
};

struct HandlerMeasured {
  std::uint64_t bytes = 0;
};
struct HandlerAborted {};
using HandlerMeasurement = std::variant<HandlerMeasured, HandlerAborted, std::string>;

std::expected<DiskCleanupHandler, std::string>
create_disk_cleanup_handler(const HandlerKey& key, std::string_view name, std::string_view volume,
                            const contracts::DiskCleanupProbe& probe);
HandlerMeasurement measure_disk_cleanup_handler(DiskCleanupHandler& handler);
// Deactivates, then lets go of the object and the callback. Never fails; a
// failing deactivation is logged.
void release_disk_cleanup_handler(DiskCleanupHandler& handler);

} // namespace quillvane_platform::linux_host::disk_cleanup
