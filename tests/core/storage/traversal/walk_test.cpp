/*
 * Drives the storage traversal against real folders made in a sandbox: analysis scans through
 * scan_analysis_root and walk_analysis_tree, the platform fast path through
 * run_analysis_fast_path, and large-file queries through query_large_files and
 * run_native_large_file_scan. Scans store their trees in the index cache and later calls may
 * answer from it, so every test first configures the sandbox and empties the cache. ScanSources
 * are copied from the platform's and single members are swapped for lambdas, which forces the
 * plain walk, a failing or inconsistent fast path, or a simulated change journal. Helpers make
 * sparse files, paths beyond one call's path limit and an unprivileged walk in a child process.
 */
#include "core/shared/operation.hpp"
#include "core/shared/storage_paths.hpp"
#include "core/storage/index/cache.hpp"
#include "core/storage/large_files/large_file_query.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/storage_sandbox.hpp"
#include "tests/support/temp_tree.hpp"
#include "tests/support/unprivileged.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quillvane_core::storage;
using quillvane_core::shared::CoreError;
using quillvane_core::shared::CoreErrorCode;
using quillvane_core::shared::OperationProgress;

// Tests need sizes exactly at, one below and one above the index floor, so the floor is read from
// the index rather than written out.
constexpr std::uint64_t kFloor = index::kIndexFloorBytes;

// A sparse file of exactly `size` bytes.
void sparse_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  // O_TRUNC resets an existing file, so the size afterwards is always exactly `size` whatever was
  // there before.
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate extends the file without writing data, so files of the floor size take almost no
  // disk space yet report their full size.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// The sum of every regular file's size below `root`, links not followed.
std::pair<std::uint64_t, std::uint64_t> independent_sum(const fs::path& root) {
  // The sum uses std::filesystem only, not the code under test, so it can serve as the expected
  // value.
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  // The iterator does not descend into directory symlinks by default, so a link to a folder adds
  // nothing.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows a link, so the separate is_symlink check is what keeps a link to a
    // regular file out; FIFOs are not regular and are left out too.
    if (entry.is_regular_file() && !entry.is_symlink()) {
      bytes += entry.file_size();
      ++files;
    }
  }
  return {bytes, files};
}

// Collects every progress report a scan emits; the sink captures `this`, so the log must outlive
// any scan that holds the sink.
struct ProgressLog {
  std::mutex mutex;
  std::vector<OperationProgress> records;
  quillvane_core::shared::ProgressSink sink() {
    return [this](const OperationProgress& progress) {
      // Appends are serialised so reports from more than one thread cannot corrupt the vector; the
      // tests read `records` only after the scan has returned.
      std::lock_guard lock(mutex);
      records.push_back(progress);
    };
  }
};

// Walks only (the fast path answers unsupported) and never reuses a token.
ScanSources walk_only() {
  // Every other source stays the platform's own, including the token capture; tests that want a
  // journal overwrite those members on their copy.
  ScanSources sources = platform_scan_sources();
  sources.analyze_volume_layout = [](const auto&, const auto&) {
    return quillvane_platform::contracts::VolumeLayoutOutcome::unsupported();
  };
  return sources;
}

class Traversal : public ::testing::Test {
protected:
  // The sandbox is configured before the cache is reset, and the reset keeps a tree stored by an
  // earlier test from answering this test's paths.
  void SetUp() override {
    ASSERT_TRUE(quillvane_test::configure_sandbox_storage());
    ASSERT_TRUE(index::reset_index_cache());
  }
};

