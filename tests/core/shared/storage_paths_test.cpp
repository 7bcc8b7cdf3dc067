/*
 * Tests how the three application storage directories (data, cache and runtime) are built from
 * roots and validated, the cell that accepts them once, and the layout derived from the XDG
 * environment variables. Validation compares paths after lexical normalization, so trailing
 * separators, doubled slashes and "." segments do not make paths distinct.
 */
#include "core/shared/storage_paths.hpp"
#include "tests/support/sandbox.hpp"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace quillvane_core::shared;
namespace fs = std::filesystem;

TEST(StoragePaths, SameRootGivesThreeDistinctDirectories) {
  auto paths = storage_paths_from_roots("/srv/app", "/srv/app");
  ASSERT_TRUE(paths.has_value()) << paths.error();
  EXPECT_EQ(paths->data, fs::path("/srv/app/data"));
  EXPECT_EQ(paths->cache, fs::path("/srv/app/cache"));
  EXPECT_EQ(paths->runtime, fs::path("/srv/app/runtime"));
}

TEST(StoragePaths, ValidationRefusesRelativeOrEqualDirectories) {
  struct Case {
    const char* data;
    const char* cache;
    const char* runtime;
    const char* diagnostic;
  };
  // Checks run in the order data, cache, runtime and then distinctness, and the first failure
  // wins. The second case has both cache and runtime relative and reports cache. The last three
  // cases count "/a/x/", "/a//runtime" and "/a/./x" as equal to their plain forms.
  const Case cases[] = {
      {"rel/data", "rel/cache", "/a/runtime", "application data directory must be absolute"},
      {"/a/data", "cache", "runtime", "application cache directory must be absolute"},
      {"/a/data", "/a/cache", "runtime", "application runtime directory must be absolute"},
      {"/a/x", "/a/x/", "/a/runtime", "application storage directories must be distinct"},
      {"/a/data", "/a/runtime", "/a//runtime", "application storage directories must be distinct"},
      {"/a/x", "/a/cache", "/a/./x", "application storage directories must be distinct"},
  };
  for (const auto& c : cases) {
    auto result = validate_storage_paths(c.data, c.cache, c.runtime);
    ASSERT_FALSE(result.has_value()) << c.data;
    EXPECT_EQ(result.error(), CoreError::invalid_input(c.diagnostic));
  }
  // A relative first root fails with the data directory's message.
  auto relative = storage_paths_from_roots("rel", "rel");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().diagnostic, "application data directory must be absolute");
}

TEST(StoragePaths, CellIsSetOnce) {
  StoragePathsCell cell;
  EXPECT_EQ(cell.get().error(),
            CoreError::operation_failed("application storage paths are not configured"));

  // A second configure with paths equal to the first after normalization succeeds. Different paths
  // are refused, and the first paths are kept.
  const auto first = *storage_paths_from_roots("/one", "/one");
  ASSERT_TRUE(cell.configure(first).has_value());
  ASSERT_TRUE(cell.configure(*storage_paths_from_roots("/one/", "//one")).has_value());

  const auto other = *storage_paths_from_roots("/one", "/two");
  EXPECT_EQ(cell.configure(other).error(),
            CoreError::operation_failed("application storage paths are already configured"));
  EXPECT_EQ(cell.get()->cache, fs::path("/one/cache"));
}

TEST(StoragePaths, ConcurrentFirstConfigurationsHaveOneWinner) {
  StoragePathsCell cell;
  constexpr int kThreads = 8;
  std::atomic<int> successes{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread has a different first root, so only one configuration can win. The losers accept
    // either of the two refusal diagnostics, since they may race the winner.
    threads.emplace_back([&, i] {
      const auto paths = *storage_paths_from_roots("/root" + std::to_string(i), "/shared");
      // Spinning on `go` starts the configures as close together as the scheduler allows.
      while (!go.load())
        std::this_thread::yield();
      auto result = cell.configure(paths);
      if (result) {
        ++successes;
      } else {
        const auto& text = result.error().diagnostic;
        EXPECT_TRUE(text == "failed to configure application storage paths" ||
                    text == "application storage paths are already configured")
            << text;
      }
    });
  }
  go = true;
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(successes.load(), 1);
  EXPECT_TRUE(cell.is_configured());
}

TEST(StoragePaths, ApplicationLayoutFollowsXdgDirectories) {
  const fs::path home = quillvane_test::sandbox_home();
  auto paths = storage_paths_for_application("com.quillvane.app");
  ASSERT_TRUE(paths.has_value()) << paths.error();
  EXPECT_EQ(paths->data, home / ".local/share/com.quillvane.app");
  EXPECT_EQ(paths->cache, home / ".cache/com.quillvane.app");
  EXPECT_EQ(paths->runtime, fs::path(std::getenv("XDG_RUNTIME_DIR")) / "com.quillvane.app");

  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  paths = storage_paths_for_application("com.quillvane.app");
  ASSERT_TRUE(paths.has_value()) << paths.error();
  EXPECT_EQ(paths->data, home / ".local/share/com.quillvane.app");
  EXPECT_EQ(paths->runtime, home / ".local/share/com.quillvane.app/runtime");

  // An application id with a parent segment is refused.
  EXPECT_FALSE(storage_paths_for_application("../escape").has_value());
}
