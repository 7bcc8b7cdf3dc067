// File icons drawn from the real icon theme, their keys, and their cache.
#include "platform/file_icon/cache.hpp"
#include "platform/file_icon/file_icons.hpp"
#include "platform/support/blake3.hpp"
#include "tests/support/png_decode.hpp"
#include "tests/support/temp_tree.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
namespace fi = quillvane_platform::file_icon;
using fi::FileIconKind;
using fi::FileIconMode;
using quillvane_test::make_temp_dir;
using quillvane_test::write_file;

// Builds the key expected for a per-path icon: "path:" followed by the hex BLAKE3 digest of the
// path string exactly as given, with no case folding or normalising.
std::string path_key(const std::string& path) {
  namespace s = quillvane_platform::support;
  return "path:" + s::digest_hex(s::blake3(path));
}

// In Generic mode a file is keyed by its extension, and a folder is always "kind:folder". In Path
// mode every entry gets its own per-path key. In Automatic mode some entries also get a per-path
// key: .lnk and .exe files, the root "/", a ".app" folder, and a folder holding desktop.ini.
TEST(FileIconKeys, FollowTheRulesOfEachMode) {
  const fs::path tree = make_temp_dir("keys");
  // The desktop.ini inside Custom is what makes that folder get a per-path key in Automatic mode.
  // Plain has no such file, so it shares "kind:folder".
  write_file(tree / "Custom" / "desktop.ini", "[.ShellClassInfo]");
  fs::create_directories(tree / "Plain");
  const std::string custom = (tree / "Custom").string();
  const std::string plain = (tree / "Plain").string();
  struct Case {
    std::string path;
    FileIconKind kind;
    FileIconMode mode;
    std::string key;
  };
  // Extensions are lowercased, so "Report.PDF" gives "ext:pdf". A leading-dot name such as
  // ".profile" has no extension and falls back to "kind:file". A trailing dot gives the empty
  // "ext:". A backslash is just part of the name, so "a\b.TXT" is still "ext:txt".
  const Case cases[] = {
      {"/data/Report.PDF", FileIconKind::File, FileIconMode::Automatic, "ext:pdf"},
      {"/data/Report.PDF", FileIconKind::File, FileIconMode::Generic, "ext:pdf"},
      {"/data/Report.PDF", FileIconKind::File, FileIconMode::Path, path_key("/data/Report.PDF")},
      {"/home/u/.profile", FileIconKind::File, FileIconMode::Automatic, "kind:file"},
      {"/data/notes.", FileIconKind::File, FileIconMode::Automatic, "ext:"},
      {"/data/README", FileIconKind::File, FileIconMode::Generic, "kind:file"},
      {"/data/x.lnk", FileIconKind::File, FileIconMode::Automatic, path_key("/data/x.lnk")},
      {"/data/x.lnk", FileIconKind::File, FileIconMode::Generic, "ext:lnk"},
      {"/data/setup.EXE", FileIconKind::File, FileIconMode::Automatic, path_key("/data/setup.EXE")},
      {"/", FileIconKind::Directory, FileIconMode::Automatic, path_key("/")},
      {"/", FileIconKind::Directory, FileIconMode::Generic, "kind:folder"},
      {"/data/Tools.app", FileIconKind::Directory, FileIconMode::Automatic,
       path_key("/data/Tools.app")},
      {custom, FileIconKind::Directory, FileIconMode::Automatic, path_key(custom)},
      {plain, FileIconKind::Directory, FileIconMode::Automatic, "kind:folder"},
      {"/data/a\\b.TXT", FileIconKind::File, FileIconMode::Automatic, "ext:txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fi::file_icon_identity({c.path, c.kind, c.mode}).key, c.key) << c.path;
  }
  // ".." has no extension, and neither does an extension whose bytes are not valid UTF-8.
  EXPECT_FALSE(fi::file_icon_extension("/data/..").has_value());
  EXPECT_FALSE(fi::file_icon_extension("/data/a.b\xff").has_value());
}

// Each buffer is one 64x64 drawing of 4 bytes per pixel in blue, green, red order. The result is
// RGBA, so pixel 1's (10, 20, 30) comes back as red 30, green 20, blue 10.
TEST(FileIconTransparency, IsRecoveredFromTheTwoDrawings) {
  std::vector<std::uint8_t> black(4 * 64 * 64, 0), white(4 * 64 * 64, 0);
  // Pixel 0: black on black, white on white: transparent.
  for (int c = 0; c < 3; ++c)
    white[c] = 255;
  // Pixel 1: the same on both: opaque, colour unchanged (blue 10, green 20, red 30).
  const std::uint8_t bgr[3] = {10, 20, 30};
  // Pixel 1 is identical on both backgrounds, so none of the background shows through and alpha is
  // 255.
  for (int c = 0; c < 3; ++c)
    black[4 + c] = white[4 + c] = bgr[c];
  // Pixel 2: half-transparent white.
  for (int c = 0; c < 3; ++c) {
    // Pixel 2 differs by 255 - 128 = 127, so alpha is 255 - 127 = 128. The colour is the black
    // drawing divided by that alpha, 128 * 255 / 128 = 255, which gives white.
    black[8 + c] = 128;
    white[8 + c] = 255;
  }
  const auto rgba = fi::recover_transparency(black, white);
  // Pixel 0 differs by the full 255, so it is fully transparent and comes back as all zeros.
  EXPECT_EQ((std::vector<int>{rgba[0], rgba[1], rgba[2], rgba[3]}), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ((std::vector<int>{rgba[4], rgba[5], rgba[6], rgba[7]}),
            (std::vector<int>{30, 20, 10, 255}));
  EXPECT_EQ((std::vector<int>{rgba[8], rgba[9], rgba[10], rgba[11]}),
            (std::vector<int>{255, 255, 255, 128}));
}

// Resolves six requests against the host's icon theme. Only four of them get an icon: the missing
// file in Path mode gets none of its own, and the relative path gets no assignment.
TEST(FileIcons, AnswerEachKindFromTheThemeWithTrueTransparency) {
  const fs::path tree = make_temp_dir("icons");
  write_file(tree / "a.txt", "text");
  write_file(tree / "b.png", "not really a png");
  write_file(tree / "c.qqzzunknown", "?");
  fs::create_directories(tree / "folder");
  const std::vector<fi::FileIconRequest> requests{
      {(tree / "folder").string(), FileIconKind::Directory, FileIconMode::Automatic},
      {(tree / "a.txt").string(), FileIconKind::File, FileIconMode::Automatic},
      {(tree / "b.png").string(), FileIconKind::File, FileIconMode::Automatic},
      {(tree / "c.qqzzunknown").string(), FileIconKind::File, FileIconMode::Automatic},
      {(tree / "missing.bin").string(), FileIconKind::File, FileIconMode::Path},
      {"relative/a.txt", FileIconKind::File, FileIconMode::Automatic},
  };
  // std::nullopt means no cache folder, so every icon is looked up in the theme.
  const auto result = fi::resolve_file_icons(requests, std::nullopt);
  std::vector<std::string> keys;
  for (const auto& a : result.assignments)
    keys.push_back(a.icon_key);
  // The missing path has no icon of its own, the relative path is refused.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"kind:folder", "ext:txt", "ext:png", "ext:qqzzunknown"}));
  // Five identities and five theme lookups: every request except the refused relative path is
  // looked up, including the missing file, which still produces no asset.
  EXPECT_EQ(result.identities, 5u);
  EXPECT_EQ(result.system_lookups, 5u);
  ASSERT_EQ(result.assets.size(), 4u);
  // Every asset must be a 64x64 PNG holding at least one alpha-0 pixel and one alpha-255 pixel.
  for (const auto& asset : result.assets) {
    auto image = quillvane_test::decode_png(asset.png);
    ASSERT_TRUE(image) << asset.icon_key;
    EXPECT_EQ(image->width, 64u);
    EXPECT_EQ(image->height, 64u);
    bool transparent = false, opaque = false;
    // Starting at 3 and stepping by 4 visits only the alpha byte of each RGBA pixel.
    for (std::size_t p = 3; p < image->rgba.size(); p += 4) {
      transparent = transparent || image->rgba[p] == 0;
      opaque = opaque || image->rgba[p] == 255;
    }
    EXPECT_TRUE(transparent && opaque) << asset.icon_key << ": a themed icon has both";
  }
}

// The 200 files are never created; only the path and mode decide the key. All of them are ".txt",
// so they share the single key "ext:txt".
TEST(FileIcons, DrawEachKeyOnceAndServeItFromTheCacheNextTime) {
  const fs::path tree = make_temp_dir("many");
  std::vector<fi::FileIconRequest> requests;
  for (int i = 0; i < 200; ++i) {
    requests.push_back({(tree / ("f" + std::to_string(i) + ".txt")).string(), FileIconKind::File,
                        FileIconMode::Automatic});
  }
  // Index 1 now duplicates index 0, so the batch holds one fewer distinct request.
  requests[1] = requests[0]; // a repeat is answered once
  const fs::path cache = tree / "cache" / "file-icons";
  const auto first = fi::resolve_file_icons(requests, cache);
  // Only the first 128 requests are taken; dropping the duplicate at index 1 leaves 127
  // assignments.
  EXPECT_EQ(first.assignments.size(), 127u); // the first 128, less the repeat
  EXPECT_EQ(first.identities, 1u);
  EXPECT_EQ(first.system_lookups, 1u);
  EXPECT_EQ(first.cache_hits, 0u);
  // The second run finds the stored entry in the same cache folder. It needs no theme lookup and
  // returns the same PNG bytes.
  const auto second = fi::resolve_file_icons(requests, cache);
  EXPECT_EQ(second.cache_hits, 1u);
  EXPECT_EQ(second.system_lookups, 0u);
  ASSERT_EQ(second.assets.size(), 1u);
  EXPECT_EQ(second.assets[0].png, first.assets[0].png);
}

// The size limit is inclusive: a PNG of 1'048'576 bytes passes and one of 1'048'577 fails. A PNG
// is an 8-byte signature followed by chunks, each with a 4-byte length, a 4-byte type and a 4-byte
// CRC. Byte 12 is the first letter of the first chunk's type, and byte 11 is the low byte of its
// big-endian length.
TEST(WellFormedPng, IsCheckedChunkByChunk) {
  namespace s = quillvane_platform::support;
  auto good = quillvane_test::png_of_size(1'048'576);
  EXPECT_TRUE(s::is_well_formed_png(good, fi::kFileIconMaxBytes));
  EXPECT_FALSE(
      s::is_well_formed_png(quillvane_test::png_of_size(1'048'577), fi::kFileIconMaxBytes));
  auto trailing = quillvane_test::png_of_size(100);
  trailing.push_back(0);
  EXPECT_FALSE(s::is_well_formed_png(trailing, fi::kFileIconMaxBytes));
  auto wrong_first = quillvane_test::png_of_size(100);
  wrong_first[12] = 'X';
  EXPECT_FALSE(s::is_well_formed_png(wrong_first, fi::kFileIconMaxBytes));
  auto wrong_length = quillvane_test::png_of_size(100);
  wrong_length[11] = 14;
  EXPECT_FALSE(s::is_well_formed_png(wrong_length, fi::kFileIconMaxBytes));
  auto truncated = quillvane_test::png_of_size(100);
  // An empty IEND chunk takes 12 bytes: length, type and CRC.
  truncated.resize(truncated.size() - 12); // no IEND
  EXPECT_FALSE(s::is_well_formed_png(truncated, fi::kFileIconMaxBytes));
}

// Wall-clock seconds since the epoch, the same scale as the file mtimes set below.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 600 fresh entries have mtimes from now - 1000 up to now - 401, and ten more are one second past
// seven days (604'800 s). Opening the cache deletes the ten expired entries first. It then deletes
// the oldest fresh entries until 512 remain: 600 - 512 = 88 go, names 1000 through 1087, so 1088
// is the oldest kept.
TEST(FileIconCache, MaintenanceDropsExpiredThenOldestAndRunsOnceAMinute) {
  const fs::path folder = make_temp_dir("cache") / "file-icons";
  fs::create_directories(folder);
  const auto png = quillvane_test::png_of_size(100);
  const std::string bytes(png.begin(), png.end());
  const auto now = now_seconds();
  for (int i = 0; i < 600; ++i) {
    const auto entry = folder / (std::to_string(1000 + i) + ".png");
    write_file(entry, bytes);
    quillvane_test::set_mtime(entry, now - 1000 + i); // 1000 is the oldest
  }
  for (int i = 0; i < 10; ++i) {
    const auto entry = folder / ("old" + std::to_string(i) + ".png");
    write_file(entry, bytes);
    quillvane_test::set_mtime(entry, now - 604'801);
  }
  // Only entries whose extension is exactly ".png" are managed, so "keep.PNG" and "keep.tmp"
  // survive.
  write_file(folder / "keep.PNG", bytes);
  write_file(folder / "keep.tmp", bytes);
  ASSERT_TRUE(fi::FileIconCache::open(folder));
  std::size_t pngs = 0;
  for (const auto& e : fs::directory_iterator(folder))
    pngs += e.path().extension() == ".png";
  EXPECT_EQ(pngs, 512u);
  EXPECT_FALSE(fs::exists(folder / "old0.png"));
  EXPECT_FALSE(fs::exists(folder / "1087.png"));
  EXPECT_TRUE(fs::exists(folder / "1088.png"));
  EXPECT_TRUE(fs::exists(folder / "keep.PNG"));
  EXPECT_TRUE(fs::exists(folder / "keep.tmp"));
  // Within the minute the folder is not listed again.
  write_file(folder / "late-old.png", bytes);
  quillvane_test::set_mtime(folder / "late-old.png", now - 700'000);
  ASSERT_TRUE(fi::FileIconCache::open(folder));
  EXPECT_TRUE(fs::exists(folder / "late-old.png"));
}

TEST(FileIconCache, ServesAFreshEntryAndDeletesStaleOrBadOnes) {
  const fs::path folder = make_temp_dir("cache") / "file-icons";
  auto cache = fi::FileIconCache::open(folder);
  ASSERT_TRUE(cache);
  // A bare folder identity, with no per-file parts, so its cache key depends only on "kind:folder"
  // and the association bytes.
  const fi::FileIconIdentity folder_key{"kind:folder", std::nullopt, std::nullopt};
  const auto png = quillvane_test::png_of_size(200);
  // A miss still returns the key the entry would be stored under; the entry file is that key plus
  // ".png".
  const auto miss = fi::FileIconCache::lookup(cache, folder_key, {});
  EXPECT_FALSE(miss.png);
  fi::FileIconCache::store(cache, miss.key, png);
  const auto entry = folder / (miss.key + ".png");
  const auto now = now_seconds();
  // Two seconds inside the seven-day age, so the entry is served. Two seconds past it, below, the
  // lookup refuses the entry and deletes the file.
  quillvane_test::set_mtime(entry, now - 604'800 + 2);
  EXPECT_TRUE(fi::FileIconCache::lookup(cache, folder_key, {}).png);
  quillvane_test::set_mtime(entry, now - 604'802);
  EXPECT_FALSE(fi::FileIconCache::lookup(cache, folder_key, {}).png);
  EXPECT_FALSE(fs::exists(entry)) << "a stale entry is deleted by the lookup";
  // A malformed entry is deleted too, and a malformed PNG is never stored.
  auto bad = png;
  bad.push_back(0);
  // The entry gets a trailing byte after IEND, which fails the chunk check, so the lookup removes
  // it and store never writes it.
  write_file(entry, std::string(bad.begin(), bad.end()));
  EXPECT_FALSE(fi::FileIconCache::lookup(cache, folder_key, {}).png);
  EXPECT_FALSE(fs::exists(entry));
  fi::FileIconCache::store(cache, miss.key, bad);
  EXPECT_FALSE(fs::exists(entry));
  // The association identity is part of the key.
  const std::uint8_t association[] = {'x'};
  // The same identity with different association bytes derives a different key, so entries made
  // under another association are not reused.
  EXPECT_NE(fi::FileIconCache::lookup(cache, folder_key, association).key, miss.key);
}

// Something else may have put a folder where an entry belongs; the cache
// clears it only when it holds nothing, so no lookup ever removes a tree.
TEST(FileIconCache, AFolderUnderAnEntrysNameIsRemovedOnlyWhenEmpty) {
  const fs::path folder = make_temp_dir("cache") / "file-icons";
  auto cache = fi::FileIconCache::open(folder);
  ASSERT_TRUE(cache);
  const fi::FileIconIdentity folder_key{"kind:folder", std::nullopt, std::nullopt};
  const auto key = fi::FileIconCache::lookup(cache, folder_key, {}).key;
  const auto entry = folder / (key + ".png");
  // The entry's path is now a folder that holds a file. The lookup treats it as a miss and leaves
  // the folder and its file alone.
  write_file(entry / "kept.txt", "not the cache's");
  EXPECT_FALSE(fi::FileIconCache::lookup(cache, folder_key, {}).png);
  EXPECT_TRUE(fs::exists(entry / "kept.txt"));
  fs::remove(entry / "kept.txt");
  // Once the folder is empty, the next lookup removes it.
  EXPECT_FALSE(fi::FileIconCache::lookup(cache, folder_key, {}).png);
  EXPECT_FALSE(fs::exists(entry)) << "an empty folder under the entry's name is cleared";
}

} // namespace
