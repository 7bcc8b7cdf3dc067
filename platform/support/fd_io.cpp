/*
 * Loops over the raw read and write calls until the whole range is written or the file is read to
 * its end, retrying calls that a signal interrupted.
 */
#include "platform/support/fd_io.hpp"

#include "platform/support/unique_fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quillvane_platform::support::fd_io {

int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // EINTR means no byte was written, so the same remainder is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write moves the offset, so the next call writes only the rest.
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::optional<std::string> read_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // A read of zero is end of file; an empty file gives an empty string, not none.
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

} // namespace quillvane_platform::support::fd_io
