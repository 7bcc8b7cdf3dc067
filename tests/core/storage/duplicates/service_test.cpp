/*
 * Tests the duplicate-file scan and the pieces it is built from: candidate collection, sampled and
 * full hashing over a bounded channel, folder aggregation, the hash cache, the published session
 * with its pages and selection checks, the batch stream, the progress reporter and the deletion of
 * chosen copies with history records. The Duplicates fixture sets up sandbox storage, resets the
 * hash cache and clears the session before each test. It also unsets the environment variable the
 * tests set to take the plain walk route, both before and after each test, so every test starts on
 * the candidate-stream route. Several tests read counters from the duplicate_scan_finished log
 * line.
 */
#include "core/history/service.hpp"
#include "core/shared/operation.hpp"
#include "core/shared/storage_paths.hpp"
#include "core/storage/duplicates/candidates.hpp"
#include "core/storage/duplicates/channel.hpp"
#include "core/storage/duplicates/digests.hpp"
#include "core/storage/duplicates/directory_aggregation.hpp"
#include "core/storage/duplicates/hash_cache.hpp"
#include "core/storage/duplicates/hashing.hpp"
#include "core/storage/duplicates/reporter.hpp"
#include "core/storage/duplicates/roots.hpp"
#include "core/storage/duplicates/service.hpp"
#include "core/storage/duplicates/session.hpp"
#include "core/storage/duplicates/stream.hpp"
#include "platform/support/path_text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/storage_sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <numeric>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace dup = quillvane_core::storage::duplicates;
using quillvane_core::filesystem::PermanentDeleteCandidate;
using quillvane_core::shared::CoreErrorCode;
using quillvane_core::shared::OperationKind;

void write_bytes(const fs::path& path, const std::string& content) {
  quillvane_test::write_file(path, content);
}

// `size` bytes of a pattern seeded by `seed`; `tweak_at` flips one byte.
std::string pattern(std::size_t size, char seed,
                    std::optional<std::size_t> tweak_at = std::nullopt) {
  // Byte i is seed + (i * 31) % 97, so equal sizes and seeds give equal content. XOR with 0x5a
  // always changes the tweaked byte, so a tweak yields a near miss at exactly one position.
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>(seed + (i * 31) % 97);
  if (tweak_at) text[*tweak_at] = static_cast<char>(text[*tweak_at] ^ 0x5a);
  return text;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; the independent grouping uses the full content as its key.
  return {std::istreambuf_iterator<char>(in), {}};
}

// The groups an independent reading finds: regular files of at least
// `minimum` bytes, one name per inode (the first in path order), by content.
std::set<std::vector<std::string>> independent_groups(const fs::path& root, std::uint64_t minimum) {
  // Only regular files by their own status count, so symbolic links and the FIFO are left out, as
  // are files below `minimum`.
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.symlink_status().type() == fs::file_type::regular && e.file_size() >= minimum) {
      files.push_back(e.path());
    }
  }
  // Sorting by the scan's own path order makes the first name of each inode the one kept, and
  // gives each group's paths in the order result_groups must match.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return dup::compare_paths(a, b) < 0; });
  std::set<std::pair<dev_t, ino_t>> seen;
  std::map<std::string, std::vector<std::string>> by_content;
  for (const auto& file : files) {
    struct stat info {};
    ::stat(file.c_str(), &info);
    // A second name of an inode already seen (a hard link) is skipped, so links never form a group
    // with their own target.
    if (!seen.insert({info.st_dev, info.st_ino}).second) continue;
    by_content[slurp(file)].push_back(file.string());
  }
  std::set<std::vector<std::string>> groups;
  for (auto& [content, paths] : by_content) {
    // Content seen under only one remaining name is no duplicate.
    if (paths.size() >= 2) groups.insert(paths);
  }
  return groups;
}

std::set<std::vector<std::string>> result_groups(const dup::DuplicateFileScanResult& result) {
  // Entries keep their result order, so equality with independent_groups also checks that entries
  // are in path order.
  std::set<std::vector<std::string>> groups;
  for (const auto& group : result.groups) {
    std::vector<std::string> paths;
    for (const auto& entry : group.entries)
      paths.push_back(entry.path);
    groups.insert(paths);
  }
  return groups;
}

std::uint64_t summary_field(const quillvane_test::LogCapture& logs, const std::string& key,
                            std::size_t index = 0) {
  // `index` picks the nth scan-finished line since the capture started, one per scan in order.
  const auto lines = logs.events("duplicate_scan_finished");
  // ~0ULL, all bits set, is answered for a missing line or field, so an expectation of a real
  // count fails instead of matching zero.
  if (lines.size() <= index) return ~0ULL;
  std::smatch match;
  const std::regex field(" " + key + "=(\\d+)");
  if (!std::regex_search(lines[index].text, match, field)) return ~0ULL;
  return std::stoull(match[1]);
}

class Duplicates : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(quillvane_test::configure_sandbox_storage());
    dup::reset_duplicate_hash_cache_for_testing();
    ASSERT_TRUE(dup::clear_duplicate_session());
    ::unsetenv("QUILLVANE_DISABLE_WINDOWS_FILE_LAYOUT");
  }
  void TearDown() override { ::unsetenv("QUILLVANE_DISABLE_WINDOWS_FILE_LAYOUT"); }

  // Scans one root with a progress callback that does nothing. Batches are collected only when a
  // vector is passed.
  static quillvane_core::shared::CoreResult<dup::DuplicateScanOutcome>
  scan(const fs::path& root, std::uint64_t minimum = 1,
       std::vector<dup::DuplicateFileGroupBatch>* batches = nullptr) {
    return dup::scan_duplicate_files(
        {root.string()}, minimum, [](const auto&) {},
        [batches](const dup::DuplicateFileGroupBatch& b) {
          if (batches) batches->push_back(b);
        });
  }

  // Scans and stores the result as the command does; answers the scan id.
  static std::uint64_t scan_and_publish(const fs::path& root) {
    auto scanned = scan(root);
    EXPECT_TRUE(scanned) << (scanned ? "" : scanned.error().diagnostic);
    // The id is read before the result is moved into the session.
    const auto id = scanned->result.scanId;
    EXPECT_TRUE(
        dup::publish_duplicate_result(std::move(scanned->result), std::move(scanned->identities)));
    return id;
  }
};

