/*
 * Checks the BLAKE3 helpers against the b3sum tool and against themselves: one-shot and
 * incremental hashing agree, and the error digests have fixed lengths.
 */
#include "platform/support/blake3.hpp"
#include "tests/support/temp_tree.hpp"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

using namespace quillvane_platform::support;

namespace {

// Digest computed by Debian's independent b3sum tool.
std::string b3sum_of(const std::string& content) {
  const auto path = quillvane_test::make_temp_dir("b3") / "input";
  quillvane_test::write_file(path, content);
  const std::string command = "b3sum --no-names '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  // An empty answer, from a failed popen or from no output, never equals a digest, so the
  // comparison fails instead of passing.
  if (pipe == nullptr) return {};
  char buffer[128] = {};
  std::string out = std::fgets(buffer, sizeof buffer, pipe) ? buffer : "";
  ::pclose(pipe);
  // The output line ends in a newline, which is stripped so only the hex digest is compared.
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}

} // namespace

TEST(Blake3, MatchesTheIndependentTool) {
  const std::string large(300000, 'z'); // crosses many chunks, exercising the SIMD paths
  for (const std::string& input : {std::string(), std::string("quillvane"), large}) {
    // Only the size is printed on failure, which tells the three inputs apart.
    EXPECT_EQ(digest_hex(blake3(input)), b3sum_of(input)) << input.size();
  }
}

TEST(Blake3, IncrementalEqualsOneShotAndDigestsHaveTheirLengths) {
  Blake3Hasher hasher;
  hasher.update("quill").update("vane");
  EXPECT_EQ(hasher.finalize(), blake3("quillvane"));
  EXPECT_EQ(error_digest("x").size(), 64u);
  EXPECT_EQ(error_digest_short("x"), error_digest("x").substr(0, 12));
  // The well-known digest of the empty input.
  EXPECT_EQ(digest_hex(blake3("")),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}