// With files of 1234, 70000, 5, 300, 300 and 99 bytes, both the scan and the independent sum
// should come to 71938 bytes in 6 files.
TEST_F(Traversal, TotalsEqualAnIndependentSumAndEntriesComeLargestFirst) {
  const fs::path root = quillvane_test::make_temp_dir("sum");
  quillvane_test::write_sized_file(root / "a" / "one.bin", 1234);
  quillvane_test::write_sized_file(root / "a" / "deep" / "er" / "two.bin", 70000);
  quillvane_test::write_sized_file(root / "b" / "three.bin", 5);
  quillvane_test::write_sized_file(root / "c" / "x", 300);
  quillvane_test::write_sized_file(root / "d" / "x", 300); // same size as c: path order
  quillvane_test::write_sized_file(root / "top.txt", 99);
  fs::create_directories(root / "empty");
  fs::create_symlink(root / "a", root / "link-to-a"); // never followed
  ASSERT_EQ(::mkfifo((root / "b" / "pipe").c_str(), 0600), 0);

  ProgressLog progress;
  auto answer = scan_analysis_root(root.string(), true, progress.sink(), walk_only());
  ASSERT_TRUE(answer) << answer.error();
  const auto [bytes, files] = independent_sum(root);
  EXPECT_EQ(answer->totalBytes, bytes);
  EXPECT_EQ(answer->root, root.string());
  EXPECT_EQ(answer->skippedCount, 2u); // the link and the FIFO
  EXPECT_EQ(answer->scanId, 0u);

  // Sizes give a 71234, c 300, d 300, top.txt 99, b 5, empty 0; c and d tie and go by path. The
  // link is counted as skipped, not listed, so six names remain.
  std::vector<std::string> order;
  for (const auto& entry : answer->entries)
    order.push_back(entry.name);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "d", "top.txt", "b", "empty"}));
  const auto& a = answer->entries[0];
  EXPECT_TRUE(a.isDirectory);
  EXPECT_EQ(a.bytes, 71234u);
  EXPECT_EQ(a.fileCount, 2u);
  EXPECT_EQ(a.path, (root / "a").string());
  ASSERT_TRUE(a.contentFingerprint);
  // Only the fingerprint's length is checked, not its value.
  EXPECT_EQ(a.contentFingerprint->size(), 64u);
  EXPECT_TRUE(a.modifiedAtMs);
  // b holds the FIFO: it is not measured, so b carries no fingerprint.
  EXPECT_FALSE(answer->entries[4].contentFingerprint);
  // The fourth entry is top.txt, a plain file, which counts as one file.
  EXPECT_EQ(answer->entries[3].fileCount, 1u);

  // The last report must cover the whole tree: 6 files and 71938 bytes.
  ASSERT_FALSE(progress.records.empty());
  EXPECT_EQ(progress.records.back().itemsScanned, files);
  EXPECT_EQ(progress.records.back().bytesScanned, bytes);
}

// Ninety files get sizes 100 + i/2, so f100 and f101 are 100 bytes and f188 and f189 are 144; the
// total is 9000 + 2 × (0 + … + 44) = 10980.
TEST_F(Traversal, EightyLargestChildrenAnswerWhileTheTotalCountsAll) {
  const fs::path root = quillvane_test::make_temp_dir("many");
  std::uint64_t total = 0;
  for (int i = 0; i < 90; ++i) {
    const std::uint64_t size = 100 + (i / 2); // pairs of equal size
    quillvane_test::write_sized_file(root / ("f" + std::to_string(100 + i)), size);
    total += size;
  }
  auto answer = scan_analysis_root(root.string(), true, {}, walk_only());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->totalBytes, total);
  // Only 80 children are returned, while totalBytes still counts all 90 files.
  ASSERT_EQ(answer->entries.size(), 80u);
  // f188 and f189 share the largest size, and the tie goes to the smaller path.
  EXPECT_EQ(answer->entries[0].name, "f188");
  EXPECT_EQ(answer->entries[1].name, "f189");
  EXPECT_EQ(answer->entries[0].bytes, 144u);
  // The comparator restates the listing's order: bytes descending, then path ascending.
  EXPECT_TRUE(std::is_sorted(answer->entries.begin(), answer->entries.end(),
                             [](const auto& x, const auto& y) {
                               return x.bytes != y.bytes ? x.bytes > y.bytes : x.path < y.path;
                             }));
}

TEST_F(Traversal, FileFromBefore1970IsCountedButBlocksTheFingerprint) {
  const fs::path root = quillvane_test::make_temp_dir("old");
  quillvane_test::write_sized_file(root / "old" / "small.txt", 10);
  sparse_file(root / "old" / "big.bin", kFloor);
  // 400 days and one second before the epoch: both modification times are negative.
  quillvane_test::set_mtime(root / "old" / "small.txt", -86400 * 400);
  quillvane_test::set_mtime(root / "old" / "big.bin", -1);
  auto answer = scan_analysis_root(root.string(), true, {}, walk_only());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->totalBytes, kFloor + 10);
  // Each pre-1970 file is counted in bytes and files and also adds one to the skipped count, which
  // gives 2 here.
  EXPECT_EQ(answer->skippedCount, 2u);
  ASSERT_EQ(answer->entries.size(), 1u);
  EXPECT_EQ(answer->entries[0].fileCount, 2u);
  EXPECT_FALSE(answer->entries[0].contentFingerprint);
  auto large = index::cached_large_file_record(root / "old" / "big.bin");
  ASSERT_TRUE(large && *large);
  EXPECT_EQ((*large)->bytes, kFloor);
  // The large-file record keeps the size but carries no modification time for a negative mtime.
  EXPECT_FALSE((*large)->modifiedAtMs);
}

