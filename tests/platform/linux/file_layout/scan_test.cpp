/*
 * Compares the volume-layout scan, fed pages that pages_from_tree generates from a real tree, with
 * the parallel walk of that same tree. SimulatedAccess plays the volume: it resolves only its own
 * root, opens a new SimulatedVolume over the same pages on each open and answers the root
 * reference for any path. analyse_both runs both on one request, and expect_agreement requires
 * equal summaries, per-folder totals and candidates, with directory events in post-order ahead of
 * every candidate. Later tests cover filters, candidate streams, the disabling switch, a foreign
 * root, parent cycles, refusing consumers, cancellation and a tree without folders.
 */
#include "platform/linux/file_layout/parallel_walk.hpp"
#include "platform/linux/file_layout/scan.hpp"
#include "tests/platform/linux/file_layout/page_builder.hpp"
#include "tests/platform/linux/tree_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_tree.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <set>

namespace fl = quillvane_platform::linux_host::file_layout;
namespace ni = quillvane_platform::linux_host::native_io;
namespace tl = quillvane_test::layout;
namespace qc = quillvane_platform::contracts;
namespace fs = std::filesystem;

namespace {

// A volume whose root is `root` and whose records are the given pages.
class SimulatedAccess : public ni::VolumeAccess {
public:
  SimulatedAccess(fs::path root, std::vector<std::vector<std::uint8_t>> pages)
      : root_(std::move(root)), pages_(std::move(pages)) {}
  // Any other root resolves to nothing, which the scan reports as Unsupported.
  std::optional<ni::VolumePaths> resolve_volume_root_paths(std::string_view root) override {
    if (root != root_.string()) return std::nullopt;
    return ni::VolumePaths{"/dev/simulated", root_.string()};
  }
  std::expected<std::unique_ptr<ni::LayoutPageSource>, quillvane_platform::IoError>
  open_volume_for_read(const std::string&) override {
    // The count lets a test confirm that the volume was never opened.
    ++opened;
    return std::make_unique<tl::SimulatedVolume>(pages_);
  }
  std::expected<std::uint64_t, quillvane_platform::IoError>
  read_file_reference(const std::string&) override {
    // Every path maps to reference 5, the one pages_from_tree gives the root.
    return tl::kRootReference;
  }
  int opened = 0;

private:
  fs::path root_;
  std::vector<std::vector<std::uint8_t>> pages_;
};

struct Collected {
  std::vector<qc::VolumeLayoutDirectoryEvent> directories;
  std::multiset<std::string> candidates;
  bool candidate_before_directory = false;
};

qc::VolumeLayoutConsumer collect(Collected& into) {
  return [&into](qc::VolumeLayoutEvent event) -> std::expected<void, std::string> {
    if (auto* directory = std::get_if<qc::VolumeLayoutDirectoryEvent>(&event)) {
      // Marks any directory event arriving after a candidate, since the post-order check requires
      // all directory events first.
      if (!into.candidates.empty()) into.candidate_before_directory = true;
      into.directories.push_back(*directory);
    } else {
      into.candidates.insert(std::get<qc::VolumeLayoutCandidateEvent>(event).path.string());
    }
    return {};
  };
}

// Default minimum of 100000 bytes; never cancelled and nothing excluded.
qc::VolumeLayoutRequest request_for(const fs::path& root, std::uint64_t minimum = 100000) {
  qc::VolumeLayoutRequest request;
  request.root = root;
  request.is_cancelled = [] { return false; };
  request.exclude = [](const fs::path&) { return false; };
  request.minimum_candidate_size = minimum;
  request.protection = qc::ProtectionLevel::Core;
  return request;
}

// Bytes, files and skipped per folder, keyed by path, so event order does not matter.
std::map<std::string, std::array<std::uint64_t, 3>> by_path(const Collected& c) {
  std::map<std::string, std::array<std::uint64_t, 3>> out;
  for (const auto& d : c.directories)
    out[d.path.string()] = {d.bytes, d.files, d.skipped};
  return out;
}

// Every directory's event comes after those of its subdirectories; the root is last.
void expect_post_order(const Collected& c, const fs::path& root) {
  ASSERT_FALSE(c.directories.empty());
  EXPECT_EQ(c.directories.back().path, root);
  EXPECT_FALSE(c.candidate_before_directory);
  std::set<std::string> seen;
  for (const auto& d : c.directories) {
    // Climbs from each folder's parent to just below the root; the root fails the length test here
    // and is covered by the back() check instead.
    for (auto parent = d.path.parent_path(); parent.string().size() > root.string().size();
         parent = parent.parent_path()) {
      EXPECT_FALSE(seen.contains(parent.string())) << d.path << " after its parent";
    }
    seen.insert(d.path.string());
  }
}

struct Both {
  qc::VolumeLayoutOutcome scan, walk;
  Collected scan_events, walk_events;
};

Both analyse_both(const fs::path& root, const qc::VolumeLayoutRequest& request) {
  Both both;
  // 97 entries per page, so the generated tree spans many pages.
  SimulatedAccess access(root, tl::pages_from_tree(root, 97));
  both.scan = fl::aggregate_volume_layout(access, request, collect(both.scan_events));
  both.walk = fl::analyze_tree_in_parallel(request, collect(both.walk_events));
  return both;
}

void expect_agreement(const Both& both, const fs::path& root) {
  ASSERT_EQ(both.scan.kind, qc::LayoutOutcomeKind::Completed) << both.scan.error;
  ASSERT_EQ(both.walk.kind, qc::LayoutOutcomeKind::Completed) << both.walk.error;
  const auto& a = *both.scan.summary;
  const auto& b = *both.walk.summary;
  EXPECT_EQ(a.strategy, b.strategy);
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.files, b.files);
  EXPECT_EQ(a.skipped, b.skipped);
  EXPECT_EQ(a.directories, b.directories);
  EXPECT_EQ(a.candidates, b.candidates);
  EXPECT_EQ(by_path(both.scan_events), by_path(both.walk_events));
  EXPECT_EQ(both.scan_events.candidates, both.walk_events.candidates);
  // Every counted directory has its own event.
  EXPECT_EQ(a.directories, both.scan_events.directories.size());
  expect_post_order(both.scan_events, root);
  expect_post_order(both.walk_events, root);
  // The root's event totals must equal the whole summary, so every total rolls up to the root.
  const auto& root_event = both.walk_events.directories.back();
  EXPECT_EQ(root_event.bytes, b.bytes);
  EXPECT_EQ(root_event.files, b.files);
  EXPECT_EQ(root_event.skipped, b.skipped);
}

} // namespace

