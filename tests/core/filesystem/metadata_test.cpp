#include "core/filesystem/metadata.hpp"
#include "tests/support/temp_tree.hpp"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

using namespace quillvane_core::filesystem;
namespace fs = std::filesystem;

namespace {

// The digest that Debian's independent b3sum computes over exactly these bytes.
std::string b3sum_of(const std::string& bytes) {
  const auto path = quillvane_test::make_temp_dir("b3") / "input";
  quillvane_test::write_file(path, bytes);
  const std::string command = "b3sum --no-names '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char buffer[128] = {};
  std::string out = std::fgets(buffer, sizeof buffer, pipe) ? buffer : "";
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}

void append_le(std::string& out, unsigned __int128 value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::string digest_bytes(const Digest& digest) {
  return std::string(digest.begin(), digest.end());
}

EntryMetadata metadata_of(const struct stat& info) {
  return EntryMetadata{S_ISDIR(info.st_mode), S_ISLNK(info.st_mode),
                       static_cast<std::uint64_t>(info.st_size),
                       static_cast<std::int64_t>(info.st_mtim.tv_sec),
                       static_cast<std::uint32_t>(info.st_mtim.tv_nsec)};
}

EntryMetadata lstat_metadata(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return metadata_of(info);
}

} // namespace

TEST(Metadata, EntryFingerprintMatchesIndependentDigest) {
  const fs::path tree = quillvane_test::make_temp_dir();
  // "é😀.txt" in UTF-16LE: é, the surrogate pair of U+1F600, then ".txt".
  const std::string key_bytes("\xE9\x00\x3D\xD8\x00\xDE\x2E\x00\x74\x00\x78\x00\x74\x00", 14);
  const std::string child_digest_bytes(32, '\x5a');
  Digest child{};
  child.fill(0x5a);

  fs::create_directories(tree / "dir");
  quillvane_test::write_file(tree / "é😀.txt", "hello");
  quillvane_test::set_mtime(tree / "é😀.txt", 1'700'000'000, 123'456'789);
  fs::create_directory_symlink(tree / "dir", tree / "dir-link");
  quillvane_test::set_mtime(tree / "dir", 1'600'000'000, 5);

  struct Case {
    fs::path path;
    std::string key;
    std::uint8_t kind;
    bool with_child;
  };
  const Case cases[] = {
      {tree / "é😀.txt", key_bytes, 1, false},
      {tree / "dir", std::string("d\0i\0r\0", 6), 2, true},
      {tree / "dir-link", std::string("d\0i\0r\0-\0l\0i\0n\0k\0", 16), 1, false},
  };
  for (const auto& c : cases) {
    struct stat info {};
    ASSERT_EQ(::lstat(c.path.c_str(), &info), 0);
    const EntryMetadata metadata = metadata_of(info);
    auto fingerprint =
        entry_fingerprint(c.path, metadata, c.with_child ? std::optional(child) : std::nullopt);
    ASSERT_TRUE(fingerprint.has_value()) << c.path;
    EXPECT_EQ(std::string(fingerprint->key.begin(), fingerprint->key.end()), c.key);

    std::string bytes = "quillvane-metadata-entry-v1";
    append_le(bytes, c.key.size(), 8);
    bytes += c.key;
    bytes.push_back(static_cast<char>(c.kind));
    append_le(bytes, static_cast<std::uint64_t>(info.st_size), 8);
    append_le(bytes,
              static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1'000'000'000u +
                  static_cast<unsigned __int128>(info.st_mtim.tv_nsec),
              16);
    bytes += c.with_child ? "\x01" + child_digest_bytes : std::string(1, '\0');
    EXPECT_EQ(digest_hex(fingerprint->digest), b3sum_of(bytes)) << c.path;
  }
}

TEST(Metadata, DirectoryFingerprintSortsByKeyAndIgnoresOrder) {
  const fs::path tree = quillvane_test::make_temp_dir();
  quillvane_test::write_file(tree / "a", "1");
  quillvane_test::write_file(tree / "ab", "22");
  quillvane_test::write_file(tree / "b", "333");
  const auto a = *entry_fingerprint(tree / "a", lstat_metadata(tree / "a"), std::nullopt);
  const auto ab = *entry_fingerprint(tree / "ab", lstat_metadata(tree / "ab"), std::nullopt);
  const auto b = *entry_fingerprint(tree / "b", lstat_metadata(tree / "b"), std::nullopt);

  const Digest forward = directory_fingerprint({a, ab, b});
  EXPECT_EQ(directory_fingerprint({b, ab, a}), forward);
  EXPECT_EQ(directory_fingerprint({ab, b, a}), forward);

  // A key that is a prefix of another sorts first; keys themselves are not hashed.
  std::string bytes = "quillvane-metadata-directory-v1";
  append_le(bytes, 3, 8);
  bytes += digest_bytes(a.digest) + digest_bytes(ab.digest) + digest_bytes(b.digest);
  EXPECT_EQ(digest_hex(forward), b3sum_of(bytes));

  std::string empty = "quillvane-metadata-directory-v1";
  append_le(empty, 0, 8);
  EXPECT_EQ(digest_hex(directory_fingerprint({})), b3sum_of(empty));
}

TEST(Metadata, TimesBeforeTheEpochHaveNoFingerprint) {
  const fs::path file = quillvane_test::make_temp_dir() / "old.txt";
  quillvane_test::write_file(file, "x");
  quillvane_test::set_mtime(file, -11'644'473'600); // 1601-01-01, or the file system's earliest
  const EntryMetadata old = lstat_metadata(file);
  EXPECT_EQ(entry_fingerprint(file, old, std::nullopt), std::nullopt);
  EXPECT_EQ(modified_at_ms(old), std::nullopt);

  quillvane_test::set_mtime(file, 0, 999'999'999);
  EXPECT_EQ(modified_at_ms(lstat_metadata(file)), 999u);
  EXPECT_TRUE(entry_fingerprint(file, lstat_metadata(file), std::nullopt).has_value());
  quillvane_test::set_mtime(file, 1'700'000'000, 123'456'789);
  EXPECT_EQ(modified_at_ms(lstat_metadata(file)), 1'700'000'000'123u);

  // No final component: an empty key.
  EXPECT_TRUE(entry_fingerprint("/", lstat_metadata("/"), std::nullopt)->key.empty());
}
