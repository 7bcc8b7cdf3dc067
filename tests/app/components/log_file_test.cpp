/*
 * Exercises RotatingLogFile with a fixed clock, so every rotated file in a test gets the same
 * timestamp in its name. The first test drives rotation by size against a 100-byte limit. It
 * checks that a second rotation within the same second gets a numbered suffix instead of
 * overwriting the first. The second test seeds the folder with older rotated files and checks that
 * pruning keeps only the four newest files of the sink's own name and leaves other names alone.
 */
#include "app/components/log_file.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>

namespace {

namespace fs = std::filesystem;
using quillvane_lib::components::log_file::RotatingLogFile;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// Builds an info record carrying the same instant that fixed_now returns, so the formatted prefix
// of every record matches the line constant in the tests.
void write(RotatingLogFile& sink, const std::string& text) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, "quillvane_lib", spdlog::level::info, text);
  msg.time = std::chrono::system_clock::time_point(std::chrono::seconds(1772356502));
  sink.log(msg);
}

// 2026-03-01 09:15:02 UTC, every time: all rotations fall in one second.
std::chrono::system_clock::time_point fixed_now() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1772356502));
}

TEST(RotatingLogFile, RotatesBeforeTheLimitAndNeverReplacesARotatedFile) {
  const fs::path folder = quillvane_test::sandbox_root() / "logs";
  // Every record is written as this 44-character prefix, then the text, then a newline, so a
  // record of n characters takes 45 + n bytes.
  const std::string line = "[2026-03-01][09:15:02][quillvane_lib][INFO] ";
  {
    // The clock is passed in, so every rotation happens at the same instant and rotations collide
    // on the same stamped name.
    RotatingLogFile sink(folder, "QuillVane", 100, fixed_now);
    // An empty file takes a record longer than the limit without rotating.
    write(sink, std::string(150, 'a'));
    EXPECT_EQ(names_in(folder), std::set<std::string>{"QuillVane.log"});
    EXPECT_EQ(read_text(folder / "QuillVane.log"), line + std::string(150, 'a') + "\n");
    // The file already holds 195 bytes (44 + 150 + 1), and 46 more would pass the limit. The file
    // is renamed to the stamped name first, and "b" goes into a fresh QuillVane.log.
    write(sink, "b");
    write(sink, std::string(8, 'c')); // 46 + 53 fits
    // The file holds 99 bytes and 46 more would exceed 100, so a second rotation happens in the
    // same second. Its stamped name is taken, so the file becomes the .1 name and the first
    // rotated file stays untouched.
    write(sink, "d");
  }
  EXPECT_EQ(names_in(folder),
            (std::set<std::string>{"QuillVane.log", "QuillVane_2026-03-01_09-15-02.log",
                                   "QuillVane_2026-03-01_09-15-02.1.log"}));
  EXPECT_EQ(read_text(folder / "QuillVane_2026-03-01_09-15-02.log"),
            line + std::string(150, 'a') + "\n");
  EXPECT_EQ(read_text(folder / "QuillVane_2026-03-01_09-15-02.1.log"),
            line + "b\n" + line + std::string(8, 'c') + "\n");
  EXPECT_EQ(read_text(folder / "QuillVane.log"), line + "d\n");
}

TEST(RotatingLogFile, KeepsTheFourNewestRotatedFiles) {
  const fs::path folder = quillvane_test::sandbox_root() / "logs";
  for (const char* stamp : {"2026-02-01_00-00-00", "2025-12-31_23-59-59", "2026-02-01_00-00-00.2",
                            "2026-02-01_00-00-00.10"}) {
    quillvane_test::write_file(folder / ("QuillVane_" + std::string(stamp) + ".log"), "old\n");
  }
  quillvane_test::write_file(folder / "Other_2000-01-01_00-00-00.log", "not ours\n");
  // 90 bytes plus the 49-byte record for "next" (44 + 4 + 1) exceeds 100. The first write
  // therefore rotates, adds a fifth stamped file and forces pruning.
  quillvane_test::write_file(folder / "QuillVane.log", std::string(90, 'x'));

  RotatingLogFile sink(folder, "QuillVane", 100, fixed_now);
  write(sink, "next");
  // Of the five stamped files, only the one with the earliest stamp is deleted, and the file with
  // another prefix is kept.
  EXPECT_EQ(names_in(folder),
            (std::set<std::string>{
                "QuillVane.log", "Other_2000-01-01_00-00-00.log",
                "QuillVane_2026-02-01_00-00-00.2.log", "QuillVane_2026-02-01_00-00-00.10.log",
                "QuillVane_2026-03-01_09-15-02.log", "QuillVane_2026-02-01_00-00-00.log"}))
      << "the oldest stamp goes first, and .10 is newer than .2";
}

} // namespace
