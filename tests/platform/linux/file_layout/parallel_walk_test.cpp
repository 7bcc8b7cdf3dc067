/*
 * Exercises the parallel tree walk and its candidate streams on real temporary trees and on /usr.
 * ObserverScope installs a hook that the walk calls with each folder before listing it; the tests
 * use it to delete a folder, throw, sleep or record what was listed. collect turns the consumer's
 * events into an Events value: directory events stay in delivery order and candidate paths go into
 * a set. request_for sets a 1000-byte candidate minimum at Core protection. Each test runs a walk,
 * then checks its outcome kind, its summary counts and the delivered events.
 */
#include "platform/linux/file_layout/parallel_walk.hpp"
#include "tests/support/temp_tree.hpp"
#include "tests/support/unprivileged.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

namespace fl = quillvane_platform::linux_host::file_layout;
namespace qc = quillvane_platform::contracts;
namespace fs = std::filesystem;

// Removes the listing observer however the test ends.
struct ObserverScope {
  // The observer is set through a free function, not per walk, so it is cleared in the destructor
  // even when an ASSERT returns early; otherwise it would keep firing in later tests.
  explicit ObserverScope(fl::ListingObserver observer) {
    fl::set_listing_observer(std::move(observer));
  }
  ~ObserverScope() { fl::set_listing_observer({}); }
};

struct Events {
  std::vector<qc::VolumeLayoutDirectoryEvent> directories;
  std::set<std::string> candidates;
};

// The returned lambda holds a reference to into, which must outlive every walk that uses it.
// Anything that is not a directory event is taken as a candidate event; std::get throws if another
// alternative arrives.
qc::VolumeLayoutConsumer collect(Events& into) {
  return [&into](qc::VolumeLayoutEvent event) -> std::expected<void, std::string> {
    if (auto* directory = std::get_if<qc::VolumeLayoutDirectoryEvent>(&event)) {
      into.directories.push_back(*directory);
    } else {
      into.candidates.insert(std::get<qc::VolumeLayoutCandidateEvent>(event).path.string());
    }
    return {};
  };
}

// Sets compare folder paths whatever order the threads delivered them in.
std::set<std::string> delivered_folders(const Events& events) {
  std::set<std::string> paths;
  for (const auto& directory : events.directories)
    paths.insert(directory.path.string());
  return paths;
}

qc::VolumeLayoutRequest request_for(const fs::path& root) {
  qc::VolumeLayoutRequest request;
  request.root = root;
  request.minimum_candidate_size = 1000;
  request.protection = qc::ProtectionLevel::Core;
  return request;
}

TEST(ParallelWalk, AFolderThatVanishesBeforeItIsListedIsGoneFromTheTree) {
  const fs::path root = quillvane_test::make_temp_dir("vanish");
  quillvane_test::write_sized_file(root / "a" / "kept.bin", 10);
  fs::create_directories(root / "a" / "gone");
  // Deleting the folder inside the observer, just before its listing, makes it vanish between
  // being found and being read.
  ObserverScope scope([&](const fs::path& folder) {
    if (folder == root / "a" / "gone") fs::remove(folder);
  });
  Events events;
  auto outcome = fl::analyze_tree_in_parallel(request_for(root), collect(events));
  ASSERT_EQ(outcome.kind, qc::LayoutOutcomeKind::Completed) << outcome.error;
  // Only root and a are expected: the removed folder yields no event, and the checks below show it
  // counts neither as a directory nor as skipped.
  EXPECT_EQ(delivered_folders(events),
            (std::set<std::string>{root.string(), (root / "a").string()}));
  // Two directories are root plus a; the one file is kept.bin.
  EXPECT_EQ(outcome.summary->directories, 2u);
  EXPECT_EQ(outcome.summary->skipped, 0u); // gone, not skipped
  EXPECT_EQ(outcome.summary->files, 1u);
}

