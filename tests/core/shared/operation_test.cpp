/*
 * Tests OperationCoordinator, which lets one operation run at a time through a lock file named
 * operation.lock in a runtime directory that a source function supplies. begin_operation returns a
 * guard that carries an id, a kind and a cancellation token, and dropping the guard logs
 * operation_finished with a status taken from the token and the completed flag. To reach another
 * process, the test binary re-spawns itself with two environment variables set. In the child, a
 * static initializer sees those variables, tries to begin an operation, writes the outcome to a
 * report file and exits before any test runs. Each coordinator numbers its own operations from 1,
 * and failed begins consume no id.
 */
#include "core/shared/operation.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace quillvane_core::shared;
using quillvane_platform::logging::Level;
namespace fs = std::filesystem;

// The spawned child inherits this process's whole environment, so it runs under the same sandbox,
// plus the two helper variables.
extern char** environ;

namespace {

// Log target expected on every operation_finished line.
constexpr const char* kTarget = "quillvane_core::shared::operation";
// The child switches into second-process mode only when both this variable and kHelperReport are
// set.
constexpr const char* kHelperRuntime = "QUILLVANE_TEST_LOCK_HELPER_RUNTIME";
constexpr const char* kHelperReport = "QUILLVANE_TEST_LOCK_HELPER_REPORT";

// Wraps a fixed path in a source that always succeeds; the lambda holds its own copy of the path.
RuntimeDirectorySource directory(const fs::path& runtime) {
  return [runtime]() -> CoreResult<fs::path> { return runtime; };
}

// The runtime directory shared by these tests, under the sandbox root.
fs::path runtime_dir() {
  return quillvane_test::sandbox_root() / "runtime" / "quillvane";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs this test binary again as a second process (see g_second_process).
int run_second_process(const fs::path& runtime, const fs::path& report) {
  // Copies every current environment entry first, so the helper variables are added to it and
  // nothing is lost.
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry)
    env_text.emplace_back(*entry);
  // emplace_back returns the new string, so append builds NAME=value in place.
  env_text.emplace_back(kHelperRuntime).append("=").append(runtime.native());
  env_text.emplace_back(kHelperReport).append("=").append(report.native());
  // env points into the strings of env_text, so env_text must not grow or change after this point
  // or the pointers would dangle.
  std::vector<char*> env;
  for (auto& text : env_text)
    env.push_back(text.data());
  // posix_spawn needs a null-terminated environment array.
  env.push_back(nullptr);

  // /proc/self/exe re-executes this same binary; no test arguments are passed because the child
  // exits during static initialization.
  std::string program = "/proc/self/exe";
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  // A failed spawn, a failed wait and an abnormal exit all give -1, so a result of 0 means the
  // child ran and exited normally with status 0.
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// Started as the second process of SecondProcessIsRefusedWhileTheLockIsHeld,
// this binary begins an operation of kind duplicate_files against the given
// runtime directory, writes what happened to the report file and exits before
// any test runs.
const int kSecondProcess = [] {
  // In a normal test run neither variable is set, so the initializer returns 0 and does nothing.
  const char* runtime = std::getenv(kHelperRuntime);
  const char* report = std::getenv(kHelperReport);
  if (runtime == nullptr || report == nullptr) return 0;
  {
    OperationCoordinator coordinator(directory(runtime));
    auto guard = coordinator.begin_operation(OperationKind::DuplicateFiles);
    std::ofstream out(report);
    // On success the child reports its id and marks the operation completed before the guard
    // drops.
    if (guard) {
      out << "started " << guard->id();
      mark_operation_completed(*guard);
    } else {
      // On refusal the child writes the code word, a newline and the diagnostic, which is the form
      // the parent compares.
      out << core_error_code_word(guard.error().code) << "\n" << guard.error().diagnostic;
    }
  }
  // Exit status is 0 whatever happened. The parent learns the outcome only from the report and
  // treats any other status as a broken child.
  std::_Exit(0);
}();

TEST(OperationCoordinator, SecondProcessIsRefusedWhileTheLockIsHeld) {
  // The capture is created before begin_operation so the later operation_finished line is
  // recorded.
  quillvane_test::LogCapture logs;
  OperationCoordinator coordinator(directory(runtime_dir()));
  auto guard = coordinator.begin_operation(OperationKind::Analysis);
  // This guard holds the lock while the child is spawned.
  ASSERT_TRUE(guard.has_value()) << guard.error();
  EXPECT_TRUE(fs::is_regular_file(runtime_dir() / "operation.lock"));

  const fs::path report = quillvane_test::sandbox_root() / "report.txt";
  // The child's refusal names only the kind it requested, because its own coordinator knows of no
  // running operation. Contrast the in-process message in the next test, which names the running
  // kind and id.
  ASSERT_EQ(run_second_process(runtime_dir(), report), 0);
  EXPECT_EQ(read_file(report), "OperationBusy\nanother QuillVane operation is already running; "
                               "requested=duplicate_files");

  // The first process's operation is unaffected.
  EXPECT_FALSE(guard->token().is_cancelled());
  // Marking the guard completed makes the finish log status=completed. Moving the guard into a
  // local that dies at once then ends the operation and frees the lock.
  mark_operation_completed(*guard);
  { auto finished = std::move(*guard); }
  const auto finished = logs.events("operation_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(finished[0].text.starts_with(
      "operation_finished operation_id=1 operation_kind=analysis status=completed "
      "cancelled=false elapsed_ms="))
      << finished[0].text;

  // Released: the second process may begin now.
  ASSERT_EQ(run_second_process(runtime_dir(), report), 0);
  // The child's coordinator is new, so its first started operation is id 1 again.
  EXPECT_EQ(read_file(report), "started 1");
}

TEST(OperationCoordinator, BusyInProcessAndIdsConsumedOnlyByStartedOperations) {
  // A never-configured cell supplies the same error a source gets before storage paths are
  // configured.
  StoragePathsCell unconfigured;
  std::optional<fs::path> runtime;
  // The source reads `runtime` by reference, so the test can change the directory between begins
  // on the same coordinator.
  OperationCoordinator coordinator([&]() -> CoreResult<fs::path> {
    if (!runtime) return std::unexpected(unconfigured.get().error());
    return *runtime;
  });

  // The source's error reaches the caller unchanged: the diagnostic matches the cell's and the
  // code is operation_failed.
  auto failed = coordinator.begin_operation(OperationKind::Analysis);
  EXPECT_EQ(failed.error(),
            CoreError::operation_failed("application storage paths are not configured"));

  // A regular file used as the parent of the runtime directory makes directory creation fail with
  // ENOTDIR, whose OS text and number are appended to the diagnostic.
  const fs::path file = quillvane_test::sandbox_root() / "plain-file";
  quillvane_test::write_file(file, "");
  runtime = file / "runtime";
  failed = coordinator.begin_operation(OperationKind::Analysis);
  EXPECT_EQ(failed.error(), CoreError::operation_failed(
                                "failed to create the operation lock directory: Not a directory "
                                "(os error 20)"));

  // Another open file description of the same lock, as another instance has.
  runtime = runtime_dir();
  // `coordinator` itself holds no operation here, so its refusal names only the requested kind, as
  // in the other-process case.
  OperationCoordinator other(directory(runtime_dir()));
  auto held = other.begin_operation(OperationKind::Cleanup);
  ASSERT_TRUE(held.has_value()) << held.error();
  failed = coordinator.begin_operation(OperationKind::LargeFiles);
  EXPECT_EQ(failed.error(),
            (CoreError{CoreErrorCode::OperationBusy,
                       "another QuillVane operation is already running; requested=large_files",
                       std::nullopt}));
  { auto released = std::move(*held); }

  // Once the other coordinator's guard is gone, the lock is free again.
  auto first = coordinator.begin_operation(OperationKind::Analysis);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->id(), 1u); // no failed begin consumed an id
  // With its own operation running, the refusal names the running kind and its id, in the form
  // "analysis (1)", instead of the requested kind.
  failed = coordinator.begin_operation(OperationKind::LargeFiles);
  EXPECT_EQ(
      failed.error(),
      (CoreError{CoreErrorCode::OperationBusy,
                 "another QuillVane operation is already running: analysis (1)", std::nullopt}));
  { auto released = std::move(*first); }
  // The next started operation takes id 2: ids grow by one per started operation only.
  auto second = coordinator.begin_operation(OperationKind::PermanentDelete);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->id(), 2u);
}

