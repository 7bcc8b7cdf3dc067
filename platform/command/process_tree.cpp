#include "platform/command/process_tree.hpp"

#include "platform/support/fd_io.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillvane_platform::command {

namespace {
std::vector<ProcessRecord> snapshot_processes();
} // namespace

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr int kPollsPerSnapshot = 4; // the tree is followed every 200 ms
constexpr int kErrorChannel = 3;     // the holder's and the program's end of the pipe
constexpr int kProgramOut = 4;       // the program's standard output, in the holder
constexpr int kProgramErr = 5;       // the program's standard error, in the holder
constexpr int kFirstFree = 10;       // descriptors are moved above the fixed ones first

// What the holder tells the caller, one record per write (atomic below PIPE_BUF).
struct HolderMessage {
  std::int32_t kind = 0;
  std::int32_t value = 0;
};
constexpr std::int32_t kProgramStarted = 1; // value: its pid
constexpr std::int32_t kLaunchFailed = 2;   // value: errno
constexpr std::int32_t kProgramExited = 3;  // value: its decoded status

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (auto& text : texts)
    list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

int decoded_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void send(int fd, std::int32_t kind, std::int32_t value) {
  const HolderMessage message{kind, value};
  (void)!::write(fd, &message, sizeof message);
}

[[noreturn]] void fail(int fd, int error) {
  send(fd, kLaunchFailed, error);
  ::_exit(127);
}

// The standard streams become the null device, the pipe becomes descriptor 3,
// the program's output and error 4 and 5 (the null device when not given),
// and nothing else of this process stays open.
void isolate_descriptors(int pipe_end, int out_fd, int err_fd) {
  const int null_fd = ::fcntl(::open("/dev/null", O_RDWR | O_CLOEXEC), F_DUPFD_CLOEXEC, kFirstFree);
  const int channel = ::fcntl(pipe_end, F_DUPFD_CLOEXEC, kFirstFree);
  const int out = out_fd >= 0 ? ::fcntl(out_fd, F_DUPFD_CLOEXEC, kFirstFree) : null_fd;
  const int err = err_fd >= 0 ? ::fcntl(err_fd, F_DUPFD_CLOEXEC, kFirstFree) : null_fd;
  if (null_fd < 0 || channel < 0 || out < 0 || err < 0) ::_exit(127);
  for (int fd = 0; fd < 3; ++fd)
    ::dup2(null_fd, fd);
  if (::dup3(channel, kErrorChannel, O_CLOEXEC) < 0 || ::dup3(out, kProgramOut, O_CLOEXEC) < 0 ||
      ::dup3(err, kProgramErr, O_CLOEXEC) < 0) {
    ::_exit(127);
  }
  ::syscall(SYS_close_range, kProgramErr + 1, ~0U, 0);
}

void set_disposition(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

void reset_signals() {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) set_disposition(signal, SIG_DFL);
  }
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

struct ChildPlan {
  const char* path;              // what is executed: the program's canonical path
  const char* working_directory; // null: unchanged
  char* const* argv;
  char* const* envp;
  const RunAs* run_as;
  const gid_t* groups;
  std::size_t group_count;
};

[[noreturn]] void start_program(const ChildPlan& plan, int exec_error) {
  set_disposition(SIGPIPE, SIG_DFL);
  if (::dup2(kProgramOut, 1) < 0 || ::dup2(kProgramErr, 2) < 0) fail(exec_error, errno);
  // Before the rights go: the folder may be one only this process can enter.
  if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0) {
    fail(exec_error, errno);
  }
  if (plan.run_as != nullptr) {
    if (::setgroups(plan.group_count, plan.groups) != 0) fail(exec_error, errno);
    if (::setgid(plan.run_as->gid) != 0) fail(exec_error, errno);
    if (::setuid(plan.run_as->uid) != 0) fail(exec_error, errno);
  }
  ::execve(plan.path, plan.argv, plan.envp);
  fail(exec_error, errno);
}

