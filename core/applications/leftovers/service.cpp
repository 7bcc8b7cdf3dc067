/*
 * Builds, seals and checks plans for removing reviewed application leftovers, and runs the scan
 * and execution entry points. A plan sorts its entries by candidateId and sums their expected
 * bytes with saturation. It seals both, with the creation time, in a BLAKE3 digest whose first 16
 * hex characters form the plan id, and verify_leftover_plan recomputes all three. The scan
 * captures the catalog between two revision reads. Execution validates the entries, seals and
 * verifies a plan, begins its own operation and rescans before refusing as incomplete.
 */
#include "core/applications/leftovers/service.hpp"

#include "core/applications/uninstall/plan.hpp"
#include "core/shared/operation.hpp"
#include "platform/support/blake3.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/saturating.hpp"
#include "platform/support/unicode_text.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace quillvane_core::applications::leftovers {

namespace {
// Declared ahead so that execute_leftovers can call it; the definition follows the entry points.
shared::CoreResult<ApplicationLeftoverExecutionResult>
execute_leftover_plan(const ApplicationLeftoverPlan& plan, bool dry_run,
                      std::string_view deep_cleanup_operation_id);
} // namespace

namespace support = quillvane_platform::support;
namespace logging = quillvane_platform::logging;
using shared::CoreError;

namespace {

const logging::Logger kLog("quillvane_core::applications::leftovers::service");

// Feeds the value as 8 bytes, least significant first, so the digest does not depend on the host's
// byte order. For example, 1 hashes as 01 followed by seven zero bytes.
void hash_u64(support::Blake3Hasher& hasher, std::uint64_t value) {
  std::array<char, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(static_cast<std::uint8_t>(value >> (8 * i)));
  hasher.update(std::string_view(bytes.data(), bytes.size()));
}

// A saturating sum: a total above 2^64-1 stays at the maximum instead of wrapping.
// verify_leftover_plan recomputes it the same way, so the two agree.
std::uint64_t sum_expected(const std::vector<ApplicationLeftoverPlanItem>& entries) {
  std::uint64_t sum = 0;
  for (const auto& entry : entries)
    sum = support::saturating_add(sum, entry.expectedBytes);
  return sum;
}

// Sorts views of the ids and looks for equal neighbours; the views borrow from entries. Two empty
// ids also count as a duplicate.
bool has_duplicates(const std::vector<ApplicationLeftoverPlanItem>& entries) {
  std::vector<std::string_view> ids;
  for (const auto& entry : entries)
    ids.push_back(entry.candidateId);
  std::ranges::sort(ids);
  return std::ranges::adjacent_find(ids) != ids.end();
}

constexpr std::string_view kNoCandidates = "application leftover plan contains no candidates";
constexpr std::string_view kDuplicates = "application leftover plan contains duplicate candidates";

// The hash is hex text, and its first 16 characters form the suffix. A shorter hash gives its
// whole text, since substr clamps the length.
std::string plan_id_of(std::string_view hash) {
  return "application-leftover-plan-" + std::string(hash.substr(0, 16));
}

} // namespace

// Indexes by the enumerator's value, so the array order must follow the enum's declaration order.
std::string_view leftover_source_word(ApplicationLeftoverSource source) {
  static constexpr std::array<std::string_view, 7> kWords{
      "sandboxContainer", "applicationSupport", "preferences", "logs", "savedState",
      "webData",          "applicationScripts"};
  return kWords[static_cast<std::size_t>(source)];
}

// Indexed the same way: the words follow the five evidence enumerators in declaration order.
std::string_view leftover_evidence_word(ApplicationLeftoverEvidence evidence) {
  static constexpr std::array<std::string_view, 5> kWords{
      "containerMetadataVerified", "formerBundleMissing", "installedOwnerAbsent",
      "exactIdentifierAssociation", "filesystemSnapshotComplete"};
  return kWords[static_cast<std::size_t>(evidence)];
}

namespace {
// The domain string is hashed first, then the creation time and total, then each entry's id,
// bytes, file count and fingerprint. Entries must already be sorted, because a different order
// gives a different digest.
std::string leftover_plan_digest(std::uint64_t created_at_ms,
                                 const std::vector<ApplicationLeftoverPlanItem>& entries,
                                 std::uint64_t expected_bytes) {
  support::Blake3Hasher hasher;
  hasher.update(std::string_view("quillvane-application-leftover-plan-v1"));
  hash_u64(hasher, created_at_ms);
  hash_u64(hasher, expected_bytes);
  for (const auto& entry : entries) {
    hasher.update(entry.candidateId);
    hash_u64(hasher, entry.expectedBytes);
    hash_u64(hasher, entry.expectedFileCount);
    hasher.update(entry.expectedSnapshotFingerprint);
  }
  return support::digest_hex(hasher.finalize());
}
} // namespace

ApplicationLeftoverPlan build_leftover_plan(std::vector<ApplicationLeftoverPlanItem> entries,
                                            std::uint64_t created_at_ms) {
  // Sorting first makes the seal independent of the reviewed order: the same entries in any order,
  // sealed at the same time, get the same hash and id.
  std::ranges::sort(entries, {}, &ApplicationLeftoverPlanItem::candidateId);
  ApplicationLeftoverPlan plan;
  plan.expectedBytes = sum_expected(entries);
  plan.createdAtMs = created_at_ms;
  // The digest is computed from the sorted entries before they move into the plan.
  plan.planHash = leftover_plan_digest(plan.createdAtMs, entries, plan.expectedBytes);
  plan.planId = plan_id_of(plan.planHash);
  plan.candidates = std::move(entries);
  return plan;
}

