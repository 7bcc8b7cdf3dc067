#include "platform/support/atomic_file.hpp"

#include "platform/error.hpp"
#include "platform/support/fd_io.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/unique_fd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quillvane_platform::support::atomic_file {

namespace {
std::expected<std::filesystem::path, int> set_aside(const std::filesystem::path& path);

namespace fs = std::filesystem;

std::unexpected<Failure> fail(Stage stage, int error) {
  return std::unexpected(Failure{stage, error});
}

std::unexpected<Failure> not_regular(Stage stage) {
  return std::unexpected(Failure{stage, 0, true});
}

const logging::Logger& file_log() {
  static const logging::Logger kLog("quillvane_platform::support::atomic_file");
  return kLog;
}

// More names than anyone plants; past them the save fails.
constexpr unsigned kQuarantineNames = 100;

std::string_view kind_word(mode_t mode) {
  if (S_ISLNK(mode)) return "link";
  if (S_ISDIR(mode)) return "folder";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "other";
}

// rename() that fails with EEXIST instead of replacing an existing target.
// Where the file system lacks RENAME_NOREPLACE, a look first (the names are
// the program's own, in its own folder).
int rename_without_replacing(const fs::path& source, const fs::path& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(source.c_str(), target.c_str()) == 0 ? 0 : errno;
}

// Sets aside what is at `path` when it exists and is not a regular file;
// 0 or errno.
int clear_non_regular(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISREG(info.st_mode)) return 0;
  auto moved = set_aside(path);
  return moved ? 0 : moved.error();
}

int open_nonblocking(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::unexpected<ReadFailure> read_failed(ReadError kind, int error = 0) {
  return std::unexpected(ReadFailure{kind, error});
}

struct Temporary {
  UniqueFd fd;
  fs::path path;
};

// The fixed name is opened without truncation (and truncated only once the
// descriptor is known to be a regular file); a fresh name is created
// exclusively, so it can never be someone else's file.
std::expected<Temporary, Failure> open_temporary(const fs::path& target, const Options& options) {
  const fs::path folder = target.parent_path();
  Temporary temp;
  if (options.temp_name) {
    temp.path = folder / *options.temp_name;
    if (const int error = clear_non_regular(temp.path); error != 0) {
      return error == EEXIST ? not_regular(Stage::Create) : fail(Stage::Create, error);
    }
    int fd;
    do {
      fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  options.mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(Stage::Create, errno);
    temp.fd.reset(fd);
  } else {
    std::string pattern = (folder / target.filename()).string() + ".XXXXXX.tmp";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd < 0) return fail(Stage::Create, errno);
    temp.fd.reset(fd);
    temp.path = name.data();
  }
  struct stat info {};
  if (::fstat(temp.fd.get(), &info) != 0) return fail(Stage::Create, errno);
  if (!S_ISREG(info.st_mode)) return not_regular(Stage::Create);
  const int flags = ::fcntl(temp.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(temp.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::ftruncate(temp.fd.get(), 0) != 0 ||
      ((info.st_mode & 07777) != options.mode && ::fchmod(temp.fd.get(), options.mode) != 0)) {
    const int error = errno;
    ::unlink(temp.path.c_str());
    return fail(Stage::Create, error);
  }
  return temp;
}

} // namespace

std::expected<std::string, ReadFailure> read_document(const fs::path& path, std::size_t max_bytes) {
  // A special file is never opened at all (opening a device can act on it);
  // the non-blocking open covers one swapped in after the look.
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    return read_failed(errno == ENOENT ? ReadError::Missing : ReadError::Io, errno);
  }
  if (!S_ISREG(seen.st_mode)) return read_failed(ReadError::NotRegular);
  if (static_cast<std::uint64_t>(seen.st_size) > max_bytes) return read_failed(ReadError::TooLarge);
  UniqueFd fd(open_nonblocking(path));
  if (!fd) {
    if (errno == ENOENT) return read_failed(ReadError::Missing, errno);
    // ELOOP: a link; ENXIO: a socket.
    if (errno == ELOOP || errno == ENXIO) return read_failed(ReadError::NotRegular);
    return read_failed(ReadError::Io, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return read_failed(ReadError::Io, errno);
  if (!S_ISREG(info.st_mode)) return read_failed(ReadError::NotRegular);
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return read_failed(ReadError::TooLarge);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return read_failed(ReadError::Io, errno);
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_failed(ReadError::Io, errno);
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // It may have grown since its size was read.
    if (bytes.size() > max_bytes) return read_failed(ReadError::TooLarge);
  }
  return bytes;
}

std::string read_failure_text(const ReadFailure& failure, std::string_view label) {
  const std::string name(label);
  switch (failure.kind) {
  case ReadError::Missing: return "the " + name + " does not exist";
  case ReadError::NotRegular: return "the " + name + " is not a regular file";
  case ReadError::TooLarge: return "the " + name + " is too large";
  case ReadError::Io: break;
  }
  return "failed to read the " + name + ": " + io_error_text(failure.error);
}

namespace {
// Renames what is at `path` (never following it) to the first free
// "<name>.quarantine", "<name>.quarantine.1", … in the same folder and logs
// one line; the new name, or errno (EEXIST when every name is taken).
std::expected<fs::path, int> set_aside(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(errno);
  const std::string base = path.filename().string() + ".quarantine";
  for (unsigned number = 0; number < kQuarantineNames; ++number) {
    const fs::path target =
        path.parent_path() / (number == 0 ? base : base + "." + std::to_string(number));
    const int error = rename_without_replacing(path, target);
    if (error == EEXIST) continue;
    if (error != 0) return std::unexpected(error);
    file_log().warn(logging::LogLine("document_set_aside")
                        .path("path", path)
                        .field("kind", kind_word(info.st_mode)));
    return target;
  }
  return std::unexpected(EEXIST);
}
} // namespace

std::string failure_text(const Failure& failure, std::string_view label) {
  const std::string name(label);
  if (failure.not_regular) {
    return failure.stage == Stage::Create ? "the temporary " + name + " is not a regular file"
                                          : "the " + name + " is not a regular file";
  }
  std::string_view what = "failed to create the ";
  switch (failure.stage) {
  case Stage::Create: break;
  case Stage::Write: what = "failed to write the "; break;
  case Stage::Flush: what = "failed to flush the "; break;
  case Stage::Replace: what = "failed to replace the "; break;
  case Stage::SyncFolder: what = "failed to flush the folder of the "; break;
  }
  return std::string(what) + name + ": " + io_error_text(failure.error);
}

int sync_folder(const fs::path& folder) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  UniqueFd owner(fd);
  if (!owner) return errno;
  return ::fsync(owner.get()) == 0 ? 0 : errno;
}

