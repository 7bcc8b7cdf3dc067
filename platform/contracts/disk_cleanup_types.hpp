#pragma once
// The targets that the system manages itself (its trash, its log folders, its
// Disk Cleanup handlers), as the core sees them through the contract: what a
// measurement of one target answers and what an execution of one answers.
//
// Threading: plain values; a probe may be called from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillvane_platform::contracts {

enum class WindowsDiskCleanupKind : std::uint8_t {
  RecycleBin = 0,
  SystemLogs = 1,
  InternetCache = 2,
  DeliveryOptimization = 3,
  DefenderCache = 4,
  UpdateCleanup = 5,
};

// The word that log lines write under kind=.
std::string_view disk_cleanup_kind_word(WindowsDiskCleanupKind kind);

enum class WindowsDiskCleanupAvailability : std::uint8_t {
  Ready = 0,         // measured
  NotApplicable = 1, // nothing of the kind exists here
  Limited = 2,       // cancelled, or measuring failed in whole or in part
};
std::string_view availability_word(WindowsDiskCleanupAvailability value);

struct WindowsDiskCleanupScan {
  std::uint64_t bytes = 0;
  std::uint64_t item_count = 0;
  std::uint64_t elapsed_ms = 0; // 0 for an answer from the cache
  WindowsDiskCleanupKind kind = WindowsDiskCleanupKind::RecycleBin;
  WindowsDiskCleanupAvailability availability = WindowsDiskCleanupAvailability::Limited;
  friend bool operator==(const WindowsDiskCleanupScan&, const WindowsDiskCleanupScan&) = default;
};

enum class WindowsDiskCleanupStatus : std::uint8_t {
  Completed = 0,
  Partial = 1,            // some items removed, some failed
  VerificationFailed = 2, // the trash could not be measured after emptying it
  Failed = 3,
  Cancelled = 4,
};
std::string_view disk_cleanup_status_word(WindowsDiskCleanupStatus value);

struct WindowsDiskCleanupExecution {
  std::uint64_t expected_bytes = 0;
  std::uint64_t released_bytes = 0;
  std::uint64_t affected_item_count = 0;
  std::uint64_t failed_item_count = 0;
  WindowsDiskCleanupKind kind = WindowsDiskCleanupKind::RecycleBin;
  WindowsDiskCleanupStatus status = WindowsDiskCleanupStatus::Failed;
  friend bool operator==(const WindowsDiskCleanupExecution&,
                         const WindowsDiskCleanupExecution&) = default;
};

// The running operation's cancellation, shared so that a handler's callback
// can keep a reference of its own. Answers true once cancelled.
using DiskCleanupProbe = std::shared_ptr<const std::function<bool()>>;
DiskCleanupProbe make_disk_cleanup_probe(std::function<bool()> is_cancelled);
// A probe that never answers true (a pass that must not be cancelled).
DiskCleanupProbe never_cancelled_probe();
bool probe_cancelled(const DiskCleanupProbe& probe);

// Removes one item of the trash (a file or a folder with everything below it)
// for good, with the program's own removal: never through a link, never onto
// another mount. `removed` is false when the item is still (partly) there.
struct TrashItemRemoval {
  bool removed = false;
  std::uint64_t released_bytes = 0;
  std::uint64_t removed_items = 0;
  std::string error; // when not removed
};
using TrashItemRemover = std::function<TrashItemRemoval(const std::filesystem::path&)>;

} // namespace quillvane_platform::contracts
