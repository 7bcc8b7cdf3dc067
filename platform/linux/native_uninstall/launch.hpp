#pragma once
// Starting an uninstaller and waiting for its whole process tree (see
// process_tree): a Windows program of the prefix through Wine (the shell
// launch, with or without the "runas" verb, which Wine does not have), or a
// program of the logged-in user. Both answer the exit code of the first
// process or a failure, and write the launch's log lines.
//
// An uninstaller is never killed. The wait is bounded by an overall time-out
// all the same: when it passes, the answer is native_failure 1460 (the
// time-out's Windows code) and the uninstaller goes on alone.
//
// Threading: blocks the calling thread; no shared state.
#include "platform/contracts/uninstall_types.hpp"
#include "platform/linux/native_uninstall/wine.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_platform::linux_host::native_uninstall {

inline constexpr std::uint32_t kErrorTimeout = 1460;
inline constexpr std::chrono::hours kUninstallerTimeLimit{2};

// Splits a Windows parameter text into arguments as the C runtime does:
// white space separates outside double quotes; 2n backslashes before a quote
// are n backslashes and the quote toggles quoting, 2n+1 are n and a literal
// quote; "" inside quotes is a literal quote. Wine joins them back into the
// program's command line, so a program reads the arguments it was registered
// with. Pure text: nothing is expanded.
std::vector<std::string> split_windows_arguments(std::string_view text);

// The standard Windows quoting of one command-line element: always quoted,
// inner quotes escaped, backslashes before a quote (or the end) doubled.
std::string quote_command_line_argument(std::string_view text);

// Starts a Windows program of the prefix: `file` as the registration names it
// (a drive path), `parameters` as registered. `elevate` only names the launch
// mode ("runas" or "shell_default"): the program runs as the prefix's owner.
// In a prefix that root owns, it runs only when the prefix and the program are
// closed to everyone but root (else native_failure 5).
contracts::NativeResult<std::uint32_t>
launch_through_shell(std::string_view file, std::string_view parameters,
                     std::string_view executor_kind, bool elevate,
                     const std::vector<std::string>& extra_environment = {},
                     std::chrono::milliseconds time_limit = kUninstallerTimeLimit);

// The shell launch of a package manager on PATH (Chocolatey), for "runas" as
// well, under the rights rule: while this process is root, with root's rights
// only when root owns the tool and every folder above it, else as the tool's
// owner, or refused (native_failure 5).
contracts::NativeResult<std::uint32_t>
launch_tool_through_shell(const std::filesystem::path& executable,
                          const std::vector<std::string>& arguments, std::string_view executor_kind,
                          bool elevate,
                          std::chrono::milliseconds time_limit = kUninstallerTimeLimit);

// Starts a program of the user (a package manager on PATH) as the logged-in
// user: with this process's rights, or, while it runs as root, as the owner of
// the prefix (launch context "interactive_shell"), which the program must
// belong to unless root owns it and its folders. The executable must be an
// absolute path of an existing file, else unsupported.
contracts::NativeResult<std::uint32_t>
run_as_logged_in_user(const std::filesystem::path& executable,
                      const std::vector<std::string>& arguments, std::string_view executor_kind,
                      std::chrono::milliseconds time_limit = kUninstallerTimeLimit);

// Starts a program in this process's context (a machine-wide winget removal),
// under the same rights rule.
contracts::NativeResult<std::uint32_t>
run_in_this_process_context(const std::filesystem::path& executable,
                            const std::vector<std::string>& arguments,
                            std::chrono::milliseconds time_limit = kUninstallerTimeLimit);

} // namespace quillvane_platform::linux_host::native_uninstall
