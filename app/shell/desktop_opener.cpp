#include "app/shell/desktop_opener.hpp"

#include "platform/error.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quillvane_lib::shell {
namespace {

// Splits PATH on ':' and tests each non-empty directory for an executable `name`; an unset or
// empty PATH finds nothing. For example, "/usr/bin::/bin" tests only /usr/bin/name and /bin/name.
bool on_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The target as the launcher receives it: unchanged, or a file:// address
// (of the absolute path, percent-encoded) when it begins with "-".
std::string opener_argument(const std::string& target) {
  if (!target.starts_with("-")) return target;
  std::error_code ec;
  // The error_code overload keeps a failing absolute() from throwing; lexically_normal removes "."
  // and ".." segments before encoding.
  const std::string absolute = std::filesystem::absolute(target, ec).lexically_normal().string();
  std::string uri = "file://";
  for (unsigned char c : absolute) {
    const bool plain = std::isalnum(c) != 0 || std::string_view("/-._~").find(
                                                   static_cast<char>(c)) != std::string_view::npos;
    uri += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return uri;
}
} // namespace

std::expected<void, std::string> open_with_desktop(const std::string& target,
                                                   std::chrono::milliseconds wait) {
  std::vector<std::string> argv;
  if (on_path("gio")) {
    argv = {"gio", "open", opener_argument(target)};
  } else {
    argv = {"xdg-open", opener_argument(target)};
  }
  // raw points into the strings held by argv, so argv must stay unchanged until the spawn has
  // returned.
  std::vector<char*> raw;
  for (auto& a : argv)
    raw.push_back(a.data());
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    return std::unexpected(std::string("spawn setup failed"));
  }
  // The child's stdin reads from /dev/null and its stdout and stderr write to it, so the launcher
  // never touches this process's terminal.
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  // posix_spawnp searches PATH for raw[0] and reports failure through its return value, not errno,
  // so rc is passed to io_error_text.
  const int rc = ::posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return std::unexpected("launch " + argv[0] + ": " + quillvane_platform::io_error_text(rc));
  }
  const auto give_up = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    // With WNOHANG the call returns 0 while the child runs, so this loop polls; a call interrupted
    // by a signal is retried at once.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status)) {
        return std::unexpected(
            fmt::format("{} failed with exit status {}", argv[0], WEXITSTATUS(status)));
      }
      return std::unexpected(fmt::format("{} ended by signal {}", argv[0], WTERMSIG(status)));
    }
    if (done < 0) return {}; // reaped elsewhere: nothing more to learn
    if (std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // After the wait runs out, a detached thread blocks in waitpid until the launcher exits, so it
  // does not stay behind as a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

} // namespace quillvane_lib::shell
