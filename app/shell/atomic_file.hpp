#pragma once
// The shell's own small files (the front end's stores, the window state, a
// verified update package) are replaced whole, so that a crash or a full disk
// leaves either the old file or the new one, never a torn one.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillvane_lib::shell::atomic_file {

// Writes `bytes` to `file` through a ".tmp" sibling (mode 0600): write, fsync,
// rename, fsync of the folder. A target or ".tmp" sibling that exists and is
// not a regular file is refused; a failed write leaves no ".tmp" behind.
// `label` names the file in error texts ("store file" → "failed to write the
// store file: <os error>").
std::expected<void, std::string> write_atomically(const std::filesystem::path& file,
                                                  std::string_view bytes, std::string_view label);

}  // namespace quillvane_lib::shell::atomic_file
