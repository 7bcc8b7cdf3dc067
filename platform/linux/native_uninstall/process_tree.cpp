#include "platform/linux/native_uninstall/process_tree.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillvane_platform::linux_host::native_uninstall {

namespace {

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

// In the holder (after fork): only async-signal-safe calls.
[[noreturn]] void hold(char* const* argv, char* const* envp, int error_pipe) {
  ::setpgid(0, 0);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    const int error = errno;
    (void)!::write(error_pipe, &error, sizeof error);
    ::_exit(127);
  }
  const pid_t program = ::fork();
  if (program < 0) {
    const int error = errno;
    (void)!::write(error_pipe, &error, sizeof error);
    ::_exit(127);
  }
  if (program == 0) {
    ::execve(argv[0], argv, envp);
    const int error = errno;
    (void)!::write(error_pipe, &error, sizeof error);
    ::_exit(127);
  }
  ::close(error_pipe);
  int program_status = 0;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0) {
      if (errno == EINTR) continue;
      break; // ECHILD: the whole tree has ended
    }
    if (ended == program) program_status = status;
  }
  ::_exit(decoded_status(program_status) & 0xff);
}

} // namespace

TreeWaitResult run_and_wait_for_tree(const TreeLaunch& launch,
                                     const std::function<bool()>& cancelled,
                                     std::chrono::milliseconds overall_timeout) {
  TreeWaitResult result;
  if (launch.argv.empty()) {
    result.launch_error = EINVAL;
    return result;
  }
  auto argv_texts = launch.argv;
  auto env_texts = launch.environment;
  const auto argv = pointers(argv_texts);
  const auto envp = pointers(env_texts);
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
    hold(argv.data(), envp.data(), pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  result.holder = holder;
  int error = 0;
  ssize_t got;
  do
    got = ::read(pipe_fds[0], &error, sizeof error);
  while (got < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  if (got == sizeof error) {
    ::waitpid(holder, nullptr, 0);
    result.launch_error = error;
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + overall_timeout;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(holder, &status, WNOHANG);
    if (ended == holder) {
      result.end = TreeWaitEnd::ended;
      result.exit_code = decoded_status(status);
      return result;
    }
    if (cancelled && cancelled()) {
      result.end = TreeWaitEnd::cancelled;
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result.end = TreeWaitEnd::timed_out;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Field 3 (state) follows the command; the start time is field 22.
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return std::nullopt;
}

bool started_after(pid_t child, pid_t parent) {
  const auto child_start = process_start_time(child);
  const auto parent_start = process_start_time(parent);
  return child_start && parent_start && *child_start >= *parent_start;
}

} // namespace quillvane_platform::linux_host::native_uninstall
