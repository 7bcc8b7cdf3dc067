#pragma once
// Plain reads and writes through descriptors.
#include <optional>
#include <string>
#include <string_view>

namespace quillvane_platform::support::fd_io {

// Writes every byte, going on after short writes and EINTR: 0, or the errno of
// the write that failed. A descriptor in non-blocking mode that would block
// fails with EAGAIN.
int write_all(int fd, std::string_view bytes);

// The whole content of a small file (a /proc or /sys record), or nothing when
// it cannot be opened or a read fails: a /proc file of a process that ends
// while it is read fails with ESRCH, which a stream would raise as an
// exception.
std::optional<std::string> read_file(const std::string& path);

} // namespace quillvane_platform::support::fd_io
