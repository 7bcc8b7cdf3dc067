#include "core/storage/index/cache.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_tree.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quillvane_core::storage::index;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The process's address space in bytes (VmSize).
std::uint64_t current_address_space() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

DirectoryIndexRecord dir(std::uint64_t bytes, std::uint64_t files, std::uint64_t skipped = 0,
                         bool fingerprint = true) {
  DirectoryIndexRecord record{bytes, files, skipped, 1000, std::nullopt};
  if (fingerprint) record.fingerprint = Digest{1};
  return record;
}

FilesystemChangeToken token(std::int64_t usn) {
  FilesystemChangeToken t;
  t.journal_id = 7;
  t.next_usn = usn;
  return t;
}

ScanIndex tree(std::vector<std::pair<std::string, DirectoryIndexRecord>> dirs,
               std::vector<std::pair<std::string, LargeFileIndexRecord>> files = {},
               std::optional<FilesystemChangeToken> change = std::nullopt) {
  ScanIndex index;
  index.changeToken = change;
  for (auto& [k, v] : dirs)
    index.directories.emplace(k, v);
  for (auto& [k, v] : files)
    index.largeFiles.emplace(k, v);
  return index;
}

void store(const std::string& root, ScanIndex index, OperationKind kind = OperationKind::Analysis,
           bool refresh = false) {
  const DirectoryIndexRecord& own = index.directories.at(root);
  ASSERT_TRUE(store_scan_in_index(root, RootTotals::of(own), std::move(index), kind, refresh));
}

std::optional<DirectoryIndexRecord> record(const std::string& path) {
  auto r = cached_directory_record(path);
  EXPECT_TRUE(r);
  return r ? *r : std::nullopt;
}

std::vector<std::string> roots() {
  auto snapshot = index_cache_snapshot();
  EXPECT_TRUE(snapshot);
  std::vector<std::string> out;
  for (auto& [root, kind] : snapshot->roots)
    out.push_back(root);
  return out;
}

// A journal that answers what the test says and counts how often it was read.
struct SimulatedJournal {
  ChangeValidationStatus status = ChangeValidationStatus::Clean;
  int reads = 0;
  ChangeTokenValidator validator() {
    return [this](const fs::path&, const FilesystemChangeToken&,
                  const CancellationCheck&) -> std::expected<ChangeValidationStatus, std::string> {
      ++reads;
      return status;
    };
  }
};

const CancellationCheck kNever = [] { return false; };

class IndexCache : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(reset_index_cache()); }
};

TEST_F(IndexCache, ThirdRootEvictsTheLeastRecentlyUsedAndStoringACachedRootEvictsNothing) {
  quillvane_test::LogCapture capture;
  store("/a", tree({{"/a", dir(1, 1)}, {"/a/x", dir(1, 1)}}));
  store("/b", tree({{"/b", dir(2, 1)}}));
  store("/a", tree({{"/a", dir(3, 1)}})); // already cached: no eviction, now most recent
  EXPECT_TRUE(capture.events("analysis_cache_root_evicted").empty());
  store("/c", tree({{"/c", dir(4, 1)}}));
  EXPECT_EQ(roots(), (std::vector<std::string>{"/a", "/c"}));
  EXPECT_FALSE(record("/b"));
  const auto lines = capture.events("analysis_cache_root_evicted");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "analysis_cache_root_evicted roots_before=2 roots_after=1 root_limit=2");
  EXPECT_EQ(lines[0].target, "quillvane_core::storage::index::cache");
}

