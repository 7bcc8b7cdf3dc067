// The project root index on real files: the written form, the caps, the
// refusals of what is not a regular file, the leftover temporary file and the
// broken lock.
#include "core/cleanup/cleaners/project_artifacts/root_index.hpp"
#include "tests/support/planted_files.hpp"
#include "tests/support/temp_tree.hpp"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace quillvane_core::cleanup::cleaners::project_artifacts {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  // Reads in binary mode so that the exact bytes, including a missing final newline, can be
  // compared.
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Fixture for the root index tests. The index lives under the data folder of a freshly configured
// storage cell.
class RootIndex : public ::testing::Test {
protected:
  void SetUp() override {
    root = quillvane_test::make_temp_dir("app");
    auto paths = shared::storage_paths_from_roots(root, root);
    ASSERT_TRUE(paths);
    ASSERT_TRUE(cell.configure(*paths));
    data = paths->data;
  }
  // The lock's broken state outlives any single call, as AbnormalEndBreaksTheLockForGood shows.
  // Resetting it here keeps one test from leaking that state into the next.
  void TearDown() override { reset_project_root_index_lock_for_testing(); }

  fs::path index() const { return data / "project-roots.json"; }
  fs::path temp() const { return data / "project-roots.json.tmp"; }
  auto load() { return load_project_root_index(cell); }
  auto save(const std::vector<fs::path>& roots) { return save_project_root_index(roots, cell); }

  fs::path root;
  fs::path data;
  shared::StoragePathsCell cell;
};

TEST_F(RootIndex, MissingFileLoadsEmptyAndCreatesOnlyTheDataFolder) {
  // Loading with no file creates the data folder but never the index file.
  auto roots = load();
  ASSERT_TRUE(roots) << roots.error();
  EXPECT_TRUE(roots->empty());
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_FALSE(fs::exists(index()));
}

TEST_F(RootIndex, UnconfiguredStorageFails) {
  // A default-constructed cell has no paths, so loading and saving both fail.
  shared::StoragePathsCell empty;
  EXPECT_EQ(load_project_root_index(empty).error(), "application storage paths are not configured");
  EXPECT_EQ(save_project_root_index({}, empty).error(),
            "application storage paths are not configured");
}

TEST_F(RootIndex, SaveWritesTheSortedPrettyDocumentAndLoadReadsIt) {
  // Saving removes the duplicate /a/x and sorts by bytes, so /b/Proj comes before /b/proj and both
  // are kept. The backslash is escaped in the JSON. The output uses two-space indentation and has
  // no final newline.
  ASSERT_TRUE(save({"/b/Proj", "/a/x", "/b/proj", "/a/x", "/c\\d"}));
  EXPECT_EQ(read_all(index()), "{\n"
                               "  \"schema_version\": 1,\n"
                               "  \"roots\": [\n"
                               "    \"/a/x\",\n"
                               "    \"/b/Proj\",\n"
                               "    \"/b/proj\",\n"
                               "    \"/c\\\\d\"\n"
                               "  ]\n"
                               "}");
  auto roots = load();
  ASSERT_TRUE(roots);
  EXPECT_EQ(*roots, (std::vector<fs::path>{"/a/x", "/b/Proj", "/b/proj", "/c\\d"}));

  // An empty list is written as an empty array on one line, and no temporary file is left behind.
  ASSERT_TRUE(save({}));
  EXPECT_EQ(read_all(index()), "{\n  \"schema_version\": 1,\n  \"roots\": []\n}");
  EXPECT_FALSE(fs::exists(temp()));
}

