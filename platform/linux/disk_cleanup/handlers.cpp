/*
 * Finds a Disk Cleanup handler's registry key, reads and checks the class id in its default value,
 * and drives the handler object through its protocol. Objects come from a process-wide activator
 * that can be replaced; an empty one falls back to a host activator that answers "class not
 * registered" for every class. A created handler is initialised for the volume, measured, and
 * finally deactivated and released. Release clears the object, so the destructor does not release
 * it a second time.
 */
#include "platform/linux/disk_cleanup/handlers.hpp"

#include <cerrno>
#include <mutex>

namespace quillvane_platform::linux_host::disk_cleanup {

namespace {

// A raw string keeps the registry path's backslashes literal.
constexpr std::string_view kVolumeCachesKey =
    R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\VolumeCaches)";

// Function-local statics are built on first use, so the activator can be set before any other
// static has been initialised.
std::mutex& activator_mutex() {
  static std::mutex mutex;
  return mutex;
}

HandlerActivator& activator_slot() {
  static HandlerActivator activator;
  return activator;
}

// No handler class is registered in a Wine prefix.
std::expected<std::unique_ptr<VolumeCacheHandler>, HResult> host_activator(std::string_view) {
  return std::unexpected(kClassNotRegistered);
}

// The activator is copied under the lock and called outside it. A slow activation then does not
// block set_handler_activator, and a concurrent replacement cannot destroy the function during the
// call.
std::expected<std::unique_ptr<VolumeCacheHandler>, HResult> activate(std::string_view class_id) {
  HandlerActivator activator;
  {
    std::lock_guard lock(activator_mutex());
    activator = activator_slot();
  }
  return activator ? activator(class_id) : host_activator(class_id);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs exactly 36 characters with hyphens at offsets 8, 13, 18 and 23 and hex digits everywhere
// else, which is the 8-4-4-4-12 grouping.
bool is_class_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

bool is_string_type(std::uint32_t type) {
  return type == inventory::kRegSz || type == inventory::kRegExpandSz ||
         type == inventory::kRegMultiSz;
}

} // namespace

void set_handler_activator(HandlerActivator activator) {
  std::lock_guard lock(activator_mutex());
  activator_slot() = std::move(activator);
}

std::optional<std::string_view> handler_subkey_name(contracts::WindowsDiskCleanupKind kind) {
  using K = contracts::WindowsDiskCleanupKind;
  switch (kind) {
  case K::InternetCache: return "Internet Cache Files";
  case K::DeliveryOptimization: return "Delivery Optimization Files";
  case K::DefenderCache: return "Windows Defender";
  case K::UpdateCleanup: return "Update Cleanup";
  case K::RecycleBin:
  case K::SystemLogs: return std::nullopt;
  }
  return std::nullopt;
}

std::expected<std::optional<HandlerKey>, std::string> open_volume_caches_key() {
  auto key = inventory::open_registry_key(inventory::RegistryHive::LocalMachine, kVolumeCachesKey,
                                          inventory::RegistryView::None);
  if (key) return std::optional<HandlerKey>(std::move(*key));
  // A missing key is not an error: it yields an empty optional, which callers read as no handler
  // installed.
  if (key.error().code == ENOENT) return std::optional<HandlerKey>();
  return std::unexpected("Windows disk cleanup registry is unavailable: " + key.error().text());
}

std::expected<std::string, std::string> read_handler_class_id(const HandlerKey& key) {
  // The empty name selects the key's default value.
  const auto* value = key.value("");
  if (!value) {
    return std::unexpected("cleanup handler class is unavailable: " +
                           inventory::RegistryError{ENOENT}.text());
  }
  if (!is_string_type(value->type)) {
    return std::unexpected(std::string("cleanup handler class is unavailable: "
                                       "the value is not a string (os error 1630)"));
  }
  auto text = inventory::read_optional_registry_string(key, "");
  if (!text) {
    return std::unexpected("cleanup handler class is unavailable: " +
                           inventory::RegistryError{EIO}.text());
  }
  std::string_view id = *text;
  // One pair of braces is stripped only when both ends have one; "{abc" keeps its brace and fails
  // the check below.
  if (id.size() >= 2 && id.front() == '{' && id.back() == '}') id = id.substr(1, id.size() - 2);
  if (!is_class_id(id)) {
    return std::unexpected("cleanup handler class is invalid: The parameter is incorrect. " +
                           hresult_text(kInvalidArgument));
  }
  return std::string(id);
}

DiskCleanupHandler::~DiskCleanupHandler() {
  if (cache) release_disk_cleanup_handler(*this);
}

std::expected<DiskCleanupHandler, std::string>
create_disk_cleanup_handler(const HandlerKey& key, std::string_view name, std::string_view volume,
                            const contracts::DiskCleanupProbe& probe) {
  auto class_id = read_handler_class_id(key);
  if (!class_id) return std::unexpected(std::move(class_id.error()));
  auto object = activate(*class_id);
  // A successful activation that returns a null object is treated as failure with kFail.
  if (!object || !*object) {
    const HResult code = object ? kFail : object.error();
    return std::unexpected("cleanup handler activation failed: " + hresult_text(code));
  }
  std::uint32_t flags = 0;
  // The flags returned by initialisation are not read afterwards.
  const HResult initialised = (*object)->supports_initialize_ex()
                                  ? (*object)->initialize_ex(key, volume, name, flags)
                                  : (*object)->initialize(key, volume, flags);
  if (hresult_failed(initialised)) {
    // The object was never initialised, so it is only let go.
    return std::unexpected("cleanup handler initialization failed: " + hresult_text(initialised));
  }
  DiskCleanupHandler handler;
  handler.name = std::string(name);
  handler.cache = std::move(*object);
  handler.callback = std::make_shared<DiskCleanupCallback>(probe);
  return handler;
}

HandlerMeasurement measure_disk_cleanup_handler(DiskCleanupHandler& handler) {
  std::uint64_t space = 0;
  const HResult code = handler.cache->get_space_used(space, handler.callback);
  // File or path not found means the handler has nothing to free and measures as zero bytes, not
  // as a failure.
  if (code == kFileNotFound || code == kPathNotFound) return HandlerMeasured{0};
  if (code == kAbort) return HandlerAborted{};
  // kFalse counts as an unavailable measurement, not as zero.
  if (code == kFalse) return std::string("cleanup handler measurement is unavailable");
  if (hresult_failed(code)) return "cleanup handler measurement failed: " + hresult_text(code);
  // The largest 64-bit value is read as an unknown size and rejected.
  if (space == std::numeric_limits<std::uint64_t>::max())
    return std::string("cleanup handler returned an unknown size");
  return HandlerMeasured{space};
}

void release_disk_cleanup_handler(DiskCleanupHandler& handler) {
  if (!handler.cache) return;
  std::uint32_t flags = 0;
  const HResult code = handler.cache->deactivate(flags);
  if (hresult_failed(code) && log().enabled(logging::Level::Warn)) {
    log().warn(logging::LogLine("windows_disk_cleanup_handler_deactivate_failed")
                   .field("handler", handler.name)
                   .error_digest("error_digest",
                                 "cleanup handler deactivation failed: " + hresult_text(code)));
  }
  // Clearing cache makes a later release and the destructor do nothing.
  handler.cache.reset();
  handler.callback.reset();
  handler.name.clear();
}

} // namespace quillvane_platform::linux_host::disk_cleanup
