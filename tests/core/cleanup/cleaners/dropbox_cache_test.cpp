// The sync client's cache: account files, the cache folders' entries measured
// to an independent sum, the preview's discovery cache, and a clean that
// deletes exactly the previewed entries while no client process runs (a real
// stand-in process named like the client).
#include "core/cleanup/cleaners/dropbox_cache.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace quillvane_core::cleanup::cleaners::dropbox_cache {
namespace {

namespace fs = std::filesystem;
using quillvane_test::write_file;
using quillvane_test::write_sized_file;
using S = CleanupActionStatus;
using Reason = CleanupReasonCode;

// The sum of the file sizes below a folder, counted without the cleaner.
std::uint64_t independent_size(const fs::path& root) {
  // A path that is itself a regular file, judged without following a link, is its own size.
  // Otherwise the function sums only regular, non-link files below the root, so links, pipes and
  // empty folders add nothing to the total the cleaner is checked against.
  if (fs::is_regular_file(fs::symlink_status(root))) return fs::file_size(root);
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink()) total += e.file_size();
  return total;
}

// Each test gets a sandboxed home. The two app-data variables point at folders inside it, so
// account files are looked up there. The discovery cache is reset so that a preview stored by an
// earlier test cannot be consumed by a clean in this one.
class DropboxCache : public ::testing::Test {
protected:
  void SetUp() override {
    home = quillvane_test::sandbox_home();
    ::setenv("LOCALAPPDATA", (home / "local").c_str(), 1);
    ::setenv("APPDATA", (home / "roaming").c_str(), 1);
    dropbox = home / "Dropbox";
    cache = dropbox / ".dropbox.cache";
    (void)reset_dropbox_discovery_cache(std::nullopt);
  }
  // Unsetting the variables keeps sandbox paths from reaching tests that run after this fixture.
  void TearDown() override {
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("APPDATA");
  }
  // Account files can sit under either app-data folder ("local" or "roaming"), and discovery is
  // expected to read both.
  void account(std::string_view json, const char* folder = "local") {
    write_file(home / folder / "Dropbox/info.json", json);
  }
  void personal() {
    // This is a personal account whose path is the sandbox sync folder; the extra "host" key has
    // to be tolerated for the account to count as usable.
    account(R"({"personal": {"path": ")" + dropbox.string() + R"(", "host": 1}})");
  }
  std::expected<std::vector<DropboxCacheEntry>, DropboxDiscoveryFailure> discover() {
    return discover_dropbox_cache_entries({}, {}, {});
  }

  fs::path home, dropbox, cache;
};

// When no account file exists at all the failure is NotFound. Every text in the list does exist
// but names no absolute, non-empty personal or business path, or is not a single JSON object, so
// it is expected to be IncompleteDiscovery instead.
TEST_F(DropboxCache, AccountFilesThatNameNoUsableFolderAreIncomplete) {
  EXPECT_EQ(discover().error(), DropboxDiscoveryFailure::NotFound);
  const std::vector<std::string> incomplete = {
      "{}",
      R"({"other": {"path": "/x"}})",
      R"({"business": "/x"})",
      R"({"personal": {"path": "relative/Dropbox"}})",
      R"({"personal": {}})",
      R"({"personal": {"path": ""}})",
      R"({"personal": {"path": "/x"}} trailing)",
      "[1]",
  };
  for (const auto& text : incomplete) {
    account(text);
    EXPECT_EQ(discover().error(), DropboxDiscoveryFailure::IncompleteDiscovery) << text;
  }
  // A valid object followed by one mebibyte of trailing spaces is also refused as incomplete, even
  // though the object itself is well formed.
  account(R"({"personal": {"path": "/x"}})" + std::string(1024 * 1024, ' '));
  EXPECT_EQ(discover().error(), DropboxDiscoveryFailure::IncompleteDiscovery);
  fs::remove(home / "local/Dropbox/info.json");
  fs::create_directories(home / "local/Dropbox");
  // A named pipe in place of the account file must be reported as incomplete; opening and reading
  // it must not block discovery.
  ASSERT_EQ(::mkfifo((home / "local/Dropbox/info.json").c_str(), 0600), 0);
  EXPECT_EQ(discover().error(), DropboxDiscoveryFailure::IncompleteDiscovery);
}