// What a walk run by an unprivileged user saw, sent back from a child process.
struct UnprivilegedWalk {
  // Only plain numbers and flags: the struct is sent through a pipe as raw bytes, so it must hold
  // no pointers or strings.
  std::uint64_t rootBytes = 0, rootFiles = 0, rootSkipped = 0;
  std::uint64_t lockedBytes = 0, lockedFiles = 0, lockedSkipped = 0;
  // Defaults are the opposite of what the test expects, so a struct that was never filled fails
  // every check.
  bool rootFingerprint = true, parentFingerprint = true, siblingFingerprint = false;
  // Set only when the walk completed and every record was read.
  bool ok = false;
};

UnprivilegedWalk walk_without_privileges(const fs::path& root, const fs::path& locked) {
  const auto walk = [&] {
    UnprivilegedWalk seen;
    // The reporter's arguments are passed as they stand in every walk of this file.
    auto reporter = std::make_shared<quillvane_core::shared::ProgressReporter>(1, nullptr, 0);
    auto tree = walk_analysis_tree(root, ProtectionLevel::Core, 5, std::nullopt, reporter,
                                   [] { return false; });
    if (!tree) return seen;
    const auto& dirs = tree->index.directories;
    // Records are looked up by index_key, the form the index stores paths in; at() throws if a
    // folder was not recorded.
    const auto& own = dirs.at(index::index_key(locked));
    seen = {tree->root.bytes,
            tree->root.fileCount,
            tree->root.skippedCount,
            own.bytes,
            own.fileCount,
            own.skippedCount,
            tree->root.fingerprint.has_value(),
            dirs.at(index::index_key(locked.parent_path())).fingerprint.has_value(),
            dirs.at(index::index_key(root / "sibling")).fingerprint.has_value(),
            true};
    return seen;
  };
  if (::geteuid() != 0) {
    ::chmod(locked.c_str(), 0);
    auto seen = walk();
    ::chmod(locked.c_str(), 0700);
    return seen;
  }
  // As root every folder is readable: the walk runs as "nobody" in a child.
  // Only search and read rights are added on the way up: "/tmp" and the
  // machine's other shared folders keep their modes.
  quillvane_test::make_reachable(root);
  ::chmod(locked.c_str(), 0700);
  int pipe_fds[2];
  // Pipe failure gives a default struct, which fails the test's ok check.
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    UnprivilegedWalk seen;
    // The group is changed before the user because after giving up root the process can no longer
    // change its group; if either call fails, the child still sends a struct with ok false.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) seen = walk();
    // _exit ends the child without running exit handlers or the test framework's teardown in the
    // copied process.
    [[maybe_unused]] auto n = ::write(pipe_fds[1], &seen, sizeof seen);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  UnprivilegedWalk seen;
  const auto n = ::read(pipe_fds[0], &seen, sizeof seen);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A short or failed read also gives a default struct with ok false.
  if (n != static_cast<ssize_t>(sizeof seen)) return {};
  return seen;
}

// The locked folder adds 0 bytes, 0 files and 1 skipped; the root still sees 40 + 2 = 42 bytes in
// 2 files and the carried-up skip, and only the locked folder's ancestors lose fingerprints.
TEST_F(Traversal, UnreadableFolderCarriesItsSkippedCountUpAndBlocksTheAncestorsFingerprints) {
  const fs::path root = quillvane_test::make_temp_dir("locked");
  quillvane_test::write_sized_file(root / "p" / "locked" / "secret.bin", 4000);
  quillvane_test::write_sized_file(root / "p" / "seen.bin", 40);
  quillvane_test::write_sized_file(root / "sibling" / "ok.bin", 2);
  const UnprivilegedWalk seen = walk_without_privileges(root, root / "p" / "locked");
  ASSERT_TRUE(seen.ok);
  EXPECT_EQ(seen.lockedBytes, 0u);
  EXPECT_EQ(seen.lockedFiles, 0u);
  EXPECT_EQ(seen.lockedSkipped, 1u);
  EXPECT_EQ(seen.rootBytes, 42u);
  EXPECT_EQ(seen.rootFiles, 2u);
  EXPECT_EQ(seen.rootSkipped, 1u);
  EXPECT_FALSE(seen.parentFingerprint);
  EXPECT_FALSE(seen.rootFingerprint);
  // The sibling is not above the unreadable folder, so its fingerprint survives.
  EXPECT_TRUE(seen.siblingFingerprint);
}

