#pragma once
// The program's runtime folder and the lock files in it. The folder holds the
// locks that keep two operations, two history writers and two desktop starts
// apart, so nobody but the user may put anything there: it is created 0700, a
// folder that belongs to another user or that others may write to is refused,
// and one of the user's own with wider read rights is narrowed to 0700. The
// folder is opened once without following a link, and every file in it is
// opened through that descriptor, never following a link either.
//
// Thread safety: no state; any thread.
#include "platform/support/unique_fd.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace quillvane_platform::support::private_folder {

// Creates the folder (and missing parents) and answers it opened. The error
// is the system's text, or a sentence beginning "the runtime folder" when the
// folder is refused; callers put it after their own words.
std::expected<UniqueFd, std::string> open_private_folder(const std::filesystem::path& folder);

// Opens (creating 0600) the lock file `name` inside the opened folder for
// reading and writing, never following a link and never blocking on a FIFO
// put in its place; anything but a regular file is refused. The error is the
// reason alone (the system's text, "a symbolic link is in its place", "it is
// not a regular file"), for the caller to put after its own words.
std::expected<UniqueFd, std::string> open_lock_file(int folder, const std::string& name);

} // namespace quillvane_platform::support::private_folder
