// The analysis page never deletes a system tree, a home or a folder that holds
// one. Each refusal is tried through the command itself, in a child whose whole
// file system is read-only in a private mount namespace: a refusal that fails
// meets the read-only disk instead of deleting anything real (the writable
// stand-ins for the homes are the child's own tmpfs).
#include "core/storage/analysis/session.hpp"
#include "platform/linux/directory_reader.hpp"
#include "tests/app/test_app.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/storage_sandbox.hpp"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace analysis = quillvane_core::storage::analysis;
namespace reader = quillvane_platform::linux_host::directory_reader;
using nlohmann::json;

constexpr std::string_view kProtected =
    "QuillVane cannot process a protected system or application item";

// A folder that can stand in a case: it exists and is not a mount point (a
// mount point is refused earlier, as a link).
bool usable(const fs::path& path) {
  auto status = reader::stat_path(path);
  auto parent = reader::stat_path(path.parent_path());
  return status && parent && status->kind == reader::EntryKind::Directory &&
         !reader::is_mount_point(*status, *parent);
}

std::uint64_t store_entry(const fs::path& root, const fs::path& entry) {
  analysis::AnalysisScanResult result;
  result.root = root.string();
  result.entries.push_back({entry.filename().string(), entry.string(), 1, 1, true, std::nullopt,
                            std::nullopt, entry.string()});
  auto stored = analysis::store_analysis_result(std::move(result));
  return stored ? stored->scanId : 0;
}

// Runs in the child: answers the number of cases that were not refused as
// protected, and names each on stderr.
int refusals_in_read_only_root() {
  const fs::path& sandbox = quillvane_test::sandbox_root();
  if (!quillvane_test::enter_read_only_root({sandbox, "/home"}))
    return quillvane_test::kChildSetupFailed;
  const fs::path home = sandbox / "users" / "me";
  fs::create_directories(home / "projects");
  fs::create_directories("/home/alice/docs");
  ::setenv("HOME", home.c_str(), 1);
  for (const char* name :
       {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
    fs::create_directories(std::getenv(name));
  }
  if (!quillvane_test::configure_sandbox_storage()) return quillvane_test::kChildSetupFailed;
  auto app = quillvane_test::make_test_app();

  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {"/", "/etc"},
      {"/", "/var"},
      {"/var", "/var/lib"},
      {"/", "/opt"},
      {"/", "/srv"},
      {"/", "/tmp"},
      {"/", "/mnt"},
      {"/", "/media"},
      {"/", "/root"},
      {"/", "/home"},
      {"/", "/usr"},
      {"/usr", "/usr/local"},
      {"/usr", "/usr/share"},
      {"/home", "/home/alice"},
      {home.parent_path(), home},
      {sandbox, home.parent_path()},
  };
  int failures = 0;
  quillvane_test::LogCapture capture;
  for (const auto& [root, entry] : cases) {
    if (!usable(entry)) {
      std::fprintf(stderr, "skipped (absent or a mount point here): %s\n", entry.c_str());
      continue;
    }
    capture.clear();
    const std::uint64_t id = store_entry(root, entry);
    auto answer =
        quillvane_test::call_command(app, "delete_analysis_entry_permanently",
                                     json{{"scanId", id}, {"selectedPath", entry.string()}}.dump());
    // The front end is told why, and that asking again cannot help.
    const bool refused = !answer.success && capture.contains(kProtected) &&
                         answer.json == R"({"code":"permissionDenied","details":{"operation":)"
                                        R"("delete_analysis_entry_permanently","reason":)"
                                        R"("protectedItem"},"retryable":false})";
    if (!refused || !fs::is_directory(entry)) {
      ++failures;
      std::fprintf(stderr, "not refused as protected: %s (%s)\n", entry.c_str(),
                   answer.json.c_str());
    }
  }
  // What lies below those folders stays deletable.
  for (const auto& [root, entry] : std::vector<std::pair<fs::path, fs::path>>{
           {"/home/alice", "/home/alice/docs"}, {home, home / "projects"}}) {
    const std::uint64_t id = store_entry(root, entry);
    auto answer =
        quillvane_test::call_command(app, "delete_analysis_entry_permanently",
                                     json{{"scanId", id}, {"selectedPath", entry.string()}}.dump());
    if (!answer.success || fs::exists(entry)) {
      ++failures;
      std::fprintf(stderr, "not deleted: %s (%s)\n", entry.c_str(), answer.json.c_str());
    }
  }
  return failures;
}

TEST(AnalysisProtection, SystemTreesHomesAndTheirAncestorsAreNeverDeleted) {
  const int failures = quillvane_test::run_in_child(&refusals_in_read_only_root);
  if (failures == quillvane_test::kChildSetupFailed)
    GTEST_SKIP() << "no private read-only mount namespace here";
  EXPECT_EQ(failures, 0) << "see the lines above";
}

} // namespace
