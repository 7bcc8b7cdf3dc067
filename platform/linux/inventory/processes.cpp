/*
 * Lists the numeric entries of a proc folder and reads each one's comm, cmdline and exe link into
 * a ProcessEntry with a derived entry text. A cancellation seen between entries fails the whole
 * snapshot. A listing error part way through instead ends it with the processes gathered so far.
 * For the entry text, a Wine loader's first argument is preferred, then the executable path, then
 * the short name.
 */
#include "platform/linux/inventory/processes.hpp"

#include "platform/error.hpp"
#include "platform/linux/inventory/windows_paths.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/fd_io.hpp"

#include <cerrno>
#include <charconv>
#include <system_error>

namespace quillvane_platform::linux_host::inventory {

namespace fs = std::filesystem;

namespace {

bool all_digits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Only the file name is compared, so a file with one of these names in any folder counts.
bool is_wine_loader(const std::string& executable) {
  const auto name = fs::path(executable).filename().string();
  return name == "wine" || name == "wine64" || name == "wine-preloader" ||
         name == "wine64-preloader";
}

// The entry text of one process (exposed for tests).
std::string process_entry_text(const contracts::ProcessEntry& process) {
  if (process.executable && is_wine_loader(*process.executable) && !process.command_line.empty()) {
    const auto& image = process.command_line.front();
    // A drive path whose drive has no Linux mapping falls through and is returned as written.
    if (is_windows_drive_path(image)) {
      if (auto linux_path = linux_path_from_windows(image)) return linux_path->string();
    }
    if (!image.empty()) return image;
  }
  if (process.executable && !process.executable->empty()) return *process.executable;
  return process.name;
}
} // namespace

std::expected<std::vector<contracts::ProcessEntry>, std::string>
capture_process_snapshot(const contracts::CancellationCheck& is_cancelled,
                         const fs::path& proc_root) {
  std::error_code error;
  fs::directory_iterator it(proc_root, error);
  if (error) {
    return std::unexpected("windows_process_snapshot_resolve_failed error=" +
                           io_error_text(error.value()));
  }
  std::vector<contracts::ProcessEntry> processes;
  // An increment error stops the walk without failing it.
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    if (is_cancelled && is_cancelled())
      return std::unexpected("windows_process_snapshot_failed reason=cancelled");
    const std::string pid_text = it->path().filename().string();
    if (!all_digits(pid_text)) continue;
    const fs::path folder = it->path();
    auto comm = support::fd_io::read_file(folder / "comm");
    auto cmdline = support::fd_io::read_file(folder / "cmdline");
    if (!comm || !cmdline) continue; // ended while it was read
    contracts::ProcessEntry process;
    // A digit string too large for the pid type fails here, and the entry is skipped.
    if (std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), process.pid).ec !=
        std::errc{}) {
      continue;
    }
    process.name = *comm;
    // comm ends with a newline, which is dropped.
    while (!process.name.empty() && process.name.back() == '\n')
      process.name.pop_back();
    std::error_code link_error;
    // If the link cannot be read, for example without permission to inspect the process, the
    // executable stays empty.
    const auto exe = fs::read_symlink(folder / "exe", link_error);
    if (!link_error) process.executable = exe.string();
    // Kernel threads have neither a command line nor an executable.
    if (cmdline->empty() && !process.executable) continue;
    std::size_t start = 0;
    // Arguments are NUL-terminated: "a\0b\0" gives "a" and "b". The empty piece after the final
    // NUL is not added, while empty arguments in the middle are kept.
    for (std::size_t i = 0; i <= cmdline->size(); ++i) {
      if (i == cmdline->size() || (*cmdline)[i] == '\0') {
        if (i > start || i < cmdline->size())
          process.command_line.push_back(cmdline->substr(start, i - start));
        start = i + 1;
      }
    }
    while (!process.command_line.empty() && process.command_line.back().empty())
      process.command_line.pop_back();
    process.entry = process_entry_text(process);
    // This skips a process whose derived text is empty, for example a blank comm with no usable
    // executable or argument.
    if (process.entry.empty()) continue;
    processes.push_back(std::move(process));
  }
  return processes;
}

} // namespace quillvane_platform::linux_host::inventory
