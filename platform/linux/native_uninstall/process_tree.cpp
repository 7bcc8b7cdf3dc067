/*
 * Runs a program below a holder process and follows the process tree it grows.
 * run_and_wait_for_tree builds argv, environment and credentials before forking, so the holder and
 * the program only make async-signal-safe calls; the holder reports the program's pid or a launch
 * errno over a pipe, then reaps every descendant as child subreaper and exits with the program's
 * status. The parent polls the holder, checks cancellation and the deadline, and every fourth poll
 * has TreeFollower grow a ProcessTreeMembers set from /proc snapshots. Members are keyed by pid
 * and start time, so a reused pid does not join.
 */
#include "platform/linux/native_uninstall/process_tree.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillvane_platform::linux_host::native_uninstall {

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(50);
constexpr int polls_per_snapshot = 4; // the tree is followed every 200 ms
// The holder and the program both write on this descriptor; it is close-on-exec, so a successful
// exec closes the program's copy without a message.
constexpr int error_channel = 3;      // the holder's and the program's end of the pipe

// What the holder tells the caller, one record per write (atomic below PIPE_BUF).
struct HolderMessage {
  std::int32_t kind = 0; // program_started or launch_failed
  std::int32_t value = 0;
};
constexpr std::int32_t program_started = 1;
constexpr std::int32_t launch_failed = 2;

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (auto& text : texts)
    list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

// Exit gives its code, death by signal gives 128 plus the signal (SIGKILL gives 137), anything
// else gives -1.
int decoded_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A failed or short write is ignored: the reader then sees end of file and treats the launch as
// failed.
void send(std::int32_t kind, std::int32_t value) {
  const HolderMessage message{kind, value};
  (void)!::write(error_channel, &message, sizeof message);
}

[[noreturn]] void fail_child(int error) {
  send(launch_failed, error);
  ::_exit(127);
}

// The standard streams become the null device, the pipe becomes descriptor 3
// and nothing else of this process stays open.
void isolate_descriptors(int pipe_end) {
  const int null_fd = ::open("/dev/null", O_RDWR);
  // Duplicating to 3 or above keeps the pipe from landing on 0–2, which the null device takes over
  // next; dup2 clears close-on-exec, so the flag is set again on 3 afterwards. close_range from 4
  // also drops the temporary copy and the null descriptor.
  const int moved = ::fcntl(pipe_end, F_DUPFD_CLOEXEC, error_channel);
  if (null_fd < 0 || moved < 0) ::_exit(127);
  for (int fd = 0; fd < 3; ++fd)
    ::dup2(null_fd, fd);
  if (moved != error_channel) ::dup2(moved, error_channel);
  ::fcntl(error_channel, F_SETFD, FD_CLOEXEC);
  ::syscall(SYS_close_range, error_channel + 1, ~0U, 0);
}

// Handlers and the blocked mask survive fork and are partly kept across exec, so both are reset to
// defaults before the program starts.
void reset_signals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &action, nullptr);
  }
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

struct ChildPlan {
  char* const* argv;
  char* const* envp;
  const RunAs* run_as;
  const gid_t* groups;
  std::size_t group_count;
};

// Groups are set first and the user last, because setuid gives up the right to change groups and
// group id.
[[noreturn]] void start_program(const ChildPlan& plan) {
  if (plan.run_as != nullptr) {
    if (::setgroups(plan.group_count, plan.groups) != 0) fail_child(errno);
    if (::setgid(plan.run_as->gid) != 0) fail_child(errno);
    if (::setuid(plan.run_as->uid) != 0) fail_child(errno);
  }
  ::execve(plan.argv[0], plan.argv, plan.envp);
  fail_child(errno);
}

