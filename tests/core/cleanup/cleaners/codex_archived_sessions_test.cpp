// Archived agent sessions: which files qualify around the 30-day cutoff (times
// set with utimensat), the preview's cap, and a clean that deletes exactly the
// unchanged files it discovers again.
#include "core/cleanup/cleaners/codex_archived_sessions.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quillvane_core::cleanup::cleaners::codex_archived_sessions {
namespace {

namespace fs = std::filesystem;
using quillvane_test::write_file;
using quillvane_test::write_sized_file;

// Discovery is given this fixed clock. kOld lies exactly the minimum age before it.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kOld = kNow - kMinimumAgeSeconds;

class ArchivedSessions : public ::testing::Test {
protected:
  void SetUp() override { folder = quillvane_test::sandbox_home() / ".codex/archived_sessions"; }

  // The default time of 1'600'000'000 lies 200'000'000 s before kNow, far past the cutoff.
  fs::path file(const std::string& name, std::uint64_t size, std::int64_t mtime = 1'600'000'000) {
    write_sized_file(folder / name, size);
    quillvane_test::set_mtime(folder / name, mtime);
    return folder / name;
  }

  static std::chrono::system_clock::time_point now() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  }

  std::vector<std::string> discovered() {
    auto files = discover_archived_sessions(folder, now(), {}, {});
    EXPECT_TRUE(files);
    std::vector<std::string> names;
    for (const auto& f : *files)
      names.push_back(f.path.filename().string());
    return names;
  }

  fs::path folder;
};

// A file exactly at the minimum age qualifies, but one a second younger does not. The ".jsonl"
// suffix matches in any case, but only on a regular file directly in the folder with a name before
// the suffix.
TEST_F(ArchivedSessions, OnlyOldJsonlFilesDirectlyInTheFolderQualify) {
  file("exact.jsonl", 5, kOld);
  file("young.jsonl", 5, kOld + 1);
  file("A.JSONL", 4);
  file("b.JsonL", 3);
  for (const char* name : {"c.jsonl.bak", "d.json", ".jsonl", "e.jsonlx"})
    file(name, 1);
  fs::create_directories(folder / "sub.jsonl");
  file("sub.jsonl/inner.jsonl", 9);
  write_file(quillvane_test::sandbox_home() / "canary.jsonl", "canary");
  fs::create_symlink(quillvane_test::sandbox_home() / "canary.jsonl", folder / "f.jsonl");
  ASSERT_EQ(::mkfifo((folder / "pipe.jsonl").c_str(), 0600), 0);
  // Files come largest first: 5, 4, then 3 bytes. The link, FIFO, nested file and other suffixes
  // are absent.
  EXPECT_EQ(discovered(), (std::vector<std::string>{"exact.jsonl", "A.JSONL", "b.JsonL"}));
}

TEST_F(ArchivedSessions, EqualSizesComeInPathOrderAndPre1970FilesHaveNoTime) {
  file("b.jsonl", 2);
  file("a.jsonl", 2);
  // A time before 1970 still makes the file old enough; its 1 byte puts it last.
  file("old.jsonl", 1, -100);
  auto files = discover_archived_sessions(folder, now(), {}, {});
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3U);
  EXPECT_EQ((*files)[0].path.filename(), "a.jsonl");
  EXPECT_EQ((*files)[1].path.filename(), "b.jsonl");
  // 1'600'000'000 s becomes 1'600'000'000'000 ms.
  EXPECT_EQ((*files)[0].modified_at_ms, 1'600'000'000'000ULL);
  EXPECT_EQ((*files)[2].modified_at_ms, std::nullopt);
}

// A folder that is a link fails discovery. The preview is Limited, the clean fails preflight and
// the target's file is kept.
TEST_F(ArchivedSessions, FolderThatIsALinkIsIncomplete) {
  const fs::path real = quillvane_test::sandbox_home() / "real";
  write_sized_file(real / "x.jsonl", 3);
  fs::create_directories(folder.parent_path());
  fs::create_directory_symlink(real, folder);
  EXPECT_EQ(discover_archived_sessions(folder, now(), {}, {}).error(),
            ArchivedSessionDiscoveryFailure::IncompleteDiscovery);
  EXPECT_EQ(preview_codex_archived_sessions({}, {}).status, CleanupRuleStatus::Limited);
  EXPECT_EQ(clean_codex_archived_sessions(nullptr, false, {}).reasonCode,
            CleanupReasonCode::PreflightFailed);
  EXPECT_TRUE(fs::exists(real / "x.jsonl"));
}

TEST_F(ArchivedSessions, PreviewCapsSourcesAndSumsEveryFile) {
  // A missing folder is NotApplicable; an empty one is Clean.
  EXPECT_EQ(preview_codex_archived_sessions({}, {}).status, CleanupRuleStatus::NotApplicable);
  fs::create_directories(folder);
  EXPECT_EQ(preview_codex_archived_sessions({}, {}).status, CleanupRuleStatus::Clean);
  std::uint64_t total = 0;
  // Sizes cycle 0 to 6 over 256 files, and total keeps their sum for the byte check.
  for (int i = 0; i < 256; ++i) {
    file("s" + std::to_string(i) + ".jsonl", static_cast<std::uint64_t>(i % 7));
    total += static_cast<std::uint64_t>(i % 7);
  }
  auto exact = preview_codex_archived_sessions({}, {});
  EXPECT_EQ(exact.status, CleanupRuleStatus::Found);
  EXPECT_EQ(exact.sourceCount, 256U);
  EXPECT_FALSE(exact.sourcesTruncated);
  // The 257th file: both counts cover all 257 and bytes sum them all, but only 256 sources are
  // listed and sourcesTruncated is set.
  file("extra.jsonl", 1);
  auto over = preview_codex_archived_sessions({}, {});
  EXPECT_EQ(over.fileCount, 257U);
  EXPECT_EQ(over.sourceCount, 257U);
  EXPECT_EQ(over.sources.size(), 256U);
  EXPECT_TRUE(over.sourcesTruncated);
  EXPECT_EQ(over.bytes, total + 1);
  EXPECT_TRUE(over.selectable);
  EXPECT_EQ(over.sources[0].fileCount, 1U);
}

