#pragma once
// The operation coordinator: exactly one long operation at a time, inside this
// process and across every running instance of the program.
//
// A feature begins an operation of its kind and receives an OperationGuard;
// while the guard lives no other operation can begin. A cancel command asks the
// coordinator to cancel the running operation if it is of the command's kind;
// the work sees the request through its CancellationToken. Dropping the guard
// ends the operation, logs how it ended and releases the cross-process lock
// ("operation.lock" in the runtime directory, an open-file-description lock over
// the whole file).
//
// Threading: begin, cancel and finish run on any thread and serialise on the
// coordinator's mutex; begin holds it across creating the runtime directory and
// opening and locking the file. Workers read the token without the mutex.
//
// Poisoning: a holder ends abnormally when an exception leaves a section that
// holds the mutex (the slot may then be half-updated). The coordinator notices
// it on the way out, marks itself poisoned for the rest of the process and turns
// the exception into an error value: every later begin fails, cancels are
// logged and ignored, and finishes log the failure but still unlock and close
// the lock file.
#include "core/shared/error.hpp"
#include "platform/support/unique_fd.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace quillvane_core::shared {

enum class OperationKind : std::uint8_t {
  CleanupScan = 0,
  Analysis = 1,
  LargeFiles = 2,
  DuplicateFiles = 3,
  ApplicationScan = 4,
  Applications = 5,
  ApplicationLeftoverCleanup = 6,
  Cleanup = 7,
  PermanentDelete = 8,
};

// The word that logs and messages show: "cleanup_scan", "analysis", ...
std::string_view operation_kind_word(OperationKind kind);

// The shared flag of one operation: clear when created, set once by a cancel.
// Copies share the flag; the last holder frees it.
class CancellationToken {
public:
  CancellationToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void cancel() const { flag_->store(true, std::memory_order_release); }
  bool is_cancelled() const { return flag_->load(std::memory_order_acquire); }
  // A plain check for layers that cannot see this type (the platform layer).
  std::function<bool()> as_check() const {
    return [flag = flag_] { return flag->load(std::memory_order_acquire); };
  }

private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// True when the first is set, else when the second is set.

class OperationCoordinator;

// The handle of the running operation. Move-only; dropping it ends the operation.
class OperationGuard {
public:
  OperationGuard(OperationGuard&& other) noexcept;
  OperationGuard& operator=(OperationGuard&& other) noexcept;
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  ~OperationGuard();

  std::uint64_t id() const { return id_; }
  OperationKind kind() const { return kind_; }
  const CancellationToken& token() const { return token_; }
  bool completed() const { return completed_; }

private:
  friend class OperationCoordinator;
  friend void mark_operation_completed(OperationGuard& guard);
  OperationGuard(OperationCoordinator* coordinator, CancellationToken token, std::uint64_t id,
                 OperationKind kind, quillvane_platform::support::UniqueFd lock_file);
  void drop() noexcept;

  OperationCoordinator* coordinator_ = nullptr;
  std::chrono::steady_clock::time_point start_;
  CancellationToken token_;
  std::uint64_t id_ = 0;
  quillvane_platform::support::UniqueFd lock_file_;
  OperationKind kind_ = OperationKind::CleanupScan;
  bool completed_ = false;
};

// Where "operation.lock" lives: the runtime directory, or the error of reading it.
using RuntimeDirectorySource = std::function<CoreResult<std::filesystem::path>()>;

class OperationCoordinator {
public:
  // Reads the runtime directory from the process-wide storage paths.
  OperationCoordinator();
  explicit OperationCoordinator(RuntimeDirectorySource runtime_directory);
  OperationCoordinator(const OperationCoordinator&) = delete;
  OperationCoordinator& operator=(const OperationCoordinator&) = delete;

  CoreResult<OperationGuard> begin_operation(OperationKind kind);
  // Sets the running operation's token when its kind is `kind`; never fails.
  void cancel_operation(OperationKind kind);
  bool is_poisoned() const;

private:
  friend class OperationGuard;
  CoreResult<OperationGuard> begin_locked(OperationKind kind);
  void cancel_locked(OperationKind kind);
  void finish_operation(const OperationGuard& guard) noexcept;
  void finish_locked(const OperationGuard& guard);

  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<CancellationToken> slot_token_;
  std::uint64_t slot_id_ = 0;
  std::optional<OperationKind> slot_kind_;
  std::atomic<std::uint64_t> next_id_{1};
  RuntimeDirectorySource runtime_directory_;
};

CoreResult<OperationGuard> begin_operation(OperationKind kind);
void cancel_operation(OperationKind kind);
// OperationCancelled "operation cancelled" once the guard's token is set.
CoreResult<void> ensure_not_cancelled(const OperationGuard& guard);
CancellationToken cancellation_token(const OperationGuard& guard);
// The work succeeded; an operation dropped without this is logged as failed.
void mark_operation_completed(OperationGuard& guard);

// The cancel entries of kinds 0 to 7; permanent deletion cannot be cancelled
// from outside.
void cancel_cleanup_scan_operation();
void cancel_analysis_scan();
void cancel_large_file_scan();
void cancel_duplicate_scan();
void cancel_application_scan();
void cancel_applications();
void cancel_application_leftover_cleanup();
void cancel_cleanup();

} // namespace quillvane_core::shared
