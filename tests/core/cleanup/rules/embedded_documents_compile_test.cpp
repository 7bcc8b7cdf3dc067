// The embedded catalog through the real reader and compiler.
#include "core/cleanup/rules/declarative_schema.hpp"
#include "core/cleanup/rules/embedded_documents.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace {

using namespace quillvane_core::cleanup::rules;

// Compiles the whole catalog in one call, then checks that there is one rule per document, that
// the rules keep the documents' order and paths, and that the Windows count matches the 82 in the
// facets test.
TEST(EmbeddedRuleCatalogCompile, EveryDocumentOfBothPlatformsCompiles) {
  const auto documents = declarative_rule_documents();
  const auto rules = compile_declarative_rules(documents);
  ASSERT_TRUE(rules.has_value()) << rules.error();
  ASSERT_EQ(rules->size(), documents.size());
  std::size_t windows = 0;
  for (std::size_t i = 0; i < rules->size(); ++i) {
    // Index i pairs each rule with document i, so this check fails if the compiler reorders, drops
    // or merges documents.
    EXPECT_EQ((*rules)[i].catalog_path, documents[i].path);
    windows += (*rules)[i].document.platform == SourcePlatform::Windows ? 1 : 0;
  }
  EXPECT_EQ(windows, 82u);
}

// The prose at the head of a document is for its readers only.
TEST(EmbeddedRuleCatalogCompile, HeadCommentsChangeNothingInTheRule) {
  std::size_t commented = 0;
  for (const auto& record : declarative_rule_documents()) {
    std::string_view body = record.text;
    // Strips each leading line that starts with '#', together with its line feed, leaving the body
    // that begins at the first uncommented line.
    while (body.starts_with('#')) {
      body.remove_prefix(body.find('\n') + 1);
    }
    // A document whose length is unchanged had no head comment, so it has nothing to compare.
    if (body.size() == record.text.size()) {
      continue;
    }
    ++commented;
    const auto with = read_declarative_rule_source(record.text);
    const auto without = read_declarative_rule_source(body);
    ASSERT_TRUE(with.has_value() && without.has_value()) << record.path;
    EXPECT_EQ(*with, *without) << record.path;
  }
  // Ensures the loop compared at least one document, so the test cannot pass by skipping
  // everything.
  EXPECT_GT(commented, 0u);
}

} // namespace
