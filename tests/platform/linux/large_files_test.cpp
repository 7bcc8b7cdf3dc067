/*
 * Tests the Linux large-file search. scan_large_files, the fast path, and walk_large_files, the
 * directory walk, each take a root, an inclusive byte minimum, a cancel callback and a consumer
 * called per found path. Each returns an outcome with a kind, error text and summary counters.
 * collect gathers paths in a multiset so duplicates would show. The file also checks that the
 * native contract entry uses the walk when QUILLVANE_DISABLE_WINDOWS_FILE_LAYOUT is set, the
 * volume and change-token adapters, and that an unreadable folder is skipped and counted.
 */
#include "platform/contracts/platform.hpp"
#include "platform/linux/large_files.hpp"
#include "tests/platform/linux/tree_fixture.hpp"
#include "tests/support/temp_tree.hpp"
#include "tests/support/unprivileged.hpp"

#include <gtest/gtest.h>
#include <set>

namespace lf = quillvane_platform::linux_host::large_files;
namespace qc = quillvane_platform::contracts;
namespace fs = std::filesystem;

namespace {

// Adds each path to the caller's multiset and always accepts it. The multiset must outlive the
// scan.
qc::CandidateConsumer collect(std::multiset<std::string>& into) {
  return [&into](fs::path path) -> std::expected<void, std::string> {
    into.insert(path.string());
    return {};
  };
}

} // namespace

// The 250000-byte file is found and the 249999-byte one is not, so the minimum is inclusive. Files
// in a tmpfs mounted below the root are never reported; that mount is made only where it succeeds.
TEST(LargeFiles, FastPathAndWalkFindTheSameFilesAndTheMinimumIsInclusive) {
  const auto root = quillvane_test::make_temp_dir("large");
  quillvane_test::trees::generate_tree(root, 500);
  quillvane_test::write_sized_file(root / "exact.bin", 250000);
  quillvane_test::write_sized_file(root / "short.bin", 249999);
  quillvane_test::trees::ScopedTmpfs tmpfs(root / "mnt");
  if (tmpfs.mounted()) quillvane_test::write_sized_file(root / "mnt" / "inside.bin", 300000);
  std::multiset<std::string> fast, walked;
  auto fast_outcome = lf::scan_large_files(
      root, 250000, [] { return false; }, collect(fast));
  auto walk_outcome = lf::walk_large_files(
      root, 250000, [] { return false; }, collect(walked));
  ASSERT_EQ(fast_outcome.kind, qc::LargeFileScanOutcomeKind::Completed) << fast_outcome.error;
  ASSERT_EQ(walk_outcome.kind, qc::LargeFileScanOutcomeKind::Completed) << walk_outcome.error;
  // strategy records which method produced the result.
  EXPECT_EQ(fast_outcome.summary->strategy, "windows_file_layout_stream");
  EXPECT_EQ(walk_outcome.summary->strategy, "win32_large_fetch_resident_stream_v2");
  EXPECT_EQ(fast, walked);
  EXPECT_TRUE(walked.contains((root / "exact.bin").string()));
  EXPECT_FALSE(walked.contains((root / "short.bin").string()));
  for (const auto& path : walked)
    EXPECT_EQ(path.find("/mnt/"), std::string::npos);
  EXPECT_EQ(walk_outcome.summary->candidates, walked.size());
  // The walk hands the consumer one candidate at a time, so at most one is in flight.
  EXPECT_EQ(walk_outcome.summary->peak_in_flight_candidates, 1u);
  // Two links, the FIFO and the mount point are left out.
  EXPECT_EQ(walk_outcome.summary->hidden_candidates, tmpfs.mounted() ? 4u : 3u);

  ::setenv("QUILLVANE_DISABLE_WINDOWS_FILE_LAYOUT", "1", 1);
  std::multiset<std::string> switched;
  // With the variable set, the native entry takes the walk strategy and must find the same files.
  auto fallback = qc::scan_large_files_native(
      root, 250000, [] { return false; }, collect(switched));
  ::unsetenv("QUILLVANE_DISABLE_WINDOWS_FILE_LAYOUT");
  ASSERT_EQ(fallback.kind, qc::LargeFileScanOutcomeKind::Completed);
  EXPECT_EQ(fallback.summary->strategy, "win32_large_fetch_resident_stream_v2");
  EXPECT_EQ(switched, walked);
}

