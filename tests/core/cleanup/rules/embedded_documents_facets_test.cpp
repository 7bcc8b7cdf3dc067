// The embedded catalog, read with the TOML reader directly: its records, its house
// style and the counts over its content per platform.
#include "core/cleanup/rules/embedded_documents.hpp"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <toml++/toml.h>
#include <vector>

namespace {

using quillvane_core::cleanup::rules::declarative_rule_documents;

// One catalog record together with its parsed TOML table, kept so that each test reads the catalog
// without parsing it again.
struct ParsedRecord {
  std::string_view path;
  std::string_view text;
  toml::table table;
};

const std::vector<ParsedRecord>& parsed_catalog() {
  // Parses every document once, on first use. A document that fails to parse is reported as a test
  // failure and left out, which the size check in the ordering test then also catches.
  static const std::vector<ParsedRecord> kRecords = [] {
    std::vector<ParsedRecord> out;
    for (const auto& record : declarative_rule_documents()) {
      try {
        out.push_back({record.path, record.text, toml::parse(record.text, record.path)});
      } catch (const toml::parse_error& error) {
        ADD_FAILURE() << record.path << ": " << error.description();
      }
    }
    return out;
  }();
  return kRecords;
}

// Missing keys and non-string values both become an empty string, so absent fields still produce a
// facet name such as "category ".
std::string str(const toml::node_view<const toml::node>& node) {
  return std::string(node.value_or(std::string_view{}));
}

// Takes the variable name from a root template, e.g. "${home}/x" gives "home". Anything that does
// not start with "${" or has no '}' gives "<malformed>", which then fails as an unexpected facet.
std::string template_variable(std::string_view text) {
  const auto close = text.find('}');
  if (!text.starts_with("${") || close == std::string_view::npos) {
    return "<malformed>";
  }
  return std::string(text.substr(2, close - 2));
}

// Counts every kind in a matcher tree, and the depth of its deepest level.
void count_matcher(const toml::table& matcher, std::map<std::string, int>& counts, int level,
                   int& deepest) {
  // The top matcher is level 1 and each nested item adds one. For example, all → not → nameGlob
  // reaches level 3, the deepest the expected table allows.
  deepest = std::max(deepest, level);
  const std::string kind = str(matcher["kind"]);
  ++counts["matcher anywhere " + kind];
  // Children come either from an "items" array or from a single "item" table, and both are walked
  // recursively.
  if (const auto* items = matcher["items"].as_array()) {
    for (const auto& item : *items) {
      if (const auto* table = item.as_table()) {
        count_matcher(*table, counts, level + 1, deepest);
      }
    }
  }
  if (const auto* item = matcher["item"].as_table()) {
    count_matcher(*item, counts, level + 1, deepest);
  }
}

// Describes a probe by its kind, and spells out an anyOf by its member kinds in order, e.g.
// "anyOf(applicationInstalled,anyRootExists)".
std::string probe_shape(const toml::table& probe) {
  std::string kind = str(probe["kind"]);
  if (kind != "anyOf") {
    return kind;
  }
  std::string shape = "anyOf(";
  if (const auto* items = probe["items"].as_array()) {
    for (const auto& item : *items) {
      shape +=
          str(item.as_table() ? (*item.as_table())["kind"] : toml::node_view<const toml::node>{});
      shape += ",";
    }
  }
  // Turns the trailing comma into ')'. With no items, the '(' itself is replaced, giving "anyOf)".
  shape.back() = ')';
  return shape;
}

// The facets of one platform's documents, as "facet value" -> count.
std::map<std::string, int> facets(std::string_view platform) {
  std::map<std::string, int> counts;
  for (const auto& record : parsed_catalog()) {
    const toml::table& doc = record.table;
    if (str(doc["platform"]) != platform) {
      continue;
    }
    ++counts["documents"];
    ++counts["category " + str(doc["category"])];
    ++counts["risk " + str(doc["risk"])];
    // A missing or non-integer version becomes -1, which shows up as an unexpected facet such as
    // "schema_version -1".
    ++counts["schema_version " + std::to_string(doc["schema_version"].value_or(int64_t{-1}))];
    ++counts["rule_version " + std::to_string(doc["rule_version"].value_or(int64_t{-1}))];
    // Only true is counted here. recommended_selected, by contrast, is counted for either value,
    // but only when it is present as a boolean.
    if (doc["default_selected"].value_or(false)) {
      ++counts["default_selected true"];
    }
    if (const auto recommended = doc["recommended_selected"].value<bool>()) {
      ++counts[*recommended ? "recommended_selected true" : "recommended_selected false"];
    }
    const auto* processes = doc["required_stopped_processes"].as_array();
    // An absent list and an empty list count the same.
    if (processes == nullptr || processes->empty()) {
      ++counts["required_stopped_processes empty"];
    }
    ++counts["execution " + str(doc["execution"]["kind"])];
    if (doc["execution"]["requires_app_close"].value_or(false)) {
      ++counts["requires_app_close true"];
    }
    const auto* matcher = doc["matcher"].as_table();
    if (matcher != nullptr) {
      ++counts["matcher top " + str((*matcher)["kind"])];
      int deepest = 0;
      count_matcher(*matcher, counts, 1, deepest);
      // This entry holds a maximum across documents, not a count, so the expected 3 means that no
      // matcher tree goes deeper than three levels.
      counts["matcher deepest level"] = std::max(counts["matcher deepest level"], deepest);
    }
    if (const auto* probes = doc["applicability"].as_array()) {
      // Records the number of probes in each document, so a count of 82 under "entries 1" means
      // every Windows document has exactly one probe.
      ++counts["applicability entries " + std::to_string(probes->size())];
      for (const auto& probe : *probes) {
        if (const auto* table = probe.as_table()) {
          ++counts["applicability " + probe_shape(*table)];
        }
      }
    }
    ++counts["verification lifecycle " + str(doc["verification"]["lifecycle"])];
    // Counts only documents whose verified platform equals the platform being tallied.
    if (str(doc["verification"]["verified_platform"]) == platform) {
      ++counts["verification platform matches"];
    }
    if (const auto* roots = doc["roots"].as_array()) {
      for (const auto& node : *roots) {
        const auto* root = node.as_table();
        // Root entries that are not tables are skipped and do not count toward "roots".
        if (root == nullptr) {
          continue;
        }
        ++counts["roots"];
        ++counts["variable " + template_variable(str((*root)["template"]))];
        if (str((*root)["kind"]) == "childDirectories") {
          ++counts["roots childDirectories"];
        }
        if ((*root)["include_all_children"].value_or(false)) {
          ++counts["roots include_all_children"];
        }
        if ((*root)["verified_rebuildable"].value_or(false)) {
          ++counts["roots verified_rebuildable"];
        }
        if ((*root)["child_names"].as_array() != nullptr) {
          ++counts["roots child_names"];
        }
        if ((*root)["child_prefixes"].as_array() != nullptr) {
          ++counts["roots child_prefixes"];
        }
      }
    }
  }
  return counts;
}

struct FacetRow {
  const char* facet;
  int windows;
  int macos;
};

// Every facet that occurs on either platform; a facet absent from this table must
// not occur at all.
constexpr auto kExpected = std::to_array<FacetRow>({
    {"documents", 82, 111},
    {"category application", 34, 52},
    {"category development", 28, 38},
    {"category browser", 12, 10},
    {"category system", 6, 10},
    {"category ai", 1, 1},
    {"category container", 1, 0},
    {"risk safe", 47, 65},
    {"risk recoverable", 35, 46},
    {"schema_version 3", 82, 111},
    {"rule_version 1", 65, 79},
    {"rule_version 2", 15, 29},
    {"rule_version 3", 1, 3},
    {"rule_version 8", 1, 0},
    {"default_selected true", 20, 36},
    {"recommended_selected true", 20, 37},
    {"recommended_selected false", 1, 3},
    {"required_stopped_processes empty", 19, 30},
    {"execution deleteMatchingContents", 72, 93},
    {"execution deleteWholeRoot", 10, 18},
    {"requires_app_close true", 63, 81},
    {"matcher top all", 69, 99},
    {"matcher top pathSegmentIn", 4, 1},
    {"matcher top olderThan", 3, 3},
    {"matcher top extensionIn", 2, 1},
    {"matcher top allOf", 2, 5},
    {"matcher top not", 1, 2},
    {"matcher top nameGlob", 1, 0},
    {"matcher anywhere all", 69, 99},
    {"matcher anywhere pathSegmentIn", 6, 4},
    {"matcher anywhere olderThan", 4, 6},
    {"matcher anywhere allOf", 2, 5},
    {"matcher anywhere not", 2, 5},
    {"matcher anywhere extensionIn", 3, 4},
    {"matcher anywhere maxDepth", 1, 2},
    {"matcher anywhere nameGlob", 1, 1},
    {"matcher anywhere nameEquals", 1, 1},
    {"matcher deepest level", 3, 3},
    {"applicability entries 1", 82, 111},
    {"applicability anyRootExists", 25, 26},
    {"applicability anyOf(applicationInstalled,anyRootExists)", 43, 58},
    {"applicability anyOf(executableAvailable,anyRootExists)", 14, 25},
    {"applicability anyOf(applicationInstalled,executableAvailable,anyRootExists)", 0, 2},
    {"verification lifecycle verified", 82, 111},
    {"verification platform matches", 82, 111},
    {"roots", 397, 370},
    {"roots childDirectories", 33, 29},
    {"roots include_all_children", 17, 17},
    {"roots verified_rebuildable", 37, 44},
    {"roots child_names", 14, 10},
    {"roots child_prefixes", 11, 10},
    {"variable local_app_data", 225, 0},
    {"variable roaming_app_data", 137, 0},
    {"variable home", 30, 50},
    {"variable program_data", 4, 0},
    {"variable temp", 1, 1},
    {"variable application_support", 0, 179},
    {"variable user_library", 0, 139},
    {"variable darwin_user_cache", 0, 1},
});

// The column pointer picks the Windows or macOS figure from each row. Each row is compared, with
// an absent facet counting as 0, and each facet the catalog produces must appear in the table.
// Together these checks catch both changed counts and new values.
void expect_facets(std::string_view platform, int FacetRow::*column) {
  const auto counts = facets(platform);
  std::set<std::string> known;
  for (const FacetRow& row : kExpected) {
    known.insert(row.facet);
    const auto found = counts.find(row.facet);
    EXPECT_EQ(found == counts.end() ? 0 : found->second, row.*column)
        << platform << ": " << row.facet;
  }
  for (const auto& [facet, count] : counts) {
    EXPECT_TRUE(known.contains(facet))
        << platform << ": unexpected facet " << facet << " (" << count << ")";
  }
}

TEST(EmbeddedRuleCatalog, WindowsFacetsMatchTheCatalog) {
  expect_facets("windows", &FacetRow::windows);
}

TEST(EmbeddedRuleCatalog, MacosFacetsMatchTheCatalog) {
  expect_facets("macos", &FacetRow::macos);
}

TEST(EmbeddedRuleCatalog, RecordsStandInPathOrderAndAgreeWithTheirDocuments) {
  const auto documents = declarative_rule_documents();
  // 82 Windows plus 111 macOS documents.
  ASSERT_EQ(documents.size(), 193u);
  EXPECT_EQ(documents.front().path, "macos/ai/ai.huggingface-xet-cache.toml");
  EXPECT_EQ(documents.back().path, "windows/system/system.user-temp.toml");
  // Sorted by path with no two equal neighbours. Because the list is sorted, this also means no
  // path repeats.
  EXPECT_TRUE(
      std::ranges::is_sorted(documents, {}, [](const auto& record) { return record.path; }));
  EXPECT_EQ(
      std::ranges::adjacent_find(documents, {}, [](const auto& record) { return record.path; }),
      documents.end());

  // Equal sizes confirm that every document parsed.
  ASSERT_EQ(parsed_catalog().size(), documents.size());
  std::map<std::string, std::set<std::string>> ids_by_platform;
  for (const auto& record : parsed_catalog()) {
    const std::string platform = str(record.table["platform"]);
    const std::string id = str(record.table["id"]);
    // Each path must be "platform/category/id.toml", built from the document's own fields.
    EXPECT_EQ(record.path, platform + "/" + str(record.table["category"]) + "/" + id + ".toml");
    // Ids are unique within a platform. The same id may appear on both.
    EXPECT_TRUE(ids_by_platform[platform].insert(id).second) << "repeated id " << id;
  }
  std::set<std::string> all_ids;
  int shared = 0;
  for (const auto& id : ids_by_platform["windows"]) {
    shared += ids_by_platform["macos"].contains(id) ? 1 : 0;
  }
  for (const auto& [platform, ids] : ids_by_platform) {
    all_ids.insert(ids.begin(), ids.end());
  }
  // The figures agree: 82 + 111 − 46 shared ids = 147 distinct ids.
  EXPECT_EQ(shared, 46);
  EXPECT_EQ(all_ids.size(), 147u);
}

// Top-level keys in house order, tables last, comments only at the head of a document,
// and line feeds only.
TEST(EmbeddedRuleCatalog, DocumentsFollowTheHouseStyle) {
  // The required order of top-level keys. A document may leave keys out, but the keys it has must
  // appear in this order.
  static constexpr std::array<std::string_view, 14> kOrder{"id",
                                                           "schema_version",
                                                           "rule_version",
                                                           "platform",
                                                           "category",
                                                           "risk",
                                                           "default_selected",
                                                           "recommended_selected",
                                                           "required_stopped_processes",
                                                           "applicability",
                                                           "roots",
                                                           "matcher",
                                                           "execution",
                                                           "verification"};
  int commented = 0;
  int non_ascii = 0;
  for (const auto& record : parsed_catalog()) {
    SCOPED_TRACE(std::string(record.path));
    EXPECT_TRUE(record.text.ends_with('\n'));
    EXPECT_EQ(record.text.find('\r'), std::string_view::npos);
    // Counts documents that contain any byte above 0x7f.
    if (std::ranges::any_of(record.text,
                            [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
      ++non_ascii;
    }

    int head_comments = 0;
    bool in_head = true;
    std::size_t start = 0;
    while (start < record.text.size()) {
      const std::size_t end = record.text.find('\n', start);
      const std::string_view line = record.text.substr(start, end - start);
      // The head ends at the first line that does not start with '#', blank lines included, so any
      // later '#' line fails.
      if (line.starts_with('#')) {
        EXPECT_TRUE(in_head) << "comment below the head: " << line;
        head_comments += in_head ? 1 : 0;
      } else {
        in_head = false;
      }
      start = end + 1;
    }
    // A head comment, when present, runs two to seven lines.
    if (head_comments > 0) {
      ++commented;
      EXPECT_GE(head_comments, 2);
      EXPECT_LE(head_comments, 7);
    }

    uint32_t previous_line = 0;
    std::size_t previous_rank = 0;
    // Every top-level key must be one of the known keys.
    for (const auto& entry : record.table) {
      EXPECT_NE(std::ranges::find(kOrder, entry.first.str()), kOrder.end())
          << "unknown key " << entry.first.str();
    }
    // Walks the keys in rank order and requires each present key to start on a later source line
    // than the previous present key.
    for (std::size_t rank = 0; rank < kOrder.size(); ++rank) {
      const toml::node* node = record.table.get(kOrder[rank]);
      if (node == nullptr) {
        continue;
      }
      const uint32_t line = node->source().begin.line;
      EXPECT_GT(line, previous_line) << kOrder[rank] << " stands before " << kOrder[previous_rank];
      previous_line = line;
      previous_rank = rank;
    }
  }
  EXPECT_EQ(commented, 106);
  EXPECT_EQ(non_ascii, 11);
}

} // namespace