// Folders are held as parent and name; a chain far deeper than one pass of the
// name join still gets every folder's and the deepest file's whole path.
TEST(ParallelWalk, FoldersOfAVeryDeepChainAreDeliveredWithTheirWholePaths) {
  const fs::path root = quillvane_test::make_temp_dir("chain");
  std::set<std::string> expected{root.string()};
  fs::path deepest = root;
  // 600 nested levels named d0 to d6 in turn, so names recur along the chain and each of the 600
  // paths, plus the root, is expected exactly once.
  for (int i = 0; i < 600; ++i) {
    deepest /= "d" + std::to_string(i % 7);
    expected.insert(deepest.string());
  }
  fs::create_directories(deepest);
  quillvane_test::write_sized_file(deepest / "big.bin", 5000);
  Events events;
  auto outcome = fl::analyze_tree_in_parallel(request_for(root), collect(events));
  ASSERT_EQ(outcome.kind, qc::LayoutOutcomeKind::Completed) << outcome.error;
  EXPECT_EQ(delivered_folders(events), expected);
  // The root's event comes last and carries the 5000 bytes of the only file, summed up through all
  // 600 levels. At 5000 ≥ 1000 bytes, big.bin is the one candidate.
  EXPECT_EQ(events.directories.back().path, root);
  EXPECT_EQ(events.directories.back().bytes, 5000u);
  EXPECT_EQ(events.candidates, (std::set<std::string>{(deepest / "big.bin").string()}));
}

TEST(ParallelWalk, AnExceptionInAWorkerFailsTheWalkInsteadOfEndingTheProcess) {
  const fs::path root = quillvane_test::make_temp_dir("throws");
  quillvane_test::write_sized_file(root / "a" / "b" / "file.bin", 2000);
  ObserverScope scope([&](const fs::path& folder) {
    // std::bad_alloc is thrown on a walker thread when the walk reaches a/b.
    if (folder == root / "a" / "b") throw std::bad_alloc();
  });
  Events events;
  auto outcome = fl::analyze_tree_in_parallel(request_for(root), collect(events));
  // The exception becomes a FastPathFailure with the error walker_thread_failed, and no directory
  // event reaches the consumer.
  EXPECT_EQ(outcome.kind, qc::LayoutOutcomeKind::FastPathFailure);
  EXPECT_EQ(outcome.error, "walker_thread_failed");
  EXPECT_TRUE(events.directories.empty());
  // The large-file stream leaves the work to the caller's own walk.
  auto stream = fl::stream_tree_candidates_in_parallel(
      root, 1000, {}, [](fs::path) { return std::expected<void, std::string>(); });
  EXPECT_EQ(stream.kind, qc::LayoutOutcomeKind::Unsupported);
}

TEST(ParallelWalk, ProgressArrivesWhileTheTreeIsListedAndAddsUpToTheTotals) {
  const fs::path root = quillvane_test::make_temp_dir("progress");
  // A chain of folders is listed one after the other, whatever the threads.
  fs::path folder = root;
  // Six nested levels with five 3-byte files each: 6 × 5 = 30 files and 30 × 3 = 90 bytes.
  for (int level = 0; level < 6; ++level) {
    folder /= "f" + std::to_string(level);
    for (int file = 0; file < 5; ++file)
      quillvane_test::write_sized_file(folder / std::to_string(file), 3);
  }
  // Slow folders, so that the listing takes many progress intervals.
  ObserverScope scope(
      [](const fs::path&) { std::this_thread::sleep_for(std::chrono::milliseconds(40)); });
  // Progress may arrive on worker threads, so calls is guarded by a mutex.
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  bool delivering = false;
  std::size_t calls_before_delivery = 0;
  auto request = request_for(root);
  // The test sums the calls, so each call's files and bytes are taken as an increment, not a
  // running total.
  request.progress = [&](const fs::path&, std::uint64_t files, std::uint64_t bytes) {
    std::lock_guard lock(mutex);
    calls.emplace_back(files, bytes);
  };
  Events events;
  auto consumer = [&](qc::VolumeLayoutEvent event) -> std::expected<void, std::string> {
    // On the first delivered event the number of progress calls so far is recorded; at least three
    // must come before delivery starts.
    if (!delivering) {
      delivering = true;
      std::lock_guard lock(mutex);
      calls_before_delivery = calls.size();
    }
    return collect(events)(std::move(event));
  };
  auto outcome = fl::analyze_tree_in_parallel(request, consumer);
  ASSERT_EQ(outcome.kind, qc::LayoutOutcomeKind::Completed) << outcome.error;
  std::uint64_t files = 0, bytes = 0;
  for (const auto& [f, b] : calls)
    files += f, bytes += b;
  EXPECT_EQ(files, 30u);
  EXPECT_EQ(bytes, 90u);
  EXPECT_GE(calls_before_delivery, 3u);
  ASSERT_FALSE(calls.empty());
  // A first report below 30 files shows that progress came while folders were still being listed.
  EXPECT_LT(calls.front().first, 30u); // the first came before the walk ended
}

