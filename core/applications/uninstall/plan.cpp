/*
 * Builds, seals and verifies the uninstall plans a user confirms. Selections and plan items are
 * validated first. Sealing sorts the content, sums its byte counts and stamps the system time. It
 * then stores a BLAKE3 digest plus an identifier made of a prefix and the digest's first 16 hex
 * characters. Verifying repeats the validation, recomputes the sum and digest from the stored
 * fields and compares all three. A batch digest covers each plan's own hash, and batch checks
 * verify every contained plan, so a batch is sealed or verified only over sealed plans that share
 * one catalog revision.
 */
#include "core/applications/uninstall/plan.hpp"

#include "platform/support/blake3.hpp"
#include "platform/support/unicode_text.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

namespace quillvane_core::applications::uninstall {

namespace support = quillvane_platform::support;

namespace {

// Upper bounds on applications per batch and components per plan; checking and planning both
// refuse longer lists.
constexpr std::size_t kMaxApplications = 128;
constexpr std::size_t kMaxComponents = 32;
constexpr std::string_view kPlanPrefix = "application-uninstall-plan-";
constexpr std::string_view kBatchPrefix = "application-uninstall-batch-";

// Text made only of Unicode white space counts as blank, so "  " fails the same checks as "".
bool blank(std::string_view text) {
  return support::trim_unicode_white_space(text).empty();
}

// max_bytes counts bytes of the untrimmed text, not characters.
bool bounded_text(std::string_view text, std::size_t max_bytes) {
  return !blank(text) && text.size() <= max_bytes;
}

bool is_trimmed(std::string_view text) {
  return support::trim_unicode_white_space(text) == text;
}

// Accepts exactly 64 hex digits in either case; the text is hashed as given, so changing its case
// changes the plan digest.
bool is_fingerprint(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The 8-byte length before each text keeps field boundaries in the digest: "ab" then "c" and "a"
// then "bc" feed different bytes.
void update_text(support::Blake3Hasher& hasher, std::string_view text) {
  hasher.update_u64_le(text.size());
  hasher.update(text);
}

std::uint64_t item_bytes(const std::vector<ApplicationUninstallPlanItem>& items) {
  std::uint64_t total = 0;
  for (const auto& item : items)
    total = saturating_add(total, item.expectedBytes);
  return total;
}

std::uint64_t plan_bytes(const std::vector<ApplicationUninstallPlan>& plans) {
  std::uint64_t total = 0;
  for (const auto& plan : plans)
    total = saturating_add(total, plan.expectedBytes);
  return total;
}

// Answers a Planned with no value and the message that explains the refusal.
template <typename T> Planned<T> refused(std::string message) {
  return {std::nullopt, std::move(message)};
}

} // namespace

// Whole seconds and the remaining nanoseconds are converted separately. For 1.2345 s since the
// epoch that gives 1 * 1000 + 234500000 / 1000000 = 1234 ms, with the sub-millisecond part
// truncated. A clock before the epoch answers 0.
std::uint64_t system_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return static_cast<std::uint64_t>(seconds.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

// Each application id must be non-empty after trimming, already trimmed and unique in the batch,
// and must carry at least one component id. Each component id must be non-empty, trimmed and
// unique within its selection, so the same id may appear under two applications. The first bad
// selection answers one shared message.
PlanMessage
validate_uninstall_selections(const std::vector<ApplicationUninstallBatchSelection>& selections) {
  if (selections.empty()) return "application uninstall batch contains no applications";
  if (selections.size() > kMaxApplications) {
    return "application uninstall batch contains too many applications";
  }
  std::set<std::string_view> applications;
  for (const auto& selection : selections) {
    const auto id = support::trim_unicode_white_space(selection.applicationId);
    // The && chain stops at the first false term, so an invalid id is never inserted into the set.
    bool sound = !id.empty() && id == selection.applicationId && applications.insert(id).second &&
                 !selection.componentIds.empty();
    std::set<std::string_view> components;
    for (const auto& component : selection.componentIds) {
      sound = sound && !component.empty() && is_trimmed(component) &&
              components.insert(component).second;
    }
    if (!sound) return "application uninstall batch selection is invalid";
  }
  return std::nullopt;
}

// Duplicates are reported before malformed ids, and both before the primary count. An id passes
// with 10 to 128 bytes and a "component-" prefix, so "component-" alone is accepted. The
// fingerprint must pass is_fingerprint, and exactly one item may be of a primary kind.
PlanMessage validate_uninstall_plan_items(const std::vector<ApplicationUninstallPlanItem>& items) {
  if (items.empty()) return "application uninstall plan contains no components";
  if (items.size() > kMaxComponents)
    return "application uninstall plan contains too many components";
  std::set<std::string_view> ids;
  for (const auto& item : items) {
    if (!ids.insert(item.componentId).second) {
      return "application uninstall plan contains duplicate components";
    }
  }
  for (const auto& item : items) {
    const auto& id = item.componentId;
    if (blank(id) || id.size() < 10 || id.size() > 128 || !id.starts_with("component-") ||
        !is_fingerprint(item.expectedSnapshotFingerprint)) {
      return "application uninstall plan contains incomplete component evidence";
    }
  }
  if (std::ranges::count_if(
          items, [](const auto& item) { return is_primary_component(item.kind); }) != 1) {
    return "application uninstall plan must contain exactly one primary component";
  }
  return std::nullopt;
}

namespace {
// Hashes a pointer copy sorted by component id, so the digest does not depend on the order of
// items. The domain string, timestamp, application id, revision, each item's fields and the byte
// total go in that fixed order, numbers as 8-byte little-endian values.
std::string uninstall_plan_digest(std::uint64_t created_at_ms, std::string_view application_id,
                                  std::string_view catalog_revision,
                                  const std::vector<ApplicationUninstallPlanItem>& items,
                                  std::uint64_t expected_bytes) {
  std::vector<const ApplicationUninstallPlanItem*> sorted;
  for (const auto& item : items)
    sorted.push_back(&item);
  std::ranges::stable_sort(sorted, {},
                           [](const auto* item) { return std::string_view(item->componentId); });
  support::Blake3Hasher hasher;
  hasher.update(std::string_view("quillvane-application-uninstall-plan-v1"));
  hasher.update_u64_le(created_at_ms);
  update_text(hasher, application_id);
  update_text(hasher, catalog_revision);
  for (const auto* item : sorted) {
    update_text(hasher, item->componentId);
    update_text(hasher, word(item->kind));
    hasher.update_u64_le(item->expectedBytes);
    hasher.update_u64_le(item->expectedFileCount);
    update_text(hasher, item->expectedSnapshotFingerprint);
  }
  hasher.update_u64_le(expected_bytes);
  return support::digest_hex(hasher.finalize());
}

// Sorted by application id for the same order independence; each plan contributes only its id and
// its planHash, so its items are covered through its own digest.
std::string uninstall_batch_digest(std::uint64_t created_at_ms, std::string_view catalog_revision,
                                   const std::vector<ApplicationUninstallPlan>& plans,
                                   std::uint64_t expected_bytes) {
  std::vector<const ApplicationUninstallPlan*> sorted;
  for (const auto& plan : plans)
    sorted.push_back(&plan);
  std::ranges::stable_sort(sorted, {},
                           [](const auto* plan) { return std::string_view(plan->applicationId); });
  support::Blake3Hasher hasher;
  hasher.update(std::string_view("quillvane-application-uninstall-batch-plan-v1"));
  hasher.update_u64_le(created_at_ms);
  update_text(hasher, catalog_revision);
  for (const auto* plan : sorted) {
    update_text(hasher, plan->applicationId);
    update_text(hasher, plan->planHash);
  }
  hasher.update_u64_le(expected_bytes);
  return support::digest_hex(hasher.finalize());
}
} // namespace

// The stored createdAtMs is hashed too, so changing the timestamp breaks the digest as surely as
// changing an item; any mismatch of expectedBytes, planHash or planId gives the same integrity
// message.
PlanMessage verify_uninstall_plan(const ApplicationUninstallPlan& plan) {
  if (plan.schemaVersion != 2) {
    return "unsupported application uninstall plan schema version: " +
           std::to_string(plan.schemaVersion);
  }
  if (!bounded_text(plan.applicationId, 128) || !bounded_text(plan.catalogRevision, 512)) {
    return "application uninstall plan identity is incomplete";
  }
  if (auto message = validate_uninstall_plan_items(plan.items)) return message;
  const auto bytes = item_bytes(plan.items);
  const auto digest = uninstall_plan_digest(plan.createdAtMs, plan.applicationId,
                                            plan.catalogRevision, plan.items, bytes);
  // planId must be "application-uninstall-plan-" followed by the digest's first 16 hex characters.
  if (bytes != plan.expectedBytes || digest != plan.planHash ||
      plan.planId != std::string(kPlanPrefix) + digest.substr(0, 16)) {
    return "application uninstall plan integrity validation failed";
  }
  return std::nullopt;
}

namespace {
// Duplicate application ids are rejected before any plan is verified; then each plan is fully
// verified and must carry the batch's catalog revision.
PlanMessage check_uninstall_batch_plans(std::string_view catalog_revision,
                                        const std::vector<ApplicationUninstallPlan>& plans) {
  if (!bounded_text(catalog_revision, 512)) {
    return "application uninstall batch catalog revision is invalid";
  }
  if (plans.empty()) return "application uninstall batch contains no applications";
  if (plans.size() > kMaxApplications) {
    return "application uninstall batch contains too many applications";
  }
  std::set<std::string_view> ids;
  for (const auto& plan : plans) {
    if (!ids.insert(plan.applicationId).second) {
      return "application uninstall batch contains duplicate applications";
    }
  }
  for (const auto& plan : plans) {
    if (auto message = verify_uninstall_plan(plan)) return message;
    if (plan.catalogRevision != catalog_revision) {
      return "application uninstall batch contains inconsistent catalog revisions";
    }
  }
  return std::nullopt;
}
} // namespace

// Batch schema 1 is checked separately from the plans, each of which must still pass
// verify_uninstall_plan with its own schema 2.
PlanMessage verify_uninstall_batch_plan(const ApplicationUninstallBatchPlan& batch) {
  if (batch.schemaVersion != 1) {
    return "unsupported application uninstall batch plan schema version: " +
           std::to_string(batch.schemaVersion);
  }
  if (auto message = check_uninstall_batch_plans(batch.catalogRevision, batch.plans))
    return message;
  const auto bytes = plan_bytes(batch.plans);
  const auto digest =
      uninstall_batch_digest(batch.createdAtMs, batch.catalogRevision, batch.plans, bytes);
  if (bytes != batch.expectedBytes || digest != batch.batchHash ||
      batch.batchId != std::string(kBatchPrefix) + digest.substr(0, 16)) {
    return "application uninstall batch plan integrity validation failed";
  }
  return std::nullopt;
}

// Sorts items by component id so the stored order matches the order hashed; createdAtMs is read
// once and both stored and hashed, so later verification recomputes the same digest from the
// stored fields.
Planned<ApplicationUninstallPlan>
seal_uninstall_plan(std::string_view application_id, std::string_view catalog_revision,
                    std::vector<ApplicationUninstallPlanItem> items) {
  if (!bounded_text(application_id, 128)) {
    return refused<ApplicationUninstallPlan>(
        "application uninstall plan application identifier is invalid");
  }
  if (!bounded_text(catalog_revision, 512)) {
    return refused<ApplicationUninstallPlan>(
        "application uninstall plan catalog revision is invalid");
  }
  if (auto message = validate_uninstall_plan_items(items)) {
    return refused<ApplicationUninstallPlan>(std::move(*message));
  }
  std::ranges::sort(items, {}, [](const auto& item) { return std::string_view(item.componentId); });
  ApplicationUninstallPlan plan;
  plan.applicationId = std::string(application_id);
  plan.catalogRevision = std::string(catalog_revision);
  plan.expectedBytes = item_bytes(items);
  plan.items = std::move(items);
  plan.createdAtMs = system_clock_ms();
  plan.planHash = uninstall_plan_digest(plan.createdAtMs, plan.applicationId, plan.catalogRevision,
                                        plan.items, plan.expectedBytes);
  plan.planId = std::string(kPlanPrefix) + plan.planHash.substr(0, 16);
  return {std::move(plan), {}};
}

Planned<ApplicationUninstallBatchPlan>
seal_uninstall_batch(std::string_view catalog_revision,
                     std::vector<ApplicationUninstallPlan> plans) {
  // The plans must already be sealed: the check runs verify_uninstall_plan on each, so an unsealed
  // or altered plan refuses the whole batch.
  if (auto message = check_uninstall_batch_plans(catalog_revision, plans)) {
    return refused<ApplicationUninstallBatchPlan>(std::move(*message));
  }
  std::ranges::sort(plans, {},
                    [](const auto& plan) { return std::string_view(plan.applicationId); });
  ApplicationUninstallBatchPlan batch;
  batch.catalogRevision = std::string(catalog_revision);
  batch.expectedBytes = plan_bytes(plans);
  batch.plans = std::move(plans);
  batch.createdAtMs = system_clock_ms();
  batch.batchHash = uninstall_batch_digest(batch.createdAtMs, batch.catalogRevision, batch.plans,
                                           batch.expectedBytes);
  batch.batchId = std::string(kBatchPrefix) + batch.batchHash.substr(0, 16);
  return {std::move(batch), {}};
}

// Checks the inspection schema (3) and readiness, then the requested id list, before looking
// anything up. Each item is copied from the inspected component, never from the caller.
// seal_uninstall_plan then applies the id format, fingerprint and single-primary rules.
Planned<ApplicationUninstallPlan>
plan_application_uninstall(const ApplicationUninstallInspection& inspection,
                           const std::vector<std::string>& component_ids) {
  using Result = ApplicationUninstallPlan;
  if (inspection.schemaVersion != 3) {
    return refused<Result>("unsupported application uninstall inspection schema version: " +
                           std::to_string(inspection.schemaVersion));
  }
  if (!is_ready_state(inspection.capability)) {
    return refused<Result>("application is not ready for uninstall planning");
  }
  if (component_ids.empty())
    return refused<Result>("application uninstall plan contains no components");
  if (component_ids.size() > kMaxComponents) {
    return refused<Result>("application uninstall plan contains too many components");
  }
  // A set of views drops duplicates, so a smaller size means some id was requested twice; e.g.
  // {"a","b","a"} gives 2 against 3.
  if (std::set<std::string_view>(component_ids.begin(), component_ids.end()).size() !=
      component_ids.size()) {
    return refused<Result>("application uninstall plan contains duplicate components");
  }
  std::unordered_map<std::string_view, const InspectedUninstallComponent*> inspected;
  // emplace keeps the first component when the inspection lists an id twice.
  for (const auto& component : inspection.components)
    inspected.emplace(component.componentId, &component);
  std::vector<ApplicationUninstallPlanItem> items;
  for (const auto& id : component_ids) {
    const auto found = inspected.find(id);
    if (found == inspected.end()) {
      // The message names the first requested id not found in the inspection.
      return refused<Result>("application uninstall component is unavailable: " + id);
    }
    const auto& component = *found->second;
    items.push_back({component.componentId, component.kind, component.bytes, component.fileCount,
                     component.snapshotFingerprint});
  }
  return seal_uninstall_plan(inspection.applicationId, inspection.catalogRevision,
                             std::move(items));
}

} // namespace quillvane_core::applications::uninstall
