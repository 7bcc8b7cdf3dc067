// The icon commands: their summary lines, and their answers over HTTP from
// the real program, decoded as a browser would.
#include "app/commands/applications.hpp"
#include "app/commands/file_icons.hpp"
#include "platform/support/png.hpp"
#include "tests/app/served_program.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/png_decode.hpp"
#include "tests/support/temp_tree.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
namespace fi = quillvane_platform::file_icon;
using nlohmann::json;

// A 16×16 RGBA image with every channel set to 255. The encoder's result is dereferenced
// unchecked, so encoding is taken to succeed.
std::string red_png() {
  std::vector<std::uint8_t> rgba(16 * 16 * 4, 255);
  auto png = *quillvane_platform::support::encode_rgba_png(16, 16, rgba);
  return std::string(png.begin(), png.end());
}

// 200 identical requests are logged as requested=128, so the count is capped. They collapse to one
// identity, one asset and one system lookup.
TEST(IconCommands, LogTheirSummaryWithCappedCounts) {
  quillvane_test::LogCapture logs;
  const fs::path tree = quillvane_test::make_temp_dir("summary");
  std::vector<fi::FileIconRequest> requests(
      200, {(tree / "a.txt").string(), fi::FileIconKind::File, fi::FileIconMode::Generic});
  const auto batch = quillvane_lib::commands::file_icons::file_icon_batch(requests, std::nullopt);
  ASSERT_EQ(batch.assets.size(), 1u);
  EXPECT_TRUE(batch.assets[0].data_url.starts_with("data:image/png;base64,"));
  ASSERT_EQ(logs.events("file_icons_loaded").size(), 1u);
  // The elapsed time varies, so only the prefix up to elapsed_ms= is matched.
  EXPECT_TRUE(logs.contains("file_icons_loaded requested=128 identities=1 assignments=1 assets=1 "
                            "cache_hits=0 system_lookups=1 elapsed_ms="));

  // 40 paths are logged as requested=32. The file does not exist, so nothing resolves and the
  // answer is empty.
  std::vector<std::string> paths(40, (tree / "none.png").string());
  EXPECT_TRUE(
      quillvane_lib::commands::applications::application_icons(paths, std::nullopt).empty());
  EXPECT_TRUE(
      logs.contains("application_icons_loaded requested=32 resolved=0 cache_hits=0 decoded=0"));
}

TEST(IconCommands, AnswerDecodablePngDataUrlsOverHttp) {
  quillvane_test::ServedProgram program;
  // Canonical, so the paths built here match the ones the program echoes back.
  const fs::path tree = fs::canonical(quillvane_test::make_temp_dir("served-icons"));
  quillvane_test::write_file(tree / "notes.txt", "x");
  quillvane_test::write_file(tree / "App" / "app.png", red_png());
  httplib::Client client("127.0.0.1", program.port);
  const httplib::Headers auth{{"Authorization", "Bearer " + program.token}};

  // The first request is a keyed object and the second a positional [path, kind, mode] array; the
  // server accepts both.
  const json file_args = {
      {"requests",
       {{{"path", (tree / "notes.txt").string()}, {"kind", "file"}, {"mode", "automatic"}},
        {(tree / "App").string(), "directory", "generic"}}}};
  auto files = client.Post("/ipc/get_file_icons", auth, file_args.dump(), "application/json");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->status, 200) << files->body;
  const json batch = json::parse(files->body);
  ASSERT_EQ(batch["assignments"].size(), 2u);
  // Each assignment echoes its request and adds an iconKey: from the extension for the file
  // ("ext:txt"), from the kind for the directory.
  EXPECT_EQ(batch["assignments"][0], (json{{"path", (tree / "notes.txt").string()},
                                           {"kind", "file"},
                                           {"mode", "automatic"},
                                           {"iconKey", "ext:txt"}}));
  EXPECT_EQ(batch["assignments"][1]["iconKey"], "kind:folder");
  ASSERT_EQ(batch["assets"].size(), 2u);
  // Every asset must decode as a real PNG 64 pixels wide.
  for (const auto& asset : batch["assets"]) {
    auto png = quillvane_test::png_of_data_url(asset["dataUrl"].get<std::string>());
    ASSERT_TRUE(png);
    auto image = quillvane_test::decode_png(*png);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 64u);
  }

  // The missing path is left out of the answer rather than failing it. The 16-pixel app.png comes
  // back 128 pixels wide.
  const json app_args = {{"paths", {(tree / "App").string(), (tree / "missing").string()}}};
  auto apps = client.Post("/ipc/get_application_icons", auth, app_args.dump(), "application/json");
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->status, 200) << apps->body;
  const json icons = json::parse(apps->body);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0]["path"], (tree / "App").string());
  auto png = quillvane_test::png_of_data_url(icons[0]["dataUrl"].get<std::string>());
  ASSERT_TRUE(png);
  auto image = quillvane_test::decode_png(*png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 128u);

  // "folder" is not a valid kind: the server answers 422 with a message naming the unknown
  // variant.
  auto wrong = client.Post("/ipc/get_file_icons", auth,
                           R"({"requests":[{"path":"/a","kind":"folder","mode":"path"}]})",
                           "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 422);
  EXPECT_NE(wrong->body.find("unknown variant `folder`"), std::string::npos) << wrong->body;
}

} // namespace