// A missing root fails with os error 2, and a root that is a file with 20. Both are reported as
// RootFailure with the error kind and os_error in the text.
TEST(LargeFiles, RootFailuresConsumerRefusalAndNothingFound) {
  const auto dir = quillvane_test::make_temp_dir();
  quillvane_test::write_file(dir / "file", "x");
  std::multiset<std::string> ignored;
  auto missing = lf::scan_large_files(
      dir / "missing", 1, [] { return false; }, collect(ignored));
  EXPECT_EQ(missing.kind, qc::LargeFileScanOutcomeKind::RootFailure);
  EXPECT_EQ(missing.error, "scan_root_enumeration_failed error_kind=NotFound os_error=2");
  auto file = lf::scan_large_files(
      dir / "file", 1, [] { return false; }, collect(ignored));
  EXPECT_EQ(file.error, "scan_root_enumeration_failed error_kind=NotADirectory os_error=20");

  for (int i = 0; i < 5; ++i)
    quillvane_test::write_sized_file(dir / "tree" / std::to_string(i), 10);
  int seen = 0;
  // Fails on the third call. The walk then stops with ConsumerFailure and the consumer's own
  // message.
  const auto refuse_third = [&](fs::path) -> std::expected<void, std::string> {
    if (++seen == 3) return std::unexpected("stop here");
    return {};
  };
  auto refused = lf::walk_large_files(
      dir / "tree", 10, [] { return false; }, refuse_third);
  EXPECT_EQ(refused.kind, qc::LargeFileScanOutcomeKind::ConsumerFailure);
  EXPECT_EQ(refused.error, "stop here");

  // Every file is 10 bytes and the minimum is 11, so nothing is found and every counter stays 0.
  auto none = lf::walk_large_files(
      dir / "tree", 11, [] { return false; }, collect(ignored));
  ASSERT_EQ(none.kind, qc::LargeFileScanOutcomeKind::Completed);
  EXPECT_EQ(none.summary->candidates, 0u);
  EXPECT_EQ(none.summary->peak_in_flight_candidates, 0u);
  EXPECT_EQ(none.summary->consumer_ms, 0u);
}

TEST(PlatformContract, VolumeAndChangeTokenAdaptersWrapTheHost) {
  auto volumes = qc::list_volumes();
  ASSERT_TRUE(volumes.has_value()) << volumes.error();
  // system_drive is "/" and the system volume is mounted at "/". Pointing SystemDrive at a missing
  // path makes system_volume fail, with os error 2 in the message.
  EXPECT_EQ(qc::system_drive(), "/");
  auto system = qc::system_volume();
  ASSERT_TRUE(system.has_value());
  EXPECT_EQ(system->mountPoint, "/");
  ::setenv("SystemDrive", "/no/such/system/drive", 1);
  auto failing = qc::system_volume();
  ::unsetenv("SystemDrive");
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().kind, quillvane_platform::PlatformErrorKind::Failed);
  EXPECT_NE(failing.error().message.find("(os error 2)"), std::string::npos);

  const auto dir = quillvane_test::make_temp_dir();
  // Capturing a token for a plain temp folder succeeds but yields no token.
  auto token = qc::capture_change_token(dir);
  ASSERT_TRUE(token.has_value());
  EXPECT_FALSE(token->has_value());
  // The cancel callback returns true, so validation returns the "scan cancelled" error.
  auto validation =
      qc::validate_change_token(dir, qc::FilesystemChangeToken{}, [] { return true; });
  ASSERT_FALSE(validation.has_value());
  EXPECT_EQ(validation.error(),
            (quillvane_platform::PlatformError{"scan cancelled",
                                               quillvane_platform::PlatformErrorKind::Failed}));
}

namespace {

// Carries counts out of run_unprivileged. ok stays false when either search returned no summary.
struct UnreadableScan {
  bool ok = false;
  std::uint64_t candidates = 0, hidden = 0, walk_candidates = 0, walk_hidden = 0;
  bool secret_handed_out = false;
};

} // namespace

// The locked folder must be skipped: secret.bin is never reported, and both methods count the
// folder as one hidden entry beside the two readable files.
TEST(LargeFiles, AnUnreadableSubfolderIsSkippedAndCounted) {
  const fs::path root = quillvane_test::make_temp_dir("unreadable");
  quillvane_test::write_sized_file(root / "a" / "locked" / "secret.bin", 4000);
  quillvane_test::write_sized_file(root / "a" / "seen.bin", 4000);
  quillvane_test::write_sized_file(root / "b" / "ok.bin", 4000);
  quillvane_test::make_reachable(root / "a");
  ASSERT_EQ(::chmod((root / "a" / "locked").c_str(), 0700), 0);
  // As root, the folder keeps mode 0700 instead of 0.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod((root / "a" / "locked").c_str(), 0), 0);
  }
  const auto seen = quillvane_test::run_unprivileged([&] {
    UnreadableScan seen;
    std::multiset<std::string> found;
    // The fast path cannot vouch for a tree it cannot read: the walk answers.
    auto scanned = lf::scan_large_files(root, 1000, nullptr, collect(found));
    auto walked = lf::walk_large_files(root, 1000, nullptr, collect(found));
    if (!scanned.summary || !walked.summary) return seen;
    seen.ok = true;
    seen.candidates = scanned.summary->candidates;
    seen.hidden = scanned.summary->hidden_candidates;
    seen.walk_candidates = walked.summary->candidates;
    seen.walk_hidden = walked.summary->hidden_candidates;
    seen.secret_handed_out = found.contains((root / "a" / "locked" / "secret.bin").string());
    return seen;
  });
  ::chmod((root / "a" / "locked").c_str(), 0700);
  // seen is empty when run_unprivileged gave no result.
  ASSERT_TRUE(seen && seen->ok);
  EXPECT_EQ(seen->candidates, 2u);
  EXPECT_EQ(seen->hidden, 1u);
  EXPECT_EQ(seen->walk_candidates, 2u);
  EXPECT_EQ(seen->walk_hidden, 1u);
  EXPECT_FALSE(seen->secret_handed_out);
}