TEST_F(Traversal, TreeDeeperThanThePathLimitIsWalkedWhole) {
  const fs::path root = quillvane_test::make_temp_dir("deep");
  // 120 levels of long names: the leaf's path is longer than one system call accepts.
  const std::string name(40, 'd');
  // Each level is created and opened relative to the previous descriptor, so no single call ever
  // needs the full path.
  int fd = ::open(root.c_str(), O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 120; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int leaf = ::openat(fd, "leaf", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(leaf, 0);
  ASSERT_EQ(::write(leaf, "1234567", 7), 7);
  ::close(leaf);
  ::close(fd);
  auto reporter = std::make_shared<quillvane_core::shared::ProgressReporter>(1, nullptr, 0);
  auto tree = walk_analysis_tree(root, ProtectionLevel::Core, 5, std::nullopt, reporter,
                                 [] { return false; });
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree->root.bytes, 7u);
  EXPECT_EQ(tree->root.fileCount, 1u);
  EXPECT_EQ(tree->root.skippedCount, 0u);
  // 121 directory records: the root plus the 120 levels; the leaf is a file.
  EXPECT_EQ(tree->index.directories.size(), 121u);
  // Nothing was skipped, so the root still carries a fingerprint.
  EXPECT_TRUE(tree->root.fingerprint);
  // The sandbox removal cannot descend that far by path; take the tree down here.
  std::string rm = "rm -rf '" + root.string() + "'";
  ASSERT_EQ(std::system(rm.c_str()), 0);
}

TEST_F(Traversal, RootThatIsNotAFolderOrIsALinkIsRefused) {
  const fs::path root = quillvane_test::make_temp_dir("refuse");
  quillvane_test::write_file(root / "file.txt", "x");
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");
  // A regular file as root gets the invalid-input error with its exact text.
  auto file = scan_analysis_root((root / "file.txt").string(), false, {}, walk_only());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), CoreError::invalid_input("the analysis root must be a directory"));
  auto link = scan_analysis_root((root / "link").string(), false, {}, walk_only());
  ASSERT_FALSE(link);
  // A link to a folder is refused with the operation-failed code rather than invalid input.
  EXPECT_EQ(link.error().code, CoreErrorCode::OperationFailed);
  // Surrounding spaces are not trimmed: the padded string is refused with the same code as the
  // link instead of being read as the folder.
  auto padded = scan_analysis_root(" " + root.string() + " ", false, {}, walk_only());
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().code, CoreErrorCode::OperationFailed);
}

TEST_F(Traversal, CacheAnswersASubFolderWithoutARescanAndAJournalChangeForcesOne) {
  const fs::path root = quillvane_test::make_temp_dir("cached");
  quillvane_test::write_sized_file(root / "sub" / "a.bin", 100);
  quillvane_test::write_sized_file(root / "b.bin", 10);

  // A simulated journal: a token is taken before each scan and validates as the test says.
  auto status =
      std::make_shared<index::ChangeValidationStatus>(index::ChangeValidationStatus::Clean);
  ScanSources sources = walk_only();
  sources.capture_change_token = [](const fs::path&)
      -> std::expected<std::optional<index::FilesystemChangeToken>, std::string> {
    // Every scan captures the same fixed token.
    return index::FilesystemChangeToken{{}, 1, 42};
  };
  sources.validate_change_token = [status](const fs::path&, const index::FilesystemChangeToken&,
                                           const CancellationCheck&)
      -> std::expected<index::ChangeValidationStatus, std::string> { return *status; };

  auto first = scan_analysis_root(root.string(), false, {}, sources);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->totalBytes, 110u);
  // Written after the first scan, so only a rescan can count its 5000 bytes.
  quillvane_test::write_sized_file(root / "sub" / "new.bin", 5000); // after the scan

  quillvane_test::LogCapture capture;
  ProgressLog progress;
  auto sub = scan_analysis_root((root / "sub").string(), false, progress.sink(), sources);
  ASSERT_TRUE(sub) << sub.error();
  // The sub-folder is answered from the cached record: the old total, the first scan's time and no
  // progress reports.
  EXPECT_EQ(sub->totalBytes, 100u); // the cached record, no rescan
  EXPECT_EQ(sub->scannedAtMs, first->scannedAtMs);
  EXPECT_TRUE(progress.records.empty());
  // No log line from any storage target may appear while a cached record answers.
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.target.find("quillvane_core::storage"), std::string::npos) << line.text;
  }
  // The listing is fresh, the totals are the record's.
  EXPECT_EQ(sub->entries.size(), 2u);

  auto again = scan_analysis_root(root.string(), false, {}, sources);
  ASSERT_TRUE(again);
  // The root itself is checked against the journal; while the journal reports clean the stored
  // tree answers again.
  EXPECT_EQ(again->totalBytes, 110u); // journal clean: still the cached tree

  *status = index::ChangeValidationStatus::Changed;
  auto rescanned = scan_analysis_root(root.string(), false, {}, sources);
  ASSERT_TRUE(rescanned);
  // After a change the root is walked again: 100 + 10 + 5000 = 5110.
  EXPECT_EQ(rescanned->totalBytes, 5110u);
}

