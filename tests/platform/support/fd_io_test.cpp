#include "platform/support/fd_io.hpp"
#include "tests/support/temp_tree.hpp"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using quillvane_platform::support::fd_io::read_file;

TEST(ReadFile, ReadsWholeFilesAndAnswersNothingWhenOpeningOrReadingFails) {
  const auto folder = quillvane_test::make_temp_dir("read-file");
  const std::string big(10'000, 'x'); // more than one read
  quillvane_test::write_file(folder / "big", big);
  quillvane_test::write_file(folder / "empty", "");

  EXPECT_EQ(read_file(folder / "big"), big);
  EXPECT_EQ(read_file(folder / "empty"), std::string());
  EXPECT_EQ(read_file(folder / "missing"), std::nullopt);
  // Opens, but the read fails (EISDIR), as a read of a /proc record of a
  // process that has just ended fails (ESRCH).
  EXPECT_EQ(read_file(folder), std::nullopt);

  const auto stat = read_file("/proc/" + std::to_string(::getpid()) + "/stat");
  ASSERT_TRUE(stat);
  EXPECT_TRUE(stat->starts_with(std::to_string(::getpid()) + " ("));
}

} // namespace
