#pragma once
// Minisign signatures: the public-key file and the signature file in their
// text forms, and the check of a package against them. Both files reach us
// as the base64 text of the whole file (the updater's settings and the update
// manifest carry them that way).
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quillvane_lib::components::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  // "ED": the signature covers the BLAKE2b-512 digest of the file; "Ed": the
  // file itself.
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  // Covers `signature` followed by the trusted comment.
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads the base64 text of a two-line public-key file.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_base64);

// Checks that `key` signed `data`: the key ids match, the signature verifies
// over the data (or its digest), and the trusted comment's signature verifies.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> data);

// Both texts as the updater holds them, and the package.
std::expected<void, std::string> verify_package(std::string_view public_key_base64,
                                                std::string_view signature_base64,
                                                std::span<const std::uint8_t> data);

} // namespace quillvane_lib::components::minisign
