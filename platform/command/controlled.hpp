#pragma once
// Controlled child processes: programs that features run to learn about the
// system, started exactly as inspected and kept on a short leash.
//
// - The program is a regular file with an execute bit (an ELF binary or a "#!"
//   script) whose identity (canonical path, device, inode, size, birth and
//   modification times) still matches what was inspected before.
// - It runs with the rights the rule of rights.hpp gives it (as root: root's
//   only for a program that root owns in folders no one else may change, else
//   its owner's, dropped in the child) or is refused (error "refused").
// - Standard input is /dev/null; standard output and standard error are
//   close-on-exec pipes read by two threads. The child runs below a holder
//   that is a child subreaper (process_tree.hpp), so nothing it starts can
//   leave the tree, not even by leaving its process group or session.
// - A time-out, a cancellation or an output cap kills the whole tree; once the
//   program has ended, its output is drained for a bounded time and whatever
//   it left running is killed too, so a grandchild can never hang the call
//   nor outlive it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_platform::command {

struct ExecutableIdentity {
  std::filesystem::path path;           // canonical path
  std::optional<std::int64_t> created;  // birth time, ns since 1970; none when unknown or earlier
  std::optional<std::int64_t> modified; // last write, ns since 1970; none when earlier
  std::uint64_t file_index = 0;         // inode number
  std::uint64_t volume_serial = 0;      // device number of the file system
  std::uint64_t size = 0;

  friend bool operator==(const ExecutableIdentity&, const ExecutableIdentity&) = default;
};

enum class EnvironmentPolicy : std::uint8_t { Inherit = 0, Isolated = 1 };

struct ControlledCommand {
  std::string command_id; // used only in logs
  ExecutableIdentity executable;
  std::vector<std::string> arguments;
  EnvironmentPolicy environment_policy = EnvironmentPolicy::Isolated;
  std::uint64_t stdout_cap = 0;
  std::uint64_t stderr_cap = 0;
  std::chrono::nanoseconds timeout{0};
  std::function<bool()> is_cancelled; // may be empty: never cancelled
};

struct ControlledCommandOutput {
  std::string stdout_data; // at most stdout_cap bytes
  std::uint64_t stderr_bytes = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint32_t exit_code = 0; // 128 + signal number for a child ended by a signal
};

enum class ControlledCommandError : std::uint8_t {
  InvalidExecutable = 0,
  ExecutableChanged = 1,
  SpawnFailed = 2,
  ReaderFailed = 3,
  WaitFailed = 4,
  Cancelled = 5,
  TimedOut = 6,
  OutputLimitExceeded = 7,
  Refused = 8, // the rights rule refused the program (see rights.hpp)
};

std::string_view controlled_command_error_word(ControlledCommandError error);

// The variables a child keeps under the isolated policy, in this order (each
// only when the back end has it); every XDG_* variable comes after TMPDIR.
extern const std::vector<std::string_view> kIsolatedEnvironmentNames;

// The identity of the file at an absolute path, or none.
std::optional<ExecutableIdentity> read_file_identity(const std::filesystem::path& path);

// Reads the identity again and answers the path to start when nothing changed
// and the file is an executable.
std::expected<std::filesystem::path, ControlledCommandError>
verify_executable_identity(const ExecutableIdentity& expected);

std::expected<ControlledCommandOutput, ControlledCommandError>
run_controlled_command(const ControlledCommand& command);

} // namespace quillvane_platform::command