TEST_F(DropboxCache, EntriesAreMeasuredAndOrdered) {
  // Named twice, once through the other account file with another spelling of
  // case: one folder.
  personal();
  // The roaming business entry names the same folder as the local personal one, and the expected
  // list below holds each entry once.
  account(R"({"business": {"path": ")" + dropbox.string() + R"("}})", "roaming");
  fs::create_directories(dropbox);
  // The sync folder exists but has no cache folder beneath it, so the result is an empty list
  // rather than a failure.
  EXPECT_TRUE(discover()->empty()) << "no cache folder is no failure";

  write_sized_file(cache / "upload/part1", 300);
  write_sized_file(cache / "upload/deep/part2", 200);
  write_sized_file(cache / "B", 7);
  write_sized_file(cache / "a", 7);
  write_file(cache / "zero", "");
  // "empty/sub" contains no file and is expected to be absent from the entries, while the 0-byte
  // file "zero" appears. The expected order is largest first (upload 500, a 7, B 7, zero 0), with
  // "a" ahead of "B", so equal sizes are ordered by name regardless of case.
  fs::create_directories(cache / "empty/sub");
  auto entries = discover();
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries)
    names.push_back(e.path.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"upload", "a", "B", "zero"}));
  // The upload entry sums 300 + 200 = 500 bytes over two files in nested folders.
  EXPECT_EQ((*entries)[0].bytes, independent_size(cache / "upload"));
  EXPECT_EQ((*entries)[0].file_count, 2U);
  // The empty file still counts as one file while adding 0 bytes.
  EXPECT_EQ((*entries)[3].bytes, 0U);
  EXPECT_EQ((*entries)[3].file_count, 1U);
  EXPECT_EQ((*entries)[0].cache_directory, cache);

  // The key lowercases the path, including non-ASCII letters, and turns backslashes into forward
  // slashes.
  EXPECT_EQ(dropbox_path_key("C:\\Users\\Ä\\Dropbox"), "c:/users/ä/dropbox");
}

