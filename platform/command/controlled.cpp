/*
 * Starts a program only once its recorded file identity reads the same again, then runs it below a
 * process-tree holder while two threads drain its standard output and standard error.
 * run_controlled_command works in a fixed order: verification, two pipes and a stop eventfd, the
 * reader threads, the launch description, then run_and_wait_for_tree, whose started callback
 * closes this side's write ends. The readers raise a shared limit flag that the wait polls along
 * with cancellation. The way the wait ended decides whether the tree is killed before or after a
 * bounded drain, and reader errors, caps and outcome become one result and one log line.
 */
#include "platform/command/controlled.hpp"

#include "platform/command/process_tree.hpp"
#include "platform/error.hpp"
#include "platform/linux/directory_reader.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// The process environment, read both for the inherit policy and for collecting XDG_* variables
// under the isolated one.
extern char** environ;

namespace quillvane_platform::command {

namespace {

using quillvane_platform::support::saturating_add;

using quillvane_platform::linux_host::directory_reader::UniqueFd;
using quillvane_platform::logging::LogLine;

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_platform::command::controlled");
  return kLogger;
}

// Each read takes at most this many bytes.
constexpr std::size_t kReadChunk = 16 * 1024;
// The up-front reserve for kept output stops here, so a large cap does not allocate its whole size
// before anything arrives.
constexpr std::size_t kReserveLimit = 64 * 1024;
// Handed to the tree waiter as the time between its checks of the holder, the cancellation and the
// limit flag.
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// How long the readers may still drain the pipes once the outcome is known.
// Whatever still holds a pipe open after that (a grandchild that left the
// process group) is no longer waited for.
constexpr auto kDrainBound = std::chrono::seconds(2);

// One warning per failed stage, with the errno turned into text for the digest.
void log_stage(const std::string& command_id, std::string_view stage, int error_code) {
  log().warn(LogLine("controlled_command_error")
                 .field("command_id", command_id)
                 .field("stage", stage)
                 .error_digest("error_digest", io_error_text(error_code)));
}

// Times before 1970 give none. Example: 2 seconds and 5 nanoseconds give 2'000'000'005.
std::optional<std::int64_t> nanoseconds_since_epoch(std::int64_t seconds,
                                                    std::uint32_t nanoseconds) {
  if (seconds < 0) return std::nullopt;
  return seconds * 1'000'000'000 + static_cast<std::int64_t>(nanoseconds);
}

// One per pipe. Only the stdout state keeps bytes; the stderr state only counts them. count is the
// saturating total ever read, which may pass cap. read_error holds the errno that stopped reading,
// and abnormal marks an exception. done is set exactly once, when the thread has finished with the
// pipe.
struct ReaderState {
  UniqueFd pipe;
  std::uint64_t cap = 0;
  bool keep = false;
  std::string data;
  std::uint64_t count = 0;
  int read_error = 0;
  bool abnormal = false;
  std::promise<void> done;
};

// Reads one pipe to its end (or until told to stop), keeping what fits under the
// cap and counting everything; passing the cap raises the shared limit flag but
// reading goes on, so the child never blocks on a full pipe.
void read_command_output(ReaderState& state, const std::shared_ptr<std::atomic<bool>>& limit,
                         int stop_fd, const char* thread_name) {
  try {
    std::string os_name(thread_name);
    // Linux thread names hold 15 characters plus the terminator, so both
    // "quillvane-command-stdout" and "quillvane-command-stderr" become "quillvane-comma".
    os_name.resize(std::min<std::size_t>(os_name.size(), 15));
    pthread_setname_np(pthread_self(), os_name.c_str());
    // Reserves min(cap, 64 KiB): a cap of 1 MiB reserves 64 KiB, and a cap of 100 reserves 100.
    if (state.keep)
      state.data.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(state.cap, kReserveLimit)));
    std::unique_ptr<char[]> chunk(new char[kReadChunk]);
    for (;;) {
      // With no time-out, poll waits on the pipe and on the stop eventfd together, so writing to
      // the eventfd wakes a reader that would otherwise wait on a pipe a grandchild still holds
      // open.
      pollfd fds[2] = {{state.pipe.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        state.read_error = errno;
        break;
      }
      // Stop is tested before reading, so once it is signalled, bytes still in the pipe are left
      // unread.
      if ((fds[1].revents & POLLIN) != 0) break; // the drain was cut off
      const ssize_t got = ::read(state.pipe.get(), chunk.get(), kReadChunk);
      // End of file comes only after every write end is closed: this side's, the program's, and
      // those of anything it started.
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        state.read_error = errno;
        break;
      }
      const auto length = static_cast<std::uint64_t>(got);
      // Keeps only what still fits. Example: cap 10, 8 kept, a 5-byte chunk appends 2 and count
      // becomes 13; 13 > 10 raises the flag. Exactly 10 bytes would not.
      if (state.keep && state.data.size() < state.cap) {
        const auto room = state.cap - state.data.size();
        state.data.append(chunk.get(), static_cast<std::size_t>(std::min(room, length)));
      }
      state.count = saturating_add(state.count, length);
      if (state.count > state.cap) limit->store(true);
    }
  } catch (...) {
    // An exception still falls through to closing the pipe and setting done, so the drain wait and
    // the join do not hang.
    state.abnormal = true;
  }
  state.pipe.reset();
  state.done.set_value();
}