// In the holder (after fork): only async-signal-safe calls. The holder tells
// the caller when the program has started (or could not) and when it has
// ended, and ends itself once the last member of the tree has ended.
[[noreturn]] void hold(const ChildPlan& plan, int pipe_end, int out_fd, int err_fd) {
  isolate_descriptors(pipe_end, out_fd, err_fd);
  reset_signals();
  // The caller may stop listening; the holder still reaps the tree.
  set_disposition(SIGPIPE, SIG_IGN);
  ::setpgid(0, 0);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(kErrorChannel, errno);
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) fail(kErrorChannel, errno);
  const pid_t program = ::fork();
  if (program < 0) fail(kErrorChannel, errno);
  if (program == 0) start_program(plan, exec_pipe[1]);
  ::close(exec_pipe[1]);
  // Only the program holds its output: the reader sees the end once it (and
  // whatever it started) is done.
  ::close(kProgramOut);
  ::close(kProgramErr);
  HolderMessage exec_failure;
  ssize_t got;
  do
    got = ::read(exec_pipe[0], &exec_failure, sizeof exec_failure);
  while (got < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_failure)) {
    send(kErrorChannel, kLaunchFailed, exec_failure.value);
    while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  send(kErrorChannel, kProgramStarted, program);
  int program_status = 0;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0) {
      if (errno == EINTR) continue;
      break; // ECHILD: the whole tree has ended
    }
    if (ended == program) {
      program_status = status;
      send(kErrorChannel, kProgramExited, decoded_status(status));
    }
  }
  ::_exit(decoded_status(program_status) & 0xff);
}

std::optional<HolderMessage> read_message(int fd) {
  for (;;) {
    HolderMessage message;
    const ssize_t got = ::read(fd, &message, sizeof message);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof message)) return std::nullopt;
    return message;
  }
}

std::optional<ProcessRecord> read_process_record(pid_t pid) {
  const auto read = support::fd_io::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& text = *read;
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
    if (const auto started = read_process_record(program); started && started->parent == holder) {
      program_ = *started;
      members_->grow({*started});
    }
  }
  void follow() {
    if (!members_) return;
    last_snapshot_ = snapshot_processes();
    if (!program_) {
      for (const auto& record : last_snapshot_) {
        if (record.parent == holder_.pid) program_ = record;
      }
    }
    members_->grow(last_snapshot_);
  }
  // True when every member alive besides the holder does not hold the wait.
  bool only_background_alive(const std::function<bool(pid_t)>& background) const {
    if (!members_) return false;
    for (const auto& record : last_snapshot_) {
      if (record.pid == holder_.pid || !members_->contains(record.pid, record.start_time)) continue;
      if (!background(record.pid)) return false;
    }
    return true;
  }
  std::uint64_t descendant_count() const {
    if (!members_) return 0;
    const std::size_t known = 1 + (program_ ? 1 : 0);
    return members_->size() > known ? members_->size() - known : 0;
  }

private:
  std::optional<ProcessTreeMembers> members_;
  ProcessRecord holder_;
  std::optional<ProcessRecord> program_;
  std::vector<ProcessRecord> last_snapshot_;
};

// The rule of rights.hpp for the launch: the rights to start with, or the refusal.
ProgramRights launch_rights(const TreeLaunch& launch) {
  const uid_t user = launch.run_as ? launch.run_as->uid : 0;
  auto rights = rights_for_program_as(launch.argv.front(), user);
  if (!rights) log_rights_refusal(launch.command_id, rights.error());
  return rights;
}

