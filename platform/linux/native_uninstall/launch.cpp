/*
 * Starts uninstall programs as supervised process trees and turns how they end into an exit code
 * or a NativeFailure. Each launcher builds a TreeLaunch (argv, environment, optional user to run
 * as, executor kind) and hands it to wait_for_tree, which calls run_and_wait_for_tree with a time
 * limit. launch_through_shell and launch_tool_through_shell go through shell_launch, which adds
 * the requested, started and finished log lines. run_as_logged_in_user and
 * run_in_this_process_context wait directly. Windows programs run behind the session's wine
 * binary, and their parameter text is split by Windows command-line rules.
 */
#include "platform/linux/native_uninstall/launch.hpp"

#include "platform/command/rights.hpp"
#include "platform/linux/inventory/installer_products.hpp"
#include "platform/linux/inventory/windows_paths.hpp"
#include "platform/linux/known_directories.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quillvane_platform::linux_host::native_uninstall {

namespace {
// Declared ahead so that wait_for_tree can map a launch errno before the definition further down.
std::uint32_t native_code_of_errno(int error);
} // namespace

namespace fs = std::filesystem;
using contracts::failure;
using contracts::NativeUninstallFailure;
using contracts::NativeUninstallFailureKind;

namespace {

const logging::Logger& logger() {
  static const logging::Logger kLog("quillvane_platform::windows::native_uninstall");
  return kLog;
}

// A Windows program runs as the prefix's owner. A prefix that root owns gives
// its programs root's rights, so there the prefix and the program must be
// root's and closed to everyone else, as the rights rule asks of any program.
bool windows_program_may_run(const PrefixSession& session, std::string_view file) {
  // There is nothing to check when the program runs as another user or this process is not root.
  // Only root launching without a run-as user needs the ownership check.
  if (session.user.run_as || ::geteuid() != 0) return true;
  // A Windows drive path is mapped to its file inside the prefix. A path that cannot be mapped
  // fails the check.
  const auto program = inventory::is_windows_drive_path(file)
                           ? inventory::linux_path_from_windows(file)
                           : std::optional<fs::path>(fs::path(file));
  const bool trusted =
      program && command::trusted_by_root(session.prefix) && command::trusted_by_root(*program);
  if (!trusted)
    command::log_rights_refusal("windows_program", command::RightsRefusal::RootProgramExposed);
  return trusted;
}

bool names_existing_file(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file passes. Relative paths are rejected before any
  // lookup.
  return path.is_absolute() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// launched is false only when the tree never started. descendant_count feeds the finish log line.
struct WaitAnswer {
  contracts::NativeResult<std::uint32_t> answer;
  bool launched = false;
  std::uint64_t descendant_count = 0;
};

// Runs the tree and turns its end into an exit code or a failure; a wait that
// gave up leaves the tree to a reaper.
WaitAnswer wait_for_tree(const TreeLaunch& launch, std::chrono::milliseconds time_limit,
                         const std::function<void()>& started) {
  const auto result = run_and_wait_for_tree(launch, {}, time_limit, started);
  // A start failure maps its errno to a Windows code (ENOENT gives 2) and reports launched =
  // false, so callers log it as a launch failure.
  if (result.end == TreeWaitEnd::LaunchFailed) {
    return {std::unexpected(failure(NativeUninstallFailureKind::NativeFailure,
                                    native_code_of_errno(result.launch_error))),
            false, 0};
  }
  // Any end other than Ended hands the still-held tree to reap_holder_later and answers
  // kErrorTimeout, with launched = true.
  if (result.end != TreeWaitEnd::Ended) {
    reap_holder_later(result.holder);
    return {std::unexpected(failure(NativeUninstallFailureKind::NativeFailure, kErrorTimeout)),
            true, result.descendant_count};
  }
  // A negative exit code has no code to pass on and answers kNoNativeCode.
  if (result.exit_code < 0) {
    return {std::unexpected(
                failure(NativeUninstallFailureKind::NativeFailure, contracts::kNoNativeCode)),
            true, result.descendant_count};
  }
  return {static_cast<std::uint32_t>(result.exit_code), true, result.descendant_count};
}

void log_tree_finished(const WaitAnswer& waited, std::chrono::steady_clock::time_point since) {
  // Writes a line only for a tree that produced an exit code; the callers log failures.
  if (!waited.answer) return;
  logger().debug(logging::LogLine("windows_uninstaller_process_tree_finished")
                     .field("descendant_count", waited.descendant_count)
                     .field("elapsed_ms", support::elapsed_ms(since)));
}

} // namespace

// Example: "C:\Apps\x.exe" /S gives C:\Apps\x.exe and /S. The quotes toggle quoting mode, and a
// backslash not followed by a quote stays literal.
std::vector<std::string> split_windows_arguments(std::string_view text) {
  std::vector<std::string> arguments;
  std::string current;
  bool in_argument = false;
  bool quoted = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    // Unquoted whitespace ends the current argument, and a run of whitespace yields no empty
    // arguments.
    if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      if (in_argument) arguments.push_back(std::exchange(current, {}));
      in_argument = false;
      ++at;
      continue;
    }
    // This is set before the character is examined, so a bare "" still yields one empty argument.
    in_argument = true;
    if (c == '\\') {
      std::size_t run = 0;
      while (at < text.size() && text[at] == '\\') {
        ++run;
        ++at;
      }
      // A backslash run before a quote follows the Windows rule. 2n backslashes give n and leave
      // the quote to toggle quoting, while 2n+1 give n plus a literal quote. So a\"b gives a"b.
      if (at < text.size() && text[at] == '"') {
        current.append(run / 2, '\\');
        if (run % 2 == 1) {
          current.push_back('"');
          ++at;
        }
      } else {
        // Backslashes not followed by a quote are copied unchanged.
        current.append(run, '\\');
      }
      continue;
    }
    if (c == '"') {
      // Inside quotes, a doubled quote is one literal quote and quoting stays on.
      if (quoted && at + 1 < text.size() && text[at + 1] == '"') {
        current.push_back('"');
        at += 2;
        continue;
      }
      quoted = !quoted;
      ++at;
      continue;
    }
    current.push_back(c);
    ++at;
  }
  if (in_argument) arguments.push_back(std::move(current));
  return arguments;
}

