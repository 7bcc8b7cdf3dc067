#include "core/storage/index/directory_tree.hpp"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace quillvane_core::storage::index;

DirectoryIndexRecord rec(std::uint64_t bytes, bool fingerprint = false) {
  DirectoryIndexRecord record{bytes, bytes + 1, bytes + 2, bytes + 3, std::nullopt};
  if (fingerprint) record.fingerprint = Digest{static_cast<std::uint8_t>(bytes)};
  return record;
}

std::map<std::string, DirectoryIndexRecord> contents(const DirectoryTree& tree) {
  std::map<std::string, DirectoryIndexRecord> out;
  for (const auto& [key, record] : tree)
    EXPECT_TRUE(out.emplace(key, record).second) << key;
  return out;
}

// Every key comes back as it went in, also keys that are not in comparable form
// and names that are not UTF-8; names shared by folders of different parents
// stay apart.
TEST(DirectoryTree, KeysComeBackByteForByteAndSharedNamesStayApart) {
  const std::vector<std::string> keys{"/",    "//", "/a",  "/a/",         "/a//b", "/a/x",
                                      "/b/x", "a",  "a/x", "/\xff\xfe/x", "",      "/x/a/x"};
  DirectoryTree tree;
  std::map<std::string, DirectoryIndexRecord> expected;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_TRUE(tree.emplace(keys[i], rec(i)).second) << keys[i];
    expected.emplace(keys[i], rec(i));
  }
  EXPECT_FALSE(tree.emplace("/a/x", rec(99)).second);
  EXPECT_EQ(tree.size(), keys.size());
  EXPECT_EQ(contents(tree), expected);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(tree.at(keys[i]), rec(i)) << keys[i];
    EXPECT_EQ(tree.find(keys[i])->first, keys[i]);
  }
  EXPECT_FALSE(tree.contains("/a/b"));
  EXPECT_EQ(tree.find("/b"), tree.end());
  EXPECT_THROW((void)tree.at("/b"), std::out_of_range);
}

// The ancestors of a key are its parent keys that hold a record, also when the
// key itself or a folder between is missing.
TEST(DirectoryTree, AncestorsAreTheRecordedParentKeys) {
  DirectoryTree tree;
  for (const char* key : {"/", "/r", "/r/a/b", "/r/a/b/c", "/r2"})
    tree.assign(key, rec(10));
  for (const char* key : {"/r/a/b/c", "/r/a/b/c/d/e"}) {
    std::vector<std::uint64_t> seen;
    DirectoryTree copy;
    copy.assign_all(tree);
    copy.update_ancestors(key, [&](DirectoryIndexRecord& r) {
      seen.push_back(r.bytes);
      r.bytes = 1;
    });
    const std::size_t above = std::string(key) == "/r/a/b/c" ? 3 : 4;
    EXPECT_EQ(seen.size(), above) << key;
    EXPECT_EQ(copy.at("/r/a/b").bytes, 1u);
    EXPECT_EQ(copy.at("/r").bytes, 1u);
    EXPECT_EQ(copy.at("/").bytes, 1u);
    EXPECT_EQ(copy.at("/r2").bytes, 10u);
    EXPECT_EQ(copy.at("/r/a/b/c").bytes, above == 4 ? 1u : 10u);
  }
}

// The tree against a plain map of whole keys under random stores, subtree
// removals, fingerprint resets and grafts: many names collide in the lookup
// table, subtrees go and come back, the name arena is compacted.
TEST(DirectoryTree, AgreesWithAMapOfWholeKeysUnderRandomChanges) {
  std::mt19937 random(7);
  const auto random_key = [&] {
    std::string key = "/";
    const int depth = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < depth; ++i) {
      if (i > 0) key += "/";
      key += "n" + std::to_string(random() % 6);
    }
    return key;
  };
  const auto under = [](const std::string& key, const std::string& root) {
    if (key == root) return true;
    if (root == "/") return key.size() > 1;
    return key.starts_with(root + "/");
  };
  DirectoryTree tree;
  std::map<std::string, DirectoryIndexRecord> model;
  for (int step = 0; step < 20000; ++step) {
    const std::string key = random_key();
    switch (random() % 6) {
    case 0:
    case 1:
      tree.assign(key, rec(step % 200, step % 3 == 0));
      model.insert_or_assign(key, rec(step % 200, step % 3 == 0));
      break;
    case 2:
      tree.erase_under(key);
      std::erase_if(model, [&](const auto& item) { return under(item.first, key); });
      break;
    case 3:
      tree.clear_fingerprints_under(key);
      for (auto& [k, r] : model) {
        if (under(k, key)) r.fingerprint.reset();
      }
      break;
    case 4: {
      DirectoryTree graft;
      const std::string other = random_key();
      graft.assign(other, rec(7, true));
      graft.assign(key, rec(8));
      tree.assign_all(graft);
      model.insert_or_assign(other, rec(7, true));
      model.insert_or_assign(key, rec(8));
      break;
    }
    default:
      EXPECT_EQ(tree.get(key), model.contains(key) ? std::optional(model.at(key)) : std::nullopt)
          << key;
      break;
    }
    ASSERT_EQ(tree.size(), model.size()) << "step " << step;
  }
  EXPECT_EQ(contents(tree), model);
}

} // namespace
