#pragma once
// BLAKE3 digests (32 bytes), one-shot and incremental, and their hexadecimal forms.
#include <array>
#include <blake3.h>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillvane_platform::support {

using Digest = std::array<std::uint8_t, 32>;

class Blake3Hasher {
public:
  Blake3Hasher() { blake3_hasher_init(&state_); }

  Blake3Hasher& update(const void* data, std::size_t size) {
    blake3_hasher_update(&state_, data, size);
    return *this;
  }
  Blake3Hasher& update(std::string_view bytes) { return update(bytes.data(), bytes.size()); }
  Blake3Hasher& update(std::span<const std::uint8_t> bytes) {
    return update(bytes.data(), bytes.size());
  }
  Blake3Hasher& update_u8(std::uint8_t value) { return update(&value, 1); }
  Blake3Hasher& update_u64_le(std::uint64_t value);
  Blake3Hasher& update_u32_le(std::uint32_t value);
  // Digest of everything fed so far; the hasher may go on being fed.
  Digest finalize() const;

private:
  blake3_hasher state_;
};

Digest blake3(std::string_view bytes);
// 64 lowercase hexadecimal characters.
std::string digest_hex(const Digest& digest);
// The digest of an error's text that logs carry instead of the text.
std::string error_digest(std::string_view text);       // all 64 characters
std::string error_digest_short(std::string_view text); // the first 12

} // namespace quillvane_platform::support
