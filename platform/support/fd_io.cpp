#include "platform/support/fd_io.hpp"

#include <cerrno>
#include <unistd.h>

namespace quillvane_platform::support::fd_io {

int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

} // namespace quillvane_platform::support::fd_io
