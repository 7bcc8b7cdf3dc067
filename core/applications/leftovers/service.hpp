#pragma once
// Application leftovers: data that removed applications left behind, found by
// a scan and removed, once the user reviewed it, as one step of a deep
// cleanup. Finding leftovers is not supported for Windows applications: the
// scan reports `supported` false with no candidates and measures only whether
// the inventory was complete and stable while it looked. The execution still
// checks the reviewed entries, builds and verifies a digest-protected plan and
// begins its operation, then rescans; since the rescan is never supported,
// every execution that passes its checks ends with "application leftover
// inventory is incomplete". No file is touched and no history is written.
//
// Threading: each call runs on one blocking worker; exclusion against other
// operations comes from the coordinator.
#include "core/applications/catalog.hpp"
#include "core/history/models.hpp"
#include "core/shared/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_core::applications::leftovers {

enum class ApplicationLeftoverSource : std::uint8_t {
  SandboxContainer,
  ApplicationSupport,
  Preferences,
  Logs,
  SavedState,
  WebData,
  ApplicationScripts
};
enum class ApplicationLeftoverEvidence : std::uint8_t {
  ContainerMetadataVerified,
  FormerBundleMissing,
  InstalledOwnerAbsent,
  ExactIdentifierAssociation,
  FilesystemSnapshotComplete
};
enum class ApplicationLeftoverConfidence : std::uint8_t { High };

std::string_view leftover_source_word(ApplicationLeftoverSource source);
std::string_view leftover_evidence_word(ApplicationLeftoverEvidence evidence);

using history::ApplicationLeftoverActionResult;
using history::ApplicationLeftoverActionStatus;
using history::ApplicationLeftoverFailureReason;

struct ApplicationLeftoverCandidate {
  std::string candidateId;
  std::string applicationIdentifier;
  std::string applicationName;
  ApplicationLeftoverSource source = ApplicationLeftoverSource::ApplicationSupport;
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t fileCount = 0;
  std::optional<std::uint64_t> modifiedAtMs;
  ApplicationLeftoverConfidence confidence = ApplicationLeftoverConfidence::High;
  bool defaultSelected = false;
  std::vector<ApplicationLeftoverEvidence> evidence;
  std::string snapshotFingerprint;
};

struct ApplicationLeftoverScanResult {
  std::uint32_t schemaVersion = 2;
  std::uint64_t scannedAtMs = 0;
  bool supported = false;
  bool inventoryComplete = false;
  bool accessLimited = false;
  std::vector<ApplicationLeftoverCandidate> candidates;
  std::uint64_t totalBytes = 0;
  std::uint64_t totalFileCount = 0;
  std::uint64_t skippedCount = 0;
  std::uint64_t elapsedMs = 0;
};

struct ApplicationLeftoverPlanItem {
  std::string candidateId;
  std::uint64_t expectedBytes = 0;
  std::uint64_t expectedFileCount = 0;
  std::string expectedSnapshotFingerprint;
  bool operator==(const ApplicationLeftoverPlanItem&) const = default;
};

struct ApplicationLeftoverExecutionResult {
  std::string planId;
  std::uint64_t expectedBytes = 0;
  std::uint64_t releasedBytes = 0;
  std::uint64_t affectedItemCount = 0;
  std::uint64_t failedItemCount = 0;
  bool dryRun = false;
  std::vector<ApplicationLeftoverActionResult> actions;
  bool historySaved = false;
};

// In memory only: the reviewed entries sealed by their digest.
struct ApplicationLeftoverPlan {
  std::string planId;
  std::string planHash;
  std::vector<ApplicationLeftoverPlanItem> candidates; // by candidateId
  std::uint64_t createdAtMs = 0;
  std::uint64_t expectedBytes = 0;
  std::uint32_t schemaVersion = 1;
};

// Sorted, summed and sealed at `created_at_ms`.
ApplicationLeftoverPlan build_leftover_plan(std::vector<ApplicationLeftoverPlanItem> entries,
                                            std::uint64_t created_at_ms);
// Nothing, or the message of the first fault.
std::optional<std::string> verify_leftover_plan(const ApplicationLeftoverPlan& plan);

ApplicationLeftoverScanResult scan_windows_leftovers();
ApplicationLeftoverScanResult scan_windows_leftovers(const catalog::InventorySource& source);

// The two entry points of the commands; each begins its own operation.
shared::CoreResult<ApplicationLeftoverScanResult> scan_leftovers();
shared::CoreResult<ApplicationLeftoverExecutionResult>
execute_leftovers(std::vector<ApplicationLeftoverPlanItem> reviewed, bool dry_run,
                  std::string_view deep_cleanup_operation_id);

} // namespace quillvane_core::applications::leftovers