TEST(ParallelWalk, ProtectedFoldersAreNeverListed) {
  // /usr holds protected locations (/usr/bin, /usr/lib, /usr/share, ...).
  std::mutex mutex;
  std::set<std::string> listed;
  ObserverScope scope([&](const fs::path& folder) {
    std::lock_guard lock(mutex);
    listed.insert(folder.string());
  });
  Events events;
  // /usr is analysed for real; every folder the walk lists is recorded and must lie outside the
  // five protected trees named below, while /usr itself is listed.
  auto outcome = fl::analyze_tree_in_parallel(request_for("/usr"), collect(events));
  ASSERT_EQ(outcome.kind, qc::LayoutOutcomeKind::Completed) << outcome.error;
  for (const auto& folder : listed) {
    for (const char* kept_out :
         {"/usr/bin", "/usr/lib", "/usr/share", "/usr/include", "/usr/sbin"}) {
      // Matching the exact path or the path plus a slash keeps a sibling such as /usr/binx from
      // counting as protected.
      EXPECT_FALSE(folder == kept_out || folder.starts_with(std::string(kept_out) + "/")) << folder;
    }
  }
  EXPECT_TRUE(listed.contains("/usr"));
  // The large-file stream keeps out of every system tree: below /usr nothing is listed.
  listed.clear();
  // With a 1-byte minimum any file would qualify, yet only /usr is listed and no candidate comes
  // back.
  auto stream = fl::stream_tree_candidates_in_parallel(
      "/usr", 1, {}, [](fs::path) { return std::expected<void, std::string>(); });
  ASSERT_EQ(stream.kind, qc::LayoutOutcomeKind::Completed);
  EXPECT_EQ(listed, std::set<std::string>{"/usr"});
  EXPECT_EQ(stream.summary->candidates, 0u);
}

// The listing's own status travels with each candidate, so a consumer needs
// no second look at the file.
TEST(ParallelWalk, CandidatesCarryTheStatusTheListingRead) {
  const fs::path root = quillvane_test::make_temp_dir("status");
  quillvane_test::write_sized_file(root / "a" / "big.bin", 4000);
  // Seconds and nanoseconds are both set so that each field can be matched exactly.
  quillvane_test::set_mtime(root / "a" / "big.bin", 1'700'000'000, 123'456'789);
  std::vector<std::pair<fs::path, std::optional<qc::CandidateFileStatus>>> seen;
  auto outcome = fl::analyze_tree_candidates_in_parallel(
      request_for(root), {},
      [&](fs::path path,
          const qc::CandidateFileStatus* status) -> std::expected<void, std::string> {
        // A null status pointer is kept as nullopt, so the later ASSERT_TRUE fails instead of
        // dereferencing it.
        seen.emplace_back(std::move(path), status ? std::optional(*status) : std::nullopt);
        return {};
      });
  ASSERT_EQ(outcome.kind, qc::LayoutOutcomeKind::Completed) << outcome.error;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, root / "a" / "big.bin");
  struct stat info {};
  // lstat of the same file supplies the device, inode and change time that the status must match
  // field by field, beside size 4000 and the set modification time.
  ASSERT_EQ(::lstat((root / "a" / "big.bin").c_str(), &info), 0);
  ASSERT_TRUE(seen[0].second);
  EXPECT_EQ(*seen[0].second,
            (qc::CandidateFileStatus{4000, static_cast<std::uint64_t>(info.st_dev),
                                     static_cast<std::uint64_t>(info.st_ino), 1'700'000'000,
                                     123'456'789, info.st_ctim.tv_sec,
                                     static_cast<std::uint32_t>(info.st_ctim.tv_nsec)}));
}