// A tree with every kind of near miss: equal sizes differing in the last byte,
// equal sample windows differing in between, empty files, hard links, a link,
// a FIFO, and real duplicates large and small.
fs::path near_miss_tree() {
  // The expected groups are the three copy files and the two small files. copy_link, only_link and
  // n7_link are hard links and are filtered as aliases (three). n0 to n19 each differ at byte i.
  // The last_ and mid_ pairs differ in the last byte and at 30000, and each folder's own.txt keeps
  // any two folders from being equal.
  fs::path root = fs::canonical(quillvane_test::make_temp_dir("dups"));
  write_bytes(root / "d1/last_a.bin", pattern(20000, 'a'));
  write_bytes(root / "d2/last_b.bin", pattern(20000, 'a', 19999));
  write_bytes(root / "d1/mid_a.bin", pattern(100000, 'm'));
  write_bytes(root / "d3/mid_b.bin", pattern(100000, 'm', 30000));
  for (const char* p : {"d1/copy.bin", "d2/copy2.bin", "d3/copy3.bin"})
    write_bytes(root / p, pattern(50000, 'c'));
  write_bytes(root / "d1/small", pattern(100, 's'));
  write_bytes(root / "d3/small.txt", pattern(100, 's'));
  write_bytes(root / "d1/empty", "");
  write_bytes(root / "d2/empty", "");
  fs::create_directories(root / "d4");
  fs::create_hard_link(root / "d1/copy.bin", root / "d4/copy_link.bin");
  write_bytes(root / "d5/only.bin", pattern(777, 'u'));
  fs::create_hard_link(root / "d5/only.bin", root / "d5/only_link.bin");
  // A size shared by more files than are compared one by one, one of them linked twice.
  for (std::size_t i = 0; i < 20; ++i)
    write_bytes(root / "d6" / ("n" + std::to_string(i)), pattern(3333, 'n', i));
  fs::create_hard_link(root / "d6/n7", root / "d6/n7_link");
  fs::create_symlink(root / "d1/copy.bin", root / "d2/link.bin");
  EXPECT_EQ(::mkfifo((root / "d2/fifo").c_str(), 0644), 0);
  // A file of each folder that has no copy, so no two folders are identical.
  for (const char* d : {"d1", "d2", "d3", "d4", "d5", "d6"})
    write_bytes(root / d / "own.txt", std::string(d) + " only");
  return root;
}

TEST_F(Duplicates, GroupsEqualAnIndependentGroupingByContentOnBothRoutes) {
  const fs::path root = near_miss_tree();
  // The first pass uses the candidate stream; the second sets the variable and must log one
  // fallback to the walk. TearDown unsets it again.
  for (const bool plain_walk : {false, true}) {
    SCOPED_TRACE(plain_walk ? "walk" : "candidate stream");
    if (plain_walk) ::setenv("QUILLVANE_DISABLE_WINDOWS_FILE_LAYOUT", "1", 1);
    // The cache is reset on each pass, so the walk route hashes for itself instead of answering
    // from the first pass.
    dup::reset_duplicate_hash_cache_for_testing();
    quillvane_test::LogCapture logs;
    // With a minimum of 0 the empty files are considered, yet the result must still equal the
    // grouping of files of at least 1 byte, so empty files form no group.
    auto scanned = scan(root, 0);
    ASSERT_TRUE(scanned) << scanned.error().diagnostic;
    EXPECT_EQ(result_groups(scanned->result), independent_groups(root, 1));
    EXPECT_EQ(scanned->result.groups.size(), 2u);
    EXPECT_GE(scanned->result.skippedCount, 2u); // the link and the FIFO
    EXPECT_EQ(summary_field(logs, "aliases_filtered"), 3u);
    EXPECT_EQ(logs.events("duplicate_candidate_enumeration_fallback").size(), plain_walk ? 1u : 0u);
  }
}

// The 3000-byte pair frees 3000 bytes and the three 1000-byte copies free 2000, so the pair comes
// first. Totals: five duplicate files, 6000 + 3000 duplicate bytes and 3000 + 2000 reclaimable.
// The own files differ in size, so no folders match.
TEST_F(Duplicates, ResultOrderTotalsAndIdsFollowTheRecords) {
  const fs::path root = fs::canonical(quillvane_test::make_temp_dir("order"));
  for (const char* p : {"a/x", "b/x", "c/x"})
    write_bytes(root / p, pattern(1000, 'k'));
  for (const char* p : {"a b/y", "a/y"})
    write_bytes(root / p, pattern(3000, 'y'));
  write_bytes(root / "a/own", "a");
  write_bytes(root / "b/own", "bb");
  write_bytes(root / "c/own", "ccc");
  write_bytes(root / "a b/own", "dddd");
  auto scanned = scan(root);
  ASSERT_TRUE(scanned) << scanned.error().diagnostic;
  const auto& r = scanned->result;
  ASSERT_EQ(r.groups.size(), 2u);
  EXPECT_EQ(r.groups[0].bytesPerFile, 3000u); // 3000 reclaimable before 2000
  EXPECT_EQ(r.groups[1].reclaimableBytes, 2000u);
  // Path order by components: "a/y" before "a b/y".
  EXPECT_EQ(r.groups[0].entries[0].path, (root / "a/y").string());
  // The hash is 64 characters and the group id is its first 16.
  EXPECT_EQ(r.groups[0].id, r.groups[0].hash.substr(0, 16));
  EXPECT_EQ(r.groups[0].hash.size(), 64u);
  EXPECT_EQ(r.duplicateFileCount, 5u);
  EXPECT_EQ(r.totalDuplicateBytes, 6000u + 3000u);
  EXPECT_EQ(r.reclaimableBytes, 5000u);
  EXPECT_EQ(r.totalGroupCount, 2u);
  EXPECT_FALSE(r.truncated);
}

TEST_F(Duplicates, UnreadableFilesAreSkippedWhenTheScanRunsWithoutRights) {
  // Rights can only be dropped by root. A child running as uid and gid 65534 cannot read x3 (mode
  // 0), so x1 and x2 form the one group and x3 is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop rights in a child";
  const fs::path root = fs::canonical(quillvane_test::make_temp_dir("rights"));
  for (const char* p : {"x1", "x2", "x3"})
    write_bytes(root / p, pattern(5000, 'r'));
  ::chmod((root / "x3").c_str(), 0);
  // The program's folders belong to the child's user: a runtime folder that
  // others may write to is refused.
  { ASSERT_TRUE(quillvane_core::shared::begin_operation(OperationKind::Analysis)); }
  const fs::path app = quillvane_test::sandbox_root() / "app";
  ASSERT_EQ(::chown(app.c_str(), 65534, 65534), 0);
  for (const auto& e : fs::recursive_directory_iterator(app)) {
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  }
  // Everything on the way to the tree must be passable for the child.
  for (fs::path p = root;
       quillvane_platform::support::is_same_or_within(p, quillvane_test::sandbox_root());
       p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
  // The child reports through a pipe as the text "groups entries skipped". Exit code 3 means
  // rights could not be dropped and 5 means the scan failed.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto scanned = scan(root);
    if (!scanned) ::_exit(5);
    std::string text =
        std::to_string(scanned->result.groups.size()) + " " +
        std::to_string(scanned->result.groups.empty() ? 0
                                                      : scanned->result.groups[0].entries.size()) +
        " " + std::to_string(scanned->result.skippedCount);
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buffer[64] = {};
  // At most 63 bytes are read, so the zeroed buffer stays terminated.
  const auto got = ::read(fds[0], buffer, sizeof buffer - 1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buffer), "1 2 1");
}

struct HeldScan {
  quillvane_core::shared::OperationGuard guard;
  dup::DuplicateProgressReporter reporter;
};

