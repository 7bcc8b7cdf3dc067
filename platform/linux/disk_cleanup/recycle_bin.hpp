#pragma once
// The Recycle Bin is the freedesktop Trash: the user's own trash
// ($XDG_DATA_HOME/Trash, default ~/.local/share/Trash) and, on every mounted
// volume of the mount table, `.Trash-$UID` and `.Trash/$UID` (the latter only
// where `.Trash` is a real folder with the sticky bit, since any user may
// write into a shared one). A trash whose path is a link is not a trash. When
// QUILLVANE_VOLUME_TRASH_ROOT holds an absolute path (the test harness sets it
// to each test's sandbox), only mounts at or below it are looked at.
//
// Its items are the entries of `files/`; an item's size is the sum of the
// regular files below it, links not followed and other mounts not entered. An
// item counts whether or not its `.trashinfo` in `info/` exists or can be read.
//
// Emptying removes each item of `files/` and its `.trashinfo`, then every
// `.trashinfo` left without an item, then the `directorysizes` cache, through
// the caller's remover (the program's own safe removal).
//
// Threading: the caller's thread; no state between calls.
#include "platform/contracts/disk_cleanup_types.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_platform::linux_host::disk_cleanup {

struct RecycleBinSize {
  std::int64_t bytes = 0;
  std::int64_t items = 0;
};

// Every trash folder of this user that exists, the home trash first, then by
// mount point; each folder once.
std::vector<std::filesystem::path> trash_directories();

// A failure text when a trash's `files/` folder exists but cannot be listed.
std::expected<RecycleBinSize, std::string> query_recycle_bin();

// Empties every trash; answers the first failure text when anything could not
// be removed, none when everything went.
std::optional<std::string> empty_recycle_bin(const contracts::TrashItemRemover& remove);

} // namespace quillvane_platform::linux_host::disk_cleanup
