/*
 * Tests the path text helpers on case tables: component-wise equality and containment with case
 * kept, matching hashes for equal paths, log labels, UTF-8 display repair, normalization, kept
 * components and prefix checks.
 */
#include "platform/support/blake3.hpp"
#include "platform/support/path_text.hpp"

#include <gtest/gtest.h>
#include <string>
#include <tuple>
#include <vector>

using namespace quillvane_platform::support;

TEST(PathText, ComparesByComponentsAndCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
    bool within; // a is b or below b
  };
  // A backslash is an ordinary character, not a separator, and a shared text prefix such as
  // scanner over scan is not containment.
  const Case cases[] = {
      {"/data/scan", "/data/scan/", true, true},
      {"/data//scan/.", "/data/scan", true, true},
      {"/data/Scan", "/data/scan", false, false},
      {"/data/scanner", "/data/scan", false, false},
      {"/data/scan/x", "/data/scan", false, true},
      {"/data", "/data/scan", false, false},
      {"/anything", "/", false, true},
      {"/", "/", true, true},
      {"/data/a\\b", "/data/a", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(is_same_or_within(c.a, c.b), c.within) << c.a << " in " << c.b;
    // Hash agreement is required only of equal pairs.
    if (c.equal) {
      EXPECT_EQ(path_hash(c.a), path_hash(c.b));
    }
  }
}

TEST(PathText, LabelsAndDisplay) {
  // The root has no last component, so its label puts a fixed name before the digest.
  EXPECT_EQ(path_log_label("/"), "volume-root#" + error_digest_short("/"));
  const auto label = path_log_label("/home/a/b.txt");
  EXPECT_EQ(label, "b.txt#" + error_digest_short("/home/a/b.txt"));
  // The digest covers the whole path, so two files with one name in different folders get
  // different labels.
  EXPECT_NE(label, path_log_label("/mnt/b.txt"));
  EXPECT_EQ(display_path("/tmp/caf\xC3\xA9"), "/tmp/caf\xC3\xA9");
  EXPECT_EQ(display_path("/tmp/bad\xFF"), "/tmp/bad\xEF\xBF\xBD");
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF")); // overlong form
}

// The comparable form: texts already in it come back unchanged, every other one
// loses its empty and "." components and its trailing separator.
TEST(PathText, NormalFormDropsEmptyAndDotComponents) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/a/b", "/a/b"},
      {"a/b", "a/b"},
      {"/a/b/", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"./a", "a"},
      {".", "."},
      {"", ""},
      {"/./", "/"},
      {"/.a/..b", "/.a/..b"},
      {"a/", "a"},
  };
  for (const auto& [text, normal] : cases)
    EXPECT_EQ(normalize_path_text(text), normal) << text;
}

// The kept components mark the root with "" and keep a leading "." of a
// relative path, so "/" and "" differ, and "./a" is not "a".
TEST(PathText, KeptComponentsKeysAndPrefixes) {
  using Parts = std::vector<std::string>;
  // ".." stays a component, so nothing is resolved lexically.
  const std::tuple<const char*, Parts, const char*> cases[] = {
      {"/", {""}, ""},
      {"//a//b/", {"", "a", "b"}, "/a/b"},
      {"/a/./b/.", {"", "a", "b"}, "/a/b"},
      {"./a/.", {".", "a"}, "./a"},
      {"a/../b", {"a", "..", "b"}, "a/../b"},
      {"", {}, ""},
  };
  for (const auto& [text, parts, key] : cases) {
    EXPECT_EQ(path_components(text), parts) << text;
    EXPECT_EQ(normalized_path_key(text), key) << text;
  }
  // The components of the second path below the first; none when it is not within the first, an
  // empty list when both are the same.
  EXPECT_EQ(relative_components("/a", "/a//b/c/"), (Parts{"b", "c"}));
  EXPECT_EQ(relative_components("/a/", "/a"), Parts{});
  EXPECT_FALSE(relative_components("/a/b", "/a"));
  EXPECT_FALSE(relative_components("/a", "/ab"));
  EXPECT_TRUE(path_starts_with("/", "/x"));
  EXPECT_TRUE(path_starts_with("/a", "/a/"));
  // Prefixes match by whole components, so "/a" does not start "/ab".
  EXPECT_FALSE(path_starts_with("/a", "/ab"));
  EXPECT_FALSE(path_starts_with("a", "/a/b"));
}
