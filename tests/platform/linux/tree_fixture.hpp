#pragma once
// Generated trees for the walk tests, an independent count of them, and a tmpfs
// mounted inside the sandbox when the machine allows it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace quillvane_test::trees {

// Builds a deterministic tree of folders and files of mixed sizes below `root`,
// with a hard link, a symbolic link to a folder and one to a file, a FIFO and an
// empty folder. `files` is roughly the number of regular files.
void generate_tree(const std::filesystem::path& root, int files, std::uint32_t seed = 7);

struct Totals {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

// Regular files below `root` counted by std::filesystem without following links
// or crossing into other file systems, keyed by the top-level child ("" for files
// directly in the root).
std::map<std::string, Totals> count_by_top_level(const std::filesystem::path& root);

// A tmpfs mounted at `where` for the life of the object.
class ScopedTmpfs {
public:
  explicit ScopedTmpfs(const std::filesystem::path& where);
  ~ScopedTmpfs();
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  bool mounted() const { return mounted_; }

private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

} // namespace quillvane_test::trees
