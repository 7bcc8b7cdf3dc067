// The storage road through the real dispatcher, runtime and core on a tree in
// the sandbox: list the disks, analyse, find large files, delete, read and
// clear the history, and the busy and cancel answers.
#include "core/shared/operation.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/app/test_app.hpp"
#include "tests/support/storage_sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quillvane_test::call_command;

// Records a failure with EXPECT_TRUE instead of stopping the test, then parses the answer text
// anyway, so on a failed answer the error text comes back and the checks that follow fail with
// their own messages.
json ok(const quillvane_lib::dispatcher::Answer& answer) {
  EXPECT_TRUE(answer.success) << answer.json;
  return json::parse(answer.json);
}

// An error answer is either an object, whose "code" member is returned ("" when it has none), or
// any other JSON value such as a refusal string, whose dump is returned so a mismatch shows the
// whole text.
std::string failure_code(const quillvane_lib::dispatcher::Answer& answer) {
  EXPECT_FALSE(answer.success) << answer.json;
  auto value = json::parse(answer.json);
  return value.is_object() ? value.value("code", "") : value.dump();
}

// The application's folders, set once per process as start-up does.
quillvane_lib::AppHandle make_app() {
  auto app = quillvane_test::make_test_app();
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_TRUE(quillvane_test::configure_sandbox_storage());
  return app;
}

// Sums sizes with std::filesystem alone, apart from the code under test; symlinks are skipped,
// because is_regular_file follows a link and would count its target a second time.
std::uint64_t independent_sum(const fs::path& root) {
  std::uint64_t sum = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && !entry.is_symlink()) sum += entry.file_size();
  }
  return sum;
}

TEST(StorageRoad, AnalyseFindDeleteAndHistory) {
  auto app = make_app();
  std::mutex mutex;
  std::vector<std::string> progress;
  // The sink guards the vector with a mutex, because emissions may arrive from another thread;
  // only analysis-progress payloads are kept, and returning an empty expected reports the event as
  // delivered.
  app->add_event_sink(
      [&](std::string_view name, const std::string& payload) -> std::expected<void, std::string> {
        std::lock_guard lock(mutex);
        if (name == "analysis-progress") progress.push_back(payload);
        return {};
      });

  auto disks = ok(call_command(app, "list_disks"));
  ASSERT_TRUE(disks.is_array());
  ASSERT_FALSE(disks.empty());
  // The first disk record is expected to carry exactly five members.
  EXPECT_EQ(disks[0].size(), 5u);

  fs::path tree = fs::canonical(quillvane_test::make_temp_dir("road"));
  // Three files lie above the 50 MiB floor (60, 55 and 51 MiB) and three lie below it (1000, 300
  // and 700 bytes), one of each set nested under dir/sub.
  quillvane_test::write_sized_file(tree / "big1.bin", 60ull << 20);
  quillvane_test::write_sized_file(tree / "big2.bin", 55ull << 20);
  quillvane_test::write_sized_file(tree / "small.bin", 1000);
  quillvane_test::write_sized_file(tree / "dir" / "a.txt", 300);
  quillvane_test::write_sized_file(tree / "dir" / "sub" / "b.txt", 700);
  quillvane_test::write_sized_file(tree / "dir" / "sub" / "c.bin", 51ull << 20);

  auto analysis = ok(
      call_command(app, "analyze_path", json{{"path", tree.string()}, {"refresh", true}}.dump()));
  EXPECT_EQ(analysis["totalBytes"].get<std::uint64_t>(), independent_sum(tree));
  // Four entries: the top-level children big1.bin, big2.bin, small.bin and dir.
  EXPECT_EQ(analysis["entries"].size(), 4u);
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(json::parse(progress.back())["currentStage"], "analyzing");
  }

  // Large files: the same set as a plain search for files of at least 50 MiB.
  auto large = ok(
      call_command(app, "find_large_files",
                   json{{"path", tree.string()}, {"minimumBytes", 1}, {"refresh", true}}.dump()));
  // The requested minimum of 1 is raised, and the answer reports the floor in force: 52428800 = 50
  // << 20, so 50 MiB.
  EXPECT_EQ(large["minimumBytes"], 52428800u);
  std::set<std::string> found, expected;
  for (const auto& e : large["entries"])
    found.insert(e["path"].get<std::string>());
  // The expected set is big1.bin, big2.bin and dir/sub/c.bin; the search goes into subfolders.
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.is_regular_file() && entry.file_size() >= 52428800u)
      expected.insert(entry.path().string());
  }
  EXPECT_EQ(found, expected);
  EXPECT_NE(large["scanId"], 0u);

  // A directory entry of the analysis, deleted whole.
  std::string dir = (tree / "dir").string();
  auto removed =
      ok(call_command(app, "delete_analysis_entry_permanently",
                      json{{"scanId", analysis["scanId"]}, {"selectedPath", dir}}.dump()));
  EXPECT_EQ(removed["removedPath"], dir);
  // dir held a.txt (300), b.txt (700) and c.bin (51 MiB): three files, 1000 + (51 << 20) bytes.
  EXPECT_EQ(removed["removedFileCount"], 3u);
  EXPECT_EQ(removed["releasedBytes"], 1000u + (51ull << 20));
  EXPECT_FALSE(fs::exists(tree / "dir"));

  // A path that was never part of the scan refuses the whole batch.
  auto stranger = call_command(
      app, "delete_files_permanently",
      json{{"scanId", large["scanId"]}, {"selectedPaths", {(tree / "small.bin").string()}}}.dump());
  // small.bin is 1000 bytes, under the 50 MiB floor, so the large-file scan never listed it; the
  // refusal must leave it on disk.
  EXPECT_EQ(failure_code(stranger), "operationFailed");
  EXPECT_TRUE(fs::exists(tree / "small.bin"));

  // A file changed since the scan is refused and kept; the other one goes.
  quillvane_test::set_mtime(tree / "big2.bin", 1000000);
  auto batch = ok(call_command(
      app, "delete_files_permanently",
      json{{"scanId", large["scanId"]},
           {"selectedPaths", {(tree / "big1.bin").string(), (tree / "big2.bin").string()}}}
          .dump()));
  EXPECT_EQ(batch["removedPaths"], json::array({(tree / "big1.bin").string()}));
  ASSERT_EQ(batch["failed"].size(), 1u);
  EXPECT_EQ(batch["failed"][0]["path"], (tree / "big2.bin").string());
  // Only big1.bin's 60 MiB counts as released; the refused file adds nothing.
  EXPECT_EQ(batch["releasedBytes"], 60ull << 20);
  EXPECT_FALSE(fs::exists(tree / "big1.bin"));
  EXPECT_TRUE(fs::exists(tree / "big2.bin"));

  auto history = ok(call_command(app, "list_history"));
  ASSERT_FALSE(history.empty());
  // The newest entry is expected to be this large-file batch: one item removed, one refused.
  EXPECT_EQ(history[0]["category"], "largeFileCleanup");
  EXPECT_EQ(history[0]["affectedItemCount"], 1u);
  EXPECT_EQ(history[0]["failedItemCount"], 1u);
  // clear_history answers JSON null, and the list afterwards is an empty array.
  EXPECT_EQ(call_command(app, "clear_history").json, "null");
  EXPECT_EQ(call_command(app, "list_history").json, "[]");
}