TEST(OperationCoordinator, TheLockIsNeverReachedThroughALinkOrAForeignFolder) {
  OperationCoordinator coordinator(directory(runtime_dir()));
  // The directory must exist before a link can be placed inside it.
  fs::create_directories(runtime_dir());
  // A dangling link in the lock's place would otherwise create a file outside.
  const fs::path outside = quillvane_test::sandbox_root() / "outside.lock";
  // The link dangles because outside.lock does not exist, so an open that followed links with
  // create flags would make that file.
  fs::create_symlink(outside, runtime_dir() / "operation.lock");
  auto linked = coordinator.begin_operation(OperationKind::Analysis);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().diagnostic,
            "failed to open the operation lock: a symbolic link is in its place");
  // symlink_status is used so that even a dangling link at outside.lock would count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
  fs::remove(runtime_dir() / "operation.lock");

  ::chmod(runtime_dir().c_str(), 0733);
  // Mode 0733 lets group and others write, and the begin is refused before any lock file is
  // created.
  auto shared = coordinator.begin_operation(OperationKind::Analysis);
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().diagnostic, "failed to create the operation lock directory: the runtime "
                                       "folder is writable by other users");
  EXPECT_FALSE(fs::exists(runtime_dir() / "operation.lock"));

  ::chmod(runtime_dir().c_str(), 0755);
  // At 0755 the begin succeeds and leaves the directory at 0700.
  auto started = coordinator.begin_operation(OperationKind::Analysis);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(fs::status(runtime_dir()).permissions(), fs::perms::owner_all);
}

