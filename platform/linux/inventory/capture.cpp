/*
 * Assembles a system inventory: installed applications from four uninstall-registry passes and
 * from packaged applications, reconciled with package-source facts that a worker thread gathers,
 * plus the system drive's file system, capabilities, tools and system version. The worker starts
 * first and runs beside the registry and packaged-application reads; it is joined before its
 * results are read, and the Joiner guard joins it on every early return. Every pass adds to one
 * shared application map, which is then sorted into a stable order. The capture fails only on
 * cancellation, when the worker cannot start, or when no registry view opened.
 */
#include "platform/linux/inventory/capture.hpp"

#include "platform/linux/inventory/package_reconciliation.hpp"
#include "platform/linux/inventory/package_sources.hpp"
#include "platform/linux/inventory/packaged_applications.hpp"
#include "platform/linux/inventory/registry.hpp"
#include "platform/linux/inventory/tool_search.hpp"
#include "platform/linux/inventory/uninstall_registry.hpp"
#include "platform/linux/volumes.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/unicode_text.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace quillvane_platform::linux_host::inventory {

namespace fs = std::filesystem;
using contracts::PackageSourceInventory;
using contracts::SystemInventory;

namespace {

const logging::Logger& logger() {
  static const logging::Logger kLog("quillvane_platform::windows::inventory");
  return kLog;
}

// One registry read: which hive and view, and whether its entries count as machine-scoped.
struct Pass {
  RegistryHive hive;
  RegistryView view;
  bool machine_scope;
};

// Both views of both hives are read, the current-user passes first.
constexpr Pass kPasses[] = {
    {RegistryHive::CurrentUser, RegistryView::View64, false},
    {RegistryHive::CurrentUser, RegistryView::View32, false},
    {RegistryHive::LocalMachine, RegistryView::View64, true},
    {RegistryHive::LocalMachine, RegistryView::View32, true},
};

// Unescapes the octal escapes of /proc/self/mounts fields.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash followed by three octal digits becomes one byte: "\040" gives 0*64 + 4*8 + 0 =
    // 32, a space, so "/mnt/my\040disk" reads as "/mnt/my disk". A backslash with fewer than three
    // characters after it, or with any non-octal digit among them, is copied unchanged.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto digits = field.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Joins the non-blank product name, display version and build number with single spaces, skipping
// missing values; answers "unknown" when the key is missing or every value is blank.
std::string system_version() {
  auto key =
      open_registry_key(RegistryHive::LocalMachine,
                        R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)", RegistryView::View64);
  std::string joined;
  if (key) {
    for (const char* name : {"ProductName", "DisplayVersion", "CurrentBuildNumber"}) {
      auto value = read_optional_registry_string(*key, name);
      if (!value || support::trim_unicode_white_space(*value).empty()) continue;
      if (!joined.empty()) joined.push_back(' ');
      joined += *value;
    }
  }
  std::string trimmed(support::trim_unicode_white_space(joined));
  return trimmed.empty() ? std::string("unknown") : trimmed;
}

bool cancelled(const contracts::CancellationCheck& is_cancelled) {
  return is_cancelled && is_cancelled();
}

} // namespace

std::optional<std::string> file_system_of(const fs::path& path) {
  std::ifstream mounts("/proc/self/mounts");
  if (!mounts) return std::nullopt;
  std::string line;
  std::optional<std::string> best_type;
  std::size_t best_length = 0;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, mount_point, type;
    if (!(fields >> device >> mount_point >> type)) continue;
    const fs::path point(unescape_mount_field(mount_point));
    if (!support::is_same_or_within(path, point)) continue;
    const auto length = point.string().size();
    // The longest containing mount point wins, so a path under both / and /home takes the type of
    // /home; with >=, a later line with an equally long point replaces an earlier one.
    if (!best_type || length >= best_length) {
      best_type = type;
      best_length = length;
    }
  }
  return best_type;
}