// Runs collection and hashing separately so that b can change in between: new content and mtime
// 1000. b alone fails its sample, a and c still pair in the full digests, and with three
// candidates three sample workers run although four are allowed.
TEST_F(Duplicates, AFileChangedAfterEnumerationFailsAloneAndTheOthersStillGroup) {
  const fs::path root = fs::canonical(quillvane_test::make_temp_dir("change"));
  for (const char* p : {"a", "b", "c"})
    write_bytes(root / p, pattern(40000, 'h'));
  auto guard = quillvane_core::shared::begin_operation(OperationKind::DuplicateFiles);
  ASSERT_TRUE(guard);
  dup::DuplicateProgressReporter reporter({}, guard->id(), 0);
  auto collected = dup::collect_duplicate_candidates({root}, 1, *guard, reporter);
  ASSERT_TRUE(collected);
  ASSERT_EQ(collected->candidates.size(), 3u);
  quillvane_test::write_file(root / "b", pattern(40000, 'z'));
  quillvane_test::set_mtime(root / "b", 1000);
  auto hashed = dup::hash_duplicate_candidates(collected->candidates, nullptr, *guard, reporter, 4);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->sample_failures.failure_count, 1u);
  EXPECT_EQ(hashed->sample_failures.samples.size(), 1u);
  std::size_t pairs = 0;
  for (const auto& [key, positions] : hashed->full_digest_map)
    pairs += positions.size() == 2 ? 1 : 0;
  EXPECT_EQ(pairs, 1u);
  // The expected queue capacity with three workers is six.
  EXPECT_EQ(hashed->statistics.sample_workers, 3u);
  EXPECT_EQ(hashed->statistics.hash_queue_capacity, 6u);
}

// Four senders and one receiver, each side by turns slower than the other, so
// that both sleep and must be woken: every message arrives once, and no batch
// is larger than the capacity.
TEST(DuplicateHashChannel, EveryMessageArrivesOnceWithinTheCapacityWhoeverWaits) {
  // Each sender pauses before every tenth message and the receiver after every tenth batch, so in
  // turn each side waits on the other.
  struct Pace {
    std::chrono::microseconds sender, receiver;
  };
  for (const Pace pace : {Pace{std::chrono::microseconds(0), std::chrono::microseconds(0)},
                          Pace{std::chrono::microseconds(1500), std::chrono::microseconds(0)},
                          Pace{std::chrono::microseconds(0), std::chrono::microseconds(1500)}}) {
    SCOPED_TRACE(std::to_string(pace.sender.count()) + "/" + std::to_string(pace.receiver.count()));
    // Four senders of 150 messages each send the values s * 150 + i, which are exactly 0 to 599,
    // one each.
    constexpr int kSenders = 4, kEach = 150;
    dup::BoundedChannel<int> channel(8, kSenders);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kEach; ++i) {
          if (pace.sender.count() > 0 && i % 10 == 0) std::this_thread::sleep_for(pace.sender);
          EXPECT_TRUE(channel.send(s * kEach + i));
        }
        channel.sender_done();
      });
    }
    std::vector<int> batch, received;
    std::size_t largest = 0, receives = 0;
    // receive fills the batch with whatever is queued, and the loop ends once every sender is done
    // and the channel is empty.
    while (channel.receive(batch)) {
      largest = std::max(largest, batch.size());
      received.insert(received.end(), batch.begin(), batch.end());
      if (pace.receiver.count() > 0 && ++receives % 10 == 0)
        std::this_thread::sleep_for(pace.receiver);
    }
    for (auto& sender : senders)
      sender.join();
    std::sort(received.begin(), received.end());
    std::vector<int> expected(kSenders * kEach);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(received, expected);
    // With capacity 8 no batch may exceed eight messages.
    EXPECT_LE(largest, 8u);
  }
}