TEST(OperationCoordinator, FinishedStatusFollowsTokenThenCompletedFlag) {
  // One case per pair of cancel and complete flags, with the expected status text and log level.
  struct Case {
    bool cancel;
    bool complete;
    const char* status;
    Level level;
  };
  // Cancellation decides first and completion second: an operation that was neither cancelled nor
  // completed counts as failed and logs at Warn, while all other cases log at Info.
  const Case cases[] = {
      {false, true, "status=completed cancelled=false", Level::Info},
      {false, false, "status=failed cancelled=false", Level::Warn},
      {true, true, "status=cancelled cancelled=true", Level::Info},
      {true, false, "status=cancelled cancelled=true", Level::Info},
  };
  // One coordinator is reused across all cases; each guard is dropped at the end of its iteration,
  // so the next begin is not refused as busy.
  OperationCoordinator coordinator(directory(runtime_dir()));
  for (const auto& c : cases) {
    quillvane_test::LogCapture logs;
    auto guard = coordinator.begin_operation(OperationKind::Cleanup);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    // Cancelling by kind reaches the running Cleanup operation's token.
    if (c.cancel) coordinator.cancel_operation(OperationKind::Cleanup);
    if (c.complete) mark_operation_completed(*guard);
    // ensure_not_cancelled fails exactly when the token was cancelled; marking the operation
    // completed does not change that.
    EXPECT_EQ(ensure_not_cancelled(*guard).has_value(), !c.cancel);
    // The id is read before the guard is moved away.
    const std::uint64_t id = guard->id();
    { auto dropped = std::move(*guard); }
    const auto lines = logs.events("operation_finished");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, kTarget);
    EXPECT_EQ(lines[0].level, c.level) << c.status;
    // elapsed_ms varies from run to run, so only the prefix up to it is compared.
    EXPECT_TRUE(lines[0].text.starts_with("operation_finished operation_id=" + std::to_string(id) +
                                          " operation_kind=cleanup " + c.status + " elapsed_ms="))
        << lines[0].text;
  }
}