TEST_F(RootIndex, CapsKeepTheFirstInByteOrderOnSaveAndStoredOrderOnLoad) {
  std::vector<fs::path> many;
  // The roots are given in descending order from /p/12000 to /p/00001.
  for (int i = 12'000; i > 0; --i)
    many.emplace_back(fmt::format("/p/{:05}", i));
  ASSERT_TRUE(save(many));
  auto saved = load();
  ASSERT_TRUE(saved);
  // Saving sorts first and then keeps 10,000 entries, /p/00001 through /p/10000.
  ASSERT_EQ(saved->size(), 10'000U);
  EXPECT_EQ(saved->front(), "/p/00001");
  EXPECT_EQ(saved->back(), "/p/10000");

  // This hand-written index has 10,001 entries: /z followed by 10,000 copies of /a.
  std::string text = R"({"schema_version": 1, "roots": ["/z")";
  for (int i = 0; i < 10'000; ++i)
    text += ",\"/a\"";
  text += "]}";
  quillvane_test::write_file(index(), text);
  auto loaded = load();
  ASSERT_TRUE(loaded);
  // Loading keeps the first 10,000 in stored order, without sorting or removing duplicates, so /z
  // stays first and one /a is dropped.
  ASSERT_EQ(loaded->size(), 10'000U);
  EXPECT_EQ(loaded->front(), "/z");
  EXPECT_EQ(loaded->back(), "/a");
}

TEST_F(RootIndex, OtherSchemaVersionLoadsEmptyAndStaysUntilASave) {
  // The file is readable but uses another schema version.
  const std::string text = R"({"schema_version": 2, "roots": ["/x"]})";
  quillvane_test::write_file(index(), text);
  auto roots = load();
  ASSERT_TRUE(roots);
  EXPECT_TRUE(roots->empty());
  // Loading ignores the file without rewriting it. Only the next save replaces it.
  EXPECT_EQ(read_all(index()), text);
  ASSERT_TRUE(save({"/y"}));
  EXPECT_EQ(load()->size(), 1U);
}

TEST_F(RootIndex, InvalidFormats) {
  // The text, and the reason its reading gives ("" where the JSON text itself
  // is refused).
  const std::pair<const char*, const char*> cases[] = {
      {R"({"schema_version": 1, "roots": [], "extra": 1})",
       "unknown field `extra`, expected `schema_version` or `roots`"},
      {"{\"roots\": []}", "missing field `schema_version`"},
      {"{\"schema_version\": 1}", "missing field `roots`"},
      {R"({"schema_version": "1", "roots": []})", "invalid type: a string, expected u32"},
      {R"({"schema_version": -1, "roots": []})", "invalid type: a negative integer, expected u32"},
      {R"({"schema_version": 1.5, "roots": []})",
       "invalid type: a number that is not an unsigned 64-bit integer, expected u32"},
      {R"({"schema_version": 1, "roots": [] } x)", ""},
      {R"({"schema_version": 1, "schema_version": 1, "roots": []})",
       "duplicate field `schema_version`"},
      {R"({"schema_version": 1, "roots": [3]})",
       "invalid type: an unsigned integer, expected a string"},
      {R"({"schema_version": 1, "roots": {}})", "invalid type: an object, expected a sequence"},
      {"[1]", "invalid length 1, expected struct ProjectRootIndexDocument with 2 elements"},
      {"true", "invalid type: a boolean, expected struct ProjectRootIndexDocument"},
  };
  // Each refusal shares one prefix. Where the reason is empty, as for trailing text after the
  // object, only the prefix is checked.
  for (const auto& [text, reason] : cases) {
    quillvane_test::write_file(index(), text);
    auto roots = load();
    ASSERT_FALSE(roots) << text;
    const std::string prefix = "project root index has an invalid format: ";
    EXPECT_TRUE(roots.error().starts_with(prefix + reason)) << text << "\n" << roots.error();
  }
  // Trailing whitespace after the document is accepted.
  quillvane_test::write_file(index(), "{\"schema_version\": 1, \"roots\": []} \t\r\n");
  EXPECT_TRUE(load());
  // The two-element array form, version then roots, is read like the object form.
  quillvane_test::write_file(index(), "[1, [\"/p\"]]");
  EXPECT_EQ(load()->size(), 1U);
}

TEST_F(RootIndex, SizeLimitIsInclusive) {
  std::string text = R"({"schema_version": 1, "roots": []})";
  // Pads a valid document with spaces to exactly the maximum size.
  text.resize(kRootIndexMaxBytes, ' ');
  quillvane_test::write_file(index(), text);
  EXPECT_TRUE(load());
  // One byte past the limit is refused.
  quillvane_test::write_file(index(), text + " ");
  EXPECT_EQ(load().error(), "project root index exceeds the supported size");
}

TEST_F(RootIndex, WhatIsNotARegularFileIsRefusedWithoutWaitingAndSetAsideBySave) {
  const fs::path elsewhere = root / "elsewhere.json";
  const std::string kept = R"({"schema_version": 1, "roots": ["/kept"]})";
  quillvane_test::write_file(elsewhere, kept);
  fs::create_directories(data);
  // Each planted entry, such as a link to elsewhere.json or a FIFO, takes the index file's place.
  for (const auto& planted : quillvane_test::planted_non_regular_files(elsewhere)) {
    SCOPED_TRACE(planted.name);
    ASSERT_TRUE(planted.plant(index()));
    // A FIFO must not block the load (a hang ends the child and fails).
    ASSERT_EQ(quillvane_test::run_bounded([&] {
                return load().error() == "project root index is not a regular file" ? 0 : 1;
              }),
              0);
    // The save sets it aside and goes on; a link's target is never written.
    ASSERT_TRUE(save({"/b"}));
    EXPECT_EQ(*load(), std::vector<fs::path>{"/b"});
    // The save moved the planted entry to the .quarantine name instead of writing through it.
    EXPECT_TRUE(fs::exists(fs::symlink_status(data / "project-roots.json.quarantine")));
    EXPECT_EQ(read_all(elsewhere), kept);
    // Both names are cleared so that the next kind can be planted.
    fs::remove_all(data / "project-roots.json.quarantine");
    fs::remove(index());
  }
  // A sparse file of 2^40 bytes takes little disk space, yet it is refused by its size.
  ASSERT_TRUE(quillvane_test::plant_sparse_file(index(), 1ULL << 40));
  EXPECT_EQ(load().error(), "project root index exceeds the supported size");
}

TEST_F(RootIndex, LeftoverTemporaryIsReusedAndAFolderThereIsSetAside) {
  // The leftover temporary file is longer than the document about to be written.
  quillvane_test::write_file(temp(), "half a document, longer than the new one");
  ASSERT_TRUE(save({"/a"}));
  EXPECT_FALSE(fs::exists(temp()));
  // The load succeeds, so the leftover bytes did not survive past the new document.
  EXPECT_EQ(*load(), std::vector<fs::path>{"/a"});

  // A folder, with content, sitting at the temporary file's name.
  fs::create_directories(temp() / "inner");
  ASSERT_TRUE(save({"/b"}));
  EXPECT_EQ(*load(), std::vector<fs::path>{"/b"});
  // The save moved the folder aside under .tmp.quarantine, content and all, and went on.
  EXPECT_TRUE(fs::is_directory(data / "project-roots.json.tmp.quarantine" / "inner"));
}

TEST_F(RootIndex, AbnormalEndBreaksTheLockForGood) {
  ASSERT_TRUE(save({"/a"}));
  // The fault hook throws during the next load.
  set_project_root_index_fault_for_testing([] { throw std::runtime_error("boom"); });
  EXPECT_EQ(load().error(), "project root index is temporarily unavailable");
  set_project_root_index_fault_for_testing(nullptr);
  // After one abnormal end, loads and saves stay unavailable even with the hook cleared.
  EXPECT_EQ(load().error(), "project root index is temporarily unavailable");
  EXPECT_EQ(save({"/b"}).error(), "project root index is temporarily unavailable");
  reset_project_root_index_lock_for_testing();
  // Only resetting the lock restores access, and the index saved before the fault is still there.
  EXPECT_EQ(*load(), std::vector<fs::path>{"/a"});
}

} // namespace
} // namespace quillvane_core::cleanup::cleaners::project_artifacts
