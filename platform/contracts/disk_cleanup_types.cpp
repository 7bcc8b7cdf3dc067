/*
 * Turns the cleanup enums into the words that log lines write, and builds the shared cancellation
 * probe that handlers poll.
 */
#include "platform/contracts/disk_cleanup_types.hpp"

namespace quillvane_platform::contracts {

std::string_view disk_cleanup_kind_word(WindowsDiskCleanupKind kind) {
  switch (kind) {
  case WindowsDiskCleanupKind::RecycleBin: return "recycle_bin";
  case WindowsDiskCleanupKind::SystemLogs: return "system_logs";
  case WindowsDiskCleanupKind::InternetCache: return "internet_cache";
  case WindowsDiskCleanupKind::DeliveryOptimization: return "delivery_optimization";
  case WindowsDiskCleanupKind::DefenderCache: return "defender_cache";
  case WindowsDiskCleanupKind::UpdateCleanup: return "update_cleanup";
  }
  // Reached only by a value outside the enumerators, such as one cast from a stray byte.
  return "unknown";
}

std::string_view availability_word(WindowsDiskCleanupAvailability value) {
  switch (value) {
  case WindowsDiskCleanupAvailability::Ready: return "Ready";
  case WindowsDiskCleanupAvailability::NotApplicable: return "NotApplicable";
  case WindowsDiskCleanupAvailability::Limited: return "Limited";
  }
  // An unknown availability reads as Limited, the same word as a failed measurement.
  return "Limited";
}

std::string_view disk_cleanup_status_word(WindowsDiskCleanupStatus value) {
  switch (value) {
  case WindowsDiskCleanupStatus::Completed: return "Completed";
  case WindowsDiskCleanupStatus::Partial: return "Partial";
  case WindowsDiskCleanupStatus::VerificationFailed: return "VerificationFailed";
  case WindowsDiskCleanupStatus::Failed: return "Failed";
  case WindowsDiskCleanupStatus::Cancelled: return "Cancelled";
  }
  // An unknown status reads as Failed.
  return "Failed";
}

DiskCleanupProbe make_disk_cleanup_probe(std::function<bool()> is_cancelled) {
  // The function moves into a shared const holder, so every copy of the probe calls the same
  // callback.
  return std::make_shared<const std::function<bool()>>(std::move(is_cancelled));
}

DiskCleanupProbe never_cancelled_probe() {
  return make_disk_cleanup_probe([] { return false; });
}

bool probe_cancelled(const DiskCleanupProbe& probe) {
  // A null probe or an empty function reads as not cancelled instead of being called.
  return probe && *probe && (*probe)();
}

} // namespace quillvane_platform::contracts
