#pragma once
// PNG bytes: encoding an RGBA image with libpng, and the structural checks the
// icon caches apply before they store or serve a file (no decoding, no CRCs).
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

} // namespace quillvane_platform::support