TEST_F(Traversal, FastPathFailureFallsBackOnceAndInconsistentResultFailsWithoutWalk) {
  const fs::path root = quillvane_test::make_temp_dir("fast");
  quillvane_test::write_sized_file(root / "x" / "f", 64);
  namespace contracts = quillvane_platform::contracts;

  ScanSources failing = walk_only();
  failing.analyze_volume_layout = [](const auto&, const auto&) {
    // A fast-path failure must make the scan fall back to the walk and log exactly one fallback
    // event.
    return contracts::VolumeLayoutOutcome::fast_path_failure("volume unreadable");
  };
  quillvane_test::LogCapture capture;
  auto walked = scan_analysis_root(root.string(), true, {}, failing);
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_EQ(walked->totalBytes, 64u);
  EXPECT_EQ(capture.events("analysis_scan_fallback").size(), 1u);

  // A simulated layout source whose root totals disagree with its summary.
  ScanSources inconsistent = walk_only();
  inconsistent.analyze_volume_layout = [root](const contracts::VolumeLayoutRequest&,
                                              const contracts::VolumeLayoutConsumer& consumer) {
    // A child folder's event comes before its parent's, and each `if (ok)` stops at the first
    // consumer error, which is returned as a consumer failure.
    auto ok = consumer(contracts::VolumeLayoutDirectoryEvent{root / "x", 64, 1, 0});
    if (ok) ok = consumer(contracts::VolumeLayoutDirectoryEvent{root, 64, 1, 0});
    if (!ok) return contracts::VolumeLayoutOutcome::consumer_failure(ok.error());
    contracts::VolumeLayoutSummary summary;
    summary.strategy = "simulated";
    // The events sum to 64 bytes but the summary says 65, so the scan fails with the mismatch text
    // and does not walk instead.
    summary.bytes = 65;
    summary.files = 1;
    summary.directories = 2;
    return contracts::VolumeLayoutOutcome::completed(summary);
  };
  auto refused = scan_analysis_root(root.string(), true, {}, inconsistent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic,
            "failed to consume the analysis stream: the platform analysis root aggregate does not "
            "match its summary");

  // The same source with matching totals is used as it is: no fingerprints.
  ScanSources consistent = walk_only();
  consistent.analyze_volume_layout = [root](const contracts::VolumeLayoutRequest& request,
                                            const contracts::VolumeLayoutConsumer& consumer) {
    // The consistent source also reports progress through the request before sending events.
    request.progress(root, 1, 64);
    auto ok = consumer(contracts::VolumeLayoutDirectoryEvent{root / "x", 64, 1, 0});
    if (ok) ok = consumer(contracts::VolumeLayoutDirectoryEvent{root, 64, 1, 0});
    if (!ok) return contracts::VolumeLayoutOutcome::consumer_failure(ok.error());
    contracts::VolumeLayoutSummary summary;
    summary.strategy = "simulated";
    summary.bytes = 64;
    summary.files = 1;
    summary.directories = 2;
    return contracts::VolumeLayoutOutcome::completed(summary);
  };
  auto used = scan_analysis_root(root.string(), true, {}, consistent);
  ASSERT_TRUE(used) << used.error();
  ASSERT_EQ(used->entries.size(), 1u);
  EXPECT_EQ(used->entries[0].bytes, 64u);
  // Folders that come from the fast path carry no content fingerprint.
  EXPECT_FALSE(used->entries[0].contentFingerprint);
}

TEST_F(Traversal, CancelledScanFailsWithTheCancelledText) {
  const fs::path root = quillvane_test::make_temp_dir("cancel");
  quillvane_test::write_sized_file(root / "f", 1);
  auto reporter = std::make_shared<quillvane_core::shared::ProgressReporter>(1, nullptr, 0);
  auto tree = walk_analysis_tree(root, ProtectionLevel::Core, 5, std::nullopt, reporter,
                                 [] { return true; });
  EXPECT_EQ(tree.error(), "operation cancelled");
}

