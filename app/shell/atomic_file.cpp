/*
 * Replaces a file whole by writing a ".tmp" sibling and renaming it over the target, after
 * refusing a special file at either path. The data is fsynced before the rename and the folder
 * after it, so both the content and the rename are on disk before success is returned.
 */
#include "app/shell/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.hpp"
#include "platform/support/unique_fd.hpp"

namespace quillvane_lib::shell::atomic_file {
namespace {

using quillvane_platform::support::UniqueFd;

std::string failure_text(std::string_view what, std::string_view label, int error) {
  return std::string(what) + " the " + std::string(label) + ": " +
         quillvane_platform::io_error_text(error);
}

// lstat does not follow links, so a symlink counts as special. A path that does not exist is not
// special, and it may be created.
bool is_special(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

}  // namespace

std::expected<void, std::string> write_atomically(const std::filesystem::path& file,
                                                  std::string_view bytes, std::string_view label) {
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  if (is_special(file)) return std::unexpected("the " + std::string(label) + " is not a regular file");
  if (is_special(tmp)) {
    return std::unexpected("the temporary " + std::string(label) + " is not a regular file");
  }
  // Used only once the temporary may exist: each failure through it removes the ".tmp" before
  // returning the error text.
  auto failed = [&](std::string_view what, int error) {
    ::unlink(tmp.c_str());
    return std::unexpected(failure_text(what, label, error));
  };
  // O_NOFOLLOW refuses a link that appears at the ".tmp" path after the check. O_TRUNC drops
  // whatever an earlier failed run left in it.
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return std::unexpected(failure_text("failed to create", label, errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from `done`; a call interrupted by
  // a signal is retried.
  while (done < bytes.size()) {
    const ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("failed to write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // release() hands the descriptor to close, so a close error is seen and UniqueFd does not close
  // it a second time.
  if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) return failed("failed to flush", errno);
  if (::rename(tmp.c_str(), file.c_str()) != 0) return failed("failed to replace", errno);
  // A failure here comes after the rename, when the new content is already in place, so nothing is
  // unlinked.
  UniqueFd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder || ::fsync(folder.get()) != 0) {
    return std::unexpected(failure_text("failed to flush the folder of", label, errno));
  }
  return {};
}

}  // namespace quillvane_lib::shell::atomic_file
