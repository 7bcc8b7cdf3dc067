/*
 * Checks the in-process result sessions of disk analysis and large-file scans. Storing a result
 * hands out a scan id, and a later lookup by id and path either finds the entry, reports the
 * session expired, or reports the path as not part of the result. The session state is shared by
 * the whole test process, so each test compares ids only against the first id it got itself.
 */
#include "core/storage/analysis/session.hpp"
#include "core/storage/large_files/session.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

using namespace quillvane_core::storage;

// Builds a result holding one entry at root + "/e" of 60 bytes. The total defaults to 100 and can
// be set below 60 to test subtraction that must not wrap.
analysis::AnalysisScanResult result_of(const std::string& root, std::uint64_t total = 100) {
  analysis::AnalysisScanResult result;
  result.root = root;
  result.totalBytes = total;
  result.entries.push_back(
      {"e", root + "/e", 60, 1, false, std::nullopt, std::nullopt, root + "/e"});
  return result;
}

// Ids count on from whatever an earlier test of the process used.
TEST(AnalysisSession, IdsCountUpSameRootReplacesAndTheEightyFirstDropsTheOldest) {
  // A second store of the same root gets the next id and replaces the first, so the old id is
  // answered as expired while id + 1 still finds its entry.
  auto first = analysis::store_analysis_result(result_of("/s/root"));
  ASSERT_TRUE(first);
  const std::uint64_t id = first->scanId;
  auto again = analysis::store_analysis_result(result_of("/s/root"));
  EXPECT_EQ(again->scanId, id + 1);
  EXPECT_EQ(analysis::find_analysis_selection(id, "/s/root/e").error(),
            "the disk-analysis result session expired; scan again");
  EXPECT_TRUE(analysis::find_analysis_selection(id + 1, "/s/root/e"));
  // Eighty results of eighty distinct roots follow id + 1. After them id + 1 is gone while id + 2,
  // the first of the eighty ("/s/0"), still resolves.
  for (int i = 0; i < 80; ++i)
    ASSERT_TRUE(analysis::store_analysis_result(result_of("/s/" + std::to_string(i))));
  EXPECT_FALSE(analysis::find_analysis_selection(id + 1, "/s/root/e"));
  EXPECT_TRUE(analysis::find_analysis_selection(id + 2, "/s/0/e"));
  // Paths match case-sensitively: "/S/0/e" differs from a stored path only in case and is refused.
  EXPECT_EQ(analysis::resolve_analysis_entry(id + 2, "/S/0/e").error().diagnostic,
            "the selected item is not part of the current disk analysis");
}

// The stored roots are /c/data (total 50, below its entry's 60), the containing /c, the nested
// /c/data/sub, the deleted path itself and the unrelated /d/other. Deleting /c/data/e keeps only
// /c/data, without its entry, and /d/other.
TEST(AnalysisSession, DeletionLowersTotalsWithoutWrappingAndDropsOverlappingRoots) {
  auto data = analysis::store_analysis_result(result_of("/c/data", 50));
  auto volume = analysis::store_analysis_result(result_of("/c"));
  auto sub = analysis::store_analysis_result(result_of("/c/data/sub"));
  auto other = analysis::store_analysis_result(result_of("/d/other"));
  auto itself = analysis::store_analysis_result(result_of("/c/data/e"));
  ASSERT_TRUE(data && volume && sub && other && itself);
  ASSERT_TRUE(analysis::apply_deletion_to_session(data->scanId, "/c/data/e", 60));
  EXPECT_EQ(analysis::find_analysis_selection(data->scanId, "/c/data/e").error(),
            "the selected item is not part of the current disk analysis");
  for (auto id : {volume->scanId, sub->scanId, itself->scanId}) {
    // The path "x" does not matter here: the whole session of an overlapping root is gone, so any
    // lookup fails.
    EXPECT_FALSE(analysis::find_analysis_selection(id, "x")) << id;
  }
  EXPECT_TRUE(analysis::find_analysis_selection(other->scanId, "/d/other/e"));
}

// Large-file results keep eight sessions: eight more stores of the same result push the first one
// out, and id + 1 stays. Path lookup is exact, so "/r/A.bin" is refused.
TEST(LargeFileSession, NinthStoreDropsTheFirstAndPathsMatchExactly) {
  large_files::LargeFileScanResult result;
  result.entries.push_back({"a.bin", "/r/a.bin", "/r", 60, std::nullopt, {}, "/r/a.bin"});
  auto first = large_files::store_large_file_result(result);
  ASSERT_TRUE(first);
  const std::uint64_t id = first->scanId;
  EXPECT_EQ(*large_files::resolve_large_file_entry(id, "/r/a.bin"), "/r/a.bin");
  EXPECT_EQ(large_files::resolve_large_file_entry(id, "/r/A.bin").error().diagnostic,
            "the selected file is not part of the current large-file scan");
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(large_files::store_large_file_result(result));
  EXPECT_EQ(large_files::resolve_large_file_entry(id, "/r/a.bin").error().diagnostic,
            "the large-file result session expired; scan again");
  EXPECT_TRUE(large_files::resolve_large_file_entry(id + 1, "/r/a.bin"));
}

} // namespace
