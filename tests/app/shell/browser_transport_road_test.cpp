// The storage road over HTTP against the real program started with --serve.
#include "tests/app/ipc_post.hpp"
#include "tests/app/served_program.hpp"
#include "tests/support/temp_tree.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Adds a call helper that posts with the token, records a missing answer or a status other than
// expected_status as a failure, and parses the body. No answer gives null, and a body that is not
// JSON throws.
struct Served : quillvane_test::ServedProgram {
  json call(const std::string& name, const json& args, int expected_status = 200) {
    httplib::Client client("127.0.0.1", port);
    auto r = client.Post("/ipc/" + name, {{"Authorization", "Bearer " + token}}, args.dump(),
                         "application/json");
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, expected_status) << name << " " << r->body;
    return json::parse(r->body);
  }
};

TEST(RoadOverHttp, AnalyseFindDeleteAndHistory) {
  Served program;
  fs::path tree = fs::canonical(quillvane_test::make_temp_dir("http-road"));
  // Files of 60 MiB and 52 MiB (60ull << 20 is 62,914,560 bytes), beside two small files of 300
  // and 700 bytes in dir.
  quillvane_test::write_sized_file(tree / "big1.bin", 60ull << 20);
  quillvane_test::write_sized_file(tree / "big2.bin", 52ull << 20);
  quillvane_test::write_sized_file(tree / "dir" / "a.txt", 300);
  quillvane_test::write_sized_file(tree / "dir" / "b.txt", 700);

  // The event stream is opened first; it ends with the first analysis progress.
  quillvane_test::EventReader events(program.port, program.token, {"event: analysis-progress"});

  EXPECT_FALSE(program.call("list_disks", json::object()).empty());
  auto analysis = program.call("analyze_path", {{"path", tree.string()}, {"refresh", true}});
  // The expected total is summed from the tree itself, so it holds whatever sizes the helpers
  // wrote.
  std::uint64_t sum = 0;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (e.is_regular_file()) sum += e.file_size();
  }
  EXPECT_EQ(analysis["totalBytes"], sum);
  // Log records reach standard output as they happen, not at exit.
  EXPECT_NE(program.wait_for_output("status=completed").find("[INFO] operation_finished"),
            std::string::npos);
  events.join();
  EXPECT_TRUE(events.seen("event: analysis-progress"));

  // With a minimum of 0, only the two big files come back, while the small files in dir still
  // exist.
  auto large = program.call("find_large_files",
                            {{"path", tree.string()}, {"minimumBytes", 0}, {"refresh", false}});
  std::set<std::string> found;
  for (const auto& e : large["entries"])
    found.insert(e["path"]);
  EXPECT_EQ(found,
            (std::set<std::string>{(tree / "big1.bin").string(), (tree / "big2.bin").string()}));

  auto removed =
      program.call("delete_analysis_entry_permanently",
                   {{"scanId", analysis["scanId"]}, {"selectedPath", (tree / "dir").string()}});
  EXPECT_EQ(removed["removedFileCount"], 2u);
  EXPECT_EQ(removed["releasedBytes"], 1000u);
  EXPECT_FALSE(fs::exists(tree / "dir"));

  // A path that was never in the scan is refused with 422 operationFailed.
  auto stranger = program.call(
      "delete_files_permanently",
      {{"scanId", large["scanId"]}, {"selectedPaths", {(tree / "nowhere").string()}}}, 422);
  EXPECT_EQ(stranger["code"], "operationFailed");

  // Changing big2.bin's modification time after the scan makes it fail in the batch, while
  // big1.bin is still deleted, so only 60 MiB is released.
  quillvane_test::set_mtime(tree / "big2.bin", 1000000);
  auto batch = program.call(
      "delete_files_permanently",
      {{"scanId", large["scanId"]},
       {"selectedPaths", {(tree / "big1.bin").string(), (tree / "big2.bin").string()}}});
  EXPECT_EQ(batch["removedPaths"], json::array({(tree / "big1.bin").string()}));
  EXPECT_EQ(batch["failed"].size(), 1u);
  EXPECT_EQ(batch["releasedBytes"], 60ull << 20);
  EXPECT_TRUE(fs::exists(tree / "big2.bin"));

  // One record, in the large-file category; clear_history answers null and leaves the list empty.
  auto history = program.call("list_history", json::object());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["category"], "largeFileCleanup");
  EXPECT_TRUE(program.call("clear_history", json::object()).is_null());
  EXPECT_EQ(program.call("list_history", json::object()), json::array());
}

} // namespace