TEST(FileLayoutScan, ScanOfGeneratedPagesAndTheParallelWalkAgreeWithAnIndependentCount) {
  const auto root = quillvane_test::make_temp_dir("layout");
  quillvane_test::trees::generate_tree(root, 1500);
  // ScopedTmpfs may fail to mount; when it mounts, the 500000-byte file inside would be a
  // candidate if the walk entered the mount.
  quillvane_test::trees::ScopedTmpfs tmpfs(root / "d2" / "mounted");
  if (tmpfs.mounted())
    quillvane_test::write_sized_file(root / "d2" / "mounted" / "inside.bin", 500000);
  auto request = request_for(root);
  std::uint64_t progress_calls = 0, progress_files = 0;
  // The same request drives both runs: two calls in all, each for the root, the last carrying the
  // walk's file total.
  request.progress = [&](const fs::path& where, std::uint64_t files, std::uint64_t) {
    EXPECT_EQ(where, root);
    ++progress_calls;
    progress_files = files;
  };
  const auto both = analyse_both(root, request);
  expect_agreement(both, root);
  EXPECT_EQ(progress_calls, 2u);
  EXPECT_EQ(progress_files, both.walk.summary->files);

  std::uint64_t bytes = 0, files = 0;
  // count_by_top_level gives an independent count, whose summed bytes and files must match the
  // walk.
  for (const auto& [top, totals] : quillvane_test::trees::count_by_top_level(root)) {
    bytes += totals.bytes;
    files += totals.files;
  }
  EXPECT_EQ(both.walk.summary->bytes, bytes);
  EXPECT_EQ(both.walk.summary->files, files);
  // Two links, the FIFO and (when mounted) the mount point.
  EXPECT_EQ(both.walk.summary->skipped, tmpfs.mounted() ? 4u : 3u);
  EXPECT_FALSE(both.walk_events.candidates.empty());
  // No candidate lies below the mount point.
  for (const auto& path : both.walk_events.candidates)
    EXPECT_EQ(path.find("/mounted/"), std::string::npos);
}

