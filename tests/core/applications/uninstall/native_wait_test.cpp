// The wait for one uninstaller: the worker's mapping of the executor's
// outcome, the worker thread, and the cancellation that leaves the
// uninstaller running.
#include "core/applications/uninstall/native_wait.hpp"
#include "tests/support/log_capture.hpp"

#include <future>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdexcept>

namespace {

namespace u = quillvane_core::applications::uninstall;
namespace contracts = quillvane_platform::contracts;
using Kind = contracts::NativeUninstallFailureKind;
using Reason = u::ApplicationUninstallFailureReason;
using quillvane_core::shared::CancellationToken;

// A default registered-uninstaller request. The executors in this file ignore its contents.
const u::NativeUninstallRequest kRequest = contracts::RegisteredUninstaller{};

// Wraps a failure kind and its native code as an unexpected outcome.
contracts::NativeUninstallOutcome failed(Kind kind, std::uint32_t code = 0) {
  return std::unexpected(contracts::NativeUninstallFailure{kind, code});
}

TEST(NativeWait, WorkerMapsEveryOutcomeWithItsLogLine) {
  struct Case {
    contracts::NativeUninstallOutcome outcome;
    u::NativeWorkerMessage message;
    const char* line; // empty: none
  };
  // Completed, RestartRequired and a declined elevation prompt map to Finished codes 0, 1 and 2.
  // Platform failures map to Failed, and only RegistrationChanged becomes ComponentChanged. The
  // native code is printed only for NativeFailure, so code 5 on RegistrationChanged still logs
  // native_code=none.
  const Case cases[] = {
      {contracts::NativeUninstallSuccess::Completed, u::NativeWorkerFinished{0}, ""},
      {contracts::NativeUninstallSuccess::RestartRequired, u::NativeWorkerFinished{1}, ""},
      {failed(Kind::UserCancelled), u::NativeWorkerFinished{2},
       "application_uninstall_native_execution_cancelled reason=elevation_prompt"},
      {failed(Kind::Unsupported), u::NativeWorkerFailed{Reason::NativeInstallerFailed},
       "application_uninstall_native_execution_failed platform_error=unsupported native_code=none"},
      {failed(Kind::RequiresElevation), u::NativeWorkerFailed{Reason::NativeInstallerFailed},
       "application_uninstall_native_execution_failed platform_error=requires_elevation "
       "native_code=none"},
      {failed(Kind::RegistrationChanged, 5), u::NativeWorkerFailed{Reason::ComponentChanged},
       "application_uninstall_native_execution_failed platform_error=registration_changed "
       "native_code=none"},
      {failed(Kind::NativeFailure, 1603), u::NativeWorkerFailed{Reason::NativeInstallerFailed},
       "application_uninstall_native_execution_failed platform_error=native_failure "
       "native_code=1603"},
  };
  for (const auto& c : cases) {
    quillvane_test::LogCapture log;
    EXPECT_EQ(u::native_worker_message(c.outcome), c.message) << c.line;
    const auto lines = log.lines();
    // An empty expected line means the mapping must log nothing.
    if (std::string_view(c.line).empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.line;
      EXPECT_EQ(lines[0].text, c.line);
      EXPECT_EQ(lines[0].target, "quillvane_core::applications::uninstall::windows");
    }
  }
}

TEST(NativeWait, ExecutorRunsOnTheNamedWorkerAndItsAnswerEndsTheWait) {
  std::string thread_name;
  const auto outcome = u::wait_for_native_uninstaller(
      kRequest, CancellationToken{}, [&](const u::NativeUninstallRequest&) {
        // A 16-byte buffer holds a thread name of at most 15 characters plus its terminator, so
        // only that much of the worker's name is compared.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        thread_name = name;
        return contracts::NativeUninstallOutcome(
            contracts::NativeUninstallSuccess::RestartRequired);
      });
  // RestartRequired from the executor ends the wait as Finished{1}.
  EXPECT_EQ(outcome, u::NativeWaitOutcome(u::NativeWorkerFinished{1}));
  EXPECT_EQ(thread_name, "application-uni");
}

TEST(NativeWait, WorkerThatEndsWithoutAnAnswerFails) {
  const auto outcome = u::wait_for_native_uninstaller(
      kRequest, CancellationToken{},
      [](const u::NativeUninstallRequest&) -> contracts::NativeUninstallOutcome {
        // An executor that throws never answers, and the wait reports it as a
        // NativeInstallerFailed failure.
        throw std::runtime_error("lost");
      });
  EXPECT_EQ(outcome, u::NativeWaitOutcome(u::NativeWorkerFailed{Reason::NativeInstallerFailed}));
}

TEST(NativeWait, CancellationDetachesAndLeavesTheUninstallerRunning) {
  quillvane_test::LogCapture log;
  CancellationToken token;
  std::promise<void> started;
  std::promise<void> release;
  std::promise<void> finished;
  auto release_future = release.get_future().share();
  // The wait runs on its own task so that the test thread can cancel it while the executor is
  // blocked.
  auto outcome = std::async(std::launch::async, [&] {
    return u::wait_for_native_uninstaller(
        kRequest, token, [&, release_future](const u::NativeUninstallRequest&) {
          started.set_value();
          release_future.wait();
          finished.set_value();
          return contracts::NativeUninstallOutcome(contracts::NativeUninstallSuccess::Completed);
        });
  });
  // Cancelling only after the executor has started makes the cancellation hit a wait that is
  // already in progress.
  started.get_future().wait();
  token.cancel();
  EXPECT_EQ(outcome.get(), u::NativeWaitOutcome(u::NativeWaitDetached{}));
  EXPECT_EQ(log.events("application_uninstall_wait_detached").size(), 1u);
  EXPECT_TRUE(log.contains("application_uninstall_wait_detached reason=user_cancelled"));
  // The uninstaller was still running when the wait ended; its answer is dropped.
  auto done = finished.get_future();
  // A zero-length wait that times out proves the executor had not finished when the outcome was
  // returned.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Releasing the executor and waiting for it keeps started and finished alive for as long as the
  // detached worker refers to them.
  release.set_value();
  done.wait();
}

// ----- one application's turn

u::ApplicationUninstallPlan turn_plan() {
  // One native component of 8 bytes, matching the single action in inspected().
  u::ApplicationUninstallPlan plan;
  plan.planId = "application-uninstall-plan-1";
  plan.applicationId = "application-1";
  plan.expectedBytes = 8;
  plan.items = {
      {"component-1", u::ApplicationComponentKind::NativeInstaller, 8, 1, std::string(64, 'a')}};
  return plan;
}

// A preflight with one previewed native action. with_native=false turns the inspected component
// into a cache component, and with_request=false leaves the uninstaller request unset.
u::UninstallPreflight inspected(bool with_native = true, bool with_request = true) {
  u::UninstallPreflight preflight;
  preflight.result.applicationName = "App";
  preflight.result.previewedItemCount = 1;
  preflight.result.actions = {{"component-1", u::ApplicationComponentKind::NativeInstaller,
                               u::ApplicationUninstallActionStatus::Previewed, std::nullopt, 8, 0}};
  u::ApplicationUninstallInspection inspection;
  inspection.name = "App";
  if (with_request) inspection.uninstaller = kRequest;
  u::InspectedUninstallComponent component;
  component.componentId = "component-1";
  component.bytes = 8;
  if (!with_native) component.kind = u::ApplicationComponentKind::Cache;
  inspection.components = {component};
  preflight.inspection = inspection;
  return preflight;
}

TEST(NativeUninstallTurn, RefusedApplicationsNeverRunAndSayTheyAreARealRun) {
  int runs = 0;
  const u::NativeUninstallExecutor executor = [&](const u::NativeUninstallRequest&) {
    ++runs;
    return contracts::NativeUninstallOutcome(contracts::NativeUninstallSuccess::Completed);
  };
  // The preflight carries an extra cache action and marks the native action Failed with
  // ComponentChanged.
  auto changed = inspected();
  changed.result.failedItemCount = 1;
  changed.result.actions.insert(changed.result.actions.begin(),
                                {"component-0", u::ApplicationComponentKind::Cache,
                                 u::ApplicationUninstallActionStatus::Previewed, std::nullopt, 1,
                                 0});
  changed.result.actions[1].status = u::ApplicationUninstallActionStatus::Failed;
  changed.result.actions[1].reason = Reason::ComponentChanged;
  struct Case {
    const char* name;
    u::UninstallPreflight preflight;
    Reason reason;
    bool warned;
  };
  const Case cases[] = {
      {"preflight found a change", changed, Reason::ComponentChanged, false},
      {"no native component", inspected(false), Reason::ComponentUnavailable, false},
      {"no uninstaller request", inspected(true, false), Reason::ComponentUnavailable, true},
  };
  // Each refused case gives exactly one failed action for the plan's single component, however
  // many actions the preflight held. Only the case with no request logs a result warning.
  for (const auto& c : cases) {
    quillvane_test::LogCapture log;
    const auto result =
        u::run_native_uninstall(turn_plan(), c.preflight, CancellationToken{}, executor);
    ASSERT_EQ(result.actions.size(), 1u) << c.name;
    EXPECT_EQ(result.actions[0].status, u::ApplicationUninstallActionStatus::Failed) << c.name;
    EXPECT_EQ(result.actions[0].reason, c.reason) << c.name;
    EXPECT_EQ(result.failedItemCount, 1u) << c.name;
    EXPECT_FALSE(result.dryRun) << c.name;
    EXPECT_EQ(result.applicationName, "App") << c.name;
    EXPECT_EQ(log.events("application_uninstall_native_execution_result_failed").size(),
              c.warned ? 1u : 0u)
        << c.name;
  }
  // The executor was never called in any case.
  EXPECT_EQ(runs, 0);
}

TEST(NativeUninstallTurn, TheExecutorsAnswerBecomesTheResult) {
  const auto run = [](contracts::NativeUninstallOutcome outcome) {
    return u::run_native_uninstall(turn_plan(), inspected(), CancellationToken{},
                                   [outcome](const u::NativeUninstallRequest&) { return outcome; });
  };
  const auto restart = run(contracts::NativeUninstallSuccess::RestartRequired);
  // RestartRequired still counts as completed, with all 8 planned bytes released as an estimate
  // and the restart flagged.
  EXPECT_EQ(restart.actions,
            (std::vector<u::ApplicationUninstallActionResult>{
                {"component-1", u::ApplicationComponentKind::NativeInstaller,
                 u::ApplicationUninstallActionStatus::Completed, std::nullopt, 8, 8}}));
  EXPECT_EQ(restart.releasedBytes, 8u);
  EXPECT_EQ(restart.affectedItemCount, 1u);
  EXPECT_TRUE(restart.releasedBytesIsEstimate);
  EXPECT_TRUE(restart.restartRequired);
  EXPECT_FALSE(restart.dryRun);

  // This capture collects the log lines of both runs that follow.
  quillvane_test::LogCapture log;
  const auto declined = run(failed(Kind::UserCancelled));
  EXPECT_EQ(declined.actions[0].status, u::ApplicationUninstallActionStatus::Cancelled);
  // A declined elevation prompt is a cancellation with no reason. It logs both the worker's line
  // and the result's line.
  EXPECT_EQ(declined.actions[0].reason, std::nullopt);
  EXPECT_TRUE(
      log.contains("application_uninstall_native_execution_cancelled reason=elevation_prompt"));
  EXPECT_TRUE(log.contains(
      "application_uninstall_native_execution_result_cancelled reason=elevation_prompt"));

  const auto still_registered = run(failed(Kind::RegistrationChanged));
  EXPECT_EQ(still_registered.actions[0].status, u::ApplicationUninstallActionStatus::Failed);
  // A registration change during execution fails the component as ComponentChanged.
  EXPECT_EQ(still_registered.actions[0].reason, Reason::ComponentChanged);
  EXPECT_TRUE(log.contains(
      "application_uninstall_native_execution_result_failed reason=component_changed"));
}

} // namespace
