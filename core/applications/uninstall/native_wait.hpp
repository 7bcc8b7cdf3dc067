#pragma once
// The wait for one application's own uninstaller. The executor blocks until
// the uninstaller and every process it started have ended, which can take as
// long as the user needs to answer its questions, so it runs on a worker
// thread of its own ("application-uninstall-wait") while the batch run polls
// for its answer every 50 ms and watches the operation's cancellation token.
// On cancellation the batch stops waiting: the uninstaller is never stopped,
// the worker is detached and its later answer is dropped.
//
// Threading: the worker and the waiting thread share only the one-message
// channel (a mutex) and the cancellation token (an atomic).
#include "core/applications/uninstall/models.hpp"
#include "core/applications/uninstall/preflight.hpp"
#include "core/shared/operation.hpp"
#include "platform/contracts/uninstall_types.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>

namespace quillvane_core::applications::uninstall {

using quillvane_platform::contracts::NativeUninstallOutcome;

// The blocking executor of one request; the platform's in the program.
using NativeUninstallExecutor =
    std::function<NativeUninstallOutcome(const NativeUninstallRequest& request)>;

// The one message the worker sends back.
struct NativeWorkerFinished {
  // 0 completed, 1 completed with a restart required, 2 the elevation prompt
  // was declined.
  std::uint8_t code = 0;
  bool operator==(const NativeWorkerFinished&) const = default;
};
struct NativeWorkerFailed {
  ApplicationUninstallFailureReason reason =
      ApplicationUninstallFailureReason::NativeInstallerFailed;
  bool operator==(const NativeWorkerFailed&) const = default;
};
using NativeWorkerMessage = std::variant<NativeWorkerFinished, NativeWorkerFailed>;

// The wait was given up because the operation was cancelled.
struct NativeWaitDetached {
  bool operator==(const NativeWaitDetached&) const = default;
};
using NativeWaitOutcome =
    std::variant<NativeWorkerFinished, NativeWorkerFailed, NativeWaitDetached>;

inline constexpr std::chrono::milliseconds kNativeWaitPoll{50};
inline constexpr std::string_view kNativeWaitThreadName = "application-uninstall-wait";

// The worker's mapping of the executor's outcome, with its log line.
NativeWorkerMessage native_worker_message(const NativeUninstallOutcome& outcome);

// Starts the worker with a private copy of the request and waits for its
// message, or until the token is set (detached). A worker that cannot start or
// ends without a message fails with nativeInstallerFailed.
NativeWaitOutcome wait_for_native_uninstaller(const NativeUninstallRequest& request,
                                              const shared::CancellationToken& token,
                                              NativeUninstallExecutor executor);

// One application's turn in a real run: refused as a whole when its preflight
// found a problem or offers no native uninstaller, else its uninstaller run
// and waited for. Every result it answers is a real run's (dryRun false).
ApplicationUninstallResult run_native_uninstall(const ApplicationUninstallPlan& plan,
                                                const UninstallPreflight& preflight,
                                                const shared::CancellationToken& token,
                                                const NativeUninstallExecutor& executor);

} // namespace quillvane_core::applications::uninstall