namespace {
// rename() of `source` over `target`, first setting aside what exists at the
// target and is not a regular file (a folder, link or device put in its
// place), then fsync of the target's folder. Failures carry the stage Replace
// (`not_regular` when no quarantine name was free) or SyncFolder.
std::expected<void, Failure> replace_regular_file(const fs::path& source, const fs::path& target) {
  if (const int error = clear_non_regular(target); error != 0) {
    return error == EEXIST ? not_regular(Stage::Replace) : fail(Stage::Replace, error);
  }
  if (::rename(source.c_str(), target.c_str()) != 0) return fail(Stage::Replace, errno);
  if (const int error = sync_folder(target.parent_path()); error != 0) {
    return fail(Stage::SyncFolder, error);
  }
  return {};
}
} // namespace

std::expected<void, Failure> write_file_atomically(const fs::path& target, std::string_view bytes,
                                                   const Options& options) {
  auto temp = open_temporary(target, options);
  if (!temp) return std::unexpected(temp.error());
  auto failed = [&](Stage stage, int error) {
    ::unlink(temp->path.c_str());
    return fail(stage, error);
  };
  if (const int error = fd_io::write_all(temp->fd.get(), bytes); error != 0) {
    return failed(Stage::Write, error);
  }
  if (::fsync(temp->fd.get()) != 0 || ::close(temp->fd.release()) != 0) {
    return failed(Stage::Flush, errno);
  }
  if (options.before_replace) options.before_replace();
  auto replaced = replace_regular_file(temp->path, target);
  if (!replaced && replaced.error().stage == Stage::Replace) ::unlink(temp->path.c_str());
  return replaced;
}

std::expected<void, std::string> write_atomically(const fs::path& target, std::string_view bytes,
                                                  std::string_view label) {
  auto written = write_file_atomically(target, bytes);
  if (!written) return std::unexpected(failure_text(written.error(), label));
  return {};
}

} // namespace quillvane_platform::support::atomic_file
