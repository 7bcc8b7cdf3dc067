#pragma once
// Test-side PNG reading, through libpng itself: what a browser would decode.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quillvane_test {

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba; // straight alpha, rows top-down
};

std::optional<DecodedPng> decode_png(std::span<const std::uint8_t> bytes);
// The PNG inside "data:image/png;base64,…"; none when the prefix or base64 is wrong.
std::optional<std::vector<std::uint8_t>> png_of_data_url(std::string_view data_url);

// A well-formed PNG of exactly `size` bytes (a private chunk pads it).
std::vector<std::uint8_t> png_of_size(std::size_t size);

} // namespace quillvane_test