// In the holder (after fork): only async-signal-safe calls.
[[noreturn]] void hold(const ChildPlan& plan, int pipe_end) {
  isolate_descriptors(pipe_end);
  reset_signals();
  ::setpgid(0, 0);
  // As subreaper the holder becomes the parent of orphaned descendants, so waitpid(-1) below reaps
  // the whole tree and returns ECHILD only once nothing of it is left.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail_child(errno);
  const pid_t program = ::fork();
  if (program < 0) fail_child(errno);
  if (program == 0) start_program(plan);
  // The holder closes its copy right away; the reader gets end of file once the program's copy is
  // closed too, by exec or by its exit.
  send(program_started, program);
  ::close(error_channel);
  int program_status = 0;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0) {
      if (errno == EINTR) continue;
      break; // ECHILD: the whole tree has ended
    }
    // Statuses of other descendants are reaped and dropped; only the program's status becomes the
    // holder's exit code, cut to one byte.
    if (ended == program) program_status = status;
  }
  ::_exit(decoded_status(program_status) & 0xff);
}

// Reads the holder's messages until every copy of the pipe is closed: the
// program has then been started (its copy closed on exec) or has failed.
void read_holder_messages(int fd, TreeWaitResult& result) {
  for (;;) {
    HolderMessage message;
    const ssize_t got = ::read(fd, &message, sizeof message);
    if (got < 0 && errno == EINTR) continue;
    // A short read or end of file ends reading; a first launch_failed wins over later ones.
    if (got != static_cast<ssize_t>(sizeof message)) return;
    if (message.kind == program_started) result.program = message.value;
    if (message.kind == launch_failed && result.launch_error == 0) {
      result.launch_error = message.value;
    }
  }
}

std::optional<ProcessRecord> read_process_record(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces and ')', so the last ')' ends it; the text two
  // characters later starts at field 3.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  ProcessRecord record{pid, 0, 0};
  std::string field;
  // Field 3 (state) follows the command; the parent is field 4, the start time 22.
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 4) record.parent = static_cast<pid_t>(std::strtol(field.c_str(), nullptr, 10));
    if (index == 22) {
      record.start_time = std::strtoull(field.c_str(), nullptr, 10);
      return record;
    }
  }
  return std::nullopt;
}

class TreeFollower {
public:
  void start(pid_t holder, pid_t program) {
    const auto root = read_process_record(holder);
    if (!root) return;
    members_.emplace(*root);
    holder_ = *root;
    // The program is taken only when its parent is still the holder; otherwise follow() looks for
    // it among the holder's direct children.
    if (const auto started = read_process_record(program); started && started->parent == holder) {
      program_ = *started;
      members_->grow({*started});
    }
  }
  void follow() {
    if (!members_) return;
    const auto snapshot = snapshot_processes();
    if (!program_) {
      for (const auto& record : snapshot) {
        if (record.parent == holder_.pid) program_ = record;
      }
    }
    members_->grow(snapshot);
  }
  // Members other than the holder and the program; e.g. 5 members with the program known gives 3.
  std::uint64_t descendant_count() const {
    if (!members_) return 0;
    const std::size_t known = 1 + (program_ ? 1 : 0);
    return members_->size() > known ? members_->size() - known : 0;
  }

private:
  std::optional<ProcessTreeMembers> members_;
  ProcessRecord holder_;
  std::optional<ProcessRecord> program_;
};

} // namespace

