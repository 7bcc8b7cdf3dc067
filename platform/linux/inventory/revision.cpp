/*
 * Builds one revision text for the application inventory by hashing cheap metadata instead of
 * reading full entries. windows_inventory_revision makes four uninstall-key passes, then reads the
 * packaged-application repository key, the package-source revision and the tool digest, collecting
 * one text part for each. The parts are joined with '|' and hashed once more with BLAKE3. The
 * cancellation check is polled before each pass, before each subkey and between stages, so a
 * cancelled call returns the cancel text and no revision. Per-stage timings are logged only when
 * debug logging is on.
 */
#include "platform/linux/inventory/revision.hpp"

#include "platform/linux/inventory/package_sources.hpp"
#include "platform/linux/inventory/registry.hpp"
#include "platform/linux/inventory/tool_search.hpp"
#include "platform/linux/inventory/uninstall_registry.hpp"
#include "platform/support/blake3.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

namespace quillvane_platform::linux_host::inventory {

namespace {

const logging::Logger& logger() {
  static const logging::Logger kLog("quillvane_platform::windows::inventory");
  return kLog;
}

// Returned unchanged by every cancellation exit of windows_inventory_revision.
const std::string kCancelledText = "windows_application_inventory_revision_cancelled";

// Renders both 32-bit halves in one fixed form, so equal times always feed the hasher the same
// bytes; low 5 and high 7 give "FILETIME { dwLowDateTime: 5, dwHighDateTime: 7 }".
std::string time_text(const FileTime& time) {
  return "FILETIME { dwLowDateTime: " + std::to_string(time.low) +
         ", dwHighDateTime: " + std::to_string(time.high) + " }";
}

// An empty check means the call is never cancelled; a set one is called again at every poll.
bool cancelled(const contracts::CancellationCheck& is_cancelled) {
  return is_cancelled && is_cancelled();
}

// The "tools:" part's digest alone.
std::string tool_revision() {
  support::Blake3Hasher hasher;
  const char* path = std::getenv("PATH");
  // The marker separates an unset PATH from a set one. A set PATH then adds its length before its
  // bytes, so an empty PATH still hashes differently from an unset one.
  hasher.update(std::string_view(path == nullptr ? "unset" : "set"));
  if (path != nullptr) {
    // Length prefixes stop adjacent texts from running together, so "ab" then "c" hashes
    // differently from "a" then "bc".
    hasher.update_u64_le(std::string_view(path).size());
    hasher.update(std::string_view(path));
  }
  // Tools arrive in resolve_tool_on_path order, so reordering PATH folders alone can change the
  // digest.
  for (const auto& tool : resolve_tool_on_path(inventory_tool_names()).tools) {
    const auto& identity = tool.executable;
    const std::string text = tool.name + "\n" + identity.path.string();
    hasher.update_u64_le(text.size());
    hasher.update(text);
    hasher.update_u64_le(identity.volume_serial);
    hasher.update_u64_le(identity.file_index);
    hasher.update_u64_le(identity.size);
    // A missing time is hashed as -1 cast to 64 bits, which sets every bit and keeps it distinct
    // from a time of zero.
    hasher.update_u64_le(static_cast<std::uint64_t>(identity.modified.value_or(-1)));
    hasher.update_u64_le(static_cast<std::uint64_t>(identity.created.value_or(-1)));
  }
  return support::digest_hex(hasher.finalize());
}
} // namespace

std::expected<std::string, std::string>
windows_inventory_revision(const contracts::CancellationCheck& is_cancelled) {
  const auto start = std::chrono::steady_clock::now();
  const auto registry_start = std::chrono::steady_clock::now();
  std::vector<std::string> parts;
  // Each pass that is not cancelled or failed yields exactly one part. The prefix is only the
  // view's number, so the current-user and machine parts share prefixes and are told apart by
  // their position.
  const std::pair<RegistryHive, RegistryView> passes[] = {
      {RegistryHive::CurrentUser, RegistryView::View64},
      {RegistryHive::CurrentUser, RegistryView::View32},
      {RegistryHive::LocalMachine, RegistryView::View64},
      {RegistryHive::LocalMachine, RegistryView::View32},
  };
  for (const auto& [hive, view] : passes) {
    if (cancelled(is_cancelled)) return std::unexpected(kCancelledText);
    const std::string view_number = std::to_string(static_cast<unsigned>(view));
    auto key = open_registry_key(hive, kUninstallKeyPath, view);
    // A key that does not open becomes a "missing" part instead of failing the call.
    if (!key) {
      parts.push_back(view_number + ":missing");
      continue;
    }
    auto info = key->info();
    // Unlike an unopened key, an opened key whose metadata cannot be read aborts the whole
    // revision.
    if (!info)
      return std::unexpected("windows_inventory_revision_failed error=" + info.error().text());
    support::Blake3Hasher hasher;
    hasher.update(time_text(info->last_write));
    hasher.update_u32_le(info->subkey_count);
    auto names = key->subkeys().names;
    // Case-insensitive sorting makes the digest independent of listing order; the stable sort
    // keeps names that differ only in case in their listed order.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return support::ascii_iless(a, b);
    });
    for (const auto& name : names) {
      if (cancelled(is_cancelled)) return std::unexpected(kCancelledText);
      hasher.update(support::ascii_lower(name));
      auto subkey = key->open_subkey(name);
      std::optional<RegistryKeyInfo> sub_info;
      // A subkey that cannot be opened or read hashes "unavailable" in place of its time and value
      // count, so it still counts without aborting.
      if (subkey) {
        if (auto read = subkey->info()) sub_info = *read;
      }
      if (sub_info) {
        hasher.update(time_text(sub_info->last_write));
        hasher.update_u32_le(sub_info->value_count);
      } else {
        hasher.update(std::string_view("unavailable"));
      }
    }
    parts.push_back(view_number + ":" + support::digest_hex(hasher.finalize()));
  }
  // Covers all four uninstall passes together.
  const auto registry_ms = support::elapsed_ms(registry_start);
  if (cancelled(is_cancelled)) return std::unexpected(kCancelledText);

  const auto appx_start = std::chrono::steady_clock::now();
  std::string appx = "unavailable";
  // Any failure to open this key or read its info leaves the part as "appx:unavailable" instead of
  // failing.
  if (auto key = open_registry_key(
          RegistryHive::CurrentUser,
          "Software\\Classes\\Local "
          "Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\Repository\\Packages",
          RegistryView::None)) {
    if (auto info = key->info())
      appx = time_text(info->last_write) + ":" + std::to_string(info->subkey_count);
  }
  parts.push_back("appx:" + appx);
  const auto appx_ms = support::elapsed_ms(appx_start);
  if (cancelled(is_cancelled)) return std::unexpected(kCancelledText);

  const auto sources_start = std::chrono::steady_clock::now();
  parts.push_back("package-sources:" + package_source_revision());
  const auto sources_ms = support::elapsed_ms(sources_start);
  if (cancelled(is_cancelled)) return std::unexpected(kCancelledText);
  // No cancellation poll follows this stage; the parts are joined and hashed straight away.
  parts.push_back("tools:" + tool_revision());

  std::string joined;
  // Parts "A" and "B" join to "A|B"; no separator leads or trails.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined.push_back('|');
    joined += parts[i];
  }
  const std::string revision = support::digest_hex(support::blake3(joined));
  // Checking the level first skips building the log line when debug output is off.
  if (logger().enabled(logging::Level::Debug)) {
    logger().debug(logging::LogLine("windows_application_inventory_revision_ready")
                       .field("registry_elapsed_ms", registry_ms)
                       .field("appx_elapsed_ms", appx_ms)
                       .field("package_sources_elapsed_ms", sources_ms)
                       .field("elapsed_ms", support::elapsed_ms(start)));
  }
  return revision;
}

} // namespace quillvane_platform::linux_host::inventory
