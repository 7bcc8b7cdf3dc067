#pragma once
// Running Windows programs of the user's Wine prefix: where Wine is, the
// environment a program of the prefix gets, whose rights it runs with, and the
// wait for the prefix's Wine server after an uninstaller has ended.
//
// A prefix belongs to one user and Wine runs only as that user. While this
// program runs as root, every program of the prefix (and every command of the
// user's own) therefore runs as the owner of the prefix, its rights dropped in
// the child; a prefix whose owner cannot be read is refused. Otherwise the
// program runs with this process's rights.
//
// The environment is built from a short list of this process's variables (the
// search path, the locale, the display, the user's folders), never the whole
// environment: Wine turns Unix variables into Windows ones, and this program's
// own (a POSIX USERPROFILE, say) must not reach a Windows program.
//
// Threading: stateless; any thread.
#include "platform/command/process_tree.hpp"
#include "platform/contracts/uninstall_types.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_platform::linux_host::native_uninstall {

using command::end_tree;
using command::reap_holder_later;
using command::run_and_wait_for_tree;
using command::RunAs;
using command::TreeLaunch;
using command::TreeWaitEnd;
using command::TreeWaitResult;

// Debian's Wine: `wine` or `wine64` on PATH, else /usr/lib/wine/wine64.
std::optional<std::filesystem::path> wine_program();
// The Wine server beside the Wine program, else `wineserver` on PATH.
std::optional<std::filesystem::path> wineserver_program(const std::filesystem::path& wine);

// Who a user-owned program runs as and what it inherits.
struct UserSession {
  bool rights_dropped = false; // this process is root and runs the program as another user
  std::optional<RunAs> run_as; // set when rights are dropped
  std::vector<std::string> environment;
};

// The session of the logged-in user for a program that is no Windows program
// (a package manager on PATH): the prefix's owner while this process is root.
// Failures: native_failure with the errno of reading the prefix or the owner.
contracts::NativeResult<UserSession> logged_in_user_session();

struct PrefixSession {
  std::filesystem::path prefix;
  std::filesystem::path wine;
  UserSession user;
};

// The prefix's session: unsupported without Wine, native_failure 2 without a
// prefix folder.
contracts::NativeResult<PrefixSession> prefix_session();

// The environment of a program of the prefix, from this process's environment.
std::vector<std::string> prefix_environment(const std::filesystem::path& prefix,
                                            const std::optional<RunAs>& run_as);

// A process that serves the prefix rather than one program: the Wine server
// and the services a session starts (services.exe, winedevice.exe,
// plugplay.exe, svchost.exe, rpcss.exe, explorer.exe of the system folder),
// by the program name Wine gives them.
bool is_wine_background_process(pid_t pid);

// Waits, at most `bound`, for the prefix's Wine server to end (it writes the
// registry files when it does); `settled` is asked about every half second and
// ends the wait early when true. Answers true when the server ended or
// `settled` held.
bool wait_for_wine_server(const PrefixSession& session, std::chrono::milliseconds bound,
                          const std::function<bool()>& settled);

} // namespace quillvane_platform::linux_host::native_uninstall
