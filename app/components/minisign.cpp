/*
 * Checks a package against a minisign signature using libsodium. Both inputs arrive as the base64
 * of a whole text file: `decode_file` turns that into text, `lines_of` splits it, and the parsers
 * decode the base64 lines into fixed-size `PublicKey` and `Signature` fields. The parsers check
 * each length and the two-byte algorithm tag. `verify` then requires matching key ids, an Ed25519
 * signature over the data or its BLAKE2b digest, and a second signature over the first signature
 * plus the trusted comment. `verify_package` parses the key, parses the signature and verifies, in
 * that order, stopping at the first error.
 */
#include "app/components/minisign.hpp"

#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <sodium.h>
#include <vector>

namespace quillvane_lib::components::minisign {
namespace {

// Prefixes of the comment lines. Only their presence is checked, and the trusted comment's
// remaining text is kept.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Trusted comments are short; a huge one is a malformed file.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

bool ready() {
  // sodium_init returns 0 on first success and 1 when it has already run, so only a negative
  // result is a failure; it may be called again on every check.
  return sodium_init() >= 0;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::size_t limit) {
  // `limit` bounds the decoded size. sodium_base642bin fails when the output would exceed it, and
  // the callers turn that into a base64 or length error.
  std::vector<std::uint8_t> out(limit);
  std::size_t length = 0;
  // Line breaks and blanks around a pasted text do not matter.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // Trims the buffer to the bytes actually decoded.
  out.resize(length);
  return out;
}

// The file's lines without their line ends; a final line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // For example, "a\r\nb\n" gives ["a", "b"], and "a\n\nb" keeps the empty middle line, so line
    // positions stay fixed.
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> decode_file(std::string_view file_base64) {
  // Refuses a decoded file over 64 KiB.
  auto bytes = decode_base64(file_base64, kMaxFileBytes);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::string text;
  // For example, bytes 01 02 … 08 print as "0807060504030201".
  for (std::size_t i = key_id.size(); i-- > 0;)
    text += fmt::format("{:02X}", key_id[i]);
  return text;
}
} // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_base64) {
  auto file = decode_file(file_base64);
  if (!file) return std::unexpected(std::string("the public key is not valid base64"));
  const auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected(std::string("the public key is not a minisign public-key file"));
  }
  auto key = decode_base64(lines[1], 64);
  // 2 algorithm bytes, 8 key-id bytes and 32 key bytes make 42 in all, within the 64-byte decode
  // limit.
  if (!key || key->size() != 2 + 8 + 32) {
    return std::unexpected(std::string("the public key line has the wrong length"));
  }
  if ((*key)[0] != 'E' || (*key)[1] != 'd') {
    return std::unexpected(std::string("the public key is not an Ed25519 key"));
  }
  PublicKey out;
  // Bytes 2–9 are the key id and bytes 10–41 the Ed25519 key.
  std::memcpy(out.key_id.data(), key->data() + 2, 8);
  std::memcpy(out.key.data(), key->data() + 10, 32);
  return out;
}

namespace {
// Reads the base64 text of a four-line signature file.
std::expected<Signature, std::string> parse_signature(std::string_view file_base64) {
  auto file = decode_file(file_base64);
  if (!file) return std::unexpected(std::string("the signature is not valid base64"));
  const auto lines = lines_of(*file);
  // Four lines: untrusted comment, signature, trusted comment and global signature.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("the signature is not a minisign signature file"));
  }
  auto signature = decode_base64(lines[1], 128);
  if (!signature || signature->size() != 2 + 8 + 64) {
    return std::unexpected(std::string("the signature line has the wrong length"));
  }
  Signature out;
  const std::uint8_t* raw = signature->data();
  // The tag "ED" marks a prehashed signature and "Ed" a plain one; anything else is refused.
  if (raw[0] == 'E' && raw[1] == 'D') {
    out.prehashed = true;
  } else if (!(raw[0] == 'E' && raw[1] == 'd')) {
    return std::unexpected(std::string("the signature uses an unknown algorithm"));
  }
  std::memcpy(out.key_id.data(), raw + 2, 8);
  std::memcpy(out.signature.data(), raw + 10, 64);
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  // The global signature line carries only the 64 signature bytes, with no tag or key id.
  auto global = decode_base64(lines[3], 128);
  if (!global || global->size() != 64) {
    return std::unexpected(std::string("the trusted comment signature has the wrong length"));
  }
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}
} // namespace

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> data) {
  if (!ready()) return std::unexpected(std::string("the signature library failed to start"));
  // Compared first, so a wrong key gives a message naming both ids rather than a bare signature
  // failure.
  if (key.key_id != signature.key_id) {
    return std::unexpected("the package was signed with key " + key_id_text(signature.key_id) +
                           ", not with the configured key " + key_id_text(key.key_id));
  }
  int checked = -1;
  if (signature.prehashed) {
    // crypto_generichash is BLAKE2b, and its largest output, 64 bytes, is the digest that "ED"
    // signatures cover.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                          key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(),
                                          key.key.data());
  }
  if (checked != 0) {
    return std::unexpected(std::string("the package does not match its signature"));
  }
  // Covers the 64 signature bytes followed by the trusted comment text, so a changed comment fails
  // here even when the package itself verified.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the trusted comment does not match its signature"));
  }
  return {};
}

std::expected<void, std::string> verify_package(std::string_view public_key_base64,
                                                std::string_view signature_base64,
                                                std::span<const std::uint8_t> data) {
  auto key = parse_public_key(public_key_base64);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_signature(signature_base64);
  if (!signature) return std::unexpected(signature.error());
  return verify(*key, *signature, data);
}

} // namespace quillvane_lib::components::minisign