// In the candidates' analysis a folder that the filter hides is not entered,
// so its subfolders neither end the analysis nor are listed; it counts as one
// skipped item of its parent.
TEST(ParallelWalk, AFolderTheFilterHidesFromTheCandidatesIsNotEnteredAndCountsOnce) {
  const fs::path root = quillvane_test::make_temp_dir("hidden");
  quillvane_test::write_sized_file(root / ".git" / "objects" / "ab" / "pack.bin", 5000);
  quillvane_test::write_sized_file(root / ".cache" / "blob.bin", 5000);
  quillvane_test::write_sized_file(root / "a" / "kept.bin", 5000);
  std::mutex mutex;
  std::set<std::string> listed;
  ObserverScope scope([&](const fs::path& folder) {
    std::lock_guard lock(mutex);
    listed.insert(folder.string());
  });
  auto request = request_for(root);
  // Every dot-named folder is excluded, here .git and .cache.
  request.exclude = [](const fs::path& folder) {
    return folder.filename().string().starts_with('.');
  };
  std::set<std::string> candidates;
  auto outcome = fl::analyze_tree_candidates_in_parallel(
      request, {}, [&](fs::path path, const qc::CandidateFileStatus*) {
        candidates.insert(path.string());
        return std::expected<void, std::string>();
      });
  ASSERT_EQ(outcome.kind, qc::LayoutOutcomeKind::Completed) << outcome.error;
  // Only root and a are listed: .git/objects and .git/objects/ab are never reached, and skipped is
  // 2, one per hidden folder, not one per folder inside it.
  EXPECT_EQ(listed, (std::set<std::string>{root.string(), (root / "a").string()}));
  EXPECT_EQ(outcome.summary->skipped, 2u);
  // pack.bin and blob.bin are not candidates, though both are 5000 bytes.
  EXPECT_EQ(candidates, (std::set<std::string>{(root / "a" / "kept.bin").string()}));
}

// Without rights to a folder: the candidate streams skip it as their walks do
// (one skipped or hidden item), the folder analysis leaves it to its own walk.
TEST(ParallelWalk, AFolderThatCannotBeReadIsSkippedWhereTheCallerAsks) {
  const fs::path root = quillvane_test::make_temp_dir("locked");
  quillvane_test::write_sized_file(root / "locked" / "inner" / "file.bin", 5000);
  quillvane_test::write_sized_file(root / "open" / "file.bin", 5000);
  ::chmod(root.c_str(), 0755);
  ::chmod((root / "open").c_str(), 0755);
  ::chmod((root / "locked").c_str(), 0);
  quillvane_test::make_reachable(root);
  struct Seen {
    qc::LayoutOutcomeKind strict, skipping, stream;
    bool read_failure;
    std::uint64_t skipped, candidates, stream_candidates, stream_hidden;
  };
  // The three walks run inside run_unprivileged and copy their results into Seen, so the checks
  // happen outside it.
  const auto seen = quillvane_test::run_unprivileged([&] {
    Seen out{};
    Events plain;
    // The strict folder analysis fails with an error starting read_directory: instead of skipping
    // the folder.
    auto strict = fl::analyze_tree_in_parallel(request_for(root), collect(plain));
    out.strict = strict.kind;
    out.read_failure = strict.error.starts_with("read_directory:");
    // With skip_unreadable_folders set, locked counts as one skipped item, locked/inner is never
    // reached and only open/file.bin is a candidate.
    auto skipping = fl::analyze_tree_candidates_in_parallel(
        request_for(root), {.skip_unreadable_folders = true},
        [&](fs::path, const qc::CandidateFileStatus*) {
          ++out.candidates;
          return std::expected<void, std::string>();
        });
    out.skipping = skipping.kind;
    if (skipping.summary) out.skipped = skipping.summary->skipped;
    // The stream skips locked as well and reports it as one hidden candidate.
    auto stream = fl::stream_tree_candidates_in_parallel(root, 1000, {}, [&](fs::path) {
      ++out.stream_candidates;
      return std::expected<void, std::string>();
    });
    out.stream = stream.kind;
    if (stream.summary) out.stream_hidden = stream.summary->hidden_candidates;
    return out;
  });
  ::chmod((root / "locked").c_str(), 0755);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->strict, qc::LayoutOutcomeKind::FastPathFailure);
  EXPECT_TRUE(seen->read_failure);
  EXPECT_EQ(seen->skipping, qc::LayoutOutcomeKind::Completed);
  EXPECT_EQ(seen->skipped, 1u);
  EXPECT_EQ(seen->candidates, 1u);
  EXPECT_EQ(seen->stream, qc::LayoutOutcomeKind::Completed);
  EXPECT_EQ(seen->stream_candidates, 1u);
  EXPECT_EQ(seen->stream_hidden, 1u);
}

} // namespace