TEST_F(DropboxCache, LinksAndSpecialFilesMakeTheDiscoveryIncomplete) {
  personal();
  write_file(home / "canary/keep", "keep");
  write_sized_file(cache / "f", 3);
  // A directory link inside the cache leads to a canary folder outside it.
  fs::create_directory_symlink(home / "canary", cache / "link");
  EXPECT_EQ(discover().error(), DropboxDiscoveryFailure::IncompleteDiscovery);
  quillvane_test::LogCapture logs;
  // Preview reports Limited and logs the reason. The clean that follows is refused at preflight,
  // so both the canary and the ordinary cache file survive and nothing is deleted through the
  // link.
  EXPECT_EQ(preview_dropbox_cache({}, {}, {}).status, CleanupRuleStatus::Limited);
  EXPECT_TRUE(logs.contains("dropbox_cache_preview_limited reason=incompleteDiscovery"));
  EXPECT_EQ(clean_dropbox_cache(nullptr, false, {}).reasonCode, Reason::PreflightFailed);
  EXPECT_TRUE(fs::exists(home / "canary/keep"));
  EXPECT_TRUE(fs::exists(cache / "f"));

  fs::remove(cache / "link");
  // A named pipe is a special file, and it makes discovery incomplete just as a link does.
  ASSERT_EQ(::mkfifo((cache / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(discover().error(), DropboxDiscoveryFailure::IncompleteDiscovery);
  fs::remove(cache / "pipe");

  // The cache folder being a link to a real folder is refused too, not only links inside it.
  fs::rename(cache, home / "real-cache");
  fs::create_directory_symlink(home / "real-cache", cache);
  EXPECT_EQ(discover().error(), DropboxDiscoveryFailure::IncompleteDiscovery);
}

TEST_F(DropboxCache, CleanNeedsAPreviewAndDeletesExactlyIt) {
  personal();
  write_sized_file(cache / "upload/part", 300);
  write_sized_file(cache / "tmp", 20);
  write_sized_file(dropbox / "Documents/keep.txt", 5);
  {
    quillvane_test::LogCapture logs;
    // A clean run before any preview is refused and logged as missingPreview.
    EXPECT_EQ(clean_dropbox_cache(nullptr, false, {}).reasonCode, Reason::PreflightFailed);
    EXPECT_TRUE(logs.contains("dropbox_cache_preflight_failed reason=missingPreview"));
  }
  auto line = preview_dropbox_cache({}, {}, {});
  EXPECT_EQ(line.status, CleanupRuleStatus::Found);
  // The preview measures 300 + 20 = 320 bytes in two files. The file under Documents is outside
  // the cache folder and is not counted.
  EXPECT_EQ(line.bytes, independent_size(cache));
  EXPECT_EQ(line.fileCount, 2U);
  EXPECT_TRUE(line.requiresAppClose);
  EXPECT_EQ(line.sources.size(), 2U);

  // A selection naming a path that is not one of the previewed entries is refused at preflight.
  ResolvedSourceSelection unknown{CleanupSourceSelectionMode::Include,
                                  {(cache / "other").string()}};
  EXPECT_EQ(clean_dropbox_cache(&unknown, false, {}).reasonCode, Reason::PreflightFailed);
  // A dry run reports Previewed with the whole preview's 320 bytes expected and touches nothing.
  // The preview it reads stays usable for the real clean below.
  auto dry = clean_dropbox_cache(nullptr, true, {});
  EXPECT_EQ(dry.status, S::Previewed);
  EXPECT_EQ(dry.bytesExpected, 320U);
  EXPECT_EQ(dry.affectedItemCount, 0U);

  ResolvedSourceSelection only_upload{CleanupSourceSelectionMode::Include,
                                      {(cache / "upload").string()}};
  // Only the selected entry is deleted (300 bytes, one item). The other entry, the user's
  // documents and the cache folder itself all remain.
  auto done = clean_dropbox_cache(&only_upload, false, {});
  EXPECT_EQ(done.status, S::Completed);
  EXPECT_EQ(done.releasedBytes, 300U);
  EXPECT_EQ(done.affectedItemCount, 1U);
  EXPECT_FALSE(fs::exists(cache / "upload"));
  EXPECT_TRUE(fs::exists(cache / "tmp"));
  EXPECT_TRUE(fs::exists(dropbox / "Documents/keep.txt"));
  EXPECT_TRUE(fs::is_directory(cache));

  quillvane_test::LogCapture logs;
  // The completed clean consumed the preview, so a second clean needs a fresh preview even though
  // "tmp" is still there.
  EXPECT_EQ(clean_dropbox_cache(nullptr, false, {}).reasonCode, Reason::PreflightFailed);
  EXPECT_TRUE(logs.contains("reason=missingPreview"));
  EXPECT_TRUE(fs::exists(cache / "tmp"));
}

TEST_F(DropboxCache, ChangesSinceThePreviewRefuseTheClean) {
  personal();
  write_sized_file(cache / "upload/part", 300);
  ASSERT_EQ(preview_dropbox_cache({}, {}, {}).status, CleanupRuleStatus::Found);
  // A new file inside a previewed entry leaves the entry count at 1, yet the clean is still
  // refused as a changed snapshot.
  write_sized_file(cache / "upload/new", 1);
  {
    quillvane_test::LogCapture logs;
    EXPECT_EQ(clean_dropbox_cache(nullptr, false, {}).reasonCode, Reason::PreflightFailed);
    EXPECT_TRUE(logs.contains("dropbox_cache_preflight_failed reason=candidateSnapshotChanged "
                              "expected_count=1 actual_count=1"));
  }
  // A new top-level entry raises the actual count to 2. Neither change lets any previewed file be
  // deleted.
  write_sized_file(cache / "second", 1);
  quillvane_test::LogCapture logs;
  EXPECT_EQ(clean_dropbox_cache(nullptr, false, {}).reasonCode, Reason::PreflightFailed);
  EXPECT_TRUE(logs.contains("expected_count=1 actual_count=2"));
  EXPECT_TRUE(fs::exists(cache / "upload/part"));
}

// A copy of sleep is placed at a path whose file name matches the client and runs for 60 seconds,
// so the process scan sees a client running.
class RunningProgram {
public:
  explicit RunningProgram(const fs::path& as) {
    fs::create_directories(as.parent_path());
    fs::copy_file("/bin/sleep", as);
    fs::permissions(as, fs::perms::owner_all);
    const char* argv[] = {as.c_str(), "60", nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, as.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    // This fixed 100 ms pause gives the spawned process time to appear in the process list before
    // the preview looks for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The process is killed and then reaped, so it is gone and leaves no zombie when the test
  // continues after this scope.
  ~RunningProgram() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

private:
  pid_t pid_ = 0;
};

TEST_F(DropboxCache, RunningClientAsksForCloseAndBlocks) {
  personal();
  write_sized_file(cache / "tmp", 20);
  {
    RunningProgram client(home / "bin/dropbox");
    auto line = preview_dropbox_cache({}, {}, {});
    // A running client makes the preview RequiresClose but leaves it selectable, and the process
    // is reported under the client's platform process name.
    EXPECT_EQ(line.status, CleanupRuleStatus::RequiresClose);
    EXPECT_EQ(line.runningProcesses, std::vector<std::string>{"Dropbox.exe"});
    EXPECT_TRUE(line.selectable);
    // The clean is Blocked with one failed item and deletes nothing. The preview is kept, which is
    // why the clean after the scope succeeds.
    auto blocked = clean_dropbox_cache(nullptr, false, {});
    EXPECT_EQ(blocked.status, S::Blocked);
    EXPECT_EQ(blocked.reasonCode, Reason::RunningProcesses);
    EXPECT_EQ(blocked.failedItemCount, 1U);
    EXPECT_EQ(blocked.runningProcesses, std::vector<std::string>{"Dropbox.exe"});
    EXPECT_TRUE(fs::exists(cache / "tmp"));
  }
  // The preview's list is still there once the client is closed.
  EXPECT_EQ(clean_dropbox_cache(nullptr, false, {}).status, S::Completed);
  EXPECT_FALSE(fs::exists(cache / "tmp"));
}

// The table fixes how an outcome becomes a status. If any item was affected before a stop, the
// result is Partial. If nothing was affected, cancellation and running processes give Blocked,
// while an unavailable process snapshot or failed items give Failed. When several stops occur, the
// reason follows cancellation, then running processes, then the snapshot, then skipped items.
TEST_F(DropboxCache, ResultsFollowWhatStoppedTheDeletion) {
  struct Case {
    DropboxDeletionOutcome outcome;
    S status;
    std::optional<Reason> reason;
  };
  // Released bytes are set to ten times the affected items so the test can confirm they pass
  // through unchanged, while the expected 99 bytes come from the separate argument.
  const auto outcome = [](std::uint64_t affected, std::uint64_t failed, bool cancelled,
                          std::vector<std::string> running = {}, bool snapshot = false) {
    DropboxDeletionOutcome o;
    o.affected_items = affected;
    o.released_bytes = affected * 10;
    o.failed_items = failed;
    o.cancelled = cancelled;
    o.running_processes = std::move(running);
    o.process_snapshot_unavailable = snapshot;
    return o;
  };
  const std::vector<Case> cases = {
      {outcome(0, 0, true), S::Blocked, Reason::Cancelled},
      // Entries went before the stop: partial, never completed.
      {outcome(2, 0, true), S::Partial, Reason::Cancelled},
      {outcome(2, 1, true), S::Partial, Reason::Cancelled},
      {outcome(0, 1, false, {"Dropbox.exe"}), S::Blocked, Reason::RunningProcesses},
      {outcome(1, 1, false, {"Dropbox.exe"}), S::Partial, Reason::RunningProcesses},
      {outcome(0, 1, false, {}, true), S::Failed, Reason::PreflightFailed},
      {outcome(1, 1, false, {}, true), S::Partial, Reason::PreflightFailed},
      {outcome(3, 0, false), S::Completed, std::nullopt},
      {outcome(0, 2, false), S::Failed, Reason::ItemsSkipped},
      {outcome(1, 2, false), S::Partial, Reason::ItemsSkipped},
  };
  for (const auto& c : cases) {
    auto r = dropbox_cleanup_result(c.outcome, 99);
    EXPECT_EQ(r.status, c.status) << c.outcome.affected_items << c.outcome.cancelled;
    EXPECT_EQ(r.reasonCode, c.reason);
    EXPECT_EQ(r.bytesExpected, 99U);
    EXPECT_EQ(r.releasedBytes, c.outcome.released_bytes);
  }
}

TEST_F(DropboxCache, PreviewCapsItsSources) {
  personal();
  // There are 300 one-byte entries. The count and total keep all 300, but the listed sources are
  // capped at 256 and marked truncated.
  for (int i = 0; i < 300; ++i)
    write_sized_file(cache / ("e" + std::to_string(i)), 1);
  auto line = preview_dropbox_cache({}, {}, {});
  EXPECT_EQ(line.sourceCount, 300U);
  EXPECT_EQ(line.sources.size(), 256U);
  EXPECT_TRUE(line.sourcesTruncated);
  EXPECT_EQ(line.bytes, 300U);
}

} // namespace
} // namespace quillvane_core::cleanup::cleaners::dropbox_cache
