#pragma once
// The one writer of whole documents (the history, the shell's stores, the
// window state, a verified update package): a crash or a full disk leaves
// either the old file or the new one, never a torn one.
//
// A save writes a temporary sibling in the target's folder, flushes it,
// renames it over the target and flushes the folder. The temporary file is
// opened without truncation and its descriptor is checked to be a regular
// file before anything is written, so that a link or special file put in its
// place is neither followed nor written to. By default every save makes its
// own temporary name, so that two processes saving the same file never share
// one; a caller that serialises its saves under a lock of its own may name a
// fixed temporary file instead. A save that fails after creating its
// temporary file removes it again.
//
// Thread safety: the functions keep no state; saves of different targets may
// run concurrently, saves of one target are ordered by the rename.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quillvane_platform::support::atomic_file {

// Where a save stopped.
enum class Stage : std::uint8_t {
  Create,     // making or opening the temporary file
  Write,      // writing the bytes
  Flush,      // fsync and close of the temporary file
  Replace,    // the rename over the target
  SyncFolder, // fsync of the target's folder after the rename
};

struct Failure {
  Stage stage = Stage::Create;
  // errno of the failed call; 0 when `not_regular` is set.
  int error = 0;
  // The temporary file (Create) or the target (Replace) exists and is not a
  // regular file.
  bool not_regular = false;
};

struct Options {
  // A fixed temporary name in the target's folder; none: a fresh name per save.
  std::optional<std::string> temp_name;
  mode_t mode = 0600;
  // Called after the temporary file is flushed and before the rename (tests
  // stop a save there).
  std::function<void()> before_replace;
};

std::expected<void, Failure> write_file_atomically(const std::filesystem::path& target,
                                                   std::string_view bytes,
                                                   const Options& options = {});

// rename() of `source` over `target`, refusing a target that exists and is not
// a regular file (a folder or device put in its place), then fsync of the
// target's folder. Failures carry the stage Replace or SyncFolder.
std::expected<void, Failure> replace_regular_file(const std::filesystem::path& source,
                                                  const std::filesystem::path& target);

// The failure as a sentence about the file that `label` names ("store file" →
// "failed to write the store file: <os error>", "the store file is not a
// regular file").
std::string failure_text(const Failure& failure, std::string_view label);

// write_file_atomically with a fresh temporary name and mode 0600, failing
// with failure_text(…, label).
std::expected<void, std::string> write_atomically(const std::filesystem::path& target,
                                                  std::string_view bytes, std::string_view label);

// fsync of a folder, so that a rename or unlink in it survives a crash: 0 or errno.
int sync_folder(const std::filesystem::path& folder);

} // namespace quillvane_platform::support::atomic_file
