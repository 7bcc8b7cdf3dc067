// The project marker walk: name and suffix tests, what is never entered or
// counted, depth, progress, cancellation and marker refusal on real trees; the
// large-fetch retry and enumeration failures through a simulated enumerator.
#include "platform/linux/project_markers.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quillvane_platform::linux_host::project_markers {
namespace {

namespace fs = std::filesystem;
using contracts::ProjectMarkerDirectoryProgress;
using contracts::ProjectMarkerScanError;
using contracts::ProjectMarkerScanErrorKind;
using contracts::ProjectMarkerScanOutcome;
using contracts::ProjectMarkerScanRequest;
using contracts::ProjectMarkerScanSummary;

// Collects one scan's outcome together with everything its two callbacks received.
struct WalkRun {
  ProjectMarkerScanOutcome outcome;
  std::vector<std::string> markers; // relative to the root, sorted
  // One entry per progress report, in the order the walk reported them.
  std::vector<ProjectMarkerDirectoryProgress> directories;
};

// Three exact marker names, one suffix, and two directory names that are never entered. The
// default depth of 64 is deeper than any tree built here.
ProjectMarkerScanRequest request_for(const fs::path& root, std::uint64_t max_depth = 64) {
  return {root,
          {"package.json", ".terraform.lock.hcl", "Cargo.toml"},
          {".csproj"},
          {"node_modules", "target"},
          max_depth};
}

// Runs the real scan over the request. Every marker is accepted, and each progress report is kept.
WalkRun run(const ProjectMarkerScanRequest& request,
            const contracts::CancellationCheck& is_cancelled = {}) {
  WalkRun result;
  result.outcome = scan_project_markers(
      request, is_cancelled,
      [&](const ProjectMarkerDirectoryProgress& progress) {
        result.directories.push_back(progress);
      },
      [&](fs::path marker) -> std::expected<void, std::string> {
        result.markers.push_back(fs::relative(marker, request.root).string());
        return {};
      });
  // Sorting makes the comparisons independent of the order in which the walk visits directories.
  std::sort(result.markers.begin(), result.markers.end());
  return result;
}

using Counts = std::pair<std::uint64_t, std::uint64_t>;

// Each test gets a fresh temporary tree covering case folding, dot entries, skipped folders and
// links.
class MarkerTree : public ::testing::Test {
protected:
  void SetUp() override {
    root = quillvane_test::make_temp_dir("markers");
    using quillvane_test::write_file;
    write_file(root / "a" / "PACKAGE.JSON", "{}");      // a name in capitals
    write_file(root / "b" / "App.CsProj", "");          // a suffix in mixed case
    write_file(root / "c" / ".csproj", "");             // the whole name is the suffix
    write_file(root / "d" / ".terraform.lock.hcl", ""); // a dot file is examined
    write_file(root / ".hidden" / "package.json", "");  // a dot folder is not entered
    write_file(root / "e" / "NODE_MODULES" / "x" / "package.json", ""); // skipped in any case
    // f holds one reachable marker, one inside the skipped target folder and one in nested, so
    // skipping target costs only its own subtree.
    write_file(root / "f" / "Cargo.toml", "");
    write_file(root / "f" / "target" / "Cargo.toml", "");
    write_file(root / "f" / "nested" / "package.json", "");
    // A name that only begins with a marker name is not a marker.
    write_file(root / "g" / "package.jsonx", "");
    write_file(root / "g" / "pâckage.json", ""); // only A to Z fold
    // outside is an ordinary folder, so its marker is reached directly.
    write_file(root / "outside" / "package.json", "");
    // A link to a directory is not followed, so outside/package.json is reported once, under
    // outside, and never under linked-dir.
    fs::create_symlink(root / "outside", root / "linked-dir");
    // A marker-named link to a file is not reported; the expected list has no g/Cargo.toml.
    fs::create_symlink(root / "outside" / "package.json", root / "g" / "Cargo.toml");
  }

