// Choosing, caching and drawing application icons on real files.
#include "app/services/application_icon/application_icons.hpp"
#include "app/services/application_icon/cache.hpp"
#include "platform/support/png.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/png_decode.hpp"
#include "tests/support/temp_tree.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace ai = quillvane_lib::services::application_icon;
using quillvane_test::make_temp_dir;
using quillvane_test::write_file;
using quillvane_test::write_sized_file;

// Builds a square image in which every pixel has the same colour and the given alpha, and returns
// its PNG bytes as a string for write_file. For example, size 8 gives 8 × 8 × 4 = 256 RGBA bytes
// before encoding.
std::string png_text(std::uint32_t size, std::uint8_t alpha) {
  // The side is widened to std::size_t before the multiply, so the byte count is computed in the
  // wider type rather than in 32 bits.
  std::vector<std::uint8_t> rgba(std::size_t{size} * size * 4);
  for (std::size_t p = 0; p < rgba.size(); p += 4) {
    rgba[p] = 200;
    rgba[p + 1] = 40;
    rgba[p + 2] = 40;
    rgba[p + 3] = alpha;
  }
  auto png = *quillvane_platform::support::encode_rgba_png(size, size, rgba);
  return std::string(png.begin(), png.end());
}

// StoreLogo.png itself is never written, so the resolver must find a variant. Of the two scale
// variants it returns scale-200.
TEST(ApplicationIconSource, PrefersTheBestLogoVariant) {
  const fs::path assets = make_temp_dir("pkg") / "Assets";
  write_file(assets / "StoreLogo.scale-100.png", png_text(8, 255));
  write_file(assets / "StoreLogo.scale-200.png", png_text(8, 255));
  write_file(assets / "StoreLogoWide.png", png_text(8, 255));
  const auto source = ai::resolve_icon_source(assets / "StoreLogo.png");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->path, assets / "StoreLogo.scale-200.png");

  // Here the base file does exist, yet the upper-case TARGETSIZE variant is still returned over
  // it. Case is ignored in both the name and the extension.
  write_file(assets / "Logo.png", png_text(8, 255));
  write_file(assets / "LOGO.TARGETSIZE-256.PNG", png_text(8, 255));
  EXPECT_EQ(ai::resolve_icon_source(assets / "Logo.png")->path, assets / "LOGO.TARGETSIZE-256.PNG");
  // A file whose name only begins with the base name, with more letters after it, does not count
  // as a variant.
  EXPECT_FALSE(ai::logo_variant_matches(assets / "StoreLogo.png", assets / "StoreLogoWide.png"));
}

