/*
 * Runs test bodies in a forked child and reports their answer, a thrown exception or an abnormal
 * end as one exit status. The other helpers prepare such a child: dropping root, opening sandbox
 * folders to the unprivileged user, or making the file system read-only in a private mount
 * namespace.
 */
#include "tests/support/child_process.hpp"

#include "tests/support/sandbox.hpp"

#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <grp.h>
#include <linux/mount.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillvane_test {

namespace fs = std::filesystem;

namespace {
// Lexical test: the path itself gives "." and counts as within, while a path above the folder
// gives a relative path starting with "..". An empty folder contains nothing.
bool support_within(const fs::path& path, const fs::path& folder) {
  const auto relative = path.lexically_relative(folder);
  return !folder.empty() && !relative.empty() && *relative.begin() != "..";
}
} // namespace

int run_in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Starting at kChildThrew leaves that code for _exit when the body throws.
    int code = kChildThrew;
    try {
      code = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child threw: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "child threw\n");
    }
    ::_exit(code);
  }
  int status = 0;
  // Retried when a signal interrupts the wait; any other failure gives -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool drop_to_unprivileged_user() {
  // The groups are changed before the user id, since once root is given up the group calls would
  // be refused; the last check confirms the effective user.
  return ::setgroups(0, nullptr) == 0 &&
         ::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) == 0 &&
         ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) == 0 &&
         ::geteuid() == kUnprivilegedId;
}

void give_to_unprivileged_user(const fs::path& path) {
  // Only the sandbox's own folders are opened up; what lies above it is
  // searchable already (/tmp).
  const fs::path& sandbox = sandbox_root();
  for (fs::path above = path.parent_path(); support_within(above, sandbox);
       above = above.parent_path()) {
    struct stat info {};
    // Adds search bits for everyone while keeping the other mode bits.
    if (::stat(above.c_str(), &info) == 0) ::chmod(above.c_str(), (info.st_mode & 07777) | 0111);
    if (above == sandbox) break;
  }
  (void)::lchown(path.c_str(), kUnprivilegedId, kUnprivilegedId);
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(path, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    (void)::lchown(it->path().c_str(), kUnprivilegedId, kUnprivilegedId);
  }
}

bool enter_read_only_root(const std::vector<fs::path>& writable) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Mounts become private first, so the read-only change and the tmpfs mounts stay out of the
  // parent's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  struct mount_attr attributes {};
  attributes.attr_set = MOUNT_ATTR_RDONLY;
  if (::syscall(SYS_mount_setattr, AT_FDCWD, "/", AT_RECURSIVE, &attributes, sizeof attributes) !=
      0) {
    return false;
  }
  for (const auto& folder : writable) {
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
  }
  return true;
}

} // namespace quillvane_test