TEST(DuplicateHashChannel, ASenderWaitingOnAFullChannelIsReleasedWhenTheReceiverGoes) {
  // Capacity 2 and one sender: messages 0 and 1 fit, and the third send waits until close_receiver
  // makes it return false.
  dup::BoundedChannel<int> channel(2, 1);
  std::thread sender([&] {
    int sent = 0;
    while (channel.send(sent))
      ++sent;
    EXPECT_EQ(sent, 2); // the third found the channel full and then the receiver gone
    channel.sender_done();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the sender sleeps by now
  channel.close_receiver();
  sender.join();
}

TEST_F(Duplicates, DigestsFollowTheSamplePlanAndPlainContent) {
  // Windows are 16384 bytes. The last window starts at size − 16384 and the middle one at half of
  // that, and a duplicate offset is dropped. For 16385 the last offset is 1 and the middle would
  // be 0, so only {0, 1} remain. For 1000000 the last offset is 983616 and the middle 491808.
  EXPECT_EQ(dup::sample_window_offsets(10000), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(dup::sample_window_offsets(16385), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(dup::sample_window_offsets(16386), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(dup::sample_window_offsets(1000000), (std::vector<std::uint64_t>{0, 491808, 983616}));
  // One window read alone, windows read from one read of the whole file (they
  // overlap or touch), and windows read one by one; the buffer is reused from
  // a larger file to smaller ones, as a worker reuses it.
  const fs::path folder = quillvane_test::make_temp_dir("digest");
  std::vector<std::uint8_t> buffer;
  std::uint64_t read = 0;
  quillvane_core::shared::CancellationToken token;
  dup::DuplicateCandidate candidate;
  // Sizes run from large to small so the shared buffer is reused. 49152 is three windows that
  // touch, 16385 and 16386 have overlapping windows, and sizes up to 16384 are read as one window.
  for (const std::uint64_t size : {70000, 10000, 49152, 16385, 40000, 49153, 16386, 1}) {
    SCOPED_TRACE(size);
    const fs::path file = folder / std::to_string(size);
    const std::string content = pattern(size, static_cast<char>('a' + size % 26));
    write_bytes(file, content);
    struct stat info {};
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    candidate = {file, size, dup::write_stamp_of(info), std::nullopt, std::nullopt, 0};
    quillvane_platform::support::Blake3Hasher expected;
    // The expected sample digest hashes the size as a little-endian u64, then each window's offset
    // followed by its bytes, with the window clipped to the file size.
    expected.update_u64_le(size);
    const std::uint64_t w = std::min<std::uint64_t>(size, 16384);
    for (const std::uint64_t offset : dup::sample_window_offsets(size))
      expected.update_u64_le(offset).update(std::string_view(content).substr(offset, w));
    const auto sample = dup::sample_digest(candidate, buffer, token, read);
    ASSERT_TRUE(sample) << sample.error();
    EXPECT_EQ(*sample, expected.finalize());
    const auto full = dup::full_digest(candidate, buffer, token, read);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(*full, quillvane_platform::support::blake3(content));
    // For a file within one window, the combined reading must give the same sample and full
    // digests as the separate ones.
    if (size <= 16384) {
      const auto both = dup::small_file_digests(candidate, buffer, token, read);
      ASSERT_TRUE(both) << both.error();
      EXPECT_EQ(both->sample, *sample);
      EXPECT_EQ(both->full, *full);
    }
  }
  // The candidate still points at the 1-byte file, so a recorded size of 0 no longer matches and
  // full hashing reports the file changed.
  candidate.size = 0;
  EXPECT_EQ(dup::full_digest(candidate, buffer, token, read).error(), dup::kFileChanged);
}

// A and B identical with an identical subfolder x each; C/x a third copy of x
// beside a file of its own.
fs::path folder_tree() {
  // A and B each hold f.bin (3000 bytes) and x/g.bin (2000). C holds only x/g.bin and an own file,
  // so C itself matches nothing.
  fs::path root = fs::canonical(quillvane_test::make_temp_dir("folders"));
  for (const char* f : {"A", "B"}) {
    write_bytes(root / f / "f.bin", pattern(3000, 'f'));
    write_bytes(root / f / "x" / "g.bin", pattern(2000, 'g'));
  }
  write_bytes(root / "C" / "x" / "g.bin", pattern(2000, 'g'));
  write_bytes(root / "C" / "other.txt", "only here");
  return root;
}

TEST_F(Duplicates, IdenticalFoldersBecomeOneGroupThatCoversTheirFiles) {
  const fs::path root = folder_tree();
  auto scanned = scan(root);
  ASSERT_TRUE(scanned) << scanned.error().diagnostic;
  const auto& groups = scanned->result.groups;
  // Exactly one group is expected: the folder pair A and B. It covers their files and subfolders,
  // and neither those nor C/x form groups of their own.
  ASSERT_EQ(groups.size(), 1u);
  const auto& g = groups[0];
  EXPECT_EQ(g.kind, dup::DuplicateEntryKind::Directory);
  EXPECT_EQ(g.id.size(), 26u);
  EXPECT_EQ(g.hash.rfind("directory:", 0), 0u);
  // 3000 + 2000 = 5000 bytes and two files per folder copy.
  EXPECT_EQ(g.bytesPerFile, 5000u);
  EXPECT_EQ(g.fileCountPerEntry, 2u);
  ASSERT_EQ(g.entries.size(), 2u);
  EXPECT_EQ(g.entries[0].path, (root / "A").string());
  EXPECT_EQ(g.entries[1].name, "B");
  EXPECT_TRUE(g.entries[0].modifiedAtMs.has_value());
  quillvane_core::shared::CancellationToken token;
  EXPECT_TRUE(dup::verify_directory_unchanged(root / "A", g.hash, 5000, 2, token));
  // Same size with other bytes is seen as changed content; a symbolic link inside a folder makes
  // it unsupported.
  quillvane_test::write_file(root / "B" / "x" / "g.bin",
                             pattern(2000, 'q')); // same size, other content
  EXPECT_EQ(dup::verify_directory_unchanged(root / "B", g.hash, 5000, 2, token).error(),
            dup::kDirectoryChanged);
  fs::create_symlink("f.bin", root / "A" / "link");
  EXPECT_EQ(dup::verify_directory_unchanged(root / "A", g.hash, 5000, 2, token).error(),
            dup::kDirectoryUnsupported);
}

TEST_F(Duplicates, FolderDigestIgnoresNamesButNotTheTree) {
  // The expected lengths are 73 characters for a file signature with a 64-character digest and 49
  // for a folder signature.
  const auto file = dup::file_signature(5, std::string(64, 'a'));
  EXPECT_EQ(file.size(), 73u);
  const auto inner = dup::directory_content_digest({file}, 5, 1);
  EXPECT_EQ(dup::folder_signature(inner).size(), 49u);
  // Both digests cover 10 bytes in two files. One lists two files and the other a file beside a
  // subfolder holding the same file, so the folder shape changes the digest while names never
  // enter it.
  const auto flat = dup::directory_content_digest({file, file}, 10, 2);
  const auto nested = dup::directory_content_digest({file, dup::folder_signature(inner)}, 10, 2);
  EXPECT_NE(flat.digest, nested.digest);
  // The same input must give an equal digest.
  EXPECT_EQ(flat, dup::directory_content_digest({file, file}, 10, 2));
}

TEST_F(Duplicates, TheCacheAnswersAnUnchangedScanAndRehashesAChangedFile) {
  const fs::path root = fs::canonical(quillvane_test::make_temp_dir("cache"));
  for (const char* p : {"a", "b", "c"})
    write_bytes(root / p, pattern(30000, 'w'));
  for (const char* p : {"d", "e"})
    write_bytes(root / p, pattern(100, 'v'));
  // Counters are read by scan index: 0 is the first scan, 1 the unchanged rescan, 2 the scan after
  // rewriting b, and 3 the scan with another minimum.
  quillvane_test::LogCapture logs;
  ASSERT_TRUE(scan(root));
  EXPECT_EQ(summary_field(logs, "cache_write_entries", 0), 5u);
  auto second = scan(root);
  ASSERT_TRUE(second);
  EXPECT_EQ(summary_field(logs, "cache_snapshot_found", 1), 1u);
  // The unchanged rescan answers all five files from the cache for both sample and full digests,
  // starts no workers and writes no entries.
  EXPECT_EQ(summary_field(logs, "sample_cache_hits", 1), 5u);
  EXPECT_EQ(summary_field(logs, "full_cache_hits", 1), 5u);
  EXPECT_EQ(summary_field(logs, "sample_workers", 1), 0u);
  EXPECT_EQ(summary_field(logs, "full_workers", 1), 0u);
  EXPECT_EQ(summary_field(logs, "cache_write_entries", 1), 0u);
  EXPECT_EQ(second->result.groups.size(), 2u);
  // Same size and content, rewritten: only that file is read again.
  quillvane_test::write_file(root / "b", pattern(30000, 'w'));
  auto third = scan(root);
  ASSERT_TRUE(third);
  EXPECT_EQ(summary_field(logs, "sample_cache_hits", 2), 4u);
  EXPECT_EQ(summary_field(logs, "sample_candidates", 2), 5u);
  EXPECT_EQ(summary_field(logs, "full_bytes", 2), 30000u);
  EXPECT_EQ(third->result.groups.size(), 2u);
  // Another minimum finds no snapshot.
  ASSERT_TRUE(scan(root, 2));
  // A snapshot is kept per minimum size, so a scan with a minimum of 2 finds none.
  EXPECT_EQ(summary_field(logs, "cache_snapshot_found", 3), 0u);
}

TEST_F(Duplicates, TheCacheIsEmptiedByADeletionBelowItsRoots) {
  const fs::path root = fs::canonical(quillvane_test::make_temp_dir("inval"));
  for (const char* p : {"a", "b"})
    write_bytes(root / p, pattern(300, 'i'));
  ASSERT_TRUE(scan(root));
  ASSERT_TRUE(dup::duplicate_hash_cache_present());
  // A path outside the scanned roots leaves the cache in place; one below a root empties it.
  dup::invalidate_duplicate_hash_cache("/somewhere/else");
  EXPECT_TRUE(dup::duplicate_hash_cache_present());
  dup::invalidate_duplicate_hash_cache(root / "a");
  EXPECT_FALSE(dup::duplicate_hash_cache_present());
}

dup::DuplicateFileScanResult synthetic_result(std::uint64_t scan_id, std::size_t groups) {
  dup::DuplicateFileScanResult result;
  result.scanId = scan_id;
  result.roots = {"/r"};
  for (std::size_t i = 0; i < groups; ++i) {
    dup::DuplicateFileGroup g;
    // Each hash is 60 zeros and the four digits of 1000 + i, 64 characters in all and distinct per
    // group.
    g.hash = std::string(60, '0') + std::to_string(1000 + i);
    g.id = g.hash.substr(0, 16);
    g.bytesPerFile = 10;
    g.reclaimableBytes = 10;
    for (const char* name : {"x", "y"}) {
      const std::string path = "/r/" + std::to_string(i) + "/" + name;
      // Each group holds x and y under /r/i with 10 bytes and the time 5, the values the selection
      // cases below repeat.
      g.entries.push_back({name, path, "/r/" + std::to_string(i), 10, 5, path, {}});
    }
    result.groups.push_back(g);
  }
  dup::apply_result_totals(result, result.groups);
  return result;
}

TEST_F(Duplicates, TheSessionAnswersFortyGroupsAndPagesOfAtMostAHundred) {
  auto answer = dup::publish_duplicate_result(synthetic_result(7, 95));
  ASSERT_TRUE(answer);
  // Publishing answers only the first 40 groups but reports all 95.
  EXPECT_EQ(answer->groups.size(), 40u);
  EXPECT_EQ(answer->returnedGroupCount, 95u);
  struct Case {
    std::uint64_t offset, limit;
    std::size_t count;
    std::optional<std::uint64_t> next;
  };
  // offset 40 and limit 40 give 40 groups with next 80; offset 80 gives the last 15 and no next;
  // limit 1000 within 95 groups gives all of them; an offset equal to the count gives an empty
  // page.
  for (const auto& c : {Case{40, 40, 40, 80}, Case{80, 40, 15, std::nullopt},
                        Case{0, 1000, 95, std::nullopt}, Case{95, 10, 0, std::nullopt}}) {
    auto page = dup::read_duplicate_group_page(7, c.offset, c.limit);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->groups.size(), c.count);
    EXPECT_EQ(page->nextOffset, c.next);
    EXPECT_EQ(page->totalCount, 95u);
  }
  ASSERT_TRUE(dup::publish_duplicate_result(synthetic_result(8, 150)));
  // With 150 groups a page holds at most 100.
  EXPECT_EQ(dup::read_duplicate_group_page(8, 0, 500)->groups.size(), 100u);
  EXPECT_EQ(dup::read_duplicate_group_page(8, 151, 1).error(),
            "the duplicate-file page offset exceeds the current result");
  // Publishing scan 8 replaced scan 7, so scan 7 is expired.
  EXPECT_EQ(dup::read_duplicate_group_page(7, 0, 1).error(), dup::kSessionExpired);
  EXPECT_EQ(dup::read_duplicate_group_page(7, 0, 0).error(),
            "the duplicate-file page size must be greater than zero");
  EXPECT_EQ(*dup::resolve_duplicate_entry(8, "/r/3/y"), "/r/3/y");
  EXPECT_EQ(dup::resolve_duplicate_entry(8, "/r/3/y/").error().diagnostic,
            "the selected item is not part of the current duplicate-file scan");
}

TEST_F(Duplicates, SelectionChecksRefuseBeforeAnythingIsTouched) {
  ASSERT_TRUE(dup::publish_duplicate_result(synthetic_result(9, 3)));
  const auto c = [](std::string path, std::uint64_t bytes = 10,
                    std::optional<std::uint64_t> ms = 5) {
    return PermanentDeleteCandidate{std::move(path), bytes, ms};
  };
  struct Case {
    std::uint64_t scan;
    std::vector<PermanentDeleteCandidate> selection;
    std::string text;
  };
  // Each refusal is checked apart from the others: an empty selection, an unknown scan id, a
  // repeated path, every copy of a group, a byte count other than 10, a missing time and a path
  // that differs only in case.
  const std::vector<Case> cases = {
      {9, {}, "at least one duplicate file must be selected"},
      {1, {c("/r/0/x")}, std::string(dup::kSessionExpired)},
      {9, {c("/r/0/x"), c("/r/0/x")}, "a duplicate file was selected more than once"},
      {9, {c("/r/0/x"), c("/r/0/y")}, "at least one file must remain in every duplicate group"},
      {9, {c("/r/1/x", 11)}, "a duplicate file no longer matches the scan result"},
      {9, {c("/r/1/x", 10, std::nullopt)}, "a duplicate file no longer matches the scan result"},
      {9, {c("/R/1/x")}, "a selected file is not part of the current duplicate scan"},
  };
  for (const auto& k : cases) {
    auto checked = dup::validate_duplicate_selection(k.scan, k.selection);
    ASSERT_FALSE(checked) << k.text;
    EXPECT_EQ(checked.error(), k.text);
  }
  auto ordered = dup::validate_duplicate_selection(9, {c("/r/2/y"), c("/r/1/x")});
  ASSERT_TRUE(ordered);
  ASSERT_EQ(ordered->size(), 2u);
  // The selection is answered in session order: /r/1/x first although it was chosen second.
  EXPECT_EQ((*ordered)[0].path, "/r/1/x"); // session order, not selection order
  // Pruning x of group 1 leaves that group with one copy, so it leaves the result and the count
  // falls from 3 to 2.
  ASSERT_TRUE(dup::prune_duplicate_session(9, {"/r/1/x"}));
  EXPECT_EQ(dup::read_duplicate_group_page(9, 0, 10)->totalCount, 2u);
}

TEST_F(Duplicates, TheStreamSendsOneBatchOfSixteenAndCountsEveryGroup) {
  static std::uint64_t monotonic = 1000;
  static std::uint64_t wall = 5000;
  std::vector<dup::DuplicateFileGroupBatch> batches;
  // The two counters are static so that the captureless clock lambdas can read them and the test
  // can move them. elapsedMs 10 is the wall time 5000 minus the start 4990.
  dup::DuplicateGroupStream stream([&](const auto& b) { batches.push_back(b); }, 3, 4990,
                                   [] { return monotonic; }, [] { return wall; });
  // An empty push sends nothing and sets no first-group time.
  stream.push_groups({});
  EXPECT_FALSE(stream.first_group_ms());
  stream.push_groups(synthetic_result(1, 50).groups);
  stream.finish();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].sequence, 1u);
  // The batch holds 16 of the 50 groups but counts all 50 groups and their 100 files.
  EXPECT_EQ(batches[0].groups.size(), 16u);
  EXPECT_EQ(batches[0].foundGroupCount, 50u);
  EXPECT_EQ(batches[0].foundFileCount, 100u);
  EXPECT_EQ(batches[0].elapsedMs, 10u);
  EXPECT_EQ(stream.first_group_ms(), 10u);
  // The spacing runs on the monotonic clock: a wall clock stepped back changes nothing.
  dup::DuplicateGroupStream later([&](const auto& b) { batches.push_back(b); }, 4, 4990,
                                  [] { return monotonic; }, [] { return wall; });
  later.push_groups(synthetic_result(1, 20).groups);
  wall = 1;
  // The wall clock is stepped back to 1 while the monotonic clock moves on by 100. The test
  // expects finish to send a second batch, sequence 2, holding the remaining 4 of the 20 groups.
  monotonic += 100;
  later.finish();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[2].sequence, 2u);
  EXPECT_EQ(batches[2].groups.size(), 4u);
}

TEST_F(Duplicates, TheReporterLetsOneRecordThroughPer120msOfTheMonotonicClock) {
  static std::uint64_t now = 10'000;
  std::vector<quillvane_core::shared::OperationProgress> sent;
  dup::DuplicateProgressReporter reporter([&](const auto& p) { sent.push_back(p); }, 5, 0,
                                          [] { return now; });
  using quillvane_core::shared::OperationStage;
  // The clock starts at 10000. The record at +50 ms is held back, the one at +130 ms goes through,
  // and the call passing true at +140 ms goes through as well.
  reporter.count_file_and_report(OperationStage::Analyzing, "/a", 10);
  now += 50;
  reporter.count_file_and_report(OperationStage::Analyzing, "/b", 20);
  now += 80;
  reporter.report(OperationStage::HashingFiles, "/c", false, 0, 0);
  now += 10;
  reporter.report(OperationStage::Analyzing, "/d", true, 2, 30);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].currentPath, "/c");
  // The record at +130 ms counts both files, including the one whose own record was held back: 2
  // items and 10 + 20 bytes.
  EXPECT_EQ(sent[1].itemsScanned, 2u);
  EXPECT_EQ(sent[1].bytesScanned, 30u);
  EXPECT_EQ(sent[2].foundBytes, 30u);
  // After set_scanned_totals the next record goes through although no time has passed.
  reporter.set_scanned_totals(1, 1);
  reporter.report(OperationStage::Analyzing, "/e", false, 0, 0);
  EXPECT_EQ(sent.size(), 4u);
}