std::string canonical_text(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  return resolved ? std::string(resolved.get()) : path;
}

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
  const auto rights = launch_rights(launch);
  if (!rights) {
    // A program that is not there is a missing file, as its start would say.
    result.launch_error = rights.error() == RightsRefusal::Unreadable ? ENOENT : EPERM;
    result.refused = rights.error();
    return result;
  }
  const std::optional<RunAs>& run_as = *rights;
  const std::string path = canonical_text(launch.argv.front());
  auto argv_texts = launch.argv;
  auto env_texts = launch.environment;
  const auto argv = pointers(argv_texts);
  const auto envp = pointers(env_texts);
  const std::vector<gid_t> groups = run_as ? run_as->groups : std::vector<gid_t>{};
  const ChildPlan plan{path.c_str(),
                       launch.working_directory.empty() ? nullptr
                                                        : launch.working_directory.c_str(),
                       argv.data(),
                       envp.data(),
                       run_as ? &*run_as : nullptr,
                       groups.data(),
                       groups.size()};
  int pipe_fds[2];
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
    hold(plan, pipe_fds[1], launch.stdout_fd, launch.stderr_fd);
  }
  ::close(pipe_fds[1]);
  result.holder = holder;
  const int channel = pipe_fds[0];
  const auto first = read_message(channel);
  if (!first || first->kind != kProgramStarted) {
    ::close(channel);
    while (::waitpid(holder, nullptr, 0) < 0 && errno == EINTR) {
    }
    result.holder_reaped = true;
    result.launch_error = first && first->kind == kLaunchFailed ? first->value : ECHILD;
    return result;
  }
  result.program = first->value;
  ::fcntl(channel, F_SETFL, O_NONBLOCK);
  TreeFollower follower;
  if (!launch.end_with_program) follower.start(holder, result.program);
  if (started) started();
  std::optional<int> program_status;
  int quiet_snapshots = 0;
  const auto interval = std::max(launch.poll_interval, std::chrono::milliseconds(1));
  const auto polls_per_snapshot =
      std::max<long long>(1, (kPollInterval * kPollsPerSnapshot) / interval);
  const auto deadline = std::chrono::steady_clock::now() + overall_timeout;
  for (long long poll = 1;; ++poll) {
    while (const auto message = read_message(channel)) {
      if (message->kind == kProgramExited) program_status = message->value;
    }
    int status = 0;
    const pid_t ended = ::waitpid(holder, &status, WNOHANG);
    if (ended == holder) {
      result.end = TreeWaitEnd::Ended;
      result.exit_code = program_status ? *program_status : decoded_status(status);
      result.holder_reaped = true;
      break;
    }
    if (program_status && launch.end_with_program) {
      result.end = TreeWaitEnd::Ended;
      result.exit_code = *program_status;
      break;
    }
    if (cancelled && cancelled()) {
      result.end = TreeWaitEnd::Cancelled;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result.end = TreeWaitEnd::TimedOut;
      break;
    }
    if (!launch.end_with_program && poll % polls_per_snapshot == 0) {
      follower.follow();
      const bool quiet =
          program_status && launch.background && follower.only_background_alive(launch.background);
      quiet_snapshots = quiet ? quiet_snapshots + 1 : 0;
      if (quiet_snapshots >= 2) {
        // Only members that serve others are left (the prefix's own
        // services): the uninstaller's work is done; they end on their own.
        result.end = TreeWaitEnd::Ended;
        result.exit_code = *program_status;
        result.background_left = true;
        break;
      }
    }
    std::this_thread::sleep_for(interval);
  }
  ::close(channel);
  result.descendant_count = follower.descendant_count();
  if (result.background_left) reap_holder_later(holder);
  return result;
}

void reap_holder_later(pid_t holder) {
  if (holder <= 0) return;
  std::thread([holder] {
    while (::waitpid(holder, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

namespace {

// SIGKILL to a member, through a descriptor of the process itself, so that a
// pid another process took over meanwhile is never signalled.
void kill_member(const ProcessRecord& member) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, member.pid, 0));
  if (pidfd < 0) return;
  const auto now = read_process_record(member.pid);
  if (now && now->start_time == member.start_time) {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  }
  ::close(pidfd);
}

} // namespace

bool end_tree(pid_t holder, std::chrono::milliseconds bound) {
  if (holder <= 0) return true;
  const auto root = read_process_record(holder);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    pid_t ended;
    do
      ended = ::waitpid(holder, &status, WNOHANG);
    while (ended < 0 && errno == EINTR);
    // The holder ends once it has reaped the last member: the tree is gone.
    if (ended == holder || ended < 0) return true;
    if (root) {
      const auto snapshot = snapshot_processes();
      ProcessTreeMembers members(*root);
      members.grow(snapshot);
      for (const auto& record : snapshot) {
        if (record.pid != holder && members.contains(record.pid, record.start_time)) {
          kill_member(record);
        }
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(holder, SIGKILL);
  while (::waitpid(holder, nullptr, 0) < 0 && errno == EINTR) {
  }
  return false;
}

namespace {
// Every process of the system; processes that end while they are read are
// left out.
std::vector<ProcessRecord> snapshot_processes() {
  std::vector<ProcessRecord> records;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return records;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || end == entry->d_name || *end != '\0') continue;
    if (auto record = read_process_record(static_cast<pid_t>(pid))) records.push_back(*record);
  }
  ::closedir(proc);
  return records;
}
} // namespace

ProcessTreeMembers::ProcessTreeMembers(ProcessRecord root) {
  members_.emplace(root.pid, root.start_time);
  joined_ = 1;
}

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
      if (now != current.end() && now->second != parent->second) continue;
      if (record.start_time < parent->second) continue;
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

} // namespace quillvane_platform::command
