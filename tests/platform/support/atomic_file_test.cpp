#include "platform/support/atomic_file.hpp"
#include "tests/support/temp_tree.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quillvane_platform::support::atomic_file;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicFile, ReplacesTheTargetAndLeavesOnlyIt) {
  const fs::path folder = quillvane_test::make_temp_dir();
  const fs::path target = folder / "settings.json";
  quillvane_test::write_file(target, "old");
  ASSERT_TRUE(write_atomically(target, "new", "store file").has_value());
  EXPECT_EQ(read_all(target), "new");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"});
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AtomicFile, ALeftoverOrSpecialFixedTemporaryNameDoesNotBlockAFreshNamedSave) {
  const fs::path folder = quillvane_test::make_temp_dir();
  const fs::path target = folder / "settings.json";
  ASSERT_EQ(::mkfifo((folder / "settings.json.tmp").c_str(), 0600), 0);
  ASSERT_TRUE(write_atomically(target, "{}", "store file").has_value());
  EXPECT_EQ(read_all(target), "{}");
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"settings.json", "settings.json.tmp"}));
}

TEST(AtomicFile, ConcurrentSavesFromSeveralProcessesNeverShareATemporaryFile) {
  const fs::path folder = quillvane_test::make_temp_dir();
  const fs::path target = folder / "settings.json";
  constexpr int kProcesses = 4;
  constexpr int kSaves = 50;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::string body(4096, static_cast<char>('a' + p));
      int failures = 0;
      for (int i = 0; i < kSaves; ++i) {
        if (!write_atomically(target, body, "store file")) ++failures;
      }
      ::_exit(failures);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed saves in one process";
  }
  // Whole documents only: each save's bytes, never a mix of two.
  const std::string final_text = read_all(target);
  ASSERT_EQ(final_text.size(), 4096u);
  EXPECT_EQ(final_text.find_first_not_of(final_text[0]), std::string::npos);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"});
}

TEST(AtomicFile, AFailedSaveRemovesItsTemporaryFileAndKeepsTheTarget) {
  const fs::path folder = quillvane_test::make_temp_dir();
  // A folder in the target's place: refused at the rename, nothing left behind.
  fs::create_directories(folder / "settings.json");
  auto refused = write_atomically(folder / "settings.json", "{}", "store file");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the store file is not a regular file");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"});

  // A fixed temporary name that is a link is not followed; its target stays.
  quillvane_test::write_file(folder / "victim", "keep");
  fs::create_symlink(folder / "victim", folder / "history.json.tmp");
  auto linked = write_file_atomically(folder / "history.json", "[]",
                                      Options{.temp_name = "history.json.tmp"});
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().stage, Stage::Create);
  EXPECT_EQ(read_all(folder / "victim"), "keep");
  EXPECT_FALSE(fs::exists(folder / "history.json"));
}

} // namespace
