#pragma once
// Runs part of a test in a forked child, so that it can give up root or enter a
// private mount namespace without changing the test process. CI runs as root:
// a test that needs "permission denied" drops to an unprivileged user here, and
// a test that must not be able to delete anything real makes the whole file
// system read-only in its own namespace first.
//
// The child runs `body` and exits with its answer: 0 for success, anything
// else for a failed check (tests use bits). The child never returns into the
// test framework.
#include <filesystem>
#include <functional>
#include <sys/types.h>
#include <vector>

namespace quillvane_test {

// The unprivileged user and group the children drop to.
inline constexpr uid_t kUnprivilegedId = 65534;

// The child's exit status; kChildThrew when the body threw, kChildSetupFailed
// when a step before the body failed, -1 when it did not exit normally.
inline constexpr int kChildThrew = 125;
inline constexpr int kChildSetupFailed = 124;
int run_in_child(const std::function<int()>& body);

// In a child: gives up every right of root for the unprivileged user.
bool drop_to_unprivileged_user();

// Makes `path` and the folders above it searchable by anyone and hands the
// tree below `path` (itself included) to the unprivileged user.
void give_to_unprivileged_user(const std::filesystem::path& path);

// In a child: a private mount namespace in which every mount is read-only,
// with a fresh writable tmpfs over each of `writable` (their contents are
// hidden). False when the namespace or a mount is not permitted.
bool enter_read_only_root(const std::vector<std::filesystem::path>& writable);

} // namespace quillvane_test