TEST_F(Duplicates, DeletionRemovesChosenCopiesAndRecordsTheHistory) {
  const fs::path root = folder_tree();
  // D and E share an identical h.bin, while their own files differ in size, so there are two
  // groups: the folder pair A and B, and the h.bin pair.
  write_bytes(root / "D" / "h.bin", pattern(4000, 'h'));
  write_bytes(root / "E" / "h.bin", pattern(4000, 'h'));
  write_bytes(root / "E" / "own", "e");
  write_bytes(root / "D" / "own", "dd");
  const auto id = scan_and_publish(root);
  auto page = dup::read_duplicate_group_page(id, 0, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->groups.size(), 2u);
  std::vector<PermanentDeleteCandidate> chosen;
  // The second entry of each group is chosen: folder B (5000 bytes) and E/h.bin (4000 bytes).
  for (const auto& g : page->groups)
    chosen.push_back({g.entries[1].path, g.entries[1].bytes, g.entries[1].modifiedAtMs});
  auto deleted = dup::delete_duplicate_files(id, chosen);
  ASSERT_TRUE(deleted) << deleted.error().diagnostic;
  EXPECT_TRUE(deleted->failed.empty()) << deleted->failed[0].message;
  EXPECT_EQ(deleted->removedPaths.size(), 2u);
  EXPECT_EQ(deleted->releasedBytes, 5000u + 4000u);
  EXPECT_FALSE(fs::exists(root / "B"));
  EXPECT_FALSE(fs::exists(root / "E" / "h.bin"));
  EXPECT_TRUE(fs::exists(root / "A" / "x" / "g.bin"));
  // Each group is left with a single copy, so both leave the session.
  EXPECT_EQ(dup::read_duplicate_group_page(id, 0, 10)->totalCount, 0u);
  auto history = quillvane_core::history::list_history_records();
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].operationId.rfind("duplicate-file-cleanup-", 0), 0u);
  // One history record covers the batch with its two items.
  EXPECT_EQ((*history)[0].affectedItemCount, 2u);
}