TEST_F(ArchivedSessions, CleanDeletesTheUnchangedSelectedFilesOnly) {
  const auto a = file("a.jsonl", 10);
  const auto b = file("b.jsonl", 20);
  const auto c = file("c.jsonl", 30);
  const auto old = file("old.jsonl", 1, -5);
  write_file(quillvane_test::sandbox_home() / "canary.jsonl", "canary");
  // The link in the folder must neither be selected nor followed, so the canary stays.
  fs::create_symlink(quillvane_test::sandbox_home() / "canary.jsonl", folder / "link.jsonl");

  // Excluding b leaves 10 + 30 + 1 = 41 bytes over 3 files, the pre-1970 file included.
  ResolvedSourceSelection exclude_b{CleanupSourceSelectionMode::Exclude, {b.string()}};
  auto dry = clean_codex_archived_sessions(&exclude_b, true, {});
  EXPECT_EQ(dry.status, CleanupActionStatus::Previewed);
  EXPECT_EQ(dry.bytesExpected, 41U);
  EXPECT_EQ(dry.affectedItemCount, 3U);
  EXPECT_EQ(dry.releasedBytes, 0U);
  EXPECT_TRUE(fs::exists(a));

  auto done = clean_codex_archived_sessions(&exclude_b, false, {});
  EXPECT_EQ(done.status, CleanupActionStatus::Completed);
  EXPECT_EQ(done.releasedBytes, 41U);
  EXPECT_EQ(done.affectedItemCount, 3U);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(c));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_TRUE(fs::exists(quillvane_test::sandbox_home() / "canary.jsonl"));

  // Naming a file that is gone refuses the whole clean before deleting anything.
  ResolvedSourceSelection stale{CleanupSourceSelectionMode::Exclude, {a.string()}};
  // The exclusion names a file already deleted, so the whole clean is refused before anything else
  // is touched.
  auto refused = clean_codex_archived_sessions(&stale, false, {});
  EXPECT_EQ(refused.status, CleanupActionStatus::Failed);
  EXPECT_EQ(refused.reasonCode, CleanupReasonCode::PreflightFailed);
  EXPECT_TRUE(fs::exists(b));

  shared::CancellationToken cancelled;
  // A token already cancelled blocks the clean before any deletion.
  cancelled.cancel();
  auto blocked = clean_codex_archived_sessions(nullptr, false, cancelled);
  EXPECT_EQ(blocked.status, CleanupActionStatus::Blocked);
  EXPECT_EQ(blocked.reasonCode, CleanupReasonCode::Cancelled);
  EXPECT_TRUE(fs::exists(b));
}

// A file discovered a moment ago and written to, or swapped for a folder,
// before its turn is kept; the unchanged one beside it still goes.
TEST_F(ArchivedSessions, AFileChangedSinceItsDiscoveryIsKept) {
  const auto grown = file("grown.jsonl", 10);
  const auto touched = file("touched.jsonl", 10);
  const auto swapped = file("swapped.jsonl", 10);
  const auto same = file("same.jsonl", 10);
  auto files = discover_archived_sessions(folder, now(), {}, {});
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 4U);
  // grown changes only its size, with its time reset to the original. touched changes only its
  // time, by 1 s. swapped becomes a directory.
  write_sized_file(grown, 11);
  quillvane_test::set_mtime(grown, 1'600'000'000);
  quillvane_test::set_mtime(touched, 1'600'000'001);
  fs::remove(swapped);
  fs::create_directories(swapped);
  // The 40 is the sum of the four discovered sizes, 4 × 10.
  auto done = delete_archived_sessions(*files, 40, {});
  EXPECT_EQ(done.status, CleanupActionStatus::Partial);
  // Three changed files are kept and only same's 10 bytes are released.
  EXPECT_EQ(done.failedItemCount, 3U);
  EXPECT_EQ(done.releasedBytes, 10U);
  EXPECT_TRUE(fs::exists(grown));
  EXPECT_TRUE(fs::exists(touched));
  EXPECT_TRUE(fs::is_directory(swapped));
  EXPECT_FALSE(fs::exists(same));
}

// The folder's own path can be pointed elsewhere (USERPROFILE); one the
// guard refuses is never listed.
TEST_F(ArchivedSessions, AFolderTheGuardRefusesIsIncomplete) {
  // Documents under the home holds an old qualifying file, yet discovery there is refused as
  // incomplete and lists nothing.
  const fs::path documents = quillvane_test::sandbox_home() / "Documents";
  write_sized_file(documents / "a.jsonl", 5);
  quillvane_test::set_mtime(documents / "a.jsonl", 1'600'000'000);
  EXPECT_EQ(discover_archived_sessions(documents, now(), {}, {}).error(),
            ArchivedSessionDiscoveryFailure::IncompleteDiscovery);
}

} // namespace
} // namespace quillvane_core::cleanup::cleaners::codex_archived_sessions