// A large-file query cancelled while it runs leaves nothing in the cache: a
// later query must never be answered from a tree that was cut short. Both the
// native scan with its fast path and the plain walk are cancelled mid-way.
TEST_F(Traversal, CancelledLargeFileQueryStoresNothing) {
  const fs::path root = quillvane_test::make_temp_dir("cancel-large");
  for (int i = 0; i < 40; ++i) {
    // Forty files at the floor plus i bytes, so every one is a candidate and the scan reports
    // progress before it ends.
    sparse_file(root / ("d" + std::to_string(i)) / "big.bin",
                kFloor + static_cast<std::uint64_t>(i));
  }
  ScanSources walk_alone = walk_only();
  // Answering unsupported here sends the query to the fallback walk, so both routes are cancelled
  // in turn.
  walk_alone.scan_large_files_native = [](const auto&, auto, const auto&, const auto&) {
    return NativeLargeFileScanAnswer{NativeLargeFileScanKind::Unsupported, {}, {}};
  };
  const struct {
    const char* name;
    ScanSources sources;
  } routes[] = {{"native scan", platform_scan_sources()}, {"walk", walk_alone}};
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    // Reset per route so the second route is not judged by anything the first left behind.
    ASSERT_TRUE(index::reset_index_cache());
    int reports = 0;
    auto answer = query_large_files(
        root.string(), 0, true,
        [&](const quillvane_core::shared::OperationProgress&) {
          // The first progress report cancels the scan through the shared large-file cancel.
          if (++reports == 1) quillvane_core::shared::cancel_large_file_scan();
        },
        route.sources);
    EXPECT_FALSE(answer);
    if (!answer) {
      EXPECT_NE(answer.error().diagnostic.find("cancelled"), std::string::npos)
          << answer.error().diagnostic;
    }
    auto snapshot = index::index_cache_snapshot();
    ASSERT_TRUE(snapshot);
    // Nothing may remain after a cancelled query: no roots, no directory records and no large-file
    // records.
    EXPECT_TRUE(snapshot->roots.empty());
    EXPECT_EQ(snapshot->directoryCount, 0u);
    EXPECT_EQ(snapshot->largeFileCount, 0u);
  }
}

TEST_F(Traversal, LargeFileFloorAndCapWithTruncation) {
  const fs::path root = quillvane_test::make_temp_dir("large");
  sparse_file(root / "at-floor.bin", kFloor);
  sparse_file(root / "below-floor.bin", kFloor - 1);
  for (int i = 0; i < 2000; ++i)
    sparse_file(root / "many" / ("f" + std::to_string(i)), kFloor + 1);

  // Any minimum at or below the floor is raised to the floor; a higher one is kept.
  for (std::uint64_t minimum : {std::uint64_t{0}, std::uint64_t{1}, kFloor}) {
    EXPECT_EQ(large_file_result_minimum(minimum), kFloor);
  }
  EXPECT_EQ(large_file_result_minimum(kFloor + 1), kFloor + 1);

  // The platform's native scan here is the host's own walk; force the fallback walk as well.
  ScanSources sources = walk_only();
  sources.scan_large_files_native = [](const fs::path&, std::uint64_t, const CancellationCheck&,
                                       const quillvane_platform::contracts::CandidateConsumer&) {
    return NativeLargeFileScanAnswer{NativeLargeFileScanKind::Unsupported, {}, {}};
  };
  ProgressLog progress;
  auto answer = query_large_files(root.string(), 0, false, progress.sink(), sources);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->minimumBytes, kFloor);
  // At-floor plus the 2000 in `many` make 2001 matches; the cap of 2000 truncates the list, while
  // totalBytes counts every match.
  EXPECT_EQ(answer->totalCount, 2001u);
  EXPECT_EQ(answer->returnedCount, 2000u);
  EXPECT_TRUE(answer->truncated);
  EXPECT_EQ(answer->totalBytes, 2000 * (kFloor + 1) + kFloor);
  EXPECT_FALSE(answer->cacheReused);
  EXPECT_FALSE(progress.records.empty());
  const bool below_listed = std::any_of(answer->entries.begin(), answer->entries.end(),
                                        [](const auto& e) { return e.name == "below-floor.bin"; });
  EXPECT_FALSE(below_listed);

  // A higher minimum leaves only the 2,000: no truncation.
  auto higher = query_large_files(root.string(), kFloor + 1, true, {}, sources);
  ASSERT_TRUE(higher);
  EXPECT_EQ(higher->totalCount, 2000u);
  EXPECT_FALSE(higher->truncated);

  auto not_a_folder = query_large_files((root / "at-floor.bin").string(), 0, false, {}, sources);
  ASSERT_FALSE(not_a_folder);
  // A file as the scan root is refused with the invalid-input text.
  EXPECT_EQ(not_a_folder.error(),
            CoreError::invalid_input("the scan root must be a directory or volume"));
}