// Two empty values are equal; an empty and a filled one are not.
bool same_optional(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// Requires a regular file with an execute bit that this process may execute, opened without
// following a final symlink, whose first bytes are the ELF magic or "#!". A file of 2 or 3 bytes
// can pass only as a script.
bool looks_executable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 0111) == 0 || ::access(path.c_str(), X_OK) != 0) return false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  unsigned char head[4] = {};
  ssize_t got;
  do {
    got = ::read(fd.get(), head, sizeof head);
  } while (got < 0 && errno == EINTR);
  if (got >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
    return true;
  return got >= 2 && head[0] == '#' && head[1] == '!';
}

// The temp directory when it resolves to an absolute path, else the root.
std::filesystem::path isolated_working_directory() {
  std::error_code error;
  auto temp = std::filesystem::temp_directory_path(error);
  if (!error && temp.is_absolute()) return temp;
  return "/";
}

// Named variables come in list order and only when set. Then every XDG_* entry that holds '=' is
// sorted and inserted before WINEPREFIX, or appended when WINEPREFIX is unset because find_if then
// returns end: PATH, HOME, TMPDIR, XDG_A, XDG_B, WINEPREFIX.
std::vector<std::string> isolated_environment() {
  std::vector<std::string> out;
  for (const auto name : kIsolatedEnvironmentNames) {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str())) out.push_back(key + "=" + value);
  }
  std::vector<std::string> xdg;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (std::strncmp(*entry, "XDG_", 4) == 0 && std::strchr(*entry, '=') != nullptr)
      xdg.emplace_back(*entry);
  }
  std::sort(xdg.begin(), xdg.end());
  // XDG_* goes after TMPDIR and before WINEPREFIX.
  auto wine = std::find_if(out.begin(), out.end(),
                           [](const std::string& v) { return v.starts_with("WINEPREFIX="); });
  out.insert(wine, xdg.begin(), xdg.end());
  return out;
}

} // namespace

// This order is the order of the isolated environment.
const std::vector<std::string_view> kIsolatedEnvironmentNames = {
    "PATH", "HOME", "USER", "LANG", "LC_ALL", "TMPDIR", "WINEPREFIX"};

namespace {
// Every value other than Inherit reads "isolated".
std::string_view environment_policy_word(EnvironmentPolicy policy) {
  return policy == EnvironmentPolicy::Inherit ? "inherit" : "isolated";
}
} // namespace

std::string_view controlled_command_error_word(ControlledCommandError error) {
  switch (error) {
  case ControlledCommandError::InvalidExecutable: return "invalidExecutable";
  case ControlledCommandError::ExecutableChanged: return "executableChanged";
  case ControlledCommandError::SpawnFailed: return "spawnFailed";
  case ControlledCommandError::ReaderFailed: return "readerFailed";
  case ControlledCommandError::WaitFailed: return "waitFailed";
  case ControlledCommandError::Cancelled: return "cancelled";
  case ControlledCommandError::TimedOut: return "timedOut";
  case ControlledCommandError::OutputLimitExceeded: return "outputLimitExceeded";
  case ControlledCommandError::Refused: return "refused";
  }
  // Reached only for a value outside the enumerators.
  return "spawnFailed";
}