TEST(FileLayoutScan, FilterVisibilityAgreesAndAVisibleFolderUnderAHiddenOneFails) {
  const auto root = quillvane_test::make_temp_dir("filtered");
  quillvane_test::trees::generate_tree(root, 300);
  auto request = request_for(root, 1);
  // A 1-byte minimum makes every file with data a candidate; dot-named folders are hidden.
  request.exclude = [](const fs::path& path) { return path.filename().string().starts_with("."); };
  // "with.dot" is not dot-named; add a dot folder holding only files.
  quillvane_test::write_sized_file(root / ".cache" / "blob.bin", 123456);
  auto both = analyse_both(root, request);
  expect_agreement(both, root);
  // A hidden folder's files still become candidates, but the folder has no event of its own.
  EXPECT_TRUE(both.walk_events.candidates.contains((root / ".cache" / "blob.bin").string()));
  const auto events = by_path(both.walk_events);
  EXPECT_FALSE(events.contains((root / ".cache").string()));

  // objects is not dot-named, so a visible folder now sits under a hidden one, and both the scan
  // and the walk fail with the same error.
  quillvane_test::write_sized_file(root / ".git" / "objects" / "o.bin", 10);
  both = analyse_both(root, request);
  EXPECT_EQ(both.scan.kind, qc::LayoutOutcomeKind::FastPathFailure);
  EXPECT_EQ(both.scan.error, "eligible_directory_parent_missing");
  EXPECT_EQ(both.walk.kind, qc::LayoutOutcomeKind::FastPathFailure);
  EXPECT_EQ(both.walk.error, "eligible_directory_parent_missing");
}

TEST(FileLayoutScan, CandidateStreamsAgree) {
  const auto root = quillvane_test::make_temp_dir("stream");
  quillvane_test::trees::generate_tree(root, 800);
  std::multiset<std::string> from_scan, from_walk;
  // pages_from_tree at its default of 500 entries per page.
  SimulatedAccess access(root, tl::pages_from_tree(root));
  auto scan = fl::stream_volume_layout_candidates(
      access, root, 100000, [] { return false; },
      [&](fs::path p) -> std::expected<void, std::string> {
        from_scan.insert(p.string());
        return {};
      });
  auto walk = fl::stream_tree_candidates_in_parallel(
      root, 100000, [] { return false; },
      [&](fs::path p) -> std::expected<void, std::string> {
        from_walk.insert(p.string());
        return {};
      });
  ASSERT_EQ(scan.kind, qc::LayoutOutcomeKind::Completed);
  ASSERT_EQ(walk.kind, qc::LayoutOutcomeKind::Completed);
  // The same paths with their repeats, and the same counts, peak in-flight candidates included.
  EXPECT_EQ(from_scan, from_walk);
  EXPECT_EQ(scan.summary->candidates, walk.summary->candidates);
  EXPECT_EQ(scan.summary->hidden_candidates, walk.summary->hidden_candidates);
  EXPECT_EQ(scan.summary->peak_in_flight_candidates, walk.summary->peak_in_flight_candidates);
  EXPECT_EQ(walk.summary->strategy, "windows_file_layout_stream");
  // For the walk the consumer time is expected to equal the backpressure time.
  EXPECT_EQ(walk.summary->consumer_ms, walk.summary->producer_backpressure_ms);
}

