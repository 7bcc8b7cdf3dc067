#pragma once
// Plain writes to an open descriptor.
#include <string_view>

namespace quillvane_platform::support::fd_io {

// Writes every byte, going on after short writes and EINTR: 0, or the errno of
// the write that failed. A descriptor in non-blocking mode that would block
// fails with EAGAIN.
int write_all(int fd, std::string_view bytes);

} // namespace quillvane_platform::support::fd_io