  fs::path root;
};

// The seven expected markers leave out .hidden, everything under NODE_MODULES and target, both
// non-markers in g, the file link, and anything reached through linked-dir.
TEST_F(MarkerTree, ReportsExactlyTheMarkersItMayReach) {
  const WalkRun result = run(request_for(root));
  const auto* summary = std::get_if<ProjectMarkerScanSummary>(&result.outcome);
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(result.markers,
            (std::vector<std::string>{"a/PACKAGE.JSON", "b/App.CsProj", "c/.csproj",
                                      "d/.terraform.lock.hcl", "f/Cargo.toml",
                                      "f/nested/package.json", "outside/package.json"}));
  EXPECT_EQ(summary->strategy, "win32-find-large-fetch-project-markers-v1");
  // candidate_count equals the number of markers handed to the marker callback.
  EXPECT_EQ(summary->candidate_count, 7U);
  // Files: the seven markers, g's two non-markers; links are not counted.
  EXPECT_EQ(summary->file_count, 9U);
  // Directories seen: a b c d .hidden e f g outside, NODE_MODULES, target, nested.
  EXPECT_EQ(summary->directory_count, 12U);
}

// Progress is reported once per directory entered, counting the files and directories directly
// inside it. The root has 0 files and 9 folders, linked-dir not included. f has Cargo.toml plus
// target and nested. g has two plain files, with its link left out.
TEST_F(MarkerTree, DirectoryProgressCountsWhatEachDirectoryHeld) {
  const WalkRun result = run(request_for(root));
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> seen;
  for (const auto& progress : result.directories) {
    seen[progress.directory == root ? "." : fs::relative(progress.directory, root).string()] = {
        progress.file_count, progress.directory_count};
  }
  // .hidden, e/NODE_MODULES and f/target are seen but never entered, so none of them reports
  // progress; e itself reports (0, 1).
  EXPECT_EQ(seen.size(), 10U); // root, a b c d e f g outside, f/nested
  EXPECT_EQ(seen["."], Counts(0, 9));
  EXPECT_EQ(seen["f"], Counts(1, 2));
  EXPECT_EQ(seen["g"], Counts(2, 0));
  EXPECT_FALSE(seen.contains(".hidden"));
  EXPECT_FALSE(seen.contains("e/NODE_MODULES"));
}

// At depth 0 only the root's own entries are examined. Its nine folders are still counted, but
// none is entered, so there is a single progress report and only the root marker.
TEST_F(MarkerTree, DepthZeroExaminesOnlyTheRootsEntries) {
  quillvane_test::write_file(root / "package.json", "");
  const WalkRun result = run(request_for(root, 0));
  EXPECT_EQ(result.markers, std::vector<std::string>{"package.json"});
  const auto& summary = std::get<ProjectMarkerScanSummary>(result.outcome);
  EXPECT_EQ(summary.directory_count, 9U);
  EXPECT_EQ(result.directories.size(), 1U);
}

TEST_F(MarkerTree, MarkerFifoIsReportedWithoutBeingOpened) {
  // The walk opens no file: a FIFO named like a marker is reported (the caller
  // decides) and does not block the walk.
  fs::create_directories(root / "h");
  // mkfifo must succeed, or the case cannot be built.
  ASSERT_EQ(::mkfifo((root / "h" / "package.json").c_str(), 0600), 0);
  const WalkRun result = run(request_for(root));
  EXPECT_TRUE(std::find(result.markers.begin(), result.markers.end(), "h/package.json") !=
              result.markers.end());
}

// The cancellation check first answers true on its sixth call, and the walk then ends as Cancelled
// with an empty message.
TEST_F(MarkerTree, CancellationAndRefusalEndTheWalk) {
  int asked = 0;
  const WalkRun cancelled = run(request_for(root), [&] { return ++asked > 5; });
  EXPECT_EQ(std::get<ProjectMarkerScanError>(cancelled.outcome),
            (ProjectMarkerScanError{ProjectMarkerScanErrorKind::Cancelled, {}}));

  // With no cancellation check and no progress callback, the marker callback's first refusal ends
  // the walk, and its message is carried into MarkerRejected.
  const auto outcome = scan_project_markers(
      request_for(root), {}, {},
      [](fs::path) -> std::expected<void, std::string> { return std::unexpected("no"); });
  EXPECT_EQ(std::get<ProjectMarkerScanError>(outcome),
            (ProjectMarkerScanError{ProjectMarkerScanErrorKind::MarkerRejected, "no"}));
}

// A root that cannot be enumerated fails the whole scan, and the OS error text and number are
// appended to the message.
TEST_F(MarkerTree, MissingRootIsUnavailable) {
  const WalkRun result = run(request_for(root / "missing"));
  EXPECT_EQ(std::get<ProjectMarkerScanError>(result.outcome),
            (ProjectMarkerScanError{
                ProjectMarkerScanErrorKind::ScanRootUnavailable,
                "unable to enumerate project scan root: No such file or directory (os error 2)"}));
}

// A simulated volume: a map of directories to their entries, with failures by
// path and a volume that refuses the large fetch.
class SimulatedEnumerator final : public MarkerDirectoryEnumerator {
public:
  // Keyed by directory path string. Each entry pairs a name with whether it is a directory; a
  // directory absent from the map enumerates as empty.
  std::map<std::string, std::vector<std::pair<std::string, bool>>> tree; // name, directory
  // A directory listed here fails its first() call with that errno.
  std::map<std::string, int> failures;                                   // errno by directory
  bool refuse_large_fetch = false;
  // Every first() call in order, which lets tests check both the visit order and the large-fetch
  // flag.
  std::vector<std::pair<std::string, bool>> calls; // directory, large fetch