TEST_F(Traversal, NativeCandidatesAreCheckedAndALargeFileQueryUnderAnAnalysisTreeIsAnsweredFromIt) {
  const fs::path root = quillvane_test::make_temp_dir("native");
  sparse_file(root / "in" / "big.bin", kFloor);
  sparse_file(root / "in" / "small.bin", 10);
  auto reporter = std::make_shared<quillvane_core::shared::ProgressReporter>(1, nullptr, 0);
  const NativeLargeFileScanner scanner = [&](const fs::path&, std::uint64_t,
                                             const CancellationCheck&,
                                             const quillvane_platform::contracts::CandidateConsumer&
                                                 consumer) {
    NativeLargeFileScanAnswer answer{NativeLargeFileScanKind::Completed, {}, {}};
    for (const fs::path& p :
         {root / "in" / "big.bin", root / "in" / "small.bin", fs::path("/elsewhere")}) {
      if (auto ok = consumer(p); !ok)
        return NativeLargeFileScanAnswer{NativeLargeFileScanKind::ConsumerFailed, {}, ok.error()};
    }
    answer.summary.strategy = "simulated";
    answer.summary.candidates = 3;
    answer.summary.hidden_candidates = 4;
    return answer;
  };
  auto outcome = run_native_large_file_scan(
      root, kFloor, 9, std::nullopt, reporter, [] { return false; }, scanner);
  ASSERT_TRUE(outcome) << outcome.error();
  auto& tree = std::get<LargeFileTree>(*outcome);
  EXPECT_EQ(tree.index.largeFiles.size(), 1u);
  EXPECT_EQ(tree.totals.bytes, kFloor);
  EXPECT_EQ(tree.totals.fileCount, 1u);
  // Two rejected plus the four the summary reports as hidden make six skipped.
  EXPECT_EQ(tree.totals.skippedCount, 6u); // two rejected plus four hidden by the platform

  // After an analysis of the root, a large-file query of a folder inside it needs no scan.
  ASSERT_TRUE(scan_analysis_root(root.string(), true, {}, walk_only()));
  ProgressLog progress;
  auto reused = query_large_files((root / "in").string(), 0, false, progress.sink(), walk_only());
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_TRUE(reused->cacheReused);
  EXPECT_EQ(reused->totalCount, 1u);
  EXPECT_TRUE(progress.records.empty());
}

TEST_F(Traversal, ParallelFastPathAndWalkAgreeOnEveryFolder) {
  const fs::path root = quillvane_test::make_temp_dir("parity");
  std::uint64_t n = 0;
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 5; ++b) {
      const fs::path dir = root / ("a" + std::to_string(a)) / ("b" + std::to_string(b));
      for (int f = 0; f < 7; ++f)
        quillvane_test::write_sized_file(dir / ("f" + std::to_string(f)), ++n * 37);
    }
  }
  sparse_file(root / "a1" / "big.bin", kFloor + 5);
  fs::create_symlink(root / "a0", root / "a2" / "link");
  ASSERT_EQ(::mkfifo((root / "a3" / "pipe").c_str(), 0600), 0);

  auto reporter = std::make_shared<quillvane_core::shared::ProgressReporter>(1, nullptr, 0);
  const CancellationCheck never = [] { return false; };
  auto walked = walk_analysis_tree(root, ProtectionLevel::Core, 5, std::nullopt, reporter, never);
  ASSERT_TRUE(walked) << walked.error();
  auto fast = run_analysis_fast_path(root, 5, std::nullopt, reporter, never,
                                     platform_scan_sources().analyze_volume_layout);
  ASSERT_TRUE(fast) << fast.error();
  // The platform's fast path must actually be used here; any other outcome fails the test.
  auto* used = std::get_if<AnalysisFastPathUsed>(&*fast);
  ASSERT_NE(used, nullptr);
  // Both routes must record the same folders with the same bytes, files and skipped counts, and
  // the same large-file records.
  ASSERT_EQ(used->index.directories.size(), walked->index.directories.size());
  for (const auto& [key, record] : walked->index.directories) {
    const auto found = used->index.directories.find(key);
    ASSERT_NE(found, used->index.directories.end()) << key;
    EXPECT_EQ(found->second.bytes, record.bytes) << key;
    EXPECT_EQ(found->second.fileCount, record.fileCount) << key;
    EXPECT_EQ(found->second.skippedCount, record.skippedCount) << key;
  }
  EXPECT_EQ(used->index.largeFiles, walked->index.largeFiles);
}

} // namespace