TEST_F(Duplicates, TheLastCopyIsNeverDeleted) {
  // Four identical 2000-byte files make one group of four copies.
  const fs::path root = fs::canonical(quillvane_test::make_temp_dir("last"));
  for (const char* p : {"a", "b", "c", "d"})
    write_bytes(root / p, pattern(2000, 'l'));
  const auto id = scan_and_publish(root);
  const auto group = dup::read_duplicate_group_page(id, 0, 1)->groups.at(0);
  const auto candidate = [&](std::size_t i) {
    return PermanentDeleteCandidate{group.entries[i].path, group.entries[i].bytes,
                                    group.entries[i].modifiedAtMs};
  };
  // Every copy chosen: refused before anything is touched.
  auto all =
      dup::delete_duplicate_files(id, {candidate(0), candidate(1), candidate(2), candidate(3)});
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().diagnostic, "at least one file must remain in every duplicate group");
  // The copies left in place are gone or are other files now: nothing of the group goes.
  fs::remove(root / "c");
  write_bytes(root / "d.new", pattern(2000, 'l'));
  // After this, c is gone and d is another inode with the same content, so neither copy left in
  // place is the item the scan compared. Deleting a and b must then fail for both and leave both
  // files.
  fs::rename(root / "d.new", root / "d"); // same path, size and content, another inode
  auto left = dup::delete_duplicate_files(id, {candidate(0), candidate(1)});
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->removedPaths.empty());
  ASSERT_EQ(left->failed.size(), 2u);
  EXPECT_TRUE(fs::exists(root / "a"));
  EXPECT_TRUE(fs::exists(root / "b"));
}

TEST_F(Duplicates, AFailedPruningStillAnswersAndWritesTheHistory) {
  const fs::path root = fs::canonical(quillvane_test::make_temp_dir("prune"));
  for (const char* p : {"a", "b"})
    write_bytes(root / p, pattern(2000, 'p'));
  const auto id = scan_and_publish(root);
  const auto e = dup::read_duplicate_group_page(id, 0, 1)->groups.at(0).entries.at(0);
  dup::DuplicateDeletionHooks hooks;
  // Clearing the session before the copy goes makes the later pruning fail; the deletion must
  // still report the removed file and write its history.
  hooks.before_copy = [](const auto&) { ASSERT_TRUE(dup::clear_duplicate_session()); };
  auto deleted = dup::delete_duplicate_files(id, {{e.path, e.bytes, e.modifiedAtMs}}, hooks);
  ASSERT_TRUE(deleted) << deleted.error().diagnostic;
  EXPECT_EQ(deleted->removedPaths, std::vector<std::string>{e.path});
  EXPECT_EQ(deleted->releasedBytes, 2000u);
  auto history = quillvane_core::history::list_history_records();
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 1u);
}

TEST_F(Duplicates, ReleasedBytesCountAFileOnlyWhenItsLastLinkGoes) {
  const fs::path root = fs::canonical(quillvane_test::make_temp_dir("links"));
  const fs::path outside = fs::canonical(quillvane_test::make_temp_dir("outside"));
  for (const char* p : {"a", "b", "c"})
    write_bytes(root / p, pattern(3000, 'n'));
  // A second link of a outside the scanned root keeps its data alive after a is removed.
  fs::create_hard_link(root / "a", outside / "a_link");
  const auto id = scan_and_publish(root);
  const auto entries = dup::read_duplicate_group_page(id, 0, 1)->groups.at(0).entries;
  std::vector<PermanentDeleteCandidate> chosen;
  for (const auto& e : entries) {
    if (e.name != "b") chosen.push_back({e.path, e.bytes, e.modifiedAtMs});
  }
  auto deleted = dup::delete_duplicate_files(id, chosen);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->removedPaths.size(), 2u);
  // a and c are removed but only c's 3000 bytes are released.
  EXPECT_EQ(deleted->releasedBytes, 3000u); // "a" lives on as a_link
  EXPECT_TRUE(fs::exists(outside / "a_link"));
}

