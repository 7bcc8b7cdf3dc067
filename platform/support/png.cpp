#include "platform/support/png.hpp"

#include <array>
#include <cstring>
#include <png.h>

namespace quillvane_platform::support {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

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

} // namespace

bool has_png_signature(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kSignature.size() &&
         std::memcmp(bytes.data(), kSignature.data(), kSignature.size()) == 0;
}

bool is_well_formed_png(std::span<const std::uint8_t> bytes, std::size_t max_bytes) {
  if (bytes.size() < 20 || bytes.size() > max_bytes || !has_png_signature(bytes)) return false;
  if (bytes.size() < 45 || !chunk_type_is(bytes, 12, "IHDR") || read_be32(bytes, 8) != 13) {
    return false;
  }
  std::size_t at = 33;
  while (bytes.size() - at >= 12) {
    const std::uint64_t length = read_be32(bytes, at);
    const std::uint64_t end = at + 12 + length;
    if (end > bytes.size()) return false;
    if (chunk_type_is(bytes, at + 4, "IEND")) return length == 0 && end == bytes.size();
    at = static_cast<std::size_t>(end);
  }
  return false;
}

std::optional<Bytes> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                     std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4) {
    return std::nullopt;
  }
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