  // first() records the call before anything else. A refused large fetch returns EINVAL ahead of
  // any configured failure. Otherwise the entry list is selected and its first entry is returned
  // through next().
  std::expected<std::optional<MarkerEntry>, IoError>
  first(const fs::path& directory, const std::optional<std::pair<std::uint64_t, std::uint64_t>>&,
        bool large_fetch) override {
    calls.emplace_back(directory.string(), large_fetch);
    if (large_fetch && refuse_large_fetch) return std::unexpected(IoError::from_errno(EINVAL));
    if (auto failure = failures.find(directory.string()); failure != failures.end()) {
      return std::unexpected(IoError::from_errno(failure->second));
    }
    // operator[] inserts an empty list for an unknown directory, so it enumerates as having no
    // entries.
    current_ = &tree[directory.string()];
    position_ = 0;
    return next();
  }

  // Returns an empty optional once the list is used up, which ends the enumeration of that
  // directory.
  std::expected<std::optional<MarkerEntry>, IoError> next() override {
    if (position_ >= current_->size()) return std::optional<MarkerEntry>();
    const auto& [name, directory] = (*current_)[position_++];
    return MarkerEntry{name, directory, false, std::nullopt};
  }

  // Nothing is held open, so closing needs no work.
  void close() override {}

private:
  // Points into a std::map node, which stays valid when later tree[] calls insert other
  // directories.
  const std::vector<std::pair<std::string, bool>>* current_ = nullptr;
  std::size_t position_ = 0;
};

// Scans "/v" through the given enumerator with no cancellation check and no progress callback, and
// records each marker as the absolute path the walk built.
ProjectMarkerScanOutcome simulate(SimulatedEnumerator& enumerator,
                                  std::vector<std::string>& markers) {
  return scan_project_markers_with(enumerator, request_for("/v"), {}, {},
                                   [&](fs::path marker) -> std::expected<void, std::string> {
                                     markers.push_back(marker.string());
                                     return {};
                                   });
}

TEST(SimulatedMarkerWalk, RefusedLargeFetchIsRetriedWithoutItAndStaysOff) {
  SimulatedEnumerator volume;
  volume.refuse_large_fetch = true;
  // The "." and ".." entries are flagged as directories but are neither counted nor entered, so
  // directory_count is 2.
  volume.tree["/v"] = {{"one", true}, {"two", true}, {".", true}, {"..", true}};
  volume.tree["/v/one"] = {{"package.json", false}};
  volume.tree["/v/two"] = {{"x.csproj", false}};
  std::vector<std::string> markers;
  const auto outcome = simulate(volume, markers);
  const auto& summary = std::get<ProjectMarkerScanSummary>(outcome);
  EXPECT_EQ(summary.strategy, "win32-find-large-fetch-project-markers-v1");
  EXPECT_EQ(summary.candidate_count, 2U);
  EXPECT_EQ(summary.directory_count, 2U);
  // The last directory queued is visited first.
  EXPECT_EQ(volume.calls, (std::vector<std::pair<std::string, bool>>{
                              {"/v", true}, {"/v", false}, {"/v/two", false}, {"/v/one", false}}));
}

// Debug level is enabled so the skipped-directory event is captured, and the previous level is
// restored before any assertion can end the test.
TEST(SimulatedMarkerWalk, FailingSubdirectoryCostsItsSubtreeAndTheRootEndsTheWalk) {
  quillvane_test::LogCapture capture;
  const auto previous = logging::level();
  logging::set_level(logging::Level::Debug);
  SimulatedEnumerator volume;
  volume.tree["/v"] = {{"denied", true}, {"open", true}};
  volume.tree["/v/open"] = {{"Cargo.toml", false}};
  // Only the subdirectory fails: the walk logs it, skips its subtree and still returns a summary
  // with open's marker.
  volume.failures["/v/denied"] = EACCES;
  std::vector<std::string> markers;
  const auto outcome = simulate(volume, markers);
  logging::set_level(previous);
  ASSERT_TRUE(std::holds_alternative<ProjectMarkerScanSummary>(outcome));
  EXPECT_EQ(markers, std::vector<std::string>{"/v/open/Cargo.toml"});
  const auto lines = capture.events("project_marker_directory_skipped");
  ASSERT_EQ(lines.size(), 1U);
  // The exact event text carries the error kind and the errno, and the expected text names the
  // windows platform and target.
  EXPECT_EQ(lines[0].text, "project_marker_directory_skipped platform=windows "
                           "error_kind=PermissionDenied os_error=Some(13)");
  EXPECT_EQ(lines[0].target, "quillvane_platform::windows::project_markers");

  // With the root itself denied, the walk cannot start, and it fails as ScanRootUnavailable
  // instead of logging a skip.
  SimulatedEnumerator denied_root;
  denied_root.failures["/v"] = EACCES;
  const auto root_outcome = simulate(denied_root, markers);
  EXPECT_EQ(std::get<ProjectMarkerScanError>(root_outcome),
            (ProjectMarkerScanError{
                ProjectMarkerScanErrorKind::ScanRootUnavailable,
                "unable to enumerate project scan root: Permission denied (os error 13)"}));
}

} // namespace
} // namespace quillvane_platform::linux_host::project_markers
