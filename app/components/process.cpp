/*
 * Carries out restart and exit. `ProcessControl` holds the start's arguments and a before-exit
 * hook guarded by a mutex. `restart` and `exit_process` both run that hook, log and flush before
 * leaving. Restart prepares the process for `execv` of /proc/self/exe by marking descriptors
 * close-on-exec and emptying the signal mask, and it returns only if exec fails.
 */
#include "app/components/process.hpp"

#include "app/components/single_instance.hpp"
#include "platform/support/logging.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quillvane_lib::components::process {
namespace {

using quillvane_platform::logging::LogLine;

const quillvane_platform::logging::Logger& process_log() {
  static const quillvane_platform::logging::Logger kLog("quillvane_lib::components::process");
  return kLog;
}

void flush_output() {
  quillvane_platform::logging::flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

// A fresh start inherits nothing but the standard streams: the listening
// socket of the browser transport, for one, must not keep its port bound.
void close_inherited_on_exec() {
  // CLOSE_RANGE_CLOEXEC marks descriptors 3 and up instead of closing them, so they stay usable if
  // exec fails. The /proc scan below covers kernels without close_range.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return;
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    // atoi of "." and ".." gives 0, which fd > 2 excludes. The scan's own descriptor is left
    // alone, because closedir closes it.
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::closedir(folder);
}

} // namespace

void ProcessControl::set_before_exit(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  before_exit_ = std::move(hook);
}

void ProcessControl::run_before_exit() const {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called outside it, so a hook that calls `set_before_exit` does not
    // deadlock.
    hook = before_exit_;
  }
  if (hook) hook();
}

std::expected<void, std::string> restart(const AppHandle& app) {
  auto control = app->state<ProcessControl>();
  if (!control || control->startup_arguments().empty()) {
    return std::unexpected(std::string("the arguments of the start are not known"));
  }
  std::vector<std::string> arguments = control->startup_arguments();
  // execv takes non-const char*, hence the mutable copy `arguments`, which outlives the call; the
  // array ends with a null pointer.
  std::vector<char*> argv;
  for (auto& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  control->run_before_exit();
  // The new image claims the single instance itself.
  if (auto guard = app->state<single_instance::InstanceGuard>()) guard->release();
  process_log().info(LogLine("process_restart_requested"));
  flush_output();
  close_inherited_on_exec();
  sigset_t none;
  sigemptyset(&none);
  // The signal mask survives exec, so it is emptied to keep the new image from starting with
  // signals blocked.
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execv("/proc/self/exe", argv.data());
  const int error = errno;
  const std::string text = std::string("failed to restart: ") + std::strerror(error) +
                           " (os error " + std::to_string(error) + ")";
  process_log().error(LogLine("process_restart_failed").field("error", text));
  return std::unexpected(text);
}

namespace {
// Ends the process with `code` (its low eight bits are the exit status).
void exit_process(const AppHandle& app, int code) {
  if (auto control = app->state<ProcessControl>()) control->run_before_exit();
  process_log().info(LogLine("process_exit_requested").field("code", code));
  flush_output();
  // _Exit skips atexit handlers and static destructors, so the flush above is the last output. For
  // example, code 256 exits with status 0 and -1 with 255.
  std::_Exit(code & 0xff);
}
} // namespace

std::optional<std::expected<std::string, std::string>>
run_command(const AppHandle& app, std::string_view command,
            const ipc::json::CommandArguments& args) {
  if (command == "restart") {
    auto restarted = restart(app);
    if (!restarted) return std::unexpected(restarted.error());
    return std::string("null");
  }
  if (command == "exit") {
    auto code = ipc::json::read_argument(args, "exit", "code", ipc::json::read_i32);
    if (!code) return std::unexpected(std::move(code.error()));
    // Does not return, so the command gets no answer.
    exit_process(app, *code);
  }
  return std::nullopt;
}

} // namespace quillvane_lib::components::process
