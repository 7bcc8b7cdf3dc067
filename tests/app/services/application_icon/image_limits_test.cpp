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
#include <future>
#include <gtest/gtest.h>
#include <optional>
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

void put_be16(std::string& out, std::uint32_t value) {
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

// A complete baseline grey JPEG of one flat colour. Its Huffman tables hold one
// code each (a zero DC difference and the end of block), so every 8×8 block
// costs two bits: 12000 × 12000 pixels take half a megabyte.
std::string flat_jpeg(std::uint32_t width, std::uint32_t height) {
  std::string out("\xFF\xD8", 2);
  out += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
  out += std::string("\xFF\xC0\x00\x0B\x08", 5);
  put_be16(out, height);
  put_be16(out, width);
  out += std::string("\x01\x01\x11\x00", 4);
  for (const char table : {'\x00', '\x10'}) {
    out += std::string("\xFF\xC4\x00\x14", 4) + table + '\x01' + std::string(15, '\0') + '\0';
  }
  out += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  const std::uint64_t blocks = std::uint64_t{(width + 7) / 8} * ((height + 7) / 8);
  const std::uint64_t bits = blocks * 2;
  out += std::string(bits / 8, '\0');
  if (bits % 8 != 0) out += static_cast<char>(0xFF >> (bits % 8)); // padded with ones
  return out + std::string("\xFF\xD9", 2);
}

// A 16 × 16 bitmap frame with its pixels and its mask.
std::string small_bitmap_icon() {
  std::string frame = bitmap_frame(16, 32, 16 * 16 * 4 + 16 * 4);
  for (std::size_t at = 40; at < 40 + 16 * 16 * 4; at += 4)
    frame[at + 3] = '\xFF';
  std::string out = icon_file(frame);
  out[6] = out[7] = 16; // the directory's own width and height
  put_le(out, 6 + 4, 1, 2);
  put_le(out, 6 + 6, 32, 2);
  return out;
}

TEST(ApplicationIconLimits, JpegAndIconDecodesStopAtTheHeaderOfAnOversizedImage) {
  const fs::path tree = quillvane_test::make_temp_dir("header");
  // The sound forms of both draw, so a refusal below is the size's.
  quillvane_test::write_file(tree / "small.jpg", flat_jpeg(16, 16));
  quillvane_test::write_file(tree / "small.ico", small_bitmap_icon());
  EXPECT_TRUE(ai::draw_icon_natively({(tree / "small.jpg").string(), std::nullopt}));
  EXPECT_TRUE(ai::draw_icon_natively({(tree / "small.ico").string(), std::nullopt}));

  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      // 432 MB of pixels declared by half a megabyte of complete image data.
      {"huge.jpg", flat_jpeg(12000, 12000)},
      // 256 MB of pixels declared by a frame header, 64 bytes of them present.
      // (The desktop's icon module refuses frames over 256 pixels itself; our
      // own frame check must not rest on that.)
      {"huge.ico", icon_file(bitmap_frame(8000, 16000, 64))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.bytes.size(), 1u << 20);
    quillvane_test::write_file(tree / c.name, c.bytes);
    // In a child, whose peak address space shows any pixel buffer allocated,
    // whether or not it was ever touched.
    const int answer = quillvane_test::run_in_child([&] {
      const std::uint64_t before = status_kib("VmPeak:");
      const bool drawn =
          ai::draw_icon_natively({(tree / c.name).string(), std::nullopt}).has_value();
      const std::uint64_t grown = status_kib("VmPeak:") - before;
      std::fprintf(stderr, "%s: peak address space grew %llu KiB\n", c.name,
                   static_cast<unsigned long long>(grown));
      return (drawn ? 1 : 0) | (grown > 64 * 1024 ? 2 : 0);
    });
    EXPECT_EQ(answer, 0) << "1: an icon was drawn, 2: more than 64 MiB was allocated";
  }
}

TEST(ApplicationIconLimits, AtMostTwoDecodesRunAtOnce) {
  const fs::path tree = quillvane_test::make_temp_dir("slots");
  quillvane_test::write_file(tree / "logo.png", black_png(16, 16));
  quillvane_test::write_file(tree / "logo.jpg", flat_jpeg(16, 16));
  quillvane_test::write_file(tree / "logo.ico", small_bitmap_icon());
  for (const char* name : {"logo.png", "logo.jpg", "logo.ico"}) {
    SCOPED_TRACE(name);
    const std::string source = (tree / name).string();
    // This thread takes two slots; a third decode must wait for one of them.
    std::optional<ai::DecodeSlot> first(std::in_place), second(std::in_place);
    auto drawing = std::async(std::launch::async, [&] {
      return ai::draw_icon_natively({source, std::nullopt});
    });
    const auto while_taken = drawing.wait_for(std::chrono::milliseconds(300));
    second.reset();
    const auto once_free = drawing.wait_for(std::chrono::seconds(30));
    first.reset();
    EXPECT_EQ(while_taken, std::future_status::timeout) << "decoded while two decodes ran";
    ASSERT_EQ(once_free, std::future_status::ready);
    EXPECT_TRUE(drawing.get());
  }
}

} // namespace