TEST(StorageRoad, BusyAndCancel) {
  auto app = make_app();
  fs::path tree = quillvane_test::make_temp_dir("busy");
  quillvane_test::write_sized_file(tree / "f", 10);
  // An analysis holds the coordinator: a second one is refused, the disks still answer.
  auto guard =
      quillvane_core::shared::begin_operation(quillvane_core::shared::OperationKind::Analysis);
  ASSERT_TRUE(guard);
  auto busy =
      call_command(app, "analyze_path", json{{"path", tree.string()}, {"refresh", false}}.dump());
  EXPECT_EQ(failure_code(busy), "operationBusy");
  EXPECT_TRUE(call_command(app, "list_disks").success);
  // A cancel of another kind changes nothing; the analysis cancel reaches it.
  EXPECT_EQ(call_command(app, "cancel_large_files").json, "null");
  EXPECT_FALSE(guard->token().is_cancelled());
  EXPECT_EQ(call_command(app, "cancel_analysis").json, "null");
  EXPECT_TRUE(guard->token().is_cancelled());
}

TEST(StorageRoad, ArgumentErrorsAndRefusals) {
  auto app = make_app();
  // Both calls pass only a null path, and each refusal names the required key that is missing, not
  // the null path.
  const std::pair<const char*, const char*> cases[] = {
      {"analyze_path", "invalid args `refresh` for command `analyze_path`: command analyze_path "
                       "missing required key refresh"},
      {"find_large_files", "invalid args `minimumBytes` for command `find_large_files`: command "
                           "find_large_files missing required key minimumBytes"},
  };
  for (const auto& [name, text] : cases) {
    auto answer = call_command(app, name, R"({"path":null})");
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(json::parse(answer.json), text);
  }
  // 1.5 is refused with the u64 type text, not rounded to an integer.
  auto scan_id = call_command(app, "delete_analysis_entry_permanently",
                              R"({"scanId":1.5,"selectedPath":"/x"})");
  EXPECT_EQ(json::parse(scan_id.json),
            "invalid args `scanId` for command `delete_analysis_entry_permanently`: invalid type: "
            "floating point `1.5`, expected u64");
  // These arguments are well formed, so each call fails with the generic operationFailed code
  // rather than an argument-error text.
  EXPECT_EQ(failure_code(
                call_command(app, "open_large_file_entry", R"({"scanId":99,"selectedPath":"/x"})")),
            "operationFailed");
  EXPECT_EQ(failure_code(call_command(app, "reveal_in_file_manager", R"({"path":"-gone"})")),
            "operationFailed");
  EXPECT_EQ(failure_code(
                call_command(app, "open_privacy_settings", R"({"destination":"fullDiskAccess"})")),
            "operationFailed");

  fs::path tree = fs::canonical(quillvane_test::make_temp_dir("folders"));
  fs::create_directories(tree / "a");
  quillvane_test::write_sized_file(tree / "file", 1);
  // tree/link points at the directory a, so its target exists but the entry itself is a link.
  fs::create_directory_symlink(tree / "a", tree / "link");
  fs::create_directory(tree / "b");
  // A relative path would be read against the program's working folder.
  const fs::path working = fs::current_path();
  // Switching the working folder into tree makes "b" and "./b" name a real directory; they are
  // still dropped, which shows a relative path is refused rather than resolved.
  fs::current_path(tree);
  auto kept = ok(call_command(app, "filter_directory_paths",
                              json{{"paths",
                                    {" " + (tree / "a").string() + " ", (tree / "a/").string(),
                                     "   ", (tree / "file").string(), (tree / "link").string(),
                                     (tree / "missing").string(), "b", "./b"}}}
                                  .dump()));
  // The working folder is restored before the check, so a failing expectation does not leave the
  // process inside tree.
  fs::current_path(working);
  // A single entry for tree/a remains; the blank text, the file, the link, the missing path and
  // both relative forms are all dropped.
  EXPECT_EQ(kept, json::array({(tree / "a").string()}));
}

} // namespace
