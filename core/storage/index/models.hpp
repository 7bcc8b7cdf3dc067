#pragma once
// The records of one scanned tree, as producers (the fast path, the walk, the
// native large-file scan) build them and as the index cache keeps them.
//
// Folder records live in a DirectoryTree (each name once, see
// directory_tree.hpp); large-file records, which are few, in a hash map.
//
// Keys are path texts in their comparable form (`index_key`): repeated
// separators collapsed, "." components and the trailing separator dropped, so
// that byte equality of keys is equality by whole components (case-sensitive)
// and a plain string hash is consistent with it.
#include "core/storage/index/directory_tree.hpp"
#include "core/storage/index/records.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillvane_core::storage::index {

using LargeFileMap = std::unordered_map<std::string, LargeFileIndexRecord>;

struct ScanIndex {
  std::optional<FilesystemChangeToken> changeToken;
  DirectoryTree directories;
  LargeFileMap largeFiles;
};

// The comparable key of a path (see the top of this file).
std::string index_key(const std::filesystem::path& path);

// The parent key of a key, or nothing for "/" and for a single relative name.
std::optional<std::string_view> parent_key(std::string_view key);

// True when `key` equals `root` or lies below it (both already keys).
bool key_is_under(std::string_view key, std::string_view root);

} // namespace quillvane_core::storage::index