TEST_F(Duplicates, AScanRefusedAsBusyKeepsTheCurrentResult) {
  const fs::path root = fs::canonical(quillvane_test::make_temp_dir("busy"));
  for (const char* p : {"a", "b"})
    write_bytes(root / p, pattern(2000, 'b'));
  const auto id = scan_and_publish(root);
  {
    auto held = quillvane_core::shared::begin_operation(OperationKind::Analysis);
    ASSERT_TRUE(held);
    // The last argument clears the session when a scan starts. A scan refused as busy must not
    // call it, so id stays readable.
    auto refused =
        dup::scan_duplicate_files({root.string()}, 1, {}, {}, &dup::clear_duplicate_session);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, CoreErrorCode::OperationBusy);
  }
  EXPECT_TRUE(dup::read_duplicate_group_page(id, 0, 10));
  // Once no operation is held, the scan runs, clears the session and expires the old id.
  auto next = dup::scan_duplicate_files({root.string()}, 1, {}, {}, &dup::clear_duplicate_session);
  ASSERT_TRUE(next);
  EXPECT_EQ(dup::read_duplicate_group_page(id, 0, 10).error(), dup::kSessionExpired);
}

TEST_F(Duplicates, RootsAreNormalisedAndBadRootsRefused) {
  const fs::path root = fs::canonical(quillvane_test::make_temp_dir("roots"));
  fs::create_directories(root / "p" / "2020");
  write_bytes(root / "file", "x");
  fs::create_symlink(root / "p", root / "link");
  auto roots = dup::normalize_duplicate_roots(
      {"  ", (root / "p" / "2020").string(), (root / "p/").string(), (root / "p").string()});
  ASSERT_TRUE(roots) << roots.error();
  EXPECT_EQ(*roots, std::vector<fs::path>{root / "p"});
  EXPECT_EQ(dup::normalize_duplicate_roots({(root / "file").string()}).error(),
            "the duplicate-file scan root must be a directory or volume");
  // Only the start of the message is fixed; the reason text after it is not checked.
  EXPECT_EQ(dup::normalize_duplicate_roots({(root / "link").string()})
                .error()
                .rfind("the duplicate-file scan root is unsafe: ", 0),
            0u);
  auto empty = dup::scan_duplicate_files({" "}, 1, {}, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, CoreErrorCode::InvalidInput);
  EXPECT_EQ(empty.error().diagnostic, "at least one duplicate-file scan root is required");
}

TEST_F(Duplicates, CandidateFiltersByNameAndDotFolders) {
  // .ds_store is excluded whatever the flag. A .DLL name is excluded only when the flag is true,
  // and a bare ".dll" is not.
  EXPECT_TRUE(dup::is_excluded_candidate(false, "/r/.ds_store"));
  EXPECT_TRUE(dup::is_excluded_candidate(true, "/r/library.DLL"));
  EXPECT_FALSE(dup::is_excluded_candidate(false, "/r/library.DLL"));
  EXPECT_FALSE(dup::is_excluded_candidate(true, "/r/.dll"));
  // The answer is the dot folder below the root above the file; a dot file itself has no dot
  // ancestor.
  EXPECT_EQ(dup::find_dot_ancestor("/r", "/r/a/.git/b/c/f"), fs::path("/r/a/.git"));
  EXPECT_FALSE(dup::find_dot_ancestor("/r", "/r/a/.f"));
  const fs::path root = fs::canonical(quillvane_test::make_temp_dir("dot"));
  for (const char* p : {".git/x", ".git/sub/y", "a", "b"})
    write_bytes(root / p, pattern(500, 'g'));
  for (const bool plain_walk : {false, true}) {
    if (plain_walk) ::setenv("QUILLVANE_DISABLE_WINDOWS_FILE_LAYOUT", "1", 1);
    auto scanned = scan(root);
    ASSERT_TRUE(scanned);
    // .git with its two files counts as one skipped item on both routes, and a and b form the one
    // group.
    EXPECT_EQ(scanned->result.skippedCount, 1u) << plain_walk;
    EXPECT_EQ(scanned->result.groups.size(), 1u);
  }
}

// A home folder holds dot folders with subfolders: the candidate stream skips
// them itself, as the walk does, instead of failing over to the walk.
TEST_F(Duplicates, TheCandidateStreamSkipsDotFoldersWithoutFallingBack) {
  const fs::path root = fs::canonical(quillvane_test::make_temp_dir("home"));
  // Only docs/a and docs/more/b may group. .cache and .config are each skipped as one item, and
  // the native enumeration must not fall back.
  for (const char* p : {".cache/app/deep/x", ".config/y", "docs/a", "docs/more/b"})
    write_bytes(root / p, pattern(700, 'h'));
  quillvane_test::LogCapture logs;
  auto scanned = scan(root);
  ASSERT_TRUE(scanned) << scanned.error().diagnostic;
  EXPECT_TRUE(logs.events("duplicate_candidate_enumeration_fallback").empty());
  EXPECT_EQ(logs.events("duplicate_candidate_enumeration_native").size(), 1u);
  EXPECT_EQ(scanned->result.skippedCount, 2u); // .cache and .config, once each
  EXPECT_EQ(result_groups(scanned->result),
            (std::set<std::vector<std::string>>{
                {(root / "docs/a").string(), (root / "docs/more/b").string()}}));
}

TEST_F(Duplicates, CancellingEndsTheScanAsCancelled) {
  const fs::path root = fs::canonical(quillvane_test::make_temp_dir("cancel"));
  for (const char* p : {"a", "b"})
    write_bytes(root / p, pattern(2000, 'c'));
  bool cancelled = false;
  auto scanned = dup::scan_duplicate_files({root.string()}, 1,
                                           [&](const auto&) {
                                             // The comma operator runs both the cancellation and
                                             // the assignment under the if, so only the first
                                             // progress record cancels.
                                             if (!cancelled)
                                               quillvane_core::shared::cancel_duplicate_scan(),
                                                   cancelled = true;
                                           },
                                           {});
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().code, CoreErrorCode::OperationCancelled);
}

