#pragma once
// Trash items made the way desktop file managers make them: the item under
// `files/` and a record "<name>.trashinfo" under `info/`.
#include "tests/support/temp_tree.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillvane_test {

// The user's trash of the sandbox ($XDG_DATA_HOME/Trash).
inline std::filesystem::path user_trash() {
  return std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "Trash";
}

inline void write_trash_info(const std::filesystem::path& trash, std::string_view name,
                             std::string_view original = "/home/user/somewhere") {
  write_file(trash / "info" / (std::string(name) + ".trashinfo"),
             "[Trash Info]\nPath=" + std::string(original) +
                 "\nDeletionDate=2026-01-02T03:04:05\n");
}

// A file item of `size` bytes with its record.
inline std::filesystem::path trash_file(const std::filesystem::path& trash, std::string_view name,
                                        std::uint64_t size) {
  auto item = trash / "files" / name;
  write_sized_file(item, size);
  write_trash_info(trash, name);
  return item;
}

} // namespace quillvane_test