std::optional<std::string> verify_leftover_plan(const ApplicationLeftoverPlan& plan) {
  // The checks run in order (schema, emptiness, duplicates, then integrity), and only the first
  // failure's message is returned.
  if (plan.schemaVersion != 1) {
    return "unsupported application leftover plan schema version: " +
           std::to_string(plan.schemaVersion);
  }
  if (plan.candidates.empty()) return std::string(kNoCandidates);
  if (has_duplicates(plan.candidates)) return std::string(kDuplicates);
  const auto sum = sum_expected(plan.candidates);
  const auto digest = leftover_plan_digest(plan.createdAtMs, plan.candidates, sum);
  // Changing an entry, the time or the total after sealing changes the recomputed sum or digest
  // and fails here. An id not derived from the digest fails too.
  if (sum != plan.expectedBytes || digest != plan.planHash || plan.planId != plan_id_of(digest)) {
    return std::string("application leftover plan integrity validation failed");
  }
  return std::nullopt;
}

ApplicationLeftoverScanResult scan_windows_leftovers() {
  return scan_windows_leftovers(catalog::platform_inventory_source());
}

ApplicationLeftoverScanResult scan_windows_leftovers(const catalog::InventorySource& source) {
  const auto started = std::chrono::steady_clock::now();
  // The scan cannot be cancelled: both revision reads and the capture get a callback or token that
  // never cancels.
  const std::function<bool()> never = [] { return false; };
  const auto first = source.revision(never);
  const auto capture =
      catalog::capture_application_catalog_cancellable(shared::CancellationToken{}, source);
  const auto second = source.revision(never);
  ApplicationLeftoverScanResult result;
  // Complete only when both revision reads succeed and agree, and the catalog rests on a complete,
  // current inventory. An inventory change between the reads that alters the revision gives false.
  result.inventoryComplete = first && second && *first == *second &&
                             capture.catalog.applications_complete &&
                             capture.catalog.system_complete;
  result.scannedAtMs = uninstall::system_clock_ms();
  result.elapsedMs = support::elapsed_ms(started);
  kLog.info(logging::LogLine("application_leftover_scan_finished")
                .field("supported", result.supported)
                .field("inventory_complete", result.inventoryComplete)
                .field("access_limited", result.accessLimited)
                .field("candidate_count", result.candidates.size())
                .field("total_bytes", result.totalBytes)
                .field("skipped_count", result.skippedCount)
                .field("elapsed_ms", result.elapsedMs));
  return result;
}

shared::CoreResult<ApplicationLeftoverScanResult> scan_leftovers() {
  // Under the kind applications: the leftover cancel does not reach a scan.
  auto guard = shared::begin_operation(shared::OperationKind::Applications);
  if (!guard) return std::unexpected(guard.error());
  auto result = scan_windows_leftovers();
  shared::mark_operation_completed(*guard);
  return result;
}

shared::CoreResult<ApplicationLeftoverExecutionResult>
execute_leftovers(std::vector<ApplicationLeftoverPlanItem> reviewed, bool dry_run,
                  std::string_view deep_cleanup_operation_id) {
  // The reviewed entries are checked before any operation begins, so these refusals run without a
  // guard.
  if (reviewed.empty())
    return std::unexpected(CoreError::operation_failed(std::string(kNoCandidates)));
  if (has_duplicates(reviewed)) {
    return std::unexpected(CoreError::operation_failed(std::string(kDuplicates)));
  }
  // An entry is invalid without an id or fingerprint, or with a zero file count; zero expected
  // bytes are accepted.
  const bool invalid = std::ranges::any_of(reviewed, [](const auto& entry) {
    return entry.candidateId.empty() || entry.expectedSnapshotFingerprint.empty() ||
           entry.expectedFileCount == 0;
  });
  if (invalid) {
    return std::unexpected(CoreError::operation_failed(
        "application leftover plan contains an invalid reviewed candidate"));
  }
  // Sealed at the current wall-clock time, then verified again inside execute_leftover_plan.
  const auto plan = build_leftover_plan(std::move(reviewed), uninstall::system_clock_ms());
  return execute_leftover_plan(plan, dry_run, deep_cleanup_operation_id);
}

namespace {
shared::CoreResult<ApplicationLeftoverExecutionResult>
execute_leftover_plan(const ApplicationLeftoverPlan& plan, bool dry_run,
                      std::string_view deep_cleanup_operation_id) {
  (void)dry_run; // only a supported rescan would tell a preview from a removal
  // Verifying the freshly built plan repeats the empty and duplicate checks and confirms the sum,
  // digest and id agree.
  if (auto fault = verify_leftover_plan(plan)) {
    return std::unexpected(CoreError::operation_failed(std::move(*fault)));
  }
  // Checked after the plan is verified; an id made only of white space counts as empty.
  if (support::trim_unicode_white_space(deep_cleanup_operation_id).empty()) {
    return std::unexpected(CoreError::invalid_input("deep cleanup operation id must not be empty"));
  }
  // Begins the leftover-cleanup kind here, unlike the scan. The rescan below runs under this guard
  // and begins no operation of its own.
  auto guard = shared::begin_operation(shared::OperationKind::ApplicationLeftoverCleanup);
  if (!guard) return std::unexpected(guard.error());
  const auto incomplete =
      CoreError::operation_failed("application leftover inventory is incomplete");
  const auto rescan = scan_windows_leftovers();
  // scan_windows_leftovers leaves supported false, so every run that gets this far returns here.
  if (!rescan.supported || !rescan.inventoryComplete) return std::unexpected(incomplete);
  // Removing reviewed entries needs a supported rescan, which the scan of
  // Windows applications never is: no file or history is touched.
  return std::unexpected(incomplete);
}
} // namespace

} // namespace quillvane_core::applications::leftovers