TreeWaitResult run_and_wait_for_tree(const TreeLaunch& launch,
                                     const std::function<bool()>& cancelled,
                                     std::chrono::milliseconds overall_timeout,
                                     const std::function<void()>& started) {
  TreeWaitResult result;
  if (launch.argv.empty()) {
    result.launch_error = EINVAL;
    return result;
  }
  // pointers() needs mutable strings, so argv and environment are copied and kept alive until the
  // fork has happened.
  auto argv_texts = launch.argv;
  auto env_texts = launch.environment;
  const auto argv = pointers(argv_texts);
  const auto envp = pointers(env_texts);
  const std::vector<gid_t> groups = launch.run_as ? launch.run_as->groups : std::vector<gid_t>{};
  const ChildPlan plan{argv.data(), envp.data(), launch.run_as ? &*launch.run_as : nullptr,
                       groups.data(), groups.size()};
  int pipe_fds[2];
  // O_CLOEXEC keeps the pipe out of anything else this process starts; the parent closes the write
  // end after fork so end of file can arrive.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.launch_error = errno;
    return result;
  }
  const pid_t holder = ::fork();
  if (holder < 0) {
    result.launch_error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return result;
  }
  if (holder == 0) {
    ::close(pipe_fds[0]);
    hold(plan, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  result.holder = holder;
  read_holder_messages(pipe_fds[0], result);
  ::close(pipe_fds[0]);
  // A missing program pid without an errno is reported as ECHILD; the holder has ended or is about
  // to, so the blocking wait reaps it.
  if (result.launch_error != 0 || result.program <= 0) {
    ::waitpid(holder, nullptr, 0);
    if (result.launch_error == 0) result.launch_error = ECHILD;
    return result;
  }
  TreeFollower follower;
  follower.start(holder, result.program);
  if (started) started();
  const auto deadline = std::chrono::steady_clock::now() + overall_timeout;
  // Ending is checked before cancellation and deadline, so a tree that ended is reported as ended;
  // with 50 ms polls a snapshot is taken every 200 ms.
  for (int poll = 1;; ++poll) {
    int status = 0;
    const pid_t ended = ::waitpid(holder, &status, WNOHANG);
    if (ended == holder) {
      result.end = TreeWaitEnd::ended;
      result.exit_code = decoded_status(status);
      break;
    }
    if (cancelled && cancelled()) {
      result.end = TreeWaitEnd::cancelled;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result.end = TreeWaitEnd::timed_out;
      break;
    }
    if (poll % polls_per_snapshot == 0) follower.follow();
    std::this_thread::sleep_for(poll_interval);
  }
  result.descendant_count = follower.descendant_count();
  return result;
}

// On cancellation or time-out the holder is still running; a detached thread waits for it so it
// does not stay a zombie.
void reap_holder_later(pid_t holder) {
  if (holder <= 0) return;
  std::thread([holder] {
    while (::waitpid(holder, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::vector<ProcessRecord> snapshot_processes() {
  std::vector<ProcessRecord> records;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return records;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only entries whose whole name is a positive number are processes; one that ends before its
    // stat file is read is skipped.
    if (pid <= 0 || end == entry->d_name || *end != '\0') continue;
    if (auto record = read_process_record(static_cast<pid_t>(pid))) records.push_back(*record);
  }
  ::closedir(proc);
  return records;
}

ProcessTreeMembers::ProcessTreeMembers(ProcessRecord root) {
  members_.emplace(root.pid, root.start_time);
  joined_ = 1;
}

// Repeats until a pass adds nothing, because a snapshot may list a grandchild before its parent
// joins.
void ProcessTreeMembers::grow(const std::vector<ProcessRecord>& snapshot) {
  // The start time each pid has now: a member whose pid another process took
  // over is no longer the parent of anything.
  std::unordered_map<pid_t, std::uint64_t> current;
  for (const auto& record : snapshot)
    current.emplace(record.pid, record.start_time);
  for (bool added = true; added;) {
    added = false;
    for (const auto& record : snapshot) {
      if (record.pid == record.parent || contains(record.pid, record.start_time)) continue;
      const auto parent = members_.find(record.parent);
      if (parent == members_.end()) continue;
      const auto now = current.find(record.parent);
      // A parent member whose pid now has another start time was replaced by an unrelated process,
      // so its children are not taken.
      if (now != current.end() && now->second != parent->second) continue;
      if (record.start_time < parent->second) continue;
      // insert_or_assign replaces a stale entry when a member's pid now belongs to a new process
      // that descends from the tree.
      members_.insert_or_assign(record.pid, record.start_time);
      ++joined_;
      added = true;
    }
  }
}

bool ProcessTreeMembers::contains(pid_t pid, std::uint64_t start_time) const {
  const auto member = members_.find(pid);
  return member != members_.end() && member->second == start_time;
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto record = read_process_record(pid);
  if (!record) return std::nullopt;
  return record->start_time;
}

// False when either process is gone.
bool started_after(pid_t child, pid_t parent) {
  const auto child_start = process_start_time(child);
  const auto parent_start = process_start_time(parent);
  return child_start && parent_start && *child_start >= *parent_start;
}

} // namespace quillvane_platform::linux_host::native_uninstall