TEST(OperationCoordinator, CancellationByKindReachesOnlyItsKind) {
  // Configures the process-wide storage paths under the sandbox for the free begin_operation used
  // below.
  ASSERT_TRUE(
      configure_storage_paths(*storage_paths_from_roots(quillvane_test::sandbox_root() / "app",
                                                        quillvane_test::sandbox_root() / "app"))
          .has_value());
  using Entry = void (*)();
  // entries[k] is the cancel entry for the kind whose value is k, for k from 0 to 7.
  const Entry entries[] = {cancel_cleanup_scan_operation,
                           cancel_analysis_scan,
                           cancel_large_file_scan,
                           cancel_duplicate_scan,
                           cancel_application_scan,
                           cancel_applications,
                           cancel_application_leftover_cleanup,
                           cancel_cleanup};
  // The value 8 is also a kind, with no entry in this table, so all eight entries fire at it and
  // none may touch it.
  for (int running = 0; running <= 8; ++running) {
    const auto kind = static_cast<OperationKind>(running);
    quillvane_test::LogCapture logs;
    auto guard = begin_operation(kind);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    // The token taken from the guard shares its flag, so it sees cancels made after this point.
    const CancellationToken token = cancellation_token(*guard);
    for (int entry = 0; entry < 8; ++entry) {
      // Every other kind's entry fires first; none may cancel this operation or log a request.
      if (entry != running) entries[entry]();
    }
    EXPECT_FALSE(token.is_cancelled()) << operation_kind_word(kind);
    EXPECT_TRUE(logs.events("operation_cancel_requested").empty());
    if (running < 8) {
      // The kind's own entry cancels the token and logs one request line with the id and the kind
      // word.
      entries[running]();
      EXPECT_TRUE(token.is_cancelled());
      const auto requested = logs.events("operation_cancel_requested");
      ASSERT_EQ(requested.size(), 1u);
      EXPECT_EQ(requested[0].text,
                "operation_cancel_requested operation_id=" + std::to_string(guard->id()) +
                    " operation_kind=" + std::string(operation_kind_word(kind)));
      EXPECT_EQ(ensure_not_cancelled(*guard).error(), CoreError::cancelled());
    }
  }
  // With nothing running a cancel changes nothing and logs nothing.
  quillvane_test::LogCapture logs;
  // Every guard from the loop has been dropped, so nothing is running here.
  cancel_analysis_scan();
  EXPECT_TRUE(logs.lines().empty());
}

TEST(OperationCoordinator, AnExceptionInsideTheCoordinatorPoisonsIt) {
  bool fail = true;
  // Throwing from the source stands for any exception raised inside the coordinator.
  OperationCoordinator coordinator([&]() -> CoreResult<fs::path> {
    if (fail) throw std::runtime_error("storage lookup broke");
    return runtime_dir();
  });
  const CoreError unavailable =
      CoreError::operation_failed("the operation coordinator is temporarily unavailable");
  // The exception does not escape begin_operation; it becomes an operation_failed error and leaves
  // the coordinator poisoned.
  EXPECT_EQ(coordinator.begin_operation(OperationKind::Analysis).error(), unavailable);
  EXPECT_TRUE(coordinator.is_poisoned());

  fail = false; // permanent for the process, even once the cause is gone
  EXPECT_EQ(coordinator.begin_operation(OperationKind::Analysis).error(), unavailable);
  quillvane_test::LogCapture logs;
  // On a poisoned coordinator a cancel only logs a warning naming the kind and the poisoned
  // reason.
  coordinator.cancel_operation(OperationKind::Analysis);
  const auto lines = logs.events("operation_cancel_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Warn);
  EXPECT_EQ(lines[0].text,
            "operation_cancel_failed operation_kind=analysis reason=coordinator_poisoned");
}

TEST(CancellationToken, SharedFlag) {
  // `copy` is a reference to the same token, and cancel() can be called through a const reference.
  CancellationToken first;
  const CancellationToken& copy = first;
  // The check is taken before cancelling yet reads the shared flag, so it reports the later
  // cancel.
  const auto check = first.as_check();
  EXPECT_FALSE(check());
  copy.cancel();
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_TRUE(check());
}