// Each step adds a file and checks which one now wins. A PNG one folder down beats both
// executables, a root .ico beats that PNG, and a targetsize PNG two folders down beats the .ico.
TEST(ApplicationIconSource, RanksInstallFolderFiles) {
  const fs::path root = make_temp_dir("install");
  write_sized_file(root / "app.exe", 2'000'000);
  write_sized_file(root / "uninstall.exe", 200'000);
  EXPECT_EQ(ai::find_icon_in_directory(root), root / "app.exe");
  write_sized_file(root / "bin" / "logo.png", 10);
  EXPECT_EQ(ai::find_icon_in_directory(root), root / "bin" / "logo.png");
  write_sized_file(root / "app.ico", 10);
  EXPECT_EQ(ai::find_icon_in_directory(root), root / "app.ico");
  // Three levels below the root is never looked at.
  write_sized_file(root / "a" / "b" / "c" / "x.targetsize-256.png", 10);
  EXPECT_EQ(ai::find_icon_in_directory(root), root / "app.ico");
  write_sized_file(root / "a" / "b" / "y.targetsize-256.png", 10);
  EXPECT_EQ(ai::find_icon_in_directory(root), root / "a" / "b" / "y.targetsize-256.png");

  // A fresh folder, so the earlier files play no part in this ranking.
  const fs::path other = make_temp_dir("ranks");
  write_sized_file(other / "Square44x44Logo.png", 10);
  write_sized_file(other / "readme.png", 10);
  EXPECT_EQ(ai::find_icon_in_directory(other), other / "readme.png");
  // For equal kinds the shorter name sorts first, and names of equal length sort by their
  // characters.
  EXPECT_TRUE(ai::compare_icon_candidates(other / "a.exe", other / "ab.exe"));
  EXPECT_TRUE(ai::compare_icon_candidates(other / "ab.exe", other / "ac.exe"));
  // Lower rank numbers are better: the lightunplated form ranks ahead of the plain unplated one.
  EXPECT_EQ(ai::icon_candidate_rank("x.targetsize-256_altform-lightunplated.png").rank, 1);
  EXPECT_EQ(ai::icon_candidate_rank("x.targetsize-256_altform-unplated.png").rank, 2);
}

TEST(ApplicationIconSource, StopsTheFolderWalkAfter512Entries) {
  // Subfolders are opened after their parent is listed; a root of more than
  // 512 entries ends the walk before any subfolder is read.
  for (int files : {100, 600}) {
    // Each pass uses a fresh temporary folder, so the 100-file root never holds files from the
    // 600-file pass.
    const fs::path root = make_temp_dir("wide");
    for (int i = 0; i < files; ++i)
      write_sized_file(root / ("f" + std::to_string(i) + ".txt"), 1);
    write_sized_file(root / "zz" / "best.ico", 1);
    // The .txt files are never candidates, so a result can only be zz/best.ico. It is found only
    // when the root stays under the entry limit.
    EXPECT_EQ(ai::find_icon_in_directory(root).has_value(), files == 100) << files;
  }
}

TEST(ApplicationIconBackground, ComesFromTheNearestManifest) {
  const fs::path package = make_temp_dir("appx");
  const fs::path logo = package / "Images" / "Deep" / "logo.png";
  write_file(logo, png_text(4, 255));
  // Each manifest text is paired with the background expected from it, or nullopt when none should
  // be read.
  struct Case {
    std::string manifest;
    std::optional<std::string> background;
  };
  // These cases cover double and single quotes, and spaces around the equals sign. They also show
  // that a six- or eight-digit hex value or Transparent is accepted, while a colour name, a
  // five-digit value and non-hex digits give nothing.
  const Case cases[] = {
      {R"(<VisualElements BackgroundColor="#0078D7"/>)", "#0078D7"},
      {R"(<VisualElements BackgroundColor = 'Transparent'/>)", "Transparent"},
      {R"(<VisualElements BackgroundColor="blue"/>)", std::nullopt},
      {R"(<VisualElements BackgroundColor="#12345"/>)", std::nullopt},
      {R"(<VisualElements BackgroundColor="#GG0000"/>)", std::nullopt},
      {R"(<!-- backgroundcolor --> <VisualElements BackgroundColor="#0078D7"/>)", std::nullopt},
      {R"(<X backgroundcolor=x BackgroundColor="#AA112233"/>)", "#AA112233"},
  };
  for (const auto& c : cases) {
    // Rewriting the same manifest on each pass means only the current case's text is ever read.
    write_file(package / "AppxManifest.xml", c.manifest); // two levels above the logo's folder
    EXPECT_EQ(ai::appx_background_color(logo), c.background) << c.manifest;
  }
  // The manifest at this point holds a valid colour, yet an altform-unplated logo still gets no
  // background.
  EXPECT_FALSE(
      ai::appx_background_color(package / "Images" / "Deep" / "logo.altform-unplated.png"));
  // A manifest over 1 MiB in the nearest folder ends the search.
  write_file(logo.parent_path() / "AppxManifest.xml", std::string(1'048'577, ' '));
  EXPECT_FALSE(ai::appx_background_color(logo));
}

TEST(ApplicationIconCacheFolder, KeysOnIdentityAndBackgroundAndKeeps512) {
  // One temporary tree holds both the source file and the cache folder.
  const fs::path tree = make_temp_dir("appcache");
  const fs::path source = tree / "app.ico";
  write_file(source, "icon");
  const fs::path folder = tree / "application-icons";
  auto cache = ai::ApplicationIconCache::open(folder);
  ASSERT_TRUE(cache);
  // The key depends on the background as well as the source, so the same file yields two different
  // entries.
  const auto plain = ai::ApplicationIconCache::lookup(cache, source, "");
  const auto blue = ai::ApplicationIconCache::lookup(cache, source, "#0000FF");
  ASSERT_TRUE(plain && blue);
  EXPECT_NE(plain->key, blue->key);
  // A PNG of exactly 2,097,152 bytes is stored and read back whole. Adding one byte makes the
  // store keep nothing, so the lookup finds an entry without PNG data.
  auto big = quillvane_test::png_of_size(2'097'152);
  ai::ApplicationIconCache::store(cache, plain->key, big);
  EXPECT_EQ(ai::ApplicationIconCache::lookup(cache, source, "")->png, big);
  big.push_back(0);
  ai::ApplicationIconCache::store(cache, blue->key, big);
  EXPECT_FALSE(ai::ApplicationIconCache::lookup(cache, source, "#0000FF")->png);
  const std::vector<std::uint8_t> seven{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A};
  // Seven bytes are too few for the store to write any file for the key.
  ai::ApplicationIconCache::store(cache, blue->key, seven);
  EXPECT_FALSE(fs::exists(folder / (blue->key + ".png")));
  // Changing the source's modification time changes its key, so the old entry is not reused.
  quillvane_test::set_mtime(source, 1'700'000'000);
  EXPECT_NE(ai::ApplicationIconCache::lookup(cache, source, "")->key, plain->key);
  // A missing source yields no cache entry at all, not even a key.
  EXPECT_FALSE(ai::ApplicationIconCache::lookup(cache, tree / "missing.ico", ""));

  // 515 entries and a marker older than a minute: the three oldest go.
  const fs::path full = tree / "full";
  fs::create_directories(full);
  // Each file's mtime rises with its index, so 1000.png is the oldest and the removal order is
  // known.
  for (int i = 0; i < 515; ++i) {
    write_file(full / (std::to_string(1000 + i) + ".png"), "x");
    quillvane_test::set_mtime(full / (std::to_string(1000 + i) + ".png"), 1'600'000'000 + i);
  }
  // An old mtime on the marker lets open() run its upkeep. The marker itself survives that pass.
  write_file(full / ".maintenance-v1", "");
  quillvane_test::set_mtime(full / ".maintenance-v1", 1'600'000'000);
  ASSERT_TRUE(ai::ApplicationIconCache::open(full));
  EXPECT_FALSE(fs::exists(full / "1002.png"));
  EXPECT_TRUE(fs::exists(full / "1003.png"));
  EXPECT_TRUE(fs::exists(full / ".maintenance-v1"));
}

TEST(ApplicationIconDocuments, WriteAsciiAndReadStrictly) {
  EXPECT_EQ(
      ai::write_icon_request_document({{"/data/应用/a.exe", std::nullopt}, {"/b.png", "#0078D7"}}),
      R"([{"source":"/data/\u5e94\u7528/a.exe","background":null},{"source":"/b.png","background":"#0078D7"}])");
  // Reading accepts an empty array and unknown fields. It refuses a leading byte-order mark,
  // trailing text, a repeated key and an entry without data.
  EXPECT_TRUE(ai::read_icon_answer_document("[]"));
  EXPECT_TRUE(ai::read_icon_answer_document(R"([{"source":"a","data":"x","extra":1}])"));
  EXPECT_FALSE(ai::read_icon_answer_document("\xEF\xBB\xBF[]"));
  EXPECT_FALSE(ai::read_icon_answer_document("[] x"));
  EXPECT_FALSE(ai::read_icon_answer_document(R"([{"source":"a","source":"b","data":"x"}])"));
  EXPECT_FALSE(ai::read_icon_answer_document(R"([{"source":"a"}])"));
}

TEST(ApplicationIconDocuments, DecodeOnlyStrictBase64OfPngSizedImages) {
  // Fixtures are PNGs of exact byte sizes: 121 bytes, and either side of the 2,097,152-byte limit.
  const auto encode = [](const std::vector<std::uint8_t>& bytes) { return ai::base64_text(bytes); };
  const auto small = quillvane_test::png_of_size(121);
  const auto limit = quillvane_test::png_of_size(2'097'152);
  const auto over = quillvane_test::png_of_size(2'097'153);
  std::string unpadded = encode(small);
  while (unpadded.back() == '=')
    unpadded.pop_back();
  // Stripping '=' only tests the padding rule if the encoding had padding to strip. This assertion
  // makes sure the fixture is such a case.
  ASSERT_NE(unpadded.size() % 4, 0u) << "the fixture must need padding";
  const auto map =
      ai::decode_icon_results({{"small", encode(small)},
                               {"limit", encode(limit)},
                               {"over", encode(over)},
                               {"seven", encode({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A})},
                               {"unpadded", unpadded},
                               {"twice", encode(small)},
                               {"twice", encode(limit)}});
  EXPECT_TRUE(map.contains("small"));
  EXPECT_TRUE(map.contains("limit"));
  EXPECT_FALSE(map.contains("over"));
  EXPECT_FALSE(map.contains("seven"));
  EXPECT_FALSE(map.contains("unpadded"));
  EXPECT_EQ(map.at("twice"), limit);
}

TEST(ApplicationIconShellRoute, TrustsOnlyACleanExit) {
  const auto png = quillvane_test::png_of_size(120);
  const std::string answer = R"([{"source":"/a.png","data":")" + ai::base64_text(png) + R"("}])";
  std::string seen;
  // runner(code) gives a fake shell that records the request and always answers the same valid
  // document with the given exit code. It captures seen and answer by reference, and both outlive
  // every call in this test.
  auto runner = [&](int code) {
    return [&, code](const std::string& request) -> std::optional<ai::ShellRun> {
      seen = request;
      return ai::ShellRun{code, answer};
    };
  };
  EXPECT_EQ(ai::extract_icons_with_shell({{"/a.png", std::nullopt}}, runner(0)).size(), 1u);
  EXPECT_EQ(seen, R"([{"source":"/a.png","background":null}])");
  // The answer is identical to the one that succeeded above, so the empty result comes from the
  // non-zero exit code alone.
  EXPECT_TRUE(ai::extract_icons_with_shell({{"/a.png", std::nullopt}}, runner(1)).empty());
  // The real system shell route gives no icons for this request.
  EXPECT_TRUE(
      ai::extract_icons_with_shell({{"/a.png", std::nullopt}}, ai::run_system_icon_shell).empty());
}

// Every drawn icon is decoded and checked to be 128 × 128. Byte 3 is the alpha of the top-left
// pixel, which shows whether the corner is opaque.
void expect_icon(const std::optional<ai::Bytes>& png, bool opaque_corner) {
  ASSERT_TRUE(png);
  auto image = quillvane_test::decode_png(*png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 128u);
  EXPECT_EQ(image->height, 128u);
  EXPECT_EQ(image->rgba[3] == 255, opaque_corner);
}

TEST(ApplicationIconNativeDrawing, DrawsImagesIconFilesAndExecutables) {
  const fs::path tree = make_temp_dir("draw");
  // With alpha 128 and no background, the corner stays translucent.
  write_file(tree / "half.png", png_text(16, 128));
  expect_icon(ai::draw_icon_natively({(tree / "half.png").string(), std::nullopt}), false);
  // On an opaque background the icon is opaque.
  expect_icon(ai::draw_icon_natively({(tree / "half.png").string(), "#0078D7"}), true);
  // A background that is not valid hex makes drawing fail rather than fall back to no background.
  EXPECT_FALSE(ai::draw_icon_natively({(tree / "half.png").string(), "#nothex"}));
  EXPECT_FALSE(ai::draw_icon_natively({(tree / "missing.png").string(), std::nullopt}));

  // An .ico file with a BMP and a PNG entry, made by icoutils.
  write_file(tree / "small.png", png_text(16, 255));
  write_file(tree / "large.png", png_text(48, 255));
  const std::string make_ico = "icotool -c -o '" + (tree / "app.ico").string() + "' '" +
                               (tree / "small.png").string() + "' -r '" +
                               (tree / "large.png").string() + "'";
  // The test needs icotool to succeed before it draws the .ico file.
  ASSERT_EQ(std::system(make_ico.c_str()), 0);
  expect_icon(ai::draw_icon_natively({(tree / "app.ico").string(), std::nullopt}), true);

  // A real Windows executable with an icon group (Wine's own Notepad).
  const fs::path notepad = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/notepad.exe";
  ASSERT_TRUE(fs::exists(notepad)) << "the bootstrap installs wine64";
  const fs::path copy = tree / "Notepad Copy.exe";
  // The copy's name contains a space, so drawing has to handle such a path.
  fs::copy_file(notepad, copy);
  expect_icon(ai::draw_icon_natively({copy.string(), std::nullopt}), false);
}

TEST(ApplicationIconNativeDrawing, KillsAHangingResourceToolAtItsTimeOut) {
  const fs::path bin = make_temp_dir("bin");
  // The fake wrestool sleeps for 600 s. Prepending its folder to PATH makes it the one found.
  write_file(bin / "wrestool", "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(bin / "wrestool", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  const fs::path exe = make_temp_dir("exe") / "app.exe";
  write_sized_file(exe, 100);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ai::draw_icon_natively({exe.string(), std::nullopt}));
  // Returning in under a minute shows the drawing stopped waiting long before the fake tool's 600
  // s sleep ended.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST(ApplicationIconNativeDrawing, AsRootAResourceToolOthersOwnNeverRunsAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rights rule drops rights only as root";
  const fs::path bin = make_temp_dir("bin");
  // The fake tool writes the user id it runs under and then fails. The test reads back that id
  // rather than any icon.
  write_file(bin / "wrestool", "#!/bin/sh\nid -u > '" + (bin / "uid").string() + "'\nexit 1\n");
  fs::permissions(bin / "wrestool",
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // The tool's folder is handed to another user, so the tool is owned by someone other than root.
  quillvane_test::give_to_unprivileged_user(bin);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  const fs::path exe = make_temp_dir("exe") / "app.exe";
  write_sized_file(exe, 100);
  EXPECT_FALSE(ai::draw_icon_natively({exe.string(), std::nullopt}));
  ::setenv("PATH", old_path.c_str(), 1);
  std::ifstream in(bin / "uid");
  std::string uid;
  in >> uid;
  EXPECT_EQ(uid, std::to_string(quillvane_test::kUnprivilegedId));
}

TEST(ApplicationIcons, AnswerEachRequestAndServeTheSecondCallFromTheCache) {
  const fs::path tree = make_temp_dir("load");
  write_file(tree / "App" / "app.png", png_text(32, 255));
  const std::string requested = (tree / "App").string();
  const fs::path cache = tree / "application-icons";
  // The same folder is requested twice, along with a path that does not exist.
  const auto first =
      ai::load_application_icons({requested, requested, (tree / "none").string()}, cache);
  // Both copies of the request are decoded and answered, while the missing path adds no icon.
  EXPECT_EQ(first.decoded, 2u);
  EXPECT_EQ(first.cache_hits, 0u);
  ASSERT_EQ(first.icons.size(), 2u);
  EXPECT_EQ(first.icons[0].path, requested);
  auto png = quillvane_test::png_of_data_url(first.icons[0].data_url);
  ASSERT_TRUE(png);
  EXPECT_TRUE(quillvane_test::decode_png(*png));
  // The second call, with the same cache folder, gets its icon from the cache with nothing
  // decoded.
  const auto second = ai::load_application_icons({requested}, cache);
  EXPECT_EQ(second.cache_hits, 1u);
  EXPECT_EQ(second.decoded, 0u);
  EXPECT_TRUE(ai::load_application_icons({}, cache).icons.empty());
  // Without a cache folder, every call decodes again.
  EXPECT_EQ(ai::load_application_icons({requested}, std::nullopt).decoded, 1u);
}

} // namespace
