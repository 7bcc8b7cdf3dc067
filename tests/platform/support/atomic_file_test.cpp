/*
 * Tests saving documents through a temporary file that replaces the target, and reading them with
 * a size cap. The save tests check the final contents and mode 0600, and that nothing is left
 * behind after a save or a refusal. Forked processes saving at once must never leave a mix of two
 * documents. A FIFO, link or other non-regular file found at the target or at the fixed temporary
 * name is moved to the first free .quarantine name and logged, and the save then goes on. The read
 * tests check that the cap is inclusive, and that non-regular files and huge sparse files are
 * refused without their contents being read.
 */
#include "platform/support/atomic_file.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/planted_files.hpp"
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

// Returns the whole file as bytes, or an empty string if it cannot be opened.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sorted names, so folder contents compare with a plain vector equality.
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
  // The saved file has mode 0600 whatever the mode of the file it replaced.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AtomicFile, ALeftoverOrSpecialFixedTemporaryNameDoesNotBlockAFreshNamedSave) {
  const fs::path folder = quillvane_test::make_temp_dir();
  const fs::path target = folder / "settings.json";
  // A FIFO sits at the fixed temporary name; the save uses some other temporary name, and the FIFO
  // is left where it was.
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
    // Each child saves a 4096-byte body of one letter 50 times and exits with its failure count,
    // so a non-zero status means failed saves.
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
  // No byte differs from the first, so the file is one child's whole body and not a mix of two.
  EXPECT_EQ(final_text.find_first_not_of(final_text[0]), std::string::npos);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"});
}

TEST(AtomicFile, AFailedSaveRemovesItsTemporaryFileAndKeepsTheTarget) {
  const fs::path folder = quillvane_test::make_temp_dir();
  // Every quarantine name taken: the folder in the target's place stays, the
  // save is refused and leaves nothing behind.
  fs::create_directories(folder / "settings.json");
  quillvane_test::write_file(folder / "settings.json.quarantine", "");
  for (int n = 1; n < 100; ++n) {
    quillvane_test::write_file(folder / ("settings.json.quarantine." + std::to_string(n)), "");
  }
  auto refused = write_atomically(folder / "settings.json", "{}", "store file");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the store file is not a regular file");
  EXPECT_TRUE(fs::is_directory(folder / "settings.json"));
  // The folder plus 100 quarantine files make 101 entries, so the refused save left no temporary
  // file behind.
  EXPECT_EQ(names_in(folder).size(), 101u);
}

// What a planted thing is once set aside: its own kind, never what it points to.
fs::file_type kind_at(const fs::path& path) {
  // symlink_status does not follow a link, so a planted link reports its own type.
  return fs::symlink_status(path).type();
}

TEST(AtomicFile, WhatIsNotARegularFileAtTheTargetOrTemporaryIsSetAsideAndTheSaveGoesOn) {
  // Called with an empty path only to learn how many kinds exist.
  const std::size_t kinds = quillvane_test::planted_non_regular_files({}).size();
  for (const bool at_temporary : {false, true}) {
    for (std::size_t i = 0; i < kinds; ++i) {
      const fs::path folder = quillvane_test::make_temp_dir();
      const fs::path victim = folder / "victim";
      quillvane_test::write_file(victim, "keep");
      // The link points at the victim, so following it would overwrite it.
      const auto planted = quillvane_test::planted_non_regular_files(victim)[i];
      SCOPED_TRACE(std::string(planted.name) + (at_temporary ? " at the temporary" : ""));
      const fs::path target = folder / "history.json";
      // Each kind is planted once at the target and once at the fixed temporary name the save is
      // told to use.
      const fs::path spot = at_temporary ? folder / "history.json.tmp" : target;
      ASSERT_TRUE(planted.plant(spot));
      const fs::file_type kind = kind_at(spot);
      // Taken already: the next name is used, the earlier one kept.
      quillvane_test::write_file(folder / (spot.filename().string() + ".quarantine"), "earlier");

      quillvane_test::LogCapture logs;
      // temp_name makes history.json.tmp the temporary name, which is the spot that was planted
      // when at_temporary is true.
      auto saved = write_file_atomically(target, "[]", Options{.temp_name = "history.json.tmp"});
      ASSERT_TRUE(saved.has_value());
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
      EXPECT_EQ(read_all(target), "[]");
      // .quarantine is already taken, so the planted thing moves to .quarantine.1 with its kind
      // unchanged.
      EXPECT_EQ(kind_at(folder / (spot.filename().string() + ".quarantine.1")), kind);
      EXPECT_EQ(read_all(folder / (spot.filename().string() + ".quarantine")), "earlier");
      EXPECT_EQ(read_all(victim), "keep");
      EXPECT_EQ(logs.events("document_set_aside").size(), 1u);
      EXPECT_TRUE(logs.contains("kind=" + std::string(planted.name))) << logs.lines().size();
    }
  }
}

// The cap is inclusive: 1000 bytes read with a cap of 1000, while a cap of 999 gives TooLarge.
TEST(DocumentReader, ReadsARegularFileUpToItsCapInclusive) {
  const fs::path folder = quillvane_test::make_temp_dir();
  quillvane_test::write_file(folder / "doc.json", std::string(1000, 'x'));
  auto read = read_document(folder / "doc.json", 1000);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 1000u);
  EXPECT_EQ(read_document(folder / "doc.json", 999).error().kind, ReadError::TooLarge);
  EXPECT_EQ(read_document(folder / "absent.json", 999).error().kind, ReadError::Missing);
}

TEST(DocumentReader, RefusesWhatIsNotARegularFileOrTooLargeWithoutWaiting) {
  const fs::path folder = quillvane_test::make_temp_dir();
  const fs::path victim = folder / "victim.json";
  quillvane_test::write_file(victim, "{}");
  const fs::path doc = folder / "doc.json";
  for (const auto& planted : quillvane_test::planted_non_regular_files(victim)) {
    SCOPED_TRACE(planted.name);
    ASSERT_TRUE(planted.plant(doc));
    // run_bounded reports 0 for a NotRegular refusal, 1 if the read succeeded and 2 for any other
    // error.
    const int answer = quillvane_test::run_bounded([&] {
      auto read = read_document(doc, 1024);
      if (read) return 1;
      return read.error().kind == ReadError::NotRegular ? 0 : 2;
    });
    EXPECT_EQ(answer, 0);
    // Clears the spot so the next kind can be planted at the same path.
    fs::remove(doc);
  }
  // A sparse file claiming a terabyte is refused by its size, unread.
  ASSERT_TRUE(quillvane_test::plant_sparse_file(doc, 1ULL << 40));
  const int answer = quillvane_test::run_bounded([&] {
    auto read = read_document(doc, 1024);
    return !read && read.error().kind == ReadError::TooLarge ? 0 : 1;
  });
  EXPECT_EQ(answer, 0);
  // The failure text includes the label it is given.
  EXPECT_EQ(read_failure_text({ReadError::TooLarge, 0}, "store file"),
            "the store file is too large");
}

} // namespace