std::string quote_command_line_argument(std::string_view text) {
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

namespace {
// The failure word of a failure ("native_failure", ...) and its code text
// ("none" unless native_failure).
std::string_view failure_word(const NativeUninstallFailure& failed) {
  return inventory::native_uninstall_failure_word(failed.kind);
}

std::string native_code_text(const NativeUninstallFailure& failed) {
  // Only NativeFailure carries a code; every other kind logs "none".
  if (failed.kind != NativeUninstallFailureKind::NativeFailure) return "none";
  return std::to_string(failed.native_code);
}

// The Windows error code that stands for an errno value of a failed launch
// (2 for a missing file, 5 for refused access, 193 for a file that is no
// program), 31 for one without an equivalent.
std::uint32_t native_code_of_errno(int error) {
  switch (error) {
  case ENOENT: return 2;
  case ENOTDIR: return 3;
  case EACCES:
  case EPERM: return 5;
  case ENOMEM: return 8;
  case ENOEXEC: return 193;
  case E2BIG: return 206;
  // Any errno not listed, EINVAL for example, gets kNoNativeCode.
  default: return contracts::kNoNativeCode;
  }
}

// A shell launch with its log lines; `prepare` builds the launch or fails the request.
template <typename Prepare>
contracts::NativeResult<std::uint32_t> shell_launch(std::string_view executor_kind, bool elevate,
                                                    std::chrono::milliseconds time_limit,
                                                    const Prepare& prepare) {
  // Every elapsed_ms field in these lines counts from this point, so the times include preparing
  // the launch.
  const auto start = std::chrono::steady_clock::now();
  // In this function elevate only chooses the logged launch mode; prepare builds the launch
  // itself.
  const std::string_view mode = elevate ? "runas" : "shell_default";
  logger().info(logging::LogLine("application_uninstall_shell_launch_requested")
                    .field("executor_kind", executor_kind)
                    .field("launch_mode", mode));
  const auto launch_failed = [&](const NativeUninstallFailure& failed) {
    logger().warn(logging::LogLine("application_uninstall_shell_launch_failed")
                      .field("executor_kind", executor_kind)
                      .field("launch_mode", mode)
                      .field("stage", "request")
                      .field("native_code", native_code_text(failed))
                      .field("elapsed_ms", support::elapsed_ms(start)));
    return std::unexpected(failed);
  };
  // A failure while preparing and a failure to start are both logged as launch failures with stage
  // "request".
  const contracts::NativeResult<TreeLaunch> launch = prepare();
  if (!launch) return launch_failed(launch.error());
  const auto tree_start = std::chrono::steady_clock::now();
  const auto waited = wait_for_tree(*launch, time_limit, [&] {
    logger().info(logging::LogLine("application_uninstall_shell_process_started")
                      .field("executor_kind", executor_kind)
                      .field("launch_mode", mode)
                      .field("elapsed_ms", support::elapsed_ms(start)));
  });
  // A tree that never started is a launch failure. A tree that started but did not exit normally
  // is logged as a wait failure below.
  if (!waited.launched) return launch_failed(waited.answer.error());
  log_tree_finished(waited, tree_start);
  if (!waited.answer) {
    logger().warn(logging::LogLine("application_uninstall_shell_process_wait_failed")
                      .field("executor_kind", executor_kind)
                      .field("launch_mode", mode)
                      .field("platform_error", failure_word(waited.answer.error()))
                      .field("native_code", native_code_text(waited.answer.error()))
                      .field("elapsed_ms", support::elapsed_ms(start)));
    return waited.answer;
  }
  logger().info(logging::LogLine("application_uninstall_shell_process_finished")
                    .field("executor_kind", executor_kind)
                    .field("launch_mode", mode)
                    .field("exit_code", *waited.answer)
                    .field("elapsed_ms", support::elapsed_ms(start)));
  return waited.answer;
}

} // namespace

contracts::NativeResult<std::uint32_t>
launch_through_shell(std::string_view file, std::string_view parameters,
                     std::string_view executor_kind, bool elevate,
                     const std::vector<std::string>& extra_environment,
                     std::chrono::milliseconds time_limit) {
  return shell_launch(
      executor_kind, elevate, time_limit, [&]() -> contracts::NativeResult<TreeLaunch> {
        // The prefix session supplies the wine binary, the environment and the run-as user.
        // Without a session nothing is launched.
        const auto session = prefix_session();
        if (!session) return std::unexpected(session.error());
        if (!windows_program_may_run(*session, file)) {
          // 5 is the same code that an EACCES launch error maps to.
          return std::unexpected(failure(NativeUninstallFailureKind::NativeFailure, 5));
        }
        // argv is the wine binary, then the Windows program, then its parameters split by Windows
        // rules.
        TreeLaunch launch{{session->wine.string(), std::string(file)},
                          session->user.environment,
                          session->user.run_as,
                          is_wine_background_process,
                          std::string(executor_kind)};
        // Extra variables are appended after the session's own environment.
        launch.environment.insert(launch.environment.end(), extra_environment.begin(),
                                  extra_environment.end());
        for (auto& argument : split_windows_arguments(parameters))
          launch.argv.push_back(std::move(argument));
        return launch;
      });
}

contracts::NativeResult<std::uint32_t>
launch_tool_through_shell(const fs::path& executable, const std::vector<std::string>& arguments,
                          std::string_view executor_kind, bool elevate,
                          std::chrono::milliseconds time_limit) {
  return shell_launch(
      executor_kind, elevate, time_limit, [&]() -> contracts::NativeResult<TreeLaunch> {
        // A tool on PATH gets the prefix environment (built from an empty path when no prefix is
        // known) and no run-as user.
        TreeLaunch launch{{executable.string()},
                          prefix_environment(wine_prefix().value_or(fs::path()), std::nullopt),
                          std::nullopt,
                          {},
                          std::string(executor_kind)};
        launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
        return launch;
      });
}

contracts::NativeResult<std::uint32_t>
run_as_logged_in_user(const fs::path& executable, const std::vector<std::string>& arguments,
                      std::string_view executor_kind, std::chrono::milliseconds time_limit) {
  const auto start = std::chrono::steady_clock::now();
  // Whether this process is root changes only the logged context. The run-as user comes from the
  // session.
  const std::string_view context = ::geteuid() == 0 ? "interactive_shell" : "current_process";
  logger().info(logging::LogLine("application_uninstall_user_command_requested")
                    .field("executor_kind", executor_kind)
                    .field("launch_context", context));
  const auto stage_failed = [&](std::string_view stage, const NativeUninstallFailure& failed) {
    logger().warn(logging::LogLine("application_uninstall_shell_user_context_failed")
                      .field("stage", stage)
                      .field("native_code", native_code_text(failed)));
  };
  const auto answer = [&](contracts::NativeResult<std::uint32_t> result) {
    if (result) {
      logger().info(logging::LogLine("application_uninstall_user_command_finished")
                        .field("executor_kind", executor_kind)
                        .field("launch_context", context)
                        .field("exit_code", *result)
                        .field("elapsed_ms", support::elapsed_ms(start)));
    } else {
      logger().warn(logging::LogLine("application_uninstall_user_command_failed")
                        .field("executor_kind", executor_kind)
                        .field("launch_context", context)
                        .field("platform_error", failure_word(result.error()))
                        .field("native_code", native_code_text(result.error()))
                        .field("elapsed_ms", support::elapsed_ms(start)));
    }
    return result;
  };
  // While this process is root, the user is the owner of the prefix; without
  // one there is nobody to run the command as, and it is refused.
  const auto session = logged_in_user_session();
  // If there is no user to run as, the failure is logged at stage shell_process_identity and
  // returned unchanged.
  if (!session) {
    stage_failed("shell_process_identity", session.error());
    return answer(std::unexpected(session.error()));
  }
  // An executable that is not an existing absolute regular file answers Unsupported, not
  // NativeFailure, and nothing starts.
  if (!names_existing_file(executable)) {
    return answer(std::unexpected(failure(NativeUninstallFailureKind::Unsupported)));
  }
  TreeLaunch launch{
      {executable.string()}, session->environment, session->run_as, {}, std::string(executor_kind)};
  launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
  const auto tree_start = std::chrono::steady_clock::now();
  const auto waited = wait_for_tree(launch, time_limit, {});
  // Only a start failure gets the process_create stage line. Every failure is also logged by
  // answer.
  if (!waited.launched) stage_failed("process_create", waited.answer.error());
  log_tree_finished(waited, tree_start);
  return answer(waited.answer);
}

contracts::NativeResult<std::uint32_t>
run_in_this_process_context(const fs::path& executable, const std::vector<std::string>& arguments,
                            std::chrono::milliseconds time_limit) {
  // Runs with no run-as user and the prefix environment, tagged windows_winget. Unlike the other
  // launchers it writes no request or failure lines, only log_tree_finished on success.
  TreeLaunch launch{{executable.string()},
                    prefix_environment(wine_prefix().value_or(fs::path()), std::nullopt),
                    std::nullopt,
                    {},
                    "windows_winget"};
  launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
  const auto tree_start = std::chrono::steady_clock::now();
  const auto waited = wait_for_tree(launch, time_limit, {});
  log_tree_finished(waited, tree_start);
  return waited.answer;
}

} // namespace quillvane_platform::linux_host::native_uninstall