std::expected<SystemInventory, std::string>
capture_windows_inventory(const contracts::CancellationCheck& is_cancelled,
                          const std::optional<fs::path>& runtime_folder) {
  const auto capture_start = std::chrono::steady_clock::now();
  const auto sources_start = std::chrono::steady_clock::now();

  // The package-source scan runs beside the registry passes; a fault inside it
  // is contained and never outlives the capture.
  PackageSourceInventory sources;
  // Written only by the worker and read only after the join, so the join orders the two accesses.
  bool sources_failed = false;
  std::thread worker;
  try {
    worker = std::thread([&] {
      // Every exception from the scan is caught inside the thread, because an exception escaping a
      // thread's function terminates the process.
      try {
        sources = scan_package_sources(is_cancelled, runtime_folder);
      } catch (...) {
        sources_failed = true;
      }
    });
  } catch (...) {
    // The std::thread constructor throws when no thread can be started; the capture then fails
    // before any registry work.
    return std::unexpected(std::string("windows_package_source_inventory_worker_failed"));
  }
  // Destroying a joinable std::thread terminates the process, so this guard joins the worker on
  // every return path, including the error returns below.
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{worker};

  ApplicationMap applications;
  AmbiguousKeys ambiguous;
  const auto registry_start = std::chrono::steady_clock::now();
  std::uint64_t view_count = 0;
  std::uint64_t complete_view_count = 0;
  for (const auto& pass : kPasses) {
    if (cancelled(is_cancelled)) {
      // After this join the thread is no longer joinable, so the guard's destructor does nothing.
      worker.join();
      return std::unexpected(std::string("windows_application_inventory_cancelled"));
    }
    const auto read = read_uninstall_registry_view(pass.hive, pass.view, pass.machine_scope,
                                                   applications, ambiguous);
    // Opened and complete views are counted separately; both counts feed applications_complete
    // below.
    if (read.opened) ++view_count;
    if (read.complete) ++complete_view_count;
  }
  const auto registry_ms = support::elapsed_ms(registry_start);

  const auto appx_start = std::chrono::steady_clock::now();
  const auto appx = collect_packaged_applications(applications, is_cancelled);
  const auto appx_ms = support::elapsed_ms(appx_start);

  worker.join();
  if (sources_failed) {
    logger().warn(logging::LogLine("windows_package_source_inventory_worker_failed"));
    // A failed scan is replaced by empty lists and a false flag, so the capture goes on without
    // package-source facts.
    sources = PackageSourceInventory{{}, {}, false};
  }
  // Checked again after the join, so a cancel raised during the packaged-application read or the
  // scan is still honoured.
  if (cancelled(is_cancelled))
    return std::unexpected(std::string("windows_application_inventory_cancelled"));
  const auto sources_ms = support::elapsed_ms(sources_start);
  // Taken here because the facts are moved into reconciliation on the next lines.
  const auto fact_count = sources.facts.size();

  const auto reconciliation_start = std::chrono::steady_clock::now();
  reconcile_package_sources(applications, std::move(sources.facts));
  const auto reconciliation_ms = support::elapsed_ms(reconciliation_start);

  // Fails only when no registry view opened at all, even if packaged applications were found.
  if (view_count == 0)
    return std::unexpected(std::string("windows_application_registry_unavailable"));

  SystemInventory inventory;
  inventory.applications.reserve(applications.size());
  for (auto& [key, app] : applications)
    inventory.applications.push_back(std::move(app));
  // The map has no order; sort by name, then id so that equal names are stable.
  std::sort(inventory.applications.begin(), inventory.applications.end(),
            [](const auto& a, const auto& b) {
              if (support::ascii_iless(a.name, b.name)) return true;
              if (support::ascii_iless(b.name, a.name)) return false;
              // Two ascii_iless calls test case-insensitive equality, so "Zip" and "zip" fall
              // through to id order.
              return a.id < b.id;
            });

  if (auto type = file_system_of(volumes::system_drive_root())) {
    const std::string name = support::ascii_lower(support::trim_unicode_white_space(*type));
    if (!name.empty()) {
      inventory.file_systems.push_back(name);
      // At most one file system is listed, and the list counts as complete only when a non-blank
      // type was found.
      inventory.file_systems_complete = true;
    }
  }
  // The usn-journal capability is reported only when the system drive's type is ntfs.
  if (std::find(inventory.file_systems.begin(), inventory.file_systems.end(), "ntfs") !=
      inventory.file_systems.end()) {
    inventory.capabilities.emplace_back("usn-journal");
  }
  if (open_registry_key(RegistryHive::LocalMachine, R"(SYSTEM\CurrentControlSet\Services\WSearch)",
                        RegistryView::View64)) {
    inventory.capabilities.emplace_back("windows-search");
  }
  for (auto& word : sources.detected_sources)
    inventory.capabilities.push_back(std::move(word));
  auto tools = resolve_tool_on_path(inventory_tool_names());
  inventory.tools = std::move(tools.tools);
  inventory.tools_complete = tools.complete;
  inventory.system_version = system_version();
  // Every opened view must have been read completely; views that did not open do not count against
  // completeness.
  inventory.applications_complete = view_count > 0 && complete_view_count == view_count;
  inventory.capabilities_complete = sources.complete;

  logger().info(logging::LogLine("windows_application_inventory_ready")
                    .field("application_count", inventory.applications.size())
                    .field("registry_view_count", view_count)
                    .field("registry_complete_view_count", complete_view_count)
                    .field("registry_elapsed_ms", registry_ms)
                    .field("appx_count", appx.count)
                    .field("appx_complete", appx.complete)
                    .field("appx_elapsed_ms", appx_ms)
                    .field("package_fact_count", fact_count)
                    .field("package_sources_elapsed_ms", sources_ms)
                    .field("reconciliation_elapsed_ms", reconciliation_ms)
                    .field("elapsed_ms", support::elapsed_ms(capture_start)));
  return inventory;
}

} // namespace quillvane_platform::linux_host::inventory
