#pragma once
// Waiting for an uninstaller's whole process tree. The uninstaller is started
// below a holder process that is a child subreaper: a descendant whose parent
// exits is re-parented to the holder instead of init, so the holder reaps the
// whole tree and ends only when the last member has ended, with the exit code
// of the uninstaller itself.
//
// While it waits, the caller also follows the tree in /proc to count its
// members. A member is known by its pid and its start time: a process joins
// only when its parent is a member (the same pid with the same start time) and
// it started no earlier than that parent, so a pid that an unrelated process
// reused never brings its own children in.
//
// The caller's wait stops early on cancellation or at its overall time-out;
// neither stops the program, which goes on with its holder, until the caller
// ends the tree (end_tree): the controlled runner does at a time-out, a
// cancellation and once the program has ended, an uninstaller's wait does not.
//
// The program runs with the rights that the rule of rights.hpp gives it (the
// user of `run_as`, when set, is the user it must run as); a program the rule
// refuses is not started.
//
// The holder's standard streams are the null device and it keeps no other
// descriptor of this process; the program's standard output and error are the
// given descriptors (else the null device), and it starts with the default
// signal dispositions and an empty signal mask.
//
// Threading: any thread; the children are set up with async-signal-safe calls
// only.
#include "platform/command/rights.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace quillvane_platform::command {

struct TreeLaunch {
  std::vector<std::string> argv;        // argv[0] is an absolute program path
  std::vector<std::string> environment; // NAME=value
  std::optional<RunAs> run_as;          // the user it must run as; none: as the rule picks
  // Members that do not hold the wait (a Wine prefix's own services, which
  // the first Windows program of a session starts and which live as long as
  // the prefix's server): once the program has ended and only such members
  // are left, twice in a row, the wait ends and the holder is reaped later.
  std::function<bool(pid_t)> background;
  std::string command_id = "outside-program"; // names the launch in a refusal line
  int stdout_fd = -1;                         // the program's standard output, else null
  int stderr_fd = -1;                         // the program's standard error, else null
  std::string working_directory;              // empty: this process's
  // The wait ends as soon as the program itself has ended; the caller ends
  // the rest of the tree with end_tree.
  bool end_with_program = false;
  std::chrono::milliseconds poll_interval{50};
};

enum class TreeWaitEnd : std::uint8_t { Ended, Cancelled, TimedOut, LaunchFailed };

struct TreeWaitResult {
  TreeWaitEnd end = TreeWaitEnd::LaunchFailed;
  int exit_code = -1;                   // the uninstaller's, when ended (128+signal when killed)
  pid_t holder = -1;                    // the holder's pid (also its process group)
  pid_t program = -1;                   // the uninstaller's pid
  int launch_error = 0;                 // errno of a failed launch
  std::optional<RightsRefusal> refused; // the rule refused the program
  bool holder_reaped = false;           // the holder has ended and was reaped
  // Members seen besides the holder and the uninstaller itself.
  std::uint64_t descendant_count = 0;
  bool background_left = false; // ended with background members still running
};

// Starts the holder with the program and waits, polling every poll_interval (50 ms) for the
// cancellation check and following the tree in /proc every 200 ms. `started`
// is called once the program runs.
TreeWaitResult run_and_wait_for_tree(const TreeLaunch& launch,
                                     const std::function<bool()>& cancelled,
                                     std::chrono::milliseconds overall_timeout,
                                     const std::function<void()>& started = {});

// Reaps a holder that a wait has left running, on a detached thread, once it ends.
void reap_holder_later(pid_t holder);

// Kills every member of the holder's tree, however far it went (a process
// that left the process group or the session included), until the holder has
// reaped them all, then reaps the holder. False when members were still left
// after `bound` (the holder is killed and reaped all the same).
bool end_tree(pid_t holder, std::chrono::milliseconds bound = std::chrono::seconds(5));

// One process as /proc/<pid>/stat shows it.
struct ProcessRecord {
  pid_t pid = 0;
  pid_t parent = 0;
  std::uint64_t start_time = 0; // clock ticks since boot
};

// The members of one tree, by pid and start time. It only grows.
class ProcessTreeMembers {
public:
  explicit ProcessTreeMembers(ProcessRecord root);
  // Adds, in repeated passes until a pass adds nothing, every process whose
  // parent is a member and that started no earlier than it.
  void grow(const std::vector<ProcessRecord>& snapshot);
  bool contains(pid_t pid, std::uint64_t start_time) const;
  // Every process that ever joined, the root included.
  std::size_t size() const { return joined_; }

private:
  std::unordered_map<pid_t, std::uint64_t> members_; // pid -> start time
  std::size_t joined_ = 0;
};

} // namespace quillvane_platform::command