namespace {

// A chain of `levels` folders of long names below `root`; answers the deepest
// folder's descriptor so a test can place files there (the path is too long to
// name in one call).
int deep_chain(const fs::path& root, int levels, const std::string& name) {
  // A negative descriptor from open or openat ends the loop and is returned; a failed mkdirat
  // returns -1. The caller closes a valid descriptor.
  int fd = ::open(root.c_str(), O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    if (::mkdirat(fd, name.c_str(), 0755) != 0) return -1;
    const int next = ::openat(fd, name.c_str(), O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

void sparse_file_at(int folder, const char* name, std::uint64_t size) {
  // Created relative to the folder's descriptor, so it works below the path limit where no full
  // path can be named.
  const int fd = ::openat(folder, name, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

} // namespace

TEST_F(Traversal, LargeFileQueryOfAFolderTheAnalysisTreeHoldsNoRecordOfAnswersWithItsOwnTotals) {
  const fs::path root = quillvane_test::make_temp_dir("merge");
  // The FIFO makes the analysis count one skipped item in `old`.
  sparse_file(root / "old" / "big.bin", kFloor);
  ASSERT_EQ(::mkfifo((root / "old" / "pipe").c_str(), 0600), 0);
  ASSERT_TRUE(scan_analysis_root(root.string(), true, {}, walk_only()));
  auto analysed = index::cached_directory_record(root / "old");
  ASSERT_TRUE(analysed && *analysed);

  // A folder made after the analysis: the analysis tree has no record of it.
  sparse_file(root / "new" / "big.bin", kFloor + 1);
  // With or without refresh, the new folder is scanned on its own: one file, no skips and a scan
  // time not earlier than the analysis.
  for (const bool refresh : {false, true}) {
    auto answer = query_large_files((root / "new").string(), 0, refresh, {});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->totalCount, 1u);
    EXPECT_EQ(answer->skippedCount, 0u);
    EXPECT_GE(answer->scannedAtMs, analysed.value()->scannedAtMs);
  }
  // A folder the analysis holds: the refreshed answer carries this scan's
  // counts, not the analysis's (which skipped a FIFO that is gone now).
  ASSERT_EQ(analysed.value()->skippedCount, 1u);
  fs::remove(root / "old" / "pipe");
  // With the FIFO gone, a refreshed query of `old` reports this scan's zero skips rather than the
  // analysis's one.
  auto refreshed = query_large_files((root / "old").string(), 0, true, {});
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(refreshed->skippedCount, 0u);
  EXPECT_EQ(refreshed->totalCount, 1u);
}

TEST_F(Traversal, LargeFileQueryReachesFilesBelowThePathLimitAndCountsWhatItSkips) {
  const fs::path root = quillvane_test::make_temp_dir("deep-large");
  const std::string name(60, 'd');
  // Twenty levels of 61 bytes put the shallow folder about 1220 bytes below the root.
  int shallow = deep_chain(root, 20, name);
  ASSERT_GE(shallow, 0);
  sparse_file_at(shallow, "shallow.bin", kFloor);
  ASSERT_EQ(::mkfifoat(shallow, "pipe", 0600), 0);
  // Opening "." gives a second descriptor for the same folder, so the shallow one can be closed
  // while the chain goes on.
  int deeper = ::openat(shallow, ".", O_DIRECTORY | O_CLOEXEC);
  ::close(shallow);
  for (int i = 0; i < 130; ++i) { // about 9,000 bytes of path below the root
    ASSERT_EQ(::mkdirat(deeper, name.c_str(), 0755), 0);
    const int next = ::openat(deeper, name.c_str(), O_DIRECTORY | O_CLOEXEC);
    ::close(deeper);
    ASSERT_GE(next, 0);
    deeper = next;
    // Deep files are placed after levels 40, 80 and 120; with the shallow file that makes the four
    // matches.
    if (i % 40 == 39) sparse_file_at(deeper, ("deep" + std::to_string(i) + ".bin").c_str(), kFloor);
  }
  ::close(deeper);
  for (const bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "native scan" : "walk");
    ScanSources sources = platform_scan_sources();
    if (!fast) {
      sources.scan_large_files_native =
          [](const fs::path&, std::uint64_t, const CancellationCheck&,
             const quillvane_platform::contracts::CandidateConsumer&) {
            return NativeLargeFileScanAnswer{NativeLargeFileScanKind::Unsupported, {}, {}};
          };
    }
    auto answer = query_large_files(root.string(), 0, true, {}, sources);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->totalCount, 4u);
    // The native scan counts only candidates it hides; the analysis also the FIFO.
    EXPECT_EQ(answer->skippedCount, fast ? 0u : 1u);
  }
}
