#pragma once
// The one reader and the one writer of whole documents (the history, the
// project root index, the uninstall observations, the shell's stores, the
// window state, a verified update package).
//
// Reading never waits and never follows a link: the path is looked at without
// following it, and only a regular file is opened (non-blocking, so a FIFO or
// device swapped in at the last moment cannot stall the reader either), checked
// again by its descriptor and read up to a size cap.
//
// Writing: a crash or a full disk leaves either the old file or the new one,
// never a torn one.
//
// A save writes a temporary sibling in the target's folder, flushes it,
// renames it over the target and flushes the folder. The temporary file is
// opened without truncation and its descriptor is checked to be a regular
// file before anything is written, so that a link or special file put in its
// place is neither followed nor written to. By default every save makes its
// own temporary name, so that two processes saving the same file never share
// one; a caller that serialises its saves under a lock of its own may name a
// fixed temporary file instead. A save that fails after creating its
// temporary file removes it again. What is not a regular file at the target
// (or at a fixed temporary name) is never written through nor replaced: it is
// set aside, renamed to the first free "<name>.quarantine[.N]" in the same
// folder (the rename moves the link or node itself), logged once, and the save
// goes on, so one planted FIFO or link cannot make every later save fail.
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

// Why a document was not read.
enum class ReadError : std::uint8_t {
  Missing,    // nothing at the path
  NotRegular, // a link, folder, FIFO, socket or device at the path
  TooLarge,   // more bytes than the caller's cap
  Io,         // any other failure; `error` holds errno
};

struct ReadFailure {
  ReadError kind = ReadError::Io;
  int error = 0;
};

// The whole content of the regular file at `path`, at most `max_bytes` bytes.
std::expected<std::string, ReadFailure> read_document(const std::filesystem::path& path,
                                                      std::size_t max_bytes);

// The failure as a sentence about the file that `label` names ("the store file
// is not a regular file", "the store file is too large", "failed to read the
// store file: <os error>"); Missing reads "the store file does not exist".
std::string read_failure_text(const ReadFailure& failure, std::string_view label);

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