// realpath resolves every symlink, so statx reads the final file, and a directory is refused.
// created stays empty when the file system reports no birth time.
std::optional<ExecutableIdentity> read_file_identity(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(path.c_str(), nullptr),
                                                        &std::free);
  if (!canonical) return std::nullopt;
  struct statx sx {};
  if (::statx(AT_FDCWD, canonical.get(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
              &sx) != 0) {
    return std::nullopt;
  }
  if (S_ISDIR(sx.stx_mode) || S_ISLNK(sx.stx_mode)) return std::nullopt;
  ExecutableIdentity identity;
  identity.path = canonical.get();
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    identity.created = nanoseconds_since_epoch(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  }
  identity.modified = nanoseconds_since_epoch(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  identity.file_index = sx.stx_ino;
  // Major in the high 32 bits and minor in the low: major 8 and minor 1 give 0x0000000800000001.
  identity.volume_serial = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  identity.size = sx.stx_size;
  return identity;
}

// A changed size, inode, device or time, or a recorded path that now resolves elsewhere, gives
// ExecutableChanged; a file that can no longer be read gives InvalidExecutable. The recorded path
// is returned, not a freshly resolved one.
std::expected<std::filesystem::path, ControlledCommandError>
verify_executable_identity(const ExecutableIdentity& expected) {
  const auto fresh = read_file_identity(expected.path);
  if (!fresh) return std::unexpected(ControlledCommandError::InvalidExecutable);
  if (fresh->size != expected.size || !support::paths_equal(fresh->path, expected.path) ||
      !same_optional(fresh->created, expected.created) ||
      !same_optional(fresh->modified, expected.modified) ||
      fresh->volume_serial != expected.volume_serial || fresh->file_index != expected.file_index) {
    return std::unexpected(ControlledCommandError::ExecutableChanged);
  }
  if (!looks_executable(expected.path))
    return std::unexpected(ControlledCommandError::InvalidExecutable);
  return expected.path;
}

std::expected<ControlledCommandOutput, ControlledCommandError>
run_controlled_command(const ControlledCommand& command) {
  auto verified = verify_executable_identity(command.executable);
  if (!verified) return std::unexpected(verified.error());
  // An empty is_cancelled counts as never cancelled.
  const auto cancelled = [&] { return command.is_cancelled && command.is_cancelled(); };
  if (cancelled()) return std::unexpected(ControlledCommandError::Cancelled);
  // The clock starts before the pipes, so elapsed_ms covers setup, wait and drain.
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&] { return quillvane_platform::support::elapsed_ms(start); };

  const std::string program = verified->string();

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    log_stage(command.command_id, "spawn", errno);
    return std::unexpected(ControlledCommandError::SpawnFailed);
  }
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  // If this pipe fails, the UniqueFds of the first pipe close it on return.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    log_stage(command.command_id, "spawn", errno);
    return std::unexpected(ControlledCommandError::SpawnFailed);
  }
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  auto limit = std::make_shared<std::atomic<bool>>(false);
  // Without the eventfd the readers never start, and the call ends as ReaderFailed.
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ReaderState out_state, err_state;
  out_state.pipe = std::move(out_read);
  out_state.cap = command.stdout_cap;
  out_state.keep = true;
  err_state.pipe = std::move(err_read);
  err_state.cap = command.stderr_cap;
  // The futures are taken before the threads exist. The states live on this stack, so every later
  // return joins both threads first.
  auto out_done = out_state.done.get_future();
  auto err_done = err_state.done.get_future();
  std::thread out_thread, err_thread;
  bool readers_started = stop.valid();
  if (readers_started) {
    try {
      out_thread = std::thread(read_command_output, std::ref(out_state), limit, stop.get(),
                               "quillvane-command-stdout");
      err_thread = std::thread(read_command_output, std::ref(err_state), limit, stop.get(),
                               "quillvane-command-stderr");
    } catch (...) {
      readers_started = false;
    }
  }
  const auto stop_readers = [&] {
    const std::uint64_t one = 1;
    // Adding 1 makes the eventfd readable for both readers at once; the result of write is
    // ignored.
    if (stop.valid()) (void)!::write(stop.get(), &one, sizeof one);
  };
  const auto join_readers = [&] {
    if (out_thread.joinable()) out_thread.join();
    if (err_thread.joinable()) err_thread.join();
  };
  if (!readers_started) {
    stop_readers();
    join_readers();
    return std::unexpected(ControlledCommandError::ReaderFailed);
  }

  // The program runs below a holder that reaps its whole tree; the rights rule
  // is applied there. The wait ends when the program has ended or at the first
  // of a cancellation, the output cap and the time-out.
  TreeLaunch launch;
  // argv[0] is the verified path, not the caller's spelling of it.
  launch.argv.push_back(program);
  launch.argv.insert(launch.argv.end(), command.arguments.begin(), command.arguments.end());
  if (command.environment_policy == EnvironmentPolicy::Isolated) {
    launch.environment = isolated_environment();
    launch.working_directory = isolated_working_directory().string();
  } else {
    // Under the inherit policy the working directory stays empty, so the program starts in this
    // process's current directory.
    for (char** entry = environ; entry && *entry; ++entry)
      launch.environment.emplace_back(*entry);
  }
  launch.command_id = command.command_id;
  launch.stdout_fd = out_write.get();
  launch.stderr_fd = err_write.get();
  // The wait ends when the program exits, without waiting for what it started.
  launch.end_with_program = true;
  launch.poll_interval = kPollInterval;
  // The limit flag counts as a cancellation, which is why Cancelled is told apart below. The
  // time-out is truncated to milliseconds, so 1'500'000 ns waits 1 ms.
  const auto waited = run_and_wait_for_tree(
      launch, [&] { return cancelled() || limit->load(); },
      std::chrono::duration_cast<std::chrono::milliseconds>(command.timeout),
      [&] {
        // Runs once the program has started, after the holder holds its own copies; closing this
        // side's copies lets the readers see end of file when the tree lets go.
        out_write.reset();
        err_write.reset();
      });
  // Also closes the write ends when the launch failed before the callback ran; a second reset does
  // nothing.
  out_write.reset();
  err_write.reset();
  // One 2-second deadline is shared by both readers. If either has not finished by then, both are
  // told to stop, then both are joined.
  const auto drain = [&] {
    const auto drain_deadline = std::chrono::steady_clock::now() + kDrainBound;
    if (out_done.wait_until(drain_deadline) != std::future_status::ready ||
        err_done.wait_until(drain_deadline) != std::future_status::ready) {
      stop_readers();
    }
    join_readers();
  };

  std::optional<ControlledCommandError> failure;
  std::uint32_t exit_code = 0;
  switch (waited.end) {
  case TreeWaitEnd::LaunchFailed:
    stop_readers();
    join_readers();
    if (waited.refused) return std::unexpected(ControlledCommandError::Refused);
    log_stage(command.command_id, "spawn", waited.launch_error);
    return std::unexpected(ControlledCommandError::SpawnFailed);
  case TreeWaitEnd::Ended:
    // A negative status (neither exited nor signalled) is reported as 0.
    exit_code = static_cast<std::uint32_t>(std::max(waited.exit_code, 0));
    // What the program left behind may still finish its output, briefly;
    // then whatever is left of its tree goes.
    drain();
    // The holder lives while anything it reaps is still running; end_tree kills that remainder,
    // and its failure turns a completed run into WaitFailed.
    if (!waited.holder_reaped && !end_tree(waited.holder)) {
      failure = ControlledCommandError::WaitFailed;
    }
    break;
  case TreeWaitEnd::Cancelled:
  case TreeWaitEnd::TimedOut:
    // A time-out wins. Otherwise the limit flag decides, so a run that was cancelled and also
    // passed a cap reports OutputLimitExceeded.
    failure = waited.end == TreeWaitEnd::TimedOut ? ControlledCommandError::TimedOut
              : limit->load()                     ? ControlledCommandError::OutputLimitExceeded
                                                  : ControlledCommandError::Cancelled;
    // The tree is killed before draining, so its pipe ends close and the readers reach end of file
    // early.
    if (!end_tree(waited.holder)) log_stage(command.command_id, "end_tree", ESRCH);
    drain();
    break;
  }
  // Reader failures replace every other outcome, a time-out included.
  for (const ReaderState* state : {&out_state, &err_state}) {
    if (state->abnormal) return std::unexpected(ControlledCommandError::ReaderFailed);
    if (state->read_error != 0) {
      log_stage(command.command_id, "read", state->read_error);
      return std::unexpected(ControlledCommandError::ReaderFailed);
    }
  }
  // Catches bytes that passed a cap after the wait had already ended, such as the last chunk read
  // during the drain.
  if (!failure && (out_state.count > out_state.cap || err_state.count > err_state.cap)) {
    failure = ControlledCommandError::OutputLimitExceeded;
  }

  const auto elapsed = elapsed_ms();
  LogLine line("controlled_command_finished");
  line.field("command_id", command.command_id)
      .field("environment_policy", environment_policy_word(command.environment_policy));
  if (failure) {
    line.field("status", controlled_command_error_word(*failure));
  } else {
    // A nonzero exit code is still "completed"; only success reports it.
    line.field("status", "completed").field("success", exit_code == 0);
  }
  line.field("stdout_bytes", out_state.count)
      .field("stderr_bytes", err_state.count)
      .field("elapsed_ms", elapsed);
  log().info(line);
  if (failure) return std::unexpected(*failure);
  // Only stdout's bytes are returned; stderr is returned as its count alone.
  return ControlledCommandOutput{std::move(out_state.data), err_state.count, elapsed, exit_code};
}

} // namespace quillvane_platform::command
