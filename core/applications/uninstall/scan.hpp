#pragma once
// The uninstall catalog scan: the installed-application inventory turned into
// the catalog the App Uninstaller lists, one entry per installed application
// except this program. It guards against the inventory changing while it
// reads (one retry), reports progress in four stages, and logs one summary
// line. Sizes come from the inventory; nothing is measured on disk.
//
// The caller begins and ends the operation; the scan keeps nothing between
// calls (the command layer caches the answer).
//
// Threading: runs on the caller's worker; the cancellation flag is set from
// another thread and read at the checks; the reporter's counters are atomics.
#include "core/applications/catalog.hpp"
#include "core/applications/uninstall_catalog.hpp"
#include "core/shared/error.hpp"
#include "core/shared/operation.hpp"
#include "core/shared/progress.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_core::applications::uninstall {

struct ObservationSummary {
  std::uint64_t relatedDirectoryCount = 0;
  std::uint64_t elapsedMs = 0;
};

// Fills the related paths of orphaned registrations; fails only with a text
// ("operation cancelled" when the token was found set).
using ObservationStep = std::function<std::expected<ObservationSummary, std::string>(
    std::vector<ApplicationUninstallCatalogEntry>&, const shared::CancellationToken&)>;
using ProcessSnapshotSource = std::function<std::expected<catalog::ProcessSnapshot, std::string>(
    const shared::CancellationToken&)>;

// Where the scan reads from; the default is the platform and the observation
// document. Tests replace a part to count, fail or change the readings.
struct UninstallScanSources {
  catalog::InventorySource inventory;
  ProcessSnapshotSource processes;
  ObservationStep observe;
};

shared::CoreResult<ApplicationUninstallCatalog>
scan_uninstall_catalog(std::uint64_t operation_id, bool component_summaries,
                       std::optional<shared::ProgressSink> sink,
                       const shared::CancellationToken& token);
shared::CoreResult<ApplicationUninstallCatalog>
scan_uninstall_catalog(std::uint64_t operation_id, bool component_summaries,
                       std::optional<shared::ProgressSink> sink,
                       const shared::CancellationToken& token, const UninstallScanSources& sources);

} // namespace quillvane_core::applications::uninstall