TEST_F(IndexCache, FolderInsideAnAnalysisTreeAnswersWithoutTheJournalAndTheRootOnlyWhileClean) {
  SimulatedJournal journal;
  store("/data", tree({{"/data", dir(10, 2)}, {"/data/sub", dir(4, 1)}}, {}, token(5)));
  store("/other", tree({{"/other", dir(1, 1)}}));

  // A sub-folder answers at once and makes its root the most recent one.
  EXPECT_EQ(
      validate_index_for_path("/data/sub/", OperationKind::Analysis, kNever, journal.validator()),
      false);
  EXPECT_EQ(journal.reads, 0);
  EXPECT_EQ(roots().back(), "/data");
  // A large-file request anywhere under an analysis tree needs no journal either.
  EXPECT_EQ(
      validate_index_for_path("/data", OperationKind::LargeFiles, kNever, journal.validator()),
      false);
  EXPECT_EQ(journal.reads, 0);

  // The root itself is reused only while the journal is clean.
  EXPECT_EQ(validate_index_for_path("/data", OperationKind::Analysis, kNever, journal.validator()),
            false);
  EXPECT_EQ(journal.reads, 1);
  journal.status = ChangeValidationStatus::Changed;
  EXPECT_EQ(validate_index_for_path("/data", OperationKind::Analysis, kNever, journal.validator()),
            true);
  EXPECT_FALSE(record("/data/sub"));
  EXPECT_EQ(roots(), (std::vector<std::string>{"/other"}));

  // No token, or a journal without history, forgets the root too.
  EXPECT_EQ(validate_index_for_path("/other", OperationKind::Analysis, kNever, journal.validator()),
            true);
  EXPECT_TRUE(roots().empty());
  // A path the index does not know asks for a scan and changes nothing.
  EXPECT_EQ(
      validate_index_for_path("/nowhere", OperationKind::Analysis, kNever, journal.validator()),
      true);
}

TEST_F(IndexCache, LargeFileTreeAnswersLargeFileRequestsOnlyAndCancellationFailsTheLookup) {
  SimulatedJournal journal;
  store("/lf", tree({{"/lf", dir(0, 0, 0, false)}}, {}, token(1)), OperationKind::LargeFiles);
  EXPECT_EQ(validate_index_for_path("/lf", OperationKind::LargeFiles, kNever, journal.validator()),
            false);
  EXPECT_EQ(journal.reads, 1);
  const CancellationCheck cancelled = [] { return true; };
  EXPECT_EQ(
      validate_index_for_path("/lf", OperationKind::LargeFiles, cancelled, journal.validator()),
      std::unexpected(std::string("operation cancelled")));
  EXPECT_EQ(validate_index_for_path("/lf", OperationKind::Analysis, kNever, journal.validator()),
            true);
  EXPECT_TRUE(roots().empty());
}

TEST_F(IndexCache, EvictingANestedRootKeepsTheOuterTreeWhole) {
  store("/t", tree({{"/t", dir(1000, 10)},
                    {"/t/a", dir(600, 6)},
                    {"/t/a/b", dir(100, 1)},
                    {"/t/c", dir(400, 4)}}));
  // A refreshed scan of /t/a: its subtree is replaced and /t is corrected by the difference.
  store("/t/a", tree({{"/t/a", dir(700, 7)}, {"/t/a/b", dir(150, 2)}}), OperationKind::Analysis,
        true);
  EXPECT_EQ(record("/t")->bytes, 1100u);
  EXPECT_EQ(record("/t")->fileCount, 11u);
  EXPECT_FALSE(record("/t")->fingerprint); // the tree under it changed

  ASSERT_TRUE(touch_index_root("/t")); // /t/a is now the least recently used root
  store("/u", tree({{"/u", dir(1, 1)}}));
  EXPECT_EQ(roots(), (std::vector<std::string>{"/t", "/u"}));
  // No hole: /t still answers for /t/a and below, with the sizes it was corrected to.
  EXPECT_EQ(record("/t/a")->bytes, 700u);
  EXPECT_EQ(record("/t/a/b")->bytes, 150u);
  EXPECT_EQ(record("/t")->bytes, 1100u);
  EXPECT_EQ(validate_index_for_path("/t/a/b", OperationKind::Analysis, kNever), false);

  // Forgetting the outer root takes the whole tree with it.
  ASSERT_TRUE(forget_index_root("/t"));
  EXPECT_FALSE(record("/t/a"));
  EXPECT_EQ(roots(), (std::vector<std::string>{"/u"}));
}

