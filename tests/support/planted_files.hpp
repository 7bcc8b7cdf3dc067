#pragma once
// What a hostile or careless hand can put where a document belongs: a FIFO
// (a blocking open never returns), a link to another file (following it reads
// or replaces that file), a device node (reading it never ends) and a folder.
// Readers of documents run under a bounded wait, so that a reader that blocks
// fails its test instead of hanging the run.
#include "tests/support/child_process.hpp"
#include "tests/support/temp_tree.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace quillvane_test {

struct PlantedFile {
  const char* name;
  // Puts the thing at the path; false when it could not.
  std::function<bool(const std::filesystem::path&)> plant;
};

// `link_target` is a regular file the link points to (its content must stay).
inline std::vector<PlantedFile> planted_non_regular_files(std::filesystem::path link_target) {
  return {
      {"fifo", [](const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"link",
       [link_target](const std::filesystem::path& p) {
         std::error_code ec;
         std::filesystem::create_symlink(link_target, p, ec);
         return !ec;
       }},
      // The kernel's endless zero device (1, 5).
      {"device",
       [](const std::filesystem::path& p) {
         return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
       }},
      {"folder",
       [](const std::filesystem::path& p) {
         std::error_code ec;
         return std::filesystem::create_directory(p, ec);
       }},
  };
}

// A sparse regular file of `bytes` bytes.
inline bool plant_sparse_file(const std::filesystem::path& path, std::uint64_t bytes) {
  write_file(path, "");
  return ::truncate(path.c_str(), static_cast<off_t>(bytes)) == 0;
}

// Runs `body` in a forked child that SIGALRM ends after `seconds`: the answer
// of `body`, or -1 when it hung (or crashed).
inline int run_bounded(const std::function<int()>& body, unsigned seconds = 10) {
  return run_in_child([&] {
    ::alarm(seconds);
    return body();
  });
}

} // namespace quillvane_test
