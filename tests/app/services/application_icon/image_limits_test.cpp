// Hostile source images: a few hundred kilobytes that declare a gigapixel, and
// icon files whose frames declare more than they hold. Each is refused from
// its header, before any pixel memory exists.
#include "app/services/application_icon/extraction.hpp"
#include "app/services/application_icon/image_limits.hpp"
#include "platform/support/png.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_tree.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <png.h>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace ai = quillvane_lib::services::application_icon;
namespace support = quillvane_platform::support;

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// A real, complete grey PNG of black rows: it compresses about 1000 to 1, so
// a 16000×16000 image is a quarter of a megabyte.
std::string black_png(std::uint32_t width, std::uint32_t height) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, &append_bytes, nullptr);
  png_set_compression_level(png, 9);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(width, 0);
  for (std::uint32_t y = 0; y < height; ++y)
    png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
  }
  return 0;
}

TEST(ApplicationIconLimits, APngBombAnswersNoIconAndTheDecodeStaysSmall) {
  const fs::path tree = quillvane_test::make_temp_dir("bomb");
  const std::string bomb = black_png(16000, 16000);
  ASSERT_FALSE(bomb.empty());
  ASSERT_LT(bomb.size(), 2u << 20);
  quillvane_test::write_file(tree / "logo.png", bomb);
  // In a child, so that its peak resident size is the decode's alone; the old
  // decoder took 16000 × 16000 × 3 bytes.
  const int answer = quillvane_test::run_in_child([&] {
    const std::uint64_t before = status_kib("VmRSS:");
    const bool drawn = ai::draw_icon_natively({(tree / "logo.png").string(), std::nullopt}) ||
                       ai::draw_icon_natively({(tree / "logo.png").string(), "#000000"});
    const std::uint64_t grown = status_kib("VmHWM:") - before;
    std::fprintf(stderr, "peak growth %llu KiB\n", static_cast<unsigned long long>(grown));
    return (drawn ? 1 : 0) | (grown > 100 * 1024 ? 2 : 0);
  });
  EXPECT_EQ(answer, 0) << "1: an icon was drawn, 2: the decode grew past 100 MiB";

  // The largest allowed source still draws.
  quillvane_test::write_file(tree / "big.png", black_png(ai::kMaxSourceSide, 16));
  EXPECT_TRUE(ai::draw_icon_natively({(tree / "big.png").string(), std::nullopt}));
}

TEST(ApplicationIconLimits, PngDecodeRefusesDeclaredSizesPastItsLimits) {
  const support::DecodeLimits limits{64, 64 * 32 * 4, 1 << 20};
  const struct {
    std::uint32_t width, height;
    bool decoded;
  } cases[] = {{64, 32, true}, {65, 1, false}, {1, 65, false}, {64, 33, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::string png = black_png(c.width, c.height);
    const auto image = support::decode_png_rgba(
        {reinterpret_cast<const std::uint8_t*>(png.data()), png.size()}, limits);
    ASSERT_EQ(image.has_value(), c.decoded);
    if (image) {
      EXPECT_EQ(image->rgba.size(), std::size_t{c.width} * c.height * 4);
      EXPECT_EQ(image->rgba[3], 255); // grey gains an opaque alpha
    }
  }
  // Damaged: cut short inside the image data.
  const std::string png = black_png(64, 32);
  EXPECT_FALSE(support::decode_png_rgba(
      {reinterpret_cast<const std::uint8_t*>(png.data()), png.size() - 20}, limits));
}

void put_le(std::string& out, std::size_t at, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i)
    out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// An icon file of one frame.
std::string icon_file(const std::string& frame) {
  std::string out(6 + 16, '\0');
  put_le(out, 2, 1, 2);
  put_le(out, 4, 1, 2);
  put_le(out, 6 + 8, static_cast<std::uint32_t>(frame.size()), 4);
  put_le(out, 6 + 12, 22, 4);
  return out + frame;
}

// A bitmap frame's header (40 bytes) and `pixels` bytes after it.
std::string bitmap_frame(std::int32_t width, std::int32_t height, std::size_t pixels) {
  std::string out(40 + pixels, '\0');
  put_le(out, 0, 40, 4);
  put_le(out, 4, static_cast<std::uint32_t>(width), 4);
  put_le(out, 8, static_cast<std::uint32_t>(height), 4);
  put_le(out, 12, 1, 2);
  put_le(out, 14, 32, 2);
  return out;
}

TEST(ApplicationIconLimits, IconFilesAreJudgedByEachFramesOwnHeader) {
  const struct {
    const char* name;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"bitmap 256", icon_file(bitmap_frame(256, 512, 16)), true},
      {"bitmap wide", icon_file(bitmap_frame(30000, 512, 16)), false},
      {"bitmap tall", icon_file(bitmap_frame(256, 60000, 16)), false},
      {"bitmap negative", icon_file(bitmap_frame(-30000, 512, 16)), false},
      {"png 256", icon_file(black_png(256, 256)), true},
      {"png bomb", icon_file(black_png(8000, 8000)), false},
      {"frame outside", icon_file(bitmap_frame(16, 32, 16)).substr(0, 40), false},
      {"no frames", std::string("\0\0\1\0\0\0", 6), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai::icon_file_within_limits(c.bytes), c.accepted) << c.name;
  }
}

TEST(ApplicationIconLimits, WhatTheResourceToolHandsBackIsJudgedTheSame) {
  // The tool answers an icon file whose one frame declares 30000 × 30000.
  const fs::path tree = quillvane_test::make_temp_dir("tool");
  quillvane_test::write_file(tree / "answer.ico", icon_file(bitmap_frame(30000, 60000, 64)));
  const fs::path bin = tree / "bin";
  quillvane_test::write_file(bin / "wrestool",
                             "#!/bin/sh\nexec cat '" + (tree / "answer.ico").string() + "'\n");
  fs::permissions(bin / "wrestool", fs::perms::owner_all);
  quillvane_test::write_file(tree / "app.exe", "MZ");
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  EXPECT_FALSE(ai::draw_icon_natively({(tree / "app.exe").string(), std::nullopt}));
  // A sound answer from the same tool draws.
  const auto small = support::encode_rgba_png(16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 255));
  quillvane_test::write_file(tree / "small.png", std::string(small->begin(), small->end()));
  const std::string make_ico = "icotool -c -o '" + (tree / "answer.ico").string() + "' '" +
                               (tree / "small.png").string() + "'";
  ASSERT_EQ(std::system(make_ico.c_str()), 0);
  EXPECT_TRUE(ai::draw_icon_natively({(tree / "app.exe").string(), std::nullopt}));
  ::setenv("PATH", old_path.c_str(), 1);
}

} // namespace