TEST_F(IndexCache, LargeFileTreeInsideAnAnalysedTreeKeepsTheAnalysisRecords) {
  store("/t", tree({{"/t", dir(1000 * kMiB, 10)}, {"/t/a", dir(600 * kMiB, 6)}},
                   {{"/t/a/old.bin", {5, 60 * kMiB}}}));
  // A refreshed large-file scan of /t/a: its only directory record holds large-file totals.
  store("/t/a", tree({{"/t/a", dir(70 * kMiB, 1, 0, false)}}, {{"/t/a/new.bin", {6, 70 * kMiB}}}),
        OperationKind::LargeFiles, true);
  EXPECT_EQ(record("/t")->bytes, 1000 * kMiB);
  EXPECT_EQ(record("/t/a")->bytes, 600 * kMiB);
  EXPECT_EQ(record("/t/a")->fileCount, 6u);
  EXPECT_FALSE(record("/t/a")->fingerprint);
  EXPECT_FALSE(record("/t")->fingerprint);
  EXPECT_FALSE(*cached_large_file_record("/t/a/old.bin"));
  EXPECT_TRUE(*cached_large_file_record("/t/a/new.bin"));
  EXPECT_EQ(roots(), (std::vector<std::string>{"/t"}));
  EXPECT_EQ(validate_index_for_path("/t/a", OperationKind::Analysis, kNever), false);
}

TEST_F(IndexCache, RefreshOfASubFolderRemovesNestedRootsInsideIt) {
  store("/t/a/n", tree({{"/t/a/n", dir(10, 1)}}));
  store("/t", tree({{"/t", dir(100, 3)}, {"/t/a", dir(60, 2)}, {"/t/a/n", dir(10, 1)}}));
  // Two roots are cached: the least recently used (/t/a/n, inside /t) makes room.
  store("/t/a", tree({{"/t/a", dir(20, 1)}}), OperationKind::Analysis, true);
  EXPECT_EQ(roots(), (std::vector<std::string>{"/t", "/t/a"}));
  EXPECT_FALSE(record("/t/a/n"));
  EXPECT_EQ(record("/t")->bytes, 60u);
  EXPECT_EQ(record("/t")->fileCount, 2u);
}

TEST_F(IndexCache, DeletionsSubtractFromEveryCachedAncestorWithoutWrapping) {
  store("/t", tree({{"/t", dir(1000, 10)}, {"/t/a", dir(60, 1)}, {"/t/a/b", dir(50, 1)}}));
  store("/t/a/b", tree({{"/t/a/b", dir(50, 1)}}), OperationKind::Analysis, true);
  apply_deletions_to_index("/t/a/b/f.bin", 100, 1, false);
  EXPECT_EQ(record("/t/a/b")->bytes, 0u);
  EXPECT_EQ(record("/t/a")->bytes, 0u);
  EXPECT_EQ(record("/t")->bytes, 900u);
  EXPECT_EQ(record("/t")->fileCount, 9u);
  EXPECT_FALSE(record("/t")->fingerprint);
  EXPECT_FALSE(record("/t/a")->fingerprint);
  EXPECT_EQ(record("/t")->skippedCount, 0u);

  // Deleting a directory that is itself a cached root removes that root.
  apply_deletions_to_index("/t/a/b", 0, 0, true);
  EXPECT_FALSE(record("/t/a/b"));
  EXPECT_EQ(roots(), (std::vector<std::string>{"/t"}));
  // A path that no cached tree holds changes nothing.
  apply_deletions_to_index("/elsewhere/x", 5, 1, false);
  EXPECT_EQ(record("/t")->bytes, 900u);
}

