/*
 * Builds fingerprints of entries from their name, kind, size and modification time, hashed with
 * BLAKE3 under a version tag, and combines children's fingerprints into a directory digest that
 * does not depend on listing order. Each name is keyed as the UTF-16LE bytes of the last path
 * component, and the directory sort uses those bytes. The file also converts modification times to
 * milliseconds and reads the current time in milliseconds.
 */
#include "core/filesystem/metadata.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

namespace quillvane_core::filesystem {
namespace {

namespace fs = std::filesystem;
using quillvane_platform::support::Blake3Hasher;

// These tags separate the two kinds of digest; changing either one changes every digest of its
// kind.
constexpr std::string_view kEntryTag = "quillvane-metadata-entry-v1";
constexpr std::string_view kDirectoryTag = "quillvane-metadata-directory-v1";

// Decodes valid UTF-8 (the text is already lossy-converted) into UTF-16 units.
std::vector<std::uint8_t> utf16le_key(std::string_view text) {
  // Two bytes are reserved per input byte, which always suffices: one to three UTF-8 bytes give
  // one unit (two bytes), and four bytes give a pair (four bytes).
  std::vector<std::uint8_t> key;
  key.reserve(text.size() * 2);
  // Little-endian: the low byte goes first.
  const auto push_unit = [&](std::uint32_t unit) {
    key.push_back(static_cast<std::uint8_t>(unit & 0xff));
    key.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::uint32_t code = 0;
    std::size_t length = 1;
    // The lead byte decides the sequence length, and its mask keeps only the payload bits.
    if (byte < 0x80) {
      code = byte;
    } else if ((byte & 0xE0) == 0xC0) {
      code = byte & 0x1F, length = 2;
    } else if ((byte & 0xF0) == 0xE0) {
      code = byte & 0x0F, length = 3;
    } else {
      code = byte & 0x07, length = 4;
    }
    // The bound stops at the end of the text, so a truncated final sequence stays in range.
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    // U+1F600 minus 0x10000 is 0xF600, which gives 0xD83D followed by 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      push_unit(0xD800 + (code >> 10));
      push_unit(0xDC00 + (code & 0x3FF));
    } else {
      push_unit(code);
    }
  }
  return key;
}

std::vector<std::uint8_t> final_component_key(const fs::path& path) {
  const auto parts = quillvane_platform::support::normal_components(path.native());
  // An empty path, or one ending in "..", gets an empty key.
  if (parts.empty() || parts.back() == "..") return {};
  return utf16le_key(quillvane_platform::support::lossy_utf8(parts.back()));
}

} // namespace

std::optional<EntryFingerprint> entry_fingerprint(const fs::path& path,
                                                  const EntryMetadata& metadata,
                                                  const std::optional<Digest>& child_digest) {
  // Times before 1970 give no fingerprint.
  if (metadata.modified_seconds < 0) return std::nullopt;
  // 128 bits keep seconds times 1e9 from overflowing; the value is hashed as two 64-bit halves,
  // low half first.
  const unsigned __int128 nanoseconds =
      static_cast<unsigned __int128>(metadata.modified_seconds) * 1'000'000'000u +
      metadata.modified_nanoseconds;

  EntryFingerprint fingerprint{final_component_key(path), {}};
  Blake3Hasher hasher;
  hasher.update(kEntryTag);
  // The length prefix keeps the name's boundary unambiguous within the hashed stream.
  hasher.update_u64_le(fingerprint.key.size());
  hasher.update(fingerprint.key.data(), fingerprint.key.size());
  // Only a real directory hashes 2; files and directories that are links or mounts hash 1.
  hasher.update_u8(metadata.is_directory && !metadata.is_link_or_mount ? 2 : 1);
  hasher.update_u64_le(metadata.size);
  hasher.update_u64_le(static_cast<std::uint64_t>(nanoseconds));
  hasher.update_u64_le(static_cast<std::uint64_t>(nanoseconds >> 64));
  // The flag byte separates "no child digest" from any digest bytes.
  if (child_digest) {
    hasher.update_u8(0x01);
    hasher.update(child_digest->data(), child_digest->size());
  } else {
    hasher.update_u8(0x00);
  }
  fingerprint.digest = hasher.finalize();
  return fingerprint;
}

Digest directory_fingerprint(std::vector<EntryFingerprint> children) {
  // Sorting by key, then by digest, makes the result independent of the order the children were
  // read.
  std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
    if (a.key != b.key) return a.key < b.key; // lexicographic by bytes, prefix first
    return a.digest < b.digest;
  });
  Blake3Hasher hasher;
  hasher.update(kDirectoryTag);
  // The count goes first, then only the digests; each key is already hashed inside its digest.
  hasher.update_u64_le(children.size());
  for (const auto& child : children)
    hasher.update(child.digest.data(), child.digest.size());
  return hasher.finalize();
}

std::optional<std::uint64_t> modified_at_ms(const EntryMetadata& metadata) {
  // 1700000000 s and 999999999 ns give 1700000000999 ms; sub-millisecond digits are dropped.
  if (metadata.modified_seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(metadata.modified_seconds) * 1000u +
         metadata.modified_nanoseconds / 1'000'000u;
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 reads as 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

} // namespace quillvane_core::filesystem