// Copies dated before 1970 carry no milliseconds; they are checked against the
// time the scan read, so they can still be deleted, files and folders alike.
TEST_F(Duplicates, CopiesDatedBefore1970CanBeDeleted) {
  const fs::path root = folder_tree();
  for (const char* p : {"D/h.bin", "E/h.bin"})
    write_bytes(root / p, pattern(4000, 'h'));
  write_bytes(root / "D" / "own", "dd");
  write_bytes(root / "E" / "own", "e");
  for (const char* p : {"D/h.bin", "E/h.bin", "A", "B"})
    quillvane_test::set_mtime(root / p, -86400 * 365, 5);
  const auto id = scan_and_publish(root);
  auto page = dup::read_duplicate_group_page(id, 0, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->groups.size(), 2u);
  std::vector<PermanentDeleteCandidate> chosen;
  for (const auto& g : page->groups) {
    EXPECT_FALSE(g.entries[1].modifiedAtMs.has_value()) << g.entries[1].path;
    chosen.push_back({g.entries[1].path, g.entries[1].bytes, g.entries[1].modifiedAtMs});
  }
  auto deleted = dup::delete_duplicate_files(id, chosen);
  ASSERT_TRUE(deleted) << deleted.error().diagnostic;
  EXPECT_TRUE(deleted->failed.empty()) << deleted->failed.at(0).message;
  EXPECT_FALSE(fs::exists(root / "B"));
  EXPECT_FALSE(fs::exists(root / "E" / "h.bin"));
  EXPECT_TRUE(fs::exists(root / "A" / "f.bin"));
  // The kept copies A and D/h.bin remain.
  EXPECT_TRUE(fs::exists(root / "D" / "h.bin"));
}

// Names that are not UTF-8 are shown with U+FFFD, so several entries of a
// group can show the same text. Each is still a copy of its own: a text that
// several entries show names none of them, and the copies kept in place are
// checked by their own bytes.
TEST_F(Duplicates, EntriesShowingTheSameTextStayDistinct) {
  const fs::path root = fs::canonical(quillvane_test::make_temp_dir("lossy"));
  // Three names show as this text: the real "a" U+FFFD ".bin" and the two whose bytes 0xff and
  // 0xfe are not UTF-8, since those are shown with U+FFFD.
  const std::string exact = "a\xef\xbf\xbd.bin"; // really "a\uFFFD.bin"
  for (const std::string name : {"a\xff.bin", "a\xfe.bin", exact.c_str(), "z.bin"})
    write_bytes(root / name, pattern(3000, 'u'));
  const auto id = scan_and_publish(root);
  const auto group = dup::read_duplicate_group_page(id, 0, 1)->groups.at(0);
  ASSERT_EQ(group.entries.size(), 4u);
  std::set<std::string> shown;
  for (const auto& e : group.entries)
    shown.insert(e.path);
  // Four entries show only two texts: the shared one and z.bin.
  EXPECT_EQ(shown.size(), 2u); // three entries show (root / exact)
  // Each copy was written at its own instant: a candidate carries the time the
  // scan read for the entry showing its text.
  const auto candidate = [&](const fs::path& path) {
    for (const auto& e : group.entries)
      if (e.path == path.string()) return PermanentDeleteCandidate{e.path, 3000, e.modifiedAtMs};
    // A path no entry shows falls back to the first entry's time.
    return PermanentDeleteCandidate{path.string(), 3000, group.entries[0].modifiedAtMs};
  };
  // The shown text could mean any of the three: none is deleted.
  auto first = dup::delete_duplicate_files(id, {candidate(root / exact)});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().diagnostic, quillvane_core::filesystem::kInexactEntryName);
  EXPECT_TRUE(fs::exists(root / exact));
  // Only copies with such names are left to keep: they are found by their bytes.
  fs::remove(root / exact);
  auto second = dup::delete_duplicate_files(id, {candidate(root / "z.bin")});
  ASSERT_TRUE(second) << second.error().diagnostic;
  EXPECT_TRUE(second->failed.empty()) << second->failed.at(0).message;
  EXPECT_FALSE(fs::exists(root / "z.bin"));
  EXPECT_TRUE(fs::exists(root / "a\xff.bin"));
  EXPECT_TRUE(fs::exists(root / "a\xfe.bin"));
}

// A folder copy whose removal stopped part-way and whose remainder went back
// to its path is not removed: it is reported as failed and stays in the
// result.
TEST_F(Duplicates, AFolderCopyRestoredAfterAPartialRemovalIsNotCountedRemoved) {
  const fs::path root = folder_tree();
  const auto id = scan_and_publish(root);
  const auto group = dup::read_duplicate_group_page(id, 0, 1)->groups.at(0);
  ASSERT_EQ(group.kind, dup::DuplicateEntryKind::Directory);
  const auto& copy = group.entries.at(1);
  // A file the removal cannot unlink appears in the staged copy; it is made
  // removable again whatever the checks below find.
  const fs::path locked = root / "B" / "locked" / "inside";
  // The destructor makes the locked file removable when the test ends, whether the expectations
  // pass, fail or the test is skipped.
  struct Unlock {
    fs::path file;
    ~Unlock() { quillvane_test::make_removable(file); }
  } unlock{locked};
  bool made = false;
  dup::DuplicateDeletionHooks hooks;
  // The hook receives the path the copy was moved aside to. An unremovable file added there stops
  // the removal part-way, and the remainder goes back to B.
  hooks.deletion.before_removal = [&](const fs::path& staged) {
    quillvane_test::write_file(staged / "locked" / "inside", "x");
    made = quillvane_test::make_unremovable(staged / "locked" / "inside");
  };
  quillvane_test::LogCapture capture;
  auto deleted =
      dup::delete_duplicate_files(id, {{copy.path, copy.bytes, copy.modifiedAtMs}}, hooks);
  // Whether the file could be made unremovable is known only once the deletion has run.
  if (!made) GTEST_SKIP() << "no file can be made unremovable here";
  ASSERT_TRUE(deleted) << deleted.error().diagnostic;
  EXPECT_TRUE(deleted->removedPaths.empty());
  EXPECT_EQ(deleted->releasedBytes, 0u);
  ASSERT_EQ(deleted->failed.size(), 1u);
  EXPECT_TRUE(deleted->failed[0].message.starts_with("the item was partially deleted; "))
      << deleted->failed[0].message;
  EXPECT_TRUE(fs::exists(locked));
  EXPECT_TRUE(capture.events("duplicate_directory_staging_cleanup_partial").empty());
  // The group stays in the session because the folder copy was not removed.
  EXPECT_EQ(dup::read_duplicate_group_page(id, 0, 1)->totalCount, 1u);
}

} // namespace

// A cache whose lock a holder left broken stays unavailable for the process:
// no lookup answers from it and an invalidation only says so.
TEST(DuplicateHashCache, ABrokenLockMakesTheCacheUnavailable) {
  dup::reset_duplicate_hash_cache_for_testing();
  // A poisoned lock makes the snapshot fail with kHashCacheLockUnavailable, and an invalidation
  // only logs the reason. Only a reset makes the cache answer again.
  dup::poison_duplicate_hash_cache_for_testing();
  const auto lookup = dup::snapshot_duplicate_hash_cache({"/data"}, 1, "sample");
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(lookup.error(), dup::kHashCacheLockUnavailable);
  quillvane_test::LogCapture logs;
  dup::invalidate_duplicate_hash_cache("/data/a");
  EXPECT_TRUE(logs.contains("duplicate_hash_cache_invalidation_failed reason=poisoned_lock"));
  dup::reset_duplicate_hash_cache_for_testing();
  EXPECT_TRUE(dup::snapshot_duplicate_hash_cache({"/data"}, 1, "sample").has_value());
}
