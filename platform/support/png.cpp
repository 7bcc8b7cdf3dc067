/*
 * Checks PNG bytes structurally, reads the IHDR size, and decodes or encodes 8-bit RGBA through
 * libpng with in-memory I/O. Decoding screens the declared size against the limits before libpng
 * is set up, then runs decode_into under a setjmp. Every value the decode changes sits in a heap
 * DecodeState, so it can still be read after a longjmp from any libpng error. Encoding appends
 * rows to a byte vector through a write callback and returns none through its own setjmp on
 * failure.
 */
#include "platform/support/png.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <png.h>

namespace quillvane_platform::support {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Reads a big-endian value, the byte order of PNG lengths and sizes; callers make sure four bytes
// exist at `at`.
std::uint32_t read_be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

bool chunk_type_is(std::span<const std::uint8_t> bytes, std::size_t at, const char* type) {
  return std::memcmp(bytes.data() + at, type, 4) == 0;
}

void write_to_buffer(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void flush_nothing(png_structp) {}

struct MemoryReader {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

void read_from_memory(png_structp png, png_bytep data, png_size_t length) {
  auto* in = static_cast<MemoryReader*>(png_get_io_ptr(png));
  // `at` never passes the end, so the subtraction cannot wrap. A read past the end goes to
  // png_error, which ends in fail_quietly's longjmp instead of returning.
  if (in->bytes.size() - in->at < length) png_error(png, "truncated");
  std::memcpy(data, in->bytes.data() + in->at, length);
  in->at += length;
}

// Quiet: a damaged source is an ordinary answer (no icon), not a log line.
[[noreturn]] void fail_quietly(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void ignore_warning(png_structp, png_const_charp) {}

// Everything a decode changes lives here, on the heap: after libpng's longjmp
// the automatic variables of the decoding frame are indeterminate.
struct DecodeState {
  MemoryReader reader;
  RgbaImage image;
  std::vector<png_bytep> rows;
  bool done = false;
};

// A zero side is refused. The byte count is taken in 64 bits, so 65535 × 65535 × 4, about 17
// billion, cannot wrap. With max_side 256 and max_decoded_bytes 262144, a 256 × 256 image needs
// exactly 262144 bytes and passes.
bool within_limits(png_uint_32 width, png_uint_32 height, const DecodeLimits& limits) {
  return width > 0 && height > 0 && width <= limits.max_side && height <= limits.max_side &&
         std::uint64_t{width} * height * 4 <= limits.max_decoded_bytes;
}

// The decode proper; returns through libpng's jump buffer on any error.
void decode_into(png_structp png, png_infop info, DecodeState* state, const DecodeLimits& limits) {
  png_set_read_fn(png, &state->reader, &read_from_memory);
  // libpng refuses a larger IHDR itself while reading the header.
  png_set_user_limits(png, limits.max_side, limits.max_side);
  // This caps what libpng allocates for one chunk. The next line caps at 128 how many ancillary
  // chunks it keeps, so many small chunks cannot grow memory either.
  png_set_chunk_malloc_max(png, limits.max_chunk_bytes);
  png_set_chunk_cache_max(png, 128);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  // The size libpng parsed is checked again. Returning here leaves `done` false, which the caller
  // turns into none.
  if (!within_limits(width, height, limits)) return;
  // These transforms bring every colour type to 8-bit RGBA. Palette, low-bit grey and tRNS are
  // expanded, 16-bit is cut to 8, grey becomes RGB, and a missing alpha is filled with 0xFF after
  // each pixel. Interlace handling makes png_read_image return whole deinterlaced rows.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // After the transforms, each row must be exactly width × 4 bytes to fit the row pointers set up
  // below; any other layout is refused.
  if (png_get_rowbytes(png, info) != std::size_t{width} * 4) return;
  state->image.width = width;
  state->image.height = height;
  // Pixel memory is allocated only here, after both size checks. Each row pointer points into this
  // one buffer, top row first.
  state->image.rgba.resize(std::size_t{width} * height * 4);
  state->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) {
    state->rows[y] = state->image.rgba.data() + std::size_t{y} * width * 4;
  }
  png_read_image(png, state->rows.data());
  png_read_end(png, nullptr);
  state->done = true;
}

} // namespace

bool has_png_signature(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kSignature.size() &&
         std::memcmp(bytes.data(), kSignature.data(), kSignature.size()) == 0;
}

bool is_well_formed_png(std::span<const std::uint8_t> bytes, std::size_t max_bytes) {
  if (bytes.size() < 20 || bytes.size() > max_bytes || !has_png_signature(bytes)) return false;
  // 45 bytes is the smallest complete file: an 8-byte signature, a 25-byte IHDR (length, type, 13
  // data bytes, CRC) and a 12-byte empty IEND.
  if (bytes.size() < 45 || !chunk_type_is(bytes, 12, "IHDR") || read_be32(bytes, 8) != 13) {
    return false;
  }
  // 33 is just past the IHDR's CRC. Each chunk takes 12 bytes besides its data (length, type,
  // CRC), and no CRC is checked.
  std::size_t at = 33;
  while (bytes.size() - at >= 12) {
    const std::uint64_t length = read_be32(bytes, at);
    // Taken in 64 bits, so a huge declared length cannot wrap past the bounds check.
    const std::uint64_t end = at + 12 + length;
    if (end > bytes.size()) return false;
    // IEND must be empty and end the buffer exactly. Bytes after it, or a walk that runs out
    // without meeting it, make the file ill-formed.
    if (chunk_type_is(bytes, at + 4, "IEND")) return length == 0 && end == bytes.size();
    at = static_cast<std::size_t>(end);
  }
  return false;
}

std::optional<ImageSize> png_declared_size(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 24 || !has_png_signature(bytes) || read_be32(bytes, 8) != 13 ||
      !chunk_type_is(bytes, 12, "IHDR")) {
    return std::nullopt;
  }
  return ImageSize{read_be32(bytes, 16), read_be32(bytes, 20)};
}

std::optional<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> bytes,
                                         const DecodeLimits& limits) {
  // The declared size is checked before libpng is even set up.
  const auto declared = png_declared_size(bytes);
  if (!declared || !within_limits(declared->width, declared->height, limits)) return std::nullopt;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &fail_quietly, &ignore_warning);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::nullopt;
  }
  // `state` is set before setjmp and never reassigned, and its data lives on the heap, so both
  // stay readable after a longjmp.
  const auto state = std::make_unique<DecodeState>();
  state->reader.bytes = bytes;
  // Nothing with a destructor is created between here and the end of the
  // decoding frame; `state` is set before and never changed after.
  if (setjmp(png_jmpbuf(png)) == 0) decode_into(png, info, state.get(), limits);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!state->done) return std::nullopt;
  return std::move(state->image);
}

std::optional<Bytes> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                     std::span<const std::uint8_t> rgba) {
  // The buffer must hold four bytes a pixel: a 2 × 3 image needs exactly 24 bytes.
  if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4) {
    return std::nullopt;
  }
  // No error callbacks are given, so libpng's default error handling reaches the setjmp below.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  Bytes out;
  // libpng reports failures by longjmp; nothing with a destructor is created
  // between here and the end of the encoding.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, &write_to_buffer, &flush_nothing);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t row = 0; row < height; ++row) {
    png_write_row(png, rgba.data() + std::size_t{row} * width * 4);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

} // namespace quillvane_platform::support
