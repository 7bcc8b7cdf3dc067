#pragma once
// The package-source scan: what Scoop (its folders), Steam (its libraries and
// app manifests), Chocolatey ("choco list") and winget ("winget export") have
// installed, as one PackageSourceFact per package, and the package-source
// revision that watches their folders without running anything.
//
// Outside values that become path components (a Steam manifest's installdir,
// a Chocolatey package name) are refused when empty, ".", "..", holding a
// separator or a drive form; such a record is skipped and the source counted
// incomplete, so no outside file can make an install location a library
// folder or a package root.
//
// The winget export is written into a private folder (mkdtemp, mode 0700) in
// the application's runtime folder, never under a predictable name in a shared
// folder, and the folder is removed on every path.
//
// Threading: the inventory's package-source thread (the scan) or the revision's
// thread; nothing is shared but the cancellation check.
#include "platform/contracts/inventory_types.hpp"
#include "platform/contracts/types.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillvane_platform::linux_host::inventory {

inline constexpr std::uint64_t kPackageSourceEntryBudget = 10'000;

// `runtime_folder` is the application's runtime folder, where the winget export
// gets its private folder ($XDG_RUNTIME_DIR/app.quillvane.desktop, else TMPDIR
// when none is given).
contracts::PackageSourceInventory
scan_package_sources(const contracts::CancellationCheck& is_cancelled,
                     const std::optional<std::filesystem::path>& runtime_folder = std::nullopt);

// BLAKE3 over the watched package folders' first-level listings.
std::string package_source_revision();

} // namespace quillvane_platform::linux_host::inventory
