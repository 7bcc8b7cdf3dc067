// Test-only shim: holds the program's directory reading on one folder until the
// test lets it go, so that "while an operation runs" needs no timing. It is
// built only with the tests and never linked into the program; a test loads it
// into the served program with LD_PRELOAD.
//
//   LD_PRELOAD=<build>/tests/libquillvane_slow_fs.so
//   QUILLVANE_SLOW_FS_DIR=/abs/folder   held folder (it and every folder below it)
//   QUILLVANE_SLOW_FS_GATE=/abs/file    gate file; reading goes on once it exists
//
// Every syscall(SYS_getdents64, fd, ...) on a descriptor of the held folder or
// of a folder below it waits until the gate file exists. Before the first wait
// the shim creates "<gate>.reached", so the test knows that the operation is
// inside the folder (the program's reader, the analysis walk and its parallel
// fast path, and the large-file scan all list folders this way). Creating the
// gate releases every waiting and later reader. Without both variables, or
// with the gate already there, the shim changes nothing.
//
// Always create the gate before stopping the program, also when a test fails:
// a reader held here would otherwise keep the program from ending.
// The C library reads this name to offer RTLD_NEXT; it is not ours to choose.
#define _GNU_SOURCE // NOLINT(readability-identifier-naming)
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

typedef long (*syscall_function)(long, ...);

static int is_held(int fd, const char* folder) {
  char canonical[PATH_MAX];
  if (realpath(folder, canonical) == NULL) return 0;
  size_t length = strlen(canonical);
  while (length > 1 && canonical[length - 1] == '/')
    --length;

  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t got = readlink(link, target, sizeof target - 1);
  if (got < 0) return 0;
  target[got] = '\0';
  return strncmp(target, canonical, length) == 0 &&
         (target[length] == '\0' || target[length] == '/' || length == 1);
}

static void wait_at_gate(int fd) {
  const char* folder = getenv("QUILLVANE_SLOW_FS_DIR");
  const char* gate = getenv("QUILLVANE_SLOW_FS_GATE");
  if (folder == NULL || gate == NULL || *folder == '\0' || *gate == '\0') return;
  if (access(gate, F_OK) == 0 || !is_held(fd, folder)) return;

  char reached[PATH_MAX];
  if (snprintf(reached, sizeof reached, "%s.reached", gate) < (int)sizeof reached) {
    const int marker = open(reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (marker >= 0) close(marker);
  }
  const struct timespec pause = {0, 2 * 1000 * 1000};
  while (access(gate, F_OK) != 0)
    nanosleep(&pause, NULL);
}

long syscall(long number, ...) {
  // The kernel takes at most six arguments; reading all six is how a generic
  // forwarder passes them on.
  va_list list;
  va_start(list, number);
  long a[6];
  for (int i = 0; i < 6; ++i)
    a[i] = va_arg(list, long);
  va_end(list);

  static syscall_function next;
  syscall_function forward = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
  if (forward == NULL) {
    forward = (syscall_function)dlsym(RTLD_NEXT, "syscall");
    __atomic_store_n(&next, forward, __ATOMIC_RELEASE);
  }
  if (number == SYS_getdents64) {
    const int saved = errno;
    wait_at_gate((int)a[0]);
    errno = saved;
  }
  return forward(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
