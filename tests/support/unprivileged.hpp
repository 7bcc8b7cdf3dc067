#pragma once
// Runs a piece of a test without privileges: as "nobody" in a child process
// when the test runs as root (as CI does), so that folder permissions hold.
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>

namespace quillvane_test {

// Lets others pass through every folder from `path` up to "/" (adds o+x where
// it is missing), so that an unprivileged child can reach `path`.
inline void make_reachable(const std::filesystem::path& path) {
  for (auto p = path; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat info {};
    if (::stat(p.c_str(), &info) == 0 && (info.st_mode & S_IXOTH) == 0) {
      ::chmod(p.c_str(), (info.st_mode & 07777) | S_IXOTH | S_IROTH);
    }
  }
}

// `work()` without privileges; its result must be trivially copyable. None
// when the child could not drop its rights or did not answer.
template <class Work> auto run_unprivileged(Work work) -> std::optional<decltype(work())> {
  using Result = decltype(work());
  static_assert(std::is_trivially_copyable_v<Result>);
  if (::geteuid() != 0) return work();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const Result result = work();
    [[maybe_unused]] auto n = ::write(pipe_fds[1], &result, sizeof result);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  Result result{};
  const auto n = ::read(pipe_fds[0], &result, sizeof result);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (n != static_cast<ssize_t>(sizeof result)) return std::nullopt;
  return result;
}

} // namespace quillvane_test
