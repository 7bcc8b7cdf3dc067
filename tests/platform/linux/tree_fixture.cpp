/*
 * Builds seeded file trees for the walk tests, tallies their regular files independently of the
 * walker, and mounts a small tmpfs for as long as an object lives. generate_tree draws every
 * choice from one std::mt19937, so the same seed and count give the same layout on each run.
 * count_by_top_level uses lstat and std::filesystem to give a reference total per top-level child
 * that a walker's results can be compared against. ScopedTmpfs records whether the mount
 * succeeded, so a caller can skip rather than fail where mounting needs privileges it lacks.
 */
#include "tests/platform/linux/tree_fixture.hpp"

#include "tests/support/temp_tree.hpp"

#include <random>
#include <sys/mount.h>
#include <sys/stat.h>

namespace quillvane_test::trees {

namespace fs = std::filesystem;

void generate_tree(const fs::path& root, int files, std::uint32_t seed) {
  std::mt19937 random(seed);
  fs::create_directories(root);
  std::vector<fs::path> folders{root};
  fs::path last_file;
  for (int i = 0; i < files; ++i) {
    // Roughly one iteration in eight adds a folder, and the first three iterations always do, so
    // with three or more files there are at least four folders and folders[1] exists for the
    // folder link below.
    if (random() % 8 == 0 || folders.size() < 4) {
      const auto parent = folders[random() % folders.size()];
      // The number is the folder count before the push, so names d1, d2, ... never repeat, and the
      // parent is any existing folder, which gives the tree random nesting.
      const auto folder = parent / ("d" + std::to_string(folders.size()));
      fs::create_directory(folder);
      folders.push_back(folder);
    }
    const auto folder = folders[random() % folders.size()];
    // About one file in ten is large, 200000 to 299999 bytes; the rest are under 5000 bytes.
    const std::uint64_t size = random() % 10 == 0 ? 200000 + random() % 100000 : random() % 5000;
    last_file = folder / ("f" + std::to_string(i) + ".bin");
    write_sized_file(last_file, size);
  }
  fs::create_directories(root / "empty");
  fs::create_directories(root / "with.dot" / "inner");
  write_sized_file(root / "with.dot" / "inner" / "hidden.bin", 300000);
  write_sized_file(root / "with.dot" / "dotted.bin", 1000);
  // The hard link is itself a regular file directly in root, so count_by_top_level counts the last
  // file's bytes a second time under the key "".
  fs::create_hard_link(last_file, root / "hardlink.bin");
  fs::create_directory_symlink(folders[1], root / "folder-link");
  fs::create_symlink(root / "hardlink.bin", root / "file-link");
  ::mkfifo((root / "pipe").c_str(), 0600);
}

std::map<std::string, Totals> count_by_top_level(const fs::path& root) {
  std::map<std::string, Totals> totals;
  struct stat root_stat {};
  ::lstat(root.c_str(), &root_stat);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // A folder on another device is a mount point; recursion is switched off so the tally stays on
    // the root's file system.
    if (S_ISDIR(st.st_mode) && st.st_dev != root_stat.st_dev) {
      it.disable_recursion_pending();
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const auto relative = it->path().lexically_relative(root);
    // One component means the file lies directly in root: "hardlink.bin" goes under "", while
    // "d1/f3.bin" goes under "d1".
    const auto top = std::distance(relative.begin(), relative.end()) == 1
                         ? std::string()
                         : relative.begin()->string();
    totals[top].bytes += static_cast<std::uint64_t>(st.st_size);
    totals[top].files += 1;
  }
  return totals;
}

ScopedTmpfs::ScopedTmpfs(const fs::path& where) : where_(where) {
  fs::create_directories(where);
  // A failed mount is not an error here; mounted_ stays false and the caller decides whether to
  // skip.
  mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=4m") == 0;
}

ScopedTmpfs::~ScopedTmpfs() {
  // MNT_DETACH detaches the mount even if something inside it is still open.
  if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
}

} // namespace quillvane_test::trees
