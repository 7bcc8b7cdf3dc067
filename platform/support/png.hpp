#pragma once
// PNG bytes: encoding an RGBA image with libpng, bounded decoding of one, and
// the structural checks the icon caches apply before they store or serve a
// file (no decoding, no CRCs).
//
// Threading: every function is reentrant.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillvane_platform::support {

using Bytes = std::vector<std::uint8_t>;

// 89 50 4E 47 0D 0A 1A 0A.
bool has_png_signature(std::span<const std::uint8_t> bytes);

// Signature, a 13-byte "IHDR" first, and a chunk walk that ends with a
// zero-length "IEND" exactly at the end; at most `max_bytes` long.
bool is_well_formed_png(std::span<const std::uint8_t> bytes, std::size_t max_bytes);

// An 8-bit RGBA image (colour type 6, no interlacing) of `width` × `height`
// pixels, rows top-down, as PNG bytes; none when encoding fails.
std::optional<Bytes> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                     std::span<const std::uint8_t> rgba);

// The width and height that the IHDR chunk declares; none without a PNG
// signature and a 13-byte IHDR first.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<ImageSize> png_declared_size(std::span<const std::uint8_t> bytes);

// What one decode may take: a side longer than `max_side` or a decoded image
// of more than `max_decoded_bytes` (4 bytes a pixel) is refused after the
// header is read and before any pixel memory is allocated; so is an ancillary
// chunk of more than `max_chunk_bytes`.
struct DecodeLimits {
  std::uint32_t max_side = 0;
  std::size_t max_decoded_bytes = 0;
  std::size_t max_chunk_bytes = 1 << 20;
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgba; // straight alpha, rows top-down
};

// Any PNG (palette, grey, 16-bit, interlaced) as 8-bit RGBA; none when it is
// damaged or exceeds the limits.
std::optional<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> bytes,
                                         const DecodeLimits& limits);

} // namespace quillvane_platform::support
