#pragma once
// Paths as people and logs see them, and path comparison by whole components.
//
// Linux paths are compared case-sensitively, component by component: a trailing
// "/", a repeated "/" and a "." component make no difference; ".." is kept as a
// name (nothing here touches the disk). A name that is not valid UTF-8 is shown
// with U+FFFD.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_platform::support {

// UTF-8 text of arbitrary bytes, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The text shown to people and sent to the front end (lossy UTF-8 of the path).
std::string display_path(const std::filesystem::path& path);

// "<final name>#<first 12 hex digits of BLAKE3(path text)>"; the name is
// "volume-root" when the path has no final normal component.
std::string path_log_label(const std::filesystem::path& path);

// The normal components of a path: names only ("/" and "." are skipped).
std::vector<std::string_view> normal_components(std::string_view path_text);
// The next normal component at or after `position`, which moves past it; empty
// at the end of the text. Reads a path's leading components without splitting
// all of it.
std::string_view next_normal_component(std::string_view path_text, std::size_t& position);

// The comparable text: repeated separators collapsed, "." components and the
// trailing separator dropped. "/" stays "/"; a relative path stays relative.
std::string normalize_path_text(std::string_view path_text);
std::filesystem::path normalize_path(const std::filesystem::path& path);

// The components of a path, kept: "" for the root "/", then each name; "." and
// empty components dropped (a leading "." of a relative path is kept).
std::vector<std::string> path_components(const std::filesystem::path& path);
// The components of `path` below `root`, or none when `root` is not a leading part.
std::optional<std::vector<std::string>> relative_components(const std::filesystem::path& root,
                                                            const std::filesystem::path& path);
// True when `prefix` is `path` or a leading part of it (by path_components).
bool path_starts_with(const std::filesystem::path& prefix, const std::filesystem::path& path);
// The path_components joined with "/": "/a/b" for "/a//b/", "" for "/". A key
// for sets and fingerprints of paths.
std::string normalized_path_key(const std::filesystem::path& path);

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `path` equals `root` or lies below it (by components).
bool is_same_or_within(const std::filesystem::path& path, const std::filesystem::path& root);
// True when `path` lies strictly below `root`.
bool is_strictly_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Hash consistent with paths_equal.
std::size_t path_hash(const std::filesystem::path& path);

struct PathHash {
  std::size_t operator()(const std::filesystem::path& path) const { return path_hash(path); }
};
struct PathEqual {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return paths_equal(a, b);
  }
};

} // namespace quillvane_platform::support
