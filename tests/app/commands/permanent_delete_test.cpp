// The analysis and large-file pages delete only the entry a request names
// without doubt. Two names that show as one text over the IPC ("a\xff.bin" is
// shown as "a\uFFFD.bin") are tried as the page sends them: the path text of
// the entry the user picked, taken from the command's own answer.
#include "tests/app/test_app.hpp"
#include "tests/support/storage_sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kLarge = 60ULL * 1024 * 1024;

void sparse_file(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// The path text of the listed entry of `bytes` in a command's answer.
std::string shown_path(const json& entries, std::uint64_t bytes) {
  for (const auto& entry : entries) {
    if (entry["bytes"] == bytes) return entry["path"];
  }
  return {};
}

TEST(PermanentDeleteCommands, TheLookAlikeTwinOfTheChosenEntryIsNotDeleted) {
  ASSERT_TRUE(quillvane_test::configure_sandbox_storage());
  auto app = quillvane_test::make_test_app();
  const fs::path root = fs::canonical(quillvane_test::make_temp_dir("twins"));
  const fs::path large = root / "a\xff.bin";
  const fs::path small = root / "a\xef\xbf\xbd.bin";
  sparse_file(large, kLarge);
  quillvane_test::write_sized_file(small, 8);
  quillvane_test::write_sized_file(root / "plain.bin", 8);

  auto analysed = quillvane_test::call_command(
      app, "analyze_path", json{{"path", root.string()}, {"refresh", true}}.dump());
  ASSERT_TRUE(analysed.success) << analysed.json;
  const json analysis = json::parse(analysed.json);
  const std::string chosen = shown_path(analysis["entries"], kLarge);
  ASSERT_EQ(chosen, small.string()); // the text of both twins
  auto refused = quillvane_test::call_command(
      app, "delete_analysis_entry_permanently",
      json{{"scanId", analysis["scanId"]}, {"selectedPath", chosen}}.dump());
  EXPECT_FALSE(refused.success) << refused.json;
  EXPECT_EQ(fs::file_size(large), kLarge);
  EXPECT_EQ(fs::file_size(small), 8u);
  // A name that is only its own is still deleted.
  auto plain = quillvane_test::call_command(
      app, "delete_analysis_entry_permanently",
      json{{"scanId", analysis["scanId"]}, {"selectedPath", (root / "plain.bin").string()}}.dump());
  EXPECT_TRUE(plain.success) << plain.json;
  EXPECT_FALSE(fs::exists(root / "plain.bin"));

  auto found = quillvane_test::call_command(
      app, "find_large_files",
      json{{"path", root.string()}, {"minimumBytes", 1}, {"refresh", true}}.dump());
  ASSERT_TRUE(found.success) << found.json;
  const json files = json::parse(found.json);
  ASSERT_EQ(shown_path(files["entries"], kLarge), small.string());
  auto batch = quillvane_test::call_command(
      app, "delete_files_permanently",
      json{{"scanId", files["scanId"]}, {"selectedPaths", json::array({small.string()})}}.dump());
  EXPECT_FALSE(batch.success) << batch.json;
  EXPECT_EQ(fs::file_size(large), kLarge);
  EXPECT_EQ(fs::file_size(small), 8u);
}

} // namespace
