// Tools on PATH: stub executables in test folders.
#include "platform/linux/inventory/tool_search.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_tree.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace quillvane_platform::linux_host::inventory;
namespace fs = std::filesystem;

void stub(const fs::path& path, bool executable = true) {
  quillvane_test::write_file(path, "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

struct PathGuard {
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ~PathGuard() { ::setenv("PATH", saved.c_str(), 1); }
};

TEST(ToolSearch, FirstFolderWinsInListOrderWithinAFolder) {
  PathGuard guard;
  const fs::path a = quillvane_test::make_temp_dir("a");
  const fs::path b = quillvane_test::make_temp_dir("b");
  stub(a / "node");
  stub(b / "node");
  stub(b / "cargo");
  stub(b / "npm");
  stub(a / "go", false);                // no execute bit: not a tool
  stub(a / "go.exe");                   // the Windows name is not a Linux program file
  fs::create_directories(a / "python"); // a folder is not a tool
  ::setenv("PATH", (a.string() + ":" + b.string() + ":" + a.string()).c_str(), 1);
  const auto result = resolve_tool_on_path(inventory_tool_names());
  ASSERT_EQ(result.tools.size(), 3u);
  EXPECT_EQ(result.tools[0].name, "node.exe");
  EXPECT_EQ(result.tools[0].executable.path, a / "node");
  EXPECT_EQ(result.tools[1].name, "cargo.exe");
  EXPECT_EQ(result.tools[2].name, "npm.cmd");
  EXPECT_TRUE(result.complete);
}

TEST(ToolSearch, UnsetPathAndRejectedCandidates) {
  PathGuard guard;
  ::unsetenv("PATH");
  EXPECT_FALSE(resolve_tool_on_path(inventory_tool_names()).complete);

  // A relative PATH entry gives a relative candidate, which is refused.
  const fs::path dir = quillvane_test::make_temp_dir("rel");
  stub(dir / "docker");
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(dir.parent_path());
  quillvane_test::LogCapture log;
  ::setenv("PATH", dir.filename().c_str(), 1);
  auto alone = resolve_tool_on_path({"docker.exe"});
  EXPECT_TRUE(alone.tools.empty());
  EXPECT_FALSE(alone.complete);
  ASSERT_EQ(log.events("tool_inventory_candidate_rejected").size(), 1u);
  EXPECT_EQ(log.events("tool_inventory_candidate_rejected")[0].text,
            "tool_inventory_candidate_rejected tool_name=docker.exe reason=invalidExecutable");
  // A good copy later on makes the search complete again.
  const fs::path good = quillvane_test::make_temp_dir("good");
  stub(good / "docker");
  ::setenv("PATH", (dir.filename().string() + ":" + good.string()).c_str(), 1);
  auto later = resolve_tool_on_path({"docker.exe"});
  fs::current_path(saved_cwd);
  ASSERT_EQ(later.tools.size(), 1u);
  EXPECT_EQ(later.tools[0].executable.path, good / "docker");
  EXPECT_TRUE(later.complete);
}

} // namespace
