#pragma once
// Waiting for an uninstaller's whole process tree. The uninstaller is started
// below a holder process that is a child subreaper: a descendant whose parent
// exits is re-parented to the holder instead of init, so the holder reaps the
// whole tree and ends only when the last member has ended, with the exit code
// of the uninstaller itself. A pid reused by an unrelated process can never
// join: the holder only ever waits for its own descendants.
//
// The caller's wait stops early on cancellation or at its overall time-out;
// neither stops the uninstaller, which goes on with its holder.
//
// Threading: any thread; the child is set up with async-signal-safe calls only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillvane_platform::linux_host::native_uninstall {

struct TreeLaunch {
  std::vector<std::string> argv;        // argv[0] is an absolute program path
  std::vector<std::string> environment; // NAME=value
};

enum class TreeWaitEnd : std::uint8_t { ended, cancelled, timed_out, launch_failed };

struct TreeWaitResult {
  TreeWaitEnd end = TreeWaitEnd::launch_failed;
  int exit_code = -1;   // the uninstaller's, when ended (128+signal when killed)
  pid_t holder = -1;    // the holder's pid (also its process group)
  int launch_error = 0; // errno of a failed launch
};

// Starts the holder with the program and waits, polling every 50 ms for the
// cancellation check.
TreeWaitResult run_and_wait_for_tree(const TreeLaunch& launch,
                                     const std::function<bool()>& cancelled,
                                     std::chrono::milliseconds overall_timeout);

// Start time of a process in clock ticks since boot (/proc/<pid>/stat), or
// none when it is gone.
std::optional<std::uint64_t> process_start_time(pid_t pid);
// True when `child` started no earlier than `parent`: a pid reused after the
// parent started cannot be its child.
bool started_after(pid_t child, pid_t parent);

} // namespace quillvane_platform::linux_host::native_uninstall
