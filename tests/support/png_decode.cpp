/*
 * PNG helpers for tests: decode_png reads bytes with libpng's simplified API into RGBA,
 * png_of_data_url strips a data-URL prefix and decodes its base64, and png_of_size pads a
 * one-pixel image with a private chunk to an exact byte count.
 */
#include "tests/support/png_decode.hpp"

#include "platform/support/png.hpp"

#include <cstring>
#include <png.h>

namespace quillvane_test {

std::optional<DecodedPng> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // Asking for RGBA after the header is read makes libpng convert the stored format, and
  // PNG_IMAGE_SIZE then gives width × height × 4 bytes.
  image.format = PNG_FORMAT_RGBA;
  DecodedPng out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> png_of_data_url(std::string_view url) {
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  url.remove_prefix(kPrefix.size());
  static const std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Padded base64 comes in groups of four characters; decoding stops at the first '='.
  if (url.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (char c : url) {
    if (c == '=') break;
    const auto index = kAlphabet.find(c);
    if (index == std::string_view::npos) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(index);
    bits += 6;
    // Each character adds six bits and every full eight are emitted, so four characters give 24
    // bits and three bytes.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
    }
  }
  return out;
}

std::vector<std::uint8_t> png_of_size(std::size_t size) {
  const std::vector<std::uint8_t> pixel{10, 20, 30, 255};
  auto png = *quillvane_platform::support::encode_rgba_png(1, 1, pixel);
  // Insert a private ancillary chunk before IEND (the last 12 bytes).
  const std::size_t data = size - png.size() - 12;
  std::vector<std::uint8_t> chunk{static_cast<std::uint8_t>(data >> 24),
                                  static_cast<std::uint8_t>(data >> 16),
                                  static_cast<std::uint8_t>(data >> 8),
                                  static_cast<std::uint8_t>(data),
                                  'p',
                                  'r',
                                  'V',
                                  't'};
  chunk.resize(chunk.size() + data + 4, 0);
  png.insert(png.end() - 12, chunk.begin(), chunk.end());
  return png;
}

} // namespace quillvane_test