TEST_F(IndexCache, LargeFileReadFiltersSortsAndCapsWhileTotalsCountEveryMatch) {
  std::vector<std::pair<std::string, LargeFileIndexRecord>> files;
  const std::uint64_t floor = kIndexFloorBytes;
  for (int i = 0; i < 2001; ++i) {
    files.push_back({"/r/d/f" + std::to_string(10000 + i), {std::nullopt, floor + (i % 3)}});
  }
  files.push_back({"/r/small", {std::nullopt, floor - 1}});
  files.push_back({"/r-sibling/x", {std::nullopt, 10 * floor}});
  store("/r", tree({{"/r", dir(0, 0, 4)}}, files), OperationKind::LargeFiles);

  auto answer = read_large_files_from_index("/r", floor, true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->totalCount, 2001u);
  EXPECT_EQ(answer->returnedCount, 2000u);
  EXPECT_TRUE(answer->truncated);
  EXPECT_EQ(answer->skippedCount, 4u);
  EXPECT_TRUE(answer->cacheReused);
  std::uint64_t expected_total = 0;
  for (int i = 0; i < 2001; ++i)
    expected_total += floor + (i % 3);
  EXPECT_EQ(answer->totalBytes, expected_total);
  EXPECT_EQ(answer->entries.front().bytes, floor + 2);
  EXPECT_EQ(answer->entries.front().path, "/r/d/f10002"); // equal sizes by path
  EXPECT_EQ(answer->entries[1].path, "/r/d/f10005");
  EXPECT_EQ(answer->entries.front().parentPath, "/r/d");
  EXPECT_EQ(answer->entries.front().name, "f10002");

  // The floor itself is listed, one byte less is not; 2,000 matches are not truncated.
  auto exact = read_large_files_from_index("/r", floor + 1, false);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->totalCount, 1334u);
  EXPECT_FALSE(exact->truncated);

  EXPECT_EQ(read_large_files_from_index("/gone", floor, false),
            std::unexpected(std::string("the large-file scan result is no longer available")));
}

TEST_F(IndexCache, LargeFileReadLeavesOutProtectedLocations) {
  store("/",
        tree({{"/", dir(0, 0)}}, {{"/swapfile", {1, 80 * kMiB}}, {"/home/u/big", {1, 80 * kMiB}}}),
        OperationKind::LargeFiles);
  auto answer = read_large_files_from_index("/", kIndexFloorBytes, false);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->entries.size(), 1u);
  EXPECT_EQ(answer->entries[0].path, "/home/u/big");
}

// A failure inside the cache's lock (here memory running out while a tree is
// stored) leaves the cache unusable for the rest of the process, never half
// updated: every later call answers the unavailable text, and a deletion that
// cannot update it says so in the log. Run in a child, whose address space is
// capped only for the store.
TEST_F(IndexCache, FailureUnderTheLockPoisonsTheCacheForTheProcess) {
  const int failed = quillvane_test::run_in_child([] {
    ScanIndex big;
    big.directories.emplace("/big", dir(1, 1));
    for (int i = 0; i < 400'000; ++i) {
      big.directories.emplace("/big/" + std::string(48, 'x') + std::to_string(i), dir(1, 1));
    }
    const RootTotals totals = RootTotals::of(big.directories.at("/big"));
    quillvane_test::LogCapture capture;
    rlimit before{};
    ::getrlimit(RLIMIT_AS, &before);
    rlimit capped = before;
    capped.rlim_cur = current_address_space() + 16 * kMiB;
    if (::setrlimit(RLIMIT_AS, &capped) != 0) return quillvane_test::kChildSetupFailed;
    bool stored = true;
    try {
      stored = store_scan_in_index("/big", totals, std::move(big), OperationKind::Analysis, false)
                   .has_value();
    } catch (const std::bad_alloc&) {
      stored = false; // the unavailable answer itself found no memory
    }
    ::setrlimit(RLIMIT_AS, &before);
    int bits = 0;
    if (stored) bits |= 1;
    auto reset = reset_index_cache();
    if (reset || reset.error() != kIndexCacheUnavailable) bits |= 2;
    auto found = cached_directory_record("/big");
    if (found || found.error() != kIndexCacheUnavailable) bits |= 4;
    apply_deletions_to_index("/big/x", 1, 1, false);
    if (capture.events("analysis_cache_update_failed").size() != 1 ||
        !capture.contains("reason=poisoned_lock")) {
      bits |= 8;
    }
    return bits;
  });
  ASSERT_NE(failed, quillvane_test::kChildSetupFailed);
  EXPECT_EQ(failed, 0);
}

} // namespace
