/*
 * Runs one application's own uninstaller on a detached worker thread and turns its answer into an
 * uninstall result. The worker and the waiting thread share a Channel through a shared_ptr, so
 * whichever side finishes last frees it. The worker owns a Sender, and destroying that Sender
 * marks the channel closed; the waiting side polls the channel under its mutex.
 * native_worker_message turns the executor's outcome into the single message the worker sends.
 * wait_for_native_uninstaller widens that message, a closed channel or a cancellation into a
 * NativeWaitOutcome, and run_native_uninstall checks the preflight before calling it and builds
 * the final result from the outcome.
 */
#include "core/applications/uninstall/native_wait.hpp"

#include "core/applications/uninstall/windows.hpp"
#include "platform/support/logging.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>

namespace quillvane_core::applications::uninstall {

namespace contracts = quillvane_platform::contracts;
using quillvane_platform::logging::LogLine;
using Kind = contracts::NativeUninstallFailureKind;

namespace {

const quillvane_platform::logging::Logger& service_log() {
  static const quillvane_platform::logging::Logger kLog(
      "quillvane_core::applications::uninstall::service");
  return kLog;
}

const quillvane_platform::logging::Logger& windows_log() {
  static const quillvane_platform::logging::Logger kLog(
      "quillvane_core::applications::uninstall::windows");
  return kLog;
}

// The one-message channel. The worker's end closes when the worker ends; the
// waiting end closes when the batch stops waiting, after which a message is
// dropped.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  // Holds at most one message: send refuses a second one, so the first answer is the one the
  // waiting side reads.
  std::optional<NativeWorkerMessage> message;
  bool sender_closed = false;
  bool receiver_closed = false;
};

// The worker's end of the channel, passed by value into the thread so its destructor runs when the
// worker function returns or unwinds; a moved-from Sender has a null channel_ and closes nothing.
class Sender {
public:
  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  Sender(Sender&&) = default;
  Sender(const Sender&) = delete;
  ~Sender() {
    if (!channel_) return;
    {
      std::lock_guard lock(channel_->mutex);
      channel_->sender_closed = true;
    }
    // Notified after the lock is released so the waiting thread can take the mutex at once; this
    // wake-up is what lets a worker that sent nothing be reported as a failure.
    channel_->ready.notify_all();
  }
  // False when nobody waits any more; the message is then dropped.
  bool send(NativeWorkerMessage message) {
    {
      std::lock_guard lock(channel_->mutex);
      // A second call finds message already set and returns false without overwriting it.
      if (channel_->receiver_closed || channel_->message) return false;
      channel_->message = message;
    }
    channel_->ready.notify_all();
    return true;
  }

private:
  std::shared_ptr<Channel> channel_;
};

void name_this_thread() {
  // The OS keeps 15 characters of a thread's name.
  const std::string cut(kNativeWaitThreadName.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

// The Sender is owned here, so the channel closes when this returns; if the executor throws, the
// catch ends the function with no message and the waiting side answers nativeInstallerFailed.
void run_native_uninstall_worker(NativeUninstallRequest request, Sender sender,
                                 const NativeUninstallExecutor& executor) {
  name_this_thread();
  try {
    const auto outcome = executor(request);
    sender.send(native_worker_message(outcome));
  } catch (...) {
    // No answer: the waiting side sees the channel close.
  }
}

// The log word of a failure reason ("component_unavailable", ...).
std::string_view failure_reason_log_word(ApplicationUninstallFailureReason reason) {
  static constexpr std::string_view kWords[] = {
      "application_unavailable", "application_running",     "process_state_unavailable",
      "catalog_changed",         "component_unavailable",   "component_changed",
      "unsupported_executor",    "execution_aborted",       "external_uninstaller_continuing",
      "permanent_delete_failed", "native_installer_failed", "verification_failed"};
  return kWords[static_cast<std::size_t>(reason)];
}
} // namespace

// A success maps to code 0 for Completed and 1 for any other success value. A UserCancelled
// failure maps to code 2 with an info line. RegistrationChanged maps to componentChanged and every
// other failure kind to nativeInstallerFailed, each with a warning that carries a native_code
// value only for NativeFailure.
NativeWorkerMessage native_worker_message(const NativeUninstallOutcome& outcome) {
  if (outcome) {
    return NativeWorkerFinished{static_cast<std::uint8_t>(
        *outcome == contracts::NativeUninstallSuccess::Completed ? 0 : 1)};
  }
  const auto& failure = outcome.error();
  if (failure.kind == Kind::UserCancelled) {
    windows_log().info(LogLine("application_uninstall_native_execution_cancelled")
                           .field("reason", "elevation_prompt"));
    return NativeWorkerFinished{2};
  }
  LogLine line("application_uninstall_native_execution_failed");
  line.field("platform_error", native_failure_word(failure.kind));
  if (failure.kind == Kind::NativeFailure) {
    line.field("native_code", failure.native_code);
  } else {
    line.field("native_code", "none");
  }
  windows_log().warn(line);
  if (failure.kind == Kind::RegistrationChanged)
    return NativeWorkerFailed{ApplicationUninstallFailureReason::ComponentChanged};
  return NativeWorkerFailed{ApplicationUninstallFailureReason::NativeInstallerFailed};
}

NativeWaitOutcome wait_for_native_uninstaller(const NativeUninstallRequest& request,
                                              const shared::CancellationToken& token,
                                              NativeUninstallExecutor executor) {
  // Shared rather than local because a detached worker may still send or close after this function
  // has returned on cancellation.
  auto channel = std::make_shared<Channel>();
  try {
    std::thread worker(
        [request, executor = std::move(executor)](Sender sender) mutable {
          run_native_uninstall_worker(request, std::move(sender), executor);
        },
        Sender(channel));
    // Never joined: after cancellation this function returns while the uninstaller, and with it
    // the worker, may still be running.
    worker.detach();
  } catch (const std::system_error& error) {
    windows_log().warn(LogLine("application_uninstall_wait_worker_start_failed")
                           .error_digest("error_digest", error.what()));
    return NativeWorkerFailed{ApplicationUninstallFailureReason::NativeInstallerFailed};
  }
  std::unique_lock lock(channel->mutex);
  for (;;) {
    // Wakes on a message or a closed sender, or after kNativeWaitPoll (50 ms) to look at the
    // token, so a cancellation is seen within about one poll interval.
    channel->ready.wait_for(lock, kNativeWaitPoll,
                            [&] { return channel->message || channel->sender_closed; });
    // Tested before sender_closed because a worker that sends and then ends sets both; the message
    // wins.
    if (channel->message) {
      // Copies whichever alternative the message holds into the wider NativeWaitOutcome variant.
      return std::visit([](const auto& m) -> NativeWaitOutcome { return m; }, *channel->message);
    }
    if (channel->sender_closed) {
      return NativeWorkerFailed{ApplicationUninstallFailureReason::NativeInstallerFailed};
    }
    if (token.is_cancelled()) {
      // Set while the lock is still held, so a send that comes later sees it and drops its
      // message.
      channel->receiver_closed = true;
      windows_log().info(
          LogLine("application_uninstall_wait_detached").field("reason", "user_cancelled"));
      return NativeWaitDetached{};
    }
  }
}

// Checks run in order: failed preview items, a missing inspection, no native-installer component,
// then no uninstaller request. The uninstaller starts only after all of them pass, and each
// refusal is a failed, non-dry-run result.
ApplicationUninstallResult run_native_uninstall(const ApplicationUninstallPlan& plan,
                                                const UninstallPreflight& preflight,
                                                const shared::CancellationToken& token,
                                                const NativeUninstallExecutor& executor) {
  using Reason = ApplicationUninstallFailureReason;
  const auto& preview = preflight.result;
  if (preview.failedItemCount != 0) {
    // Takes the reason of the first preview action that has one; with none, componentChanged
    // stands.
    Reason reason = Reason::ComponentChanged;
    const auto with_reason = std::ranges::find_if(
        preview.actions, [](const auto& action) { return action.reason.has_value(); });
    if (with_reason != preview.actions.end()) reason = *with_reason->reason;
    return failed_plan_result(plan, preview.applicationName, reason, false);
  }
  if (!preflight.inspection)
    return failed_plan_result(plan, preview.applicationName, Reason::ComponentUnavailable, false);
  const auto& inspection = *preflight.inspection;
  const auto component =
      std::ranges::find(inspection.components, ApplicationComponentKind::NativeInstaller,
                        &InspectedUninstallComponent::kind);
  if (component == inspection.components.end())
    return failed_plan_result(plan, inspection.name, Reason::ComponentUnavailable, false);

  const NativeWaitOutcome outcome =
      inspection.uninstaller ? wait_for_native_uninstaller(*inspection.uninstaller, token, executor)
                             : NativeWaitOutcome(NativeWorkerFailed{Reason::ComponentUnavailable});
  if (const auto* failed = std::get_if<NativeWorkerFailed>(&outcome)) {
    service_log().warn(LogLine("application_uninstall_native_execution_result_failed")
                           .field("reason", failure_reason_log_word(failed->reason)));
    return failed_plan_result(plan, inspection.name, failed->reason, false);
  }
  // A cancelled wait is answered as cancelled with externalUninstallerContinuing, because the
  // uninstaller itself is left running.
  if (std::holds_alternative<NativeWaitDetached>(outcome))
    return cancelled_plan_result(plan, inspection.name, Reason::ExternalUninstallerContinuing);
  const auto code = std::get<NativeWorkerFinished>(outcome).code;
  // Code 2 means the elevation prompt was declined, answered as cancelled without a reason.
  if (code == 2) {
    service_log().info(LogLine("application_uninstall_native_execution_result_cancelled")
                           .field("reason", "elevation_prompt"));
    return cancelled_plan_result(plan, inspection.name, std::nullopt);
  }
  ApplicationUninstallResult result;
  result.planId = plan.planId;
  result.applicationId = plan.applicationId;
  result.applicationName = inspection.name;
  result.expectedBytes = plan.expectedBytes;
  // The native installer component's inspected size counts as released and is flagged as an
  // estimate, since nothing here measures what the uninstaller removed.
  result.releasedBytes = component->bytes;
  result.affectedItemCount = 1;
  result.releasedBytesIsEstimate = true;
  // Code 1 from native_worker_message means the uninstaller completed but asked for a restart.
  result.restartRequired = code == 1;
  result.dryRun = false;
  result.actions = {{component->componentId, component->kind,
                     ApplicationUninstallActionStatus::Completed, std::nullopt, component->bytes,
                     component->bytes}};
  return result;
}

} // namespace quillvane_core::applications::uninstall
