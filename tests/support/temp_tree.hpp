#pragma once
// Small helpers to build real trees inside the test's sandbox.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quillvane_test {

// A fresh folder below the sandbox's TMPDIR.
std::filesystem::path make_temp_dir(std::string_view name = "tree");

// Creates the parents and writes `content` to the file.
void write_file(const std::filesystem::path& path, std::string_view content);
// Creates the parents and writes a file of `size` bytes (pattern content).
void write_sized_file(const std::filesystem::path& path, std::uint64_t size);
// Sets the file's modification time (seconds and nanoseconds since 1970, may be negative).
void set_mtime(const std::filesystem::path& path, std::int64_t seconds,
               std::int64_t nanoseconds = 0);

// A chain of `levels` folders with 200-byte names below `top`, each holding a
// 5-byte "file": deeper than one path can name (PATH_MAX) from about 20 levels.
// Built with descriptors, as no path reaches the bottom.
void make_deep_tree(const std::filesystem::path& top, int levels);
// Makes an existing file impossible to unlink, so that a removal walk stops
// at it: the immutable attribute when running as root (the file system must
// support it), else a folder closed for writing. False when neither works.
bool make_unremovable(const std::filesystem::path& file);
// Undoes `make_unremovable`.
void make_removable(const std::filesystem::path& file);

} // namespace quillvane_test
