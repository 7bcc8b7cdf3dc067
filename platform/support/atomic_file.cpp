#include "platform/support/atomic_file.hpp"

#include "platform/error.hpp"
#include "platform/support/fd_io.hpp"
#include "platform/support/unique_fd.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quillvane_platform::support::atomic_file {
namespace {

namespace fs = std::filesystem;

std::unexpected<Failure> fail(Stage stage, int error) {
  return std::unexpected(Failure{stage, error});
}

std::unexpected<Failure> not_regular(Stage stage) {
  return std::unexpected(Failure{stage, 0, true});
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

std::expected<void, Failure> replace_regular_file(const fs::path& source, const fs::path& target) {
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return not_regular(Stage::Replace);
  } else if (errno != ENOENT) {
    return fail(Stage::Replace, errno);
  }
  if (::rename(source.c_str(), target.c_str()) != 0) return fail(Stage::Replace, errno);
  if (const int error = sync_folder(target.parent_path()); error != 0) {
    return fail(Stage::SyncFolder, error);
  }
  return {};
}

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