TEST(FileLayoutScan, SwitchRootsCyclesConsumersAndCancellation) {
  quillvane_test::LogCapture logs;
  const auto root = quillvane_test::make_temp_dir("edges");
  quillvane_test::write_sized_file(root / "a" / "big.bin", 200000);
  const auto request = request_for(root);
  Collected ignored;

  ::setenv("QUILLVANE_DISABLE_WINDOWS_FILE_LAYOUT", "", 1);
  SimulatedAccess switched(root, tl::pages_from_tree(root));
  EXPECT_EQ(fl::aggregate_volume_layout(switched, request, collect(ignored)).kind,
            qc::LayoutOutcomeKind::Unsupported);
  EXPECT_EQ(switched.opened, 0);
  EXPECT_EQ(fl::analyze_tree_in_parallel(request, collect(ignored)).kind,
            qc::LayoutOutcomeKind::Unsupported);
  ::unsetenv("QUILLVANE_DISABLE_WINDOWS_FILE_LAYOUT");

  // This access resolves only root/a, so the request's root is refused.
  SimulatedAccess elsewhere(root / "a", tl::pages_from_tree(root));
  EXPECT_EQ(fl::aggregate_volume_layout(elsewhere, request, collect(ignored)).kind,
            qc::LayoutOutcomeKind::Unsupported);

  // Two folders that are each other's parent, and a candidate below them.
  const auto cycle = tl::build_page({tl::directory(100, u"x", 101), tl::directory(101, u"y", 100),
                                     tl::file(200, u"f", 100, 200000)});
  SimulatedAccess looping(root, {cycle.bytes});
  auto analysis = fl::aggregate_volume_layout(looping, request, collect(ignored));
  EXPECT_EQ(analysis.kind, qc::LayoutOutcomeKind::FastPathFailure);
  EXPECT_EQ(analysis.error, "directory_parent_cycle");
  EXPECT_TRUE(logs.contains(
      "windows_file_layout_analysis_fallback reason=directory_parent_cycle error_digest="));
  // On the same pages the candidate stream reports Unsupported instead and logs the same reason.
  auto stream = fl::stream_volume_layout_candidates(
      looping, root, 1, [] { return false; },
      [](fs::path) -> std::expected<void, std::string> { return {}; });
  EXPECT_EQ(stream.kind, qc::LayoutOutcomeKind::Unsupported);
  EXPECT_TRUE(logs.contains("windows_file_layout_scan_fallback reason=directory_parent_cycle"));

  logs.clear();
  // A consumer that refuses every event ends both paths with ConsumerFailure carrying its message,
  // and nothing is logged.
  const auto refuse = [](qc::VolumeLayoutEvent) -> std::expected<void, std::string> {
    return std::unexpected("full");
  };
  SimulatedAccess fine(root, tl::pages_from_tree(root));
  auto refused = fl::aggregate_volume_layout(fine, request, refuse);
  EXPECT_EQ(refused.kind, qc::LayoutOutcomeKind::ConsumerFailure);
  EXPECT_EQ(refused.error, "full");
  auto refused_walk = fl::analyze_tree_in_parallel(request, refuse);
  EXPECT_EQ(refused_walk.kind, qc::LayoutOutcomeKind::ConsumerFailure);
  EXPECT_EQ(refused_walk.error, "full");
  EXPECT_TRUE(logs.lines().empty());

  auto cancelled = request;
  // Cancelled from the start, both paths report Cancelled.
  cancelled.is_cancelled = [] { return true; };
  EXPECT_EQ(fl::aggregate_volume_layout(fine, cancelled, collect(ignored)).kind,
            qc::LayoutOutcomeKind::Cancelled);
  EXPECT_EQ(fl::analyze_tree_in_parallel(cancelled, collect(ignored)).kind,
            qc::LayoutOutcomeKind::Cancelled);

  // A tree without folders gives the root's event alone.
  const auto flat = quillvane_test::make_temp_dir("flat");
  quillvane_test::write_sized_file(flat / "x.bin", 5);
  Collected only_root;
  // The flat tree's only event is the root's, holding the 5 bytes of x.bin.
  auto single = fl::analyze_tree_in_parallel(request_for(flat), collect(only_root));
  ASSERT_EQ(single.kind, qc::LayoutOutcomeKind::Completed);
  EXPECT_EQ(single.summary->directories, 1u);
  ASSERT_EQ(only_root.directories.size(), 1u);
  EXPECT_EQ(only_root.directories[0].bytes, 5u);
}
