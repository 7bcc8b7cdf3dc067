#pragma once
// Fingerprints that tell whether a file-system entry or a directory tree
// changed, and the path forms shown to people and written to logs.
//
// Every fingerprint is a BLAKE3 digest that begins with a version-tagged domain
// text, so digests of different purposes never collide.
//
// Threading: pure functions; any thread.
#include "platform/support/blake3.hpp"
#include "platform/support/path_text.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace quillvane_core::filesystem {

using quillvane_platform::support::Digest;
using quillvane_platform::support::digest_hex;
using quillvane_platform::support::display_path;
using quillvane_platform::support::path_log_label;

// What a fingerprint needs of an entry's metadata, read without following links.
struct EntryMetadata {
  bool is_directory = false;
  // A link or a mount root: never counted as a directory, so a fingerprint never
  // vouches for what lies behind it.
  bool is_link_or_mount = false;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0; // since 1970-01-01 UTC; negative before
  std::uint32_t modified_nanoseconds = 0;
};

// A last write time as the file system stores it, before 1970 too.
struct ModifiedTime {
  std::int64_t seconds = 0; // since 1970-01-01 UTC; negative before
  std::uint32_t nanoseconds = 0;
  friend bool operator==(const ModifiedTime&, const ModifiedTime&) = default;
};

// The physical file: device and inode. Hard links share it.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct EntryFingerprint {
  // The final component as UTF-16 code units, two bytes each, little-endian;
  // empty when the path has no final normal component.
  std::vector<std::uint8_t> key;
  Digest digest{};

  friend bool operator==(const EntryFingerprint&, const EntryFingerprint&) = default;
};

// Nothing when the entry was last written before the Unix epoch. A directory
// passes the directory fingerprint of its contents as `child_digest`.
std::optional<EntryFingerprint> entry_fingerprint(const std::filesystem::path& path,
                                                  const EntryMetadata& metadata,
                                                  const std::optional<Digest>& child_digest);

// Independent of the children's order; names reach it only through the
// children's digests and the sort.
Digest directory_fingerprint(std::vector<EntryFingerprint> children);

// Milliseconds since the Unix epoch of the last write, nothing before it.
std::optional<std::uint64_t> modified_at_ms(const EntryMetadata& metadata);

// Wall-clock milliseconds since the Unix epoch, 0 when the clock reads earlier.
std::uint64_t now_ms();

} // namespace quillvane_core::filesystem
