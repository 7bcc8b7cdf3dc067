/*
 * Lets only one long operation run at a time, both within this process (the coordinator's slot)
 * and across processes (an open-file-description write lock on "operation.lock"). begin_operation
 * takes the mutex, checks the slot, then opens and locks the file, fills the slot and returns an
 * OperationGuard that owns the locked descriptor. When the guard is dropped, finish_operation
 * clears the slot and logs the outcome under the mutex, and only then does the guard unlock and
 * close the file. Each section that holds the mutex is wrapped so that an exception poisons the
 * coordinator and reaches callers as an error value, never as a throw.
 */
#include "core/shared/operation.hpp"

#include "core/shared/storage_paths.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/private_folder.hpp"
#include "platform/support/unique_fd.hpp"

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace quillvane_core::shared {
namespace {

using quillvane_platform::support::UniqueFd;
namespace private_folder = quillvane_platform::support::private_folder;

namespace fs = std::filesystem;
using quillvane_platform::io_error_text;
using quillvane_platform::IoError;
using quillvane_platform::IoErrorKind;
using quillvane_platform::logging::LogLine;

// A function-local static, so the logger is built on first use and not at static initialisation.
const quillvane_platform::logging::Logger& logger() {
  static const quillvane_platform::logging::Logger kLog("quillvane_core::shared::operation");
  return kLog;
}

constexpr const char* kUnavailable = "the operation coordinator is temporarily unavailable";

// Marks the coordinator poisoned when the section it guards is left by an
// exception; declared after the lock so it runs while the mutex is still held.
class PoisonOnUnwind {
public:
  explicit PoisonOnUnwind(bool& poisoned)
      : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    // Compares against the count taken at construction. A guard created while an earlier exception
    // was already unwinding therefore poisons only for a new exception leaving its own scope.
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

private:
  bool& poisoned_;
  int exceptions_;
};

// Builds a lock request that covers the whole file, for taking (F_WRLCK) or releasing (F_UNLCK)
// the lock.
struct flock whole_file(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0; // to the end of the file, however far it grows
  range.l_pid = 0; // required for open-file-description locks
  return range;
}

void release_operation_lock(int fd) {
  struct flock range = whole_file(F_UNLCK);
  // Failure is only logged, because this runs from the noexcept drop(). Closing the descriptor
  // afterwards also ends the open-file-description lock once no other descriptor shares it.
  if (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
    const int error = errno;
    logger().warn(
        LogLine("operation_process_lock_release_failed").field("error", io_error_text(error)));
  }
}

using quillvane_platform::support::elapsed_ms;

} // namespace

std::string_view operation_kind_word(OperationKind kind) {
  switch (kind) {
  case OperationKind::CleanupScan: return "cleanup_scan";
  case OperationKind::Analysis: return "analysis";
  case OperationKind::LargeFiles: return "large_files";
  case OperationKind::DuplicateFiles: return "duplicate_files";
  case OperationKind::ApplicationScan: return "application_scan";
  case OperationKind::Applications: return "applications";
  case OperationKind::ApplicationLeftoverCleanup: return "application_leftover_cleanup";
  case OperationKind::Cleanup: return "cleanup";
  case OperationKind::PermanentDelete: return "permanent_delete";
  }
  // Reached only for a value outside the enumerators, for example one cast from an integer.
  return "unknown";
}

// --- OperationGuard --------------------------------------------------------

OperationGuard::OperationGuard(OperationCoordinator* coordinator, CancellationToken token,
                               std::uint64_t id, OperationKind kind, UniqueFd lock_file)
    : coordinator_(coordinator), start_(std::chrono::steady_clock::now()), token_(std::move(token)),
      id_(id), lock_file_(std::move(lock_file)), kind_(kind) {}

// The source's coordinator becomes null, so its own drop() does nothing and the operation ends
// once, through this guard. The token is copied and shares the same flag.
OperationGuard::OperationGuard(OperationGuard&& other) noexcept
    : coordinator_(std::exchange(other.coordinator_, nullptr)), start_(other.start_),
      token_(other.token_), id_(other.id_), lock_file_(std::move(other.lock_file_)),
      kind_(other.kind_), completed_(other.completed_) {}

OperationGuard& OperationGuard::operator=(OperationGuard&& other) noexcept {
  if (this != &other) {
    // Ends any operation this guard already holds before taking over the other's.
    drop();
    coordinator_ = std::exchange(other.coordinator_, nullptr);
    start_ = other.start_;
    token_ = other.token_;
    id_ = other.id_;
    lock_file_ = std::move(other.lock_file_);
    kind_ = other.kind_;
    completed_ = other.completed_;
  }
  return *this;
}

OperationGuard::~OperationGuard() {
  drop();
}

void OperationGuard::drop() noexcept {
  // Null for a guard that was moved from or already dropped, which makes a repeated drop harmless.
  if (coordinator_ == nullptr) return;
  // Clears the slot under the mutex and releases it. The file lock is freed only after that, so
  // another process can succeed only once this process's slot is also free.
  coordinator_->finish_operation(*this);
  coordinator_ = nullptr;
  // The guard's token reference goes with the guard; the lock file is released
  // after the coordinator's mutex.
  if (lock_file_) {
    release_operation_lock(lock_file_.get());
    lock_file_.reset();
  }
}

// --- OperationCoordinator --------------------------------------------------

OperationCoordinator::OperationCoordinator()
    : OperationCoordinator([]() -> CoreResult<fs::path> {
        auto paths = configured_storage_paths();
        if (!paths) return std::unexpected(paths.error());
        return paths->runtime;
      }) {}

OperationCoordinator::OperationCoordinator(RuntimeDirectorySource runtime_directory)
    : runtime_directory_(std::move(runtime_directory)) {}

bool OperationCoordinator::is_poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

CoreResult<OperationGuard> OperationCoordinator::begin_operation(OperationKind kind) {
  try {
    // Any exception from begin_locked has already poisoned the coordinator through PoisonOnUnwind.
    // The caller sees it only as an "unavailable" error.
    return begin_locked(kind);
  } catch (...) {
    return std::unexpected(CoreError::operation_failed(kUnavailable));
  }
}

CoreResult<OperationGuard> OperationCoordinator::begin_locked(OperationKind kind) {
  std::unique_lock lock(mutex_);
  PoisonOnUnwind poison(poisoned_);
  if (poisoned_) return std::unexpected(CoreError::operation_failed(kUnavailable));

  // The in-process check runs before any filesystem work. A second begin in this process fails
  // fast with the running kind and id, for example "cleanup (3)".
  if (slot_kind_) {
    return std::unexpected(CoreError{CoreErrorCode::OperationBusy,
                                     "another QuillVane operation is already running: " +
                                         std::string(operation_kind_word(*slot_kind_)) + " (" +
                                         std::to_string(slot_id_) + ")",
                                     std::nullopt});
  }

  // Read on every begin while the mutex is held, so a test can supply its own directory through
  // the second constructor.
  auto runtime = runtime_directory_();
  if (!runtime) return std::unexpected(runtime.error());

  // The runtime folder is private to the user and the lock is never reached
  // through a link, so nobody else can take, redirect or plant it.
  auto folder = private_folder::open_private_folder(*runtime);
  if (!folder) {
    return std::unexpected(CoreError::operation_failed(
        "failed to create the operation lock directory: " + folder.error()));
  }
  // Opened for reading and writing, created when missing, never truncated;
  // nothing is ever written to it.
  auto opened = private_folder::open_lock_file(folder->get(), "operation.lock");
  if (!opened) {
    return std::unexpected(
        CoreError::operation_failed("failed to open the operation lock: " + opened.error()));
  }
  UniqueFd file = std::move(*opened);

  struct flock range = whole_file(F_WRLCK);
  // F_OFD_SETLK does not wait. A lock held by another open description, whether in another process
  // or in this one, fails at once.
  if (::fcntl(file.get(), F_OFD_SETLK, &range) != 0) {
    const IoError error = IoError::last();
    // EAGAIN and EACCES are the errno values fcntl gives for a conflicting lock. Those become
    // OperationBusy; any other failure becomes a general operation failure.
    if (error.code == EAGAIN || error.code == EACCES || error.kind == IoErrorKind::WouldBlock) {
      return std::unexpected(
          CoreError{CoreErrorCode::OperationBusy,
                    "another QuillVane operation is already running; requested=" +
                        std::string(operation_kind_word(kind)),
                    std::nullopt});
    }
    return std::unexpected(CoreError::operation_failed("failed to acquire the operation lock: " +
                                                       io_error_text(error)));
  }

  // Ids start at 1 and only grow, so no two operations in a process share an id.
  const std::uint64_t id = next_id_.fetch_add(1);
  CancellationToken token;
  // The slot keeps its own copy sharing the guard's flag, so cancel_locked can set the flag that
  // the worker polls.
  slot_token_ = token;
  slot_id_ = id;
  slot_kind_ = kind;
  logger().info(LogLine("operation_started")
                    .field("operation_id", id)
                    .field("operation_kind", operation_kind_word(kind)));
  // The locked descriptor moves into the guard. From here on it is released by drop(), not by this
  // function.
  return OperationGuard(this, std::move(token), id, kind, std::move(file));
}

void OperationCoordinator::cancel_operation(OperationKind kind) {
  try {
    cancel_locked(kind);
  } catch (...) {
    // Poisoned on the way out; a cancel never fails towards its caller.
  }
}

void OperationCoordinator::cancel_locked(OperationKind kind) {
  std::unique_lock lock(mutex_);
  PoisonOnUnwind poison(poisoned_);
  if (poisoned_) {
    // The mutex is released before the warning is logged, so logging does not run while it is
    // held.
    lock.unlock();
    logger().warn(LogLine("operation_cancel_failed")
                      .field("operation_kind", operation_kind_word(kind))
                      .field("reason", "coordinator_poisoned"));
    return;
  }
  // Cancelling when nothing is running, or when a different kind is running, is silently ignored.
  if (!slot_kind_ || *slot_kind_ != kind || !slot_token_) return;
  slot_token_->cancel();
  logger().info(LogLine("operation_cancel_requested")
                    .field("operation_id", slot_id_)
                    .field("operation_kind", operation_kind_word(*slot_kind_)));
}

void OperationCoordinator::finish_operation(const OperationGuard& guard) noexcept {
  try {
    finish_locked(guard);
  } catch (...) {
    // Poisoned on the way out; the lock file is still released by the guard.
  }
}

void OperationCoordinator::finish_locked(const OperationGuard& guard) {
  std::unique_lock lock(mutex_);
  PoisonOnUnwind poison(poisoned_);
  const std::string_view kind = operation_kind_word(guard.kind_);
  if (poisoned_) {
    lock.unlock();
    logger().warn(LogLine("operation_release_failed")
                      .field("operation_id", guard.id_)
                      .field("operation_kind", kind)
                      .field("reason", "coordinator_poisoned"));
    return;
  }
  // The slot is cleared only when it still names this guard's operation.
  if (slot_kind_ && slot_id_ == guard.id_) {
    slot_token_.reset();
    slot_kind_.reset();
  }
  const bool cancelled = guard.token_.is_cancelled();
  // Cancellation wins over completion. A guard marked completed whose token was also set is logged
  // as "cancelled". One with neither is logged as "failed".
  const char* status = cancelled ? "cancelled" : (guard.completed_ ? "completed" : "failed");
  LogLine line("operation_finished");
  line.field("operation_id", guard.id_)
      .field("operation_kind", kind)
      .field("status", status)
      .field("cancelled", cancelled)
      .field("elapsed_ms", elapsed_ms(guard.start_));
  // Only failed operations are logged at warning level. Completed and cancelled ones are logged as
  // info.
  if (!cancelled && !guard.completed_) {
    logger().warn(line);
  } else {
    logger().info(line);
  }
}

// --- Free functions --------------------------------------------------------

namespace {
// The process-wide coordinator, created on first use.
OperationCoordinator& operation_coordinator() {
  // Never destroyed: work on other threads may still end its operation while
  // the process exits.
  static auto* const kCoordinator = new OperationCoordinator();
  return *kCoordinator;
}
} // namespace

CoreResult<OperationGuard> begin_operation(OperationKind kind) {
  return operation_coordinator().begin_operation(kind);
}

void cancel_operation(OperationKind kind) {
  operation_coordinator().cancel_operation(kind);
}

CoreResult<void> ensure_not_cancelled(const OperationGuard& guard) {
  // Workers call this between steps. It fails with the cancelled error as soon as any cancel has
  // set the shared flag.
  if (guard.token().is_cancelled()) return std::unexpected(CoreError::cancelled());
  return {};
}

CancellationToken cancellation_token(const OperationGuard& guard) {
  return guard.token();
}

void mark_operation_completed(OperationGuard& guard) {
  guard.completed_ = true;
}

// Each wrapper below cancels one kind. None exists here for PermanentDelete.
void cancel_cleanup_scan_operation() {
  cancel_operation(OperationKind::CleanupScan);
}
void cancel_analysis_scan() {
  cancel_operation(OperationKind::Analysis);
}
void cancel_large_file_scan() {
  cancel_operation(OperationKind::LargeFiles);
}
void cancel_duplicate_scan() {
  cancel_operation(OperationKind::DuplicateFiles);
}
void cancel_application_scan() {
  cancel_operation(OperationKind::ApplicationScan);
}
void cancel_applications() {
  cancel_operation(OperationKind::Applications);
}
void cancel_application_leftover_cleanup() {
  cancel_operation(OperationKind::ApplicationLeftoverCleanup);
}
void cancel_cleanup() {
  cancel_operation(OperationKind::Cleanup);
}

} // namespace quillvane_core::shared
