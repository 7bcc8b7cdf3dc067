#pragma once
// The uninstall registry reader: every qualifying subkey of
// Software\Microsoft\Windows\CurrentVersion\Uninstall in one hive and view
// becomes an InstalledApplication, merged by record key ("machine:" or
// "current-user:" and the lower-case subkey name) with what earlier views
// found. Windows path values (InstallLocation, DisplayIcon) are expanded
// (%NAME%: the prefix's Windows variables, then the environment) and turned
// into Linux paths through the prefix's drives; a value that has no Linux path
// leaves its field empty.
//
// Threading: the capture's thread; the map and the set belong to the caller.
#include "platform/contracts/inventory_types.hpp"
#include "platform/linux/inventory/registry.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillvane_platform::linux_host::inventory {

using ApplicationMap = std::unordered_map<std::string, contracts::InstalledApplication>;
using AmbiguousKeys = std::set<std::string>;

inline constexpr std::string_view kUninstallKeyPath =
    R"(Software\Microsoft\Windows\CurrentVersion\Uninstall)";

struct ViewReadResult {
  bool opened = false;
  bool complete = false;
};

ViewReadResult read_uninstall_registry_view(RegistryHive hive, RegistryView view,
                                            bool machine_scope, ApplicationMap& applications,
                                            AmbiguousKeys& ambiguous);

// Appends unless an identity of the same source with an ASCII-case-equal
// identifier is there; then sorts by source, then ASCII-lower-cased identifier.
void add_source_identity(std::vector<contracts::ApplicationSourceIdentity>& identities,
                         contracts::ApplicationSourceIdentity identity);

// "YYYYMMDD" (trimmed) to midnight UTC in ms; none for anything else or a day
// before 1970.
std::optional<std::int64_t> parse_install_date(std::string_view text);
// The path text of a "DisplayIcon" value (quotes and an icon index removed),
// before expansion; none when nothing is left.
std::optional<std::string> display_icon_text(std::string_view value);
// The text of an "InstallLocation" value, before expansion; none when empty or
// an opened quote never closes.
std::optional<std::string> install_location_text(std::string_view value);

} // namespace quillvane_platform::linux_host::inventory
