/*
 * Turns integers into little-endian bytes for the BLAKE3 hasher, finishes a hasher into a 32-byte
 * digest and writes digests as lowercase hex; blake3 and both error digests hash with a fresh
 * hasher, so equal text always gives equal hex.
 */
#include "platform/support/blake3.hpp"

namespace quillvane_platform::support {

Blake3Hasher& Blake3Hasher::update_u64_le(std::uint64_t value) {
  std::uint8_t bytes[8];
  // Byte i holds bits 8i to 8i+7, so 0x0102 feeds 02 01 and then six zero bytes.
  for (int i = 0; i < 8; ++i)
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return update(bytes, sizeof bytes);
}

Blake3Hasher& Blake3Hasher::update_u32_le(std::uint32_t value) {
  std::uint8_t bytes[4];
  for (int i = 0; i < 4; ++i)
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return update(bytes, sizeof bytes);
}

Digest Blake3Hasher::finalize() const {
  Digest digest{};
  blake3_hasher_finalize(&state_, digest.data(), digest.size());
  return digest;
}

Digest blake3(std::string_view bytes) {
  return Blake3Hasher().update(bytes).finalize();
}

std::string digest_hex(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High nibble first, so the byte 0xA5 becomes "a5".
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return text;
}

std::string error_digest(std::string_view text) {
  return digest_hex(blake3(text));
}

std::string error_digest_short(std::string_view text) {
  return error_digest(text).substr(0, 12);
}

} // namespace quillvane_platform::support
