/*
 * Exercises OperationHistory against a fresh temporary storage tree. The checks cover listing,
 * appending, clearing, setting aside bad or oversized documents, special files, the record cap,
 * validation of new records, merging of deep-cleanup steps, crashes, concurrent writers and the
 * poisoned state. The HistoryService fixture configures one StoragePathsCell per test, and each
 * history() call builds a new OperationHistory on it, so all state between calls lives on disk.
 * Tests that kill a process, drop privileges or poison the history do it in a forked child, so the
 * test process and later tests are unaffected.
 */
#include "core/history/builders.hpp"
#include "core/history/service.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/planted_files.hpp"
#include "tests/support/temp_tree.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quillvane_core::history;
using quillvane_core::shared::CoreErrorCode;
using quillvane_core::shared::StoragePathsCell;
namespace fs = std::filesystem;

namespace {

// Reads the file byte for byte, so tests can compare stored documents and quarantined copies
// exactly.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A large-file record with `items` listed items (no cap applied) and `omitted` more.
OperationRecord file_record(const std::string& id, std::size_t items = 1,
                            std::uint64_t omitted = 0) {
  OperationRecord record;
  record.operationId = id;
  record.category = OperationCategory::LargeFileCleanup;
  record.startedAtMs = 1;
  record.finishedAtMs = 2;
  record.releasedBytes = 10;
  FileCleanupOperationDetails details;
  for (std::size_t i = 0; i < items; ++i) {
    // Paths embed the id and the index, so two records from this helper compare equal only when
    // both the id and the item count match.
    details.items.push_back(
        {"/data/" + id + "/" + std::to_string(i), FileCleanupHistoryStatus::Deleted});
  }
  details.omittedItemCount = omitted;
  // The selected count is listed plus omitted, and the affected count is listed only. For example,
  // file_record("c", 200, 5) gives selected 205 and affected 200, the consistent pair the
  // validation test then breaks by setting 204.
  record.selectedItemCount = items + omitted;
  record.affectedItemCount = items;
  record.details = OperationDetails::large_file_cleanup(details);
  return record;
}

// Builds a deep-cleanup record that has only the cleanup part, through build_deep_cleanup_record.
// Each rule becomes one action of 10 bytes and one item, so {"a", "b"} gives two actions releasing
// 20 bytes in all.
OperationRecord cleanup_step(const std::string& id, std::uint64_t start, std::uint64_t finish,
                             std::vector<std::string> rules, bool dry_run = false) {
  DeepCleanupOperationDetails d;
  CleanupOperationDetails c;
  c.selectedRuleIds = rules;
  c.expectedBytes = 100;
  for (const auto& rule : rules) {
    CleanupActionResult a;
    a.ruleId = rule;
    a.releasedBytes = 10;
    a.affectedItemCount = 1;
    c.actions.push_back(a);
  }
  d.cleanup = c;
  return build_deep_cleanup_record(id, start, finish, dry_run, d);
}

// Builds a deep-cleanup record that has only the application-leftover part: one completed
// candidate "c" releasing 5 bytes, never a dry run.
OperationRecord leftover_step(const std::string& id, std::uint64_t start, std::uint64_t finish) {
  DeepCleanupOperationDetails d;
  ApplicationLeftoverActionResult a;
  a.candidateId = "c";
  a.status = ApplicationLeftoverActionStatus::Completed;
  a.releasedBytes = 5;
  d.applicationLeftovers = ApplicationLeftoverOperationDetails{{"c"}, 5, {a}};
  return build_deep_cleanup_record(id, start, finish, false, d);
}

// Each test gets its own temporary root, used for both storage roots, and its data and runtime
// folders come from storage_paths_from_roots.
class HistoryService : public ::testing::Test {
protected:
  void SetUp() override {
    root = quillvane_test::make_temp_dir("app");
    auto paths = quillvane_core::shared::storage_paths_from_roots(root, root);
    ASSERT_TRUE(paths.has_value());
    ASSERT_TRUE(cell.configure(*paths).has_value());
    data = paths->data;
    runtime = paths->runtime;
  }

  fs::path document() const { return data / "history.json"; }
  fs::path invalid() const { return data / "history.invalid.json"; }
  fs::path temp() const { return data / "history.json.tmp"; }

  // Writes serialized bytes straight to the document, bypassing the service's checks, so tests can
  // plant an old version or an over-limit record that an append would refuse. The version defaults
  // to 3.
  void store(const std::vector<OperationRecord>& records, std::uint32_t version = 3) {
    fs::create_directories(data);
    auto bytes = serialize_history_document(HistoryDocument{version, records});
    ASSERT_TRUE(bytes.has_value());
    quillvane_test::write_file(document(), *bytes);
  }

  // A failed listing is reported through EXPECT and turned into an empty vector, so a test that
  // expects an empty history still fails loudly when the call errors.
  std::vector<OperationRecord> list() {
    auto records = history().list_history_records();
    EXPECT_TRUE(records.has_value()) << records.error();
    return records.value_or(std::vector<OperationRecord>{});
  }

  // Hooks are moved into each new instance, so a hooked history() affects only that one call
  // chain.
  OperationHistory history(HistoryWriteHooks hooks = {}) const {
    return OperationHistory(cell, std::move(hooks));
  }

  fs::path root, data, runtime;
  StoragePathsCell cell;
};

} // namespace

// A default-constructed cell was never given paths, so the service refuses to act instead of
// guessing a location.
TEST(HistoryServiceUnconfigured, FailsWithOperationFailed) {
  StoragePathsCell empty;
  auto result = OperationHistory(empty).list_history_records();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, CoreErrorCode::OperationFailed);
  EXPECT_EQ(result.error().diagnostic, "application storage paths are not configured");
}

// Listing with no document still creates the data folder and an empty lock file, but no document.
// Clearing an absent document counts as success.
TEST_F(HistoryService, NoDocumentListsEmptyAndWritesNothing) {
  EXPECT_TRUE(list().empty());
  EXPECT_FALSE(fs::exists(document()));
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(fs::is_regular_file(runtime / "history.lock"));
  EXPECT_EQ(fs::file_size(runtime / "history.lock"), 0u);
  EXPECT_TRUE(history().clear_history_document().has_value());
}

TEST_F(HistoryService, AppendWritesTheDocumentAndClearRemovesOnlyIt) {
  ASSERT_TRUE(history().append_history_record(file_record("a")).has_value());
  auto bytes = read_all(document());
  auto parsed = parse_history_document(bytes);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->records.size(), 1u);
  EXPECT_EQ(parsed->records[0], file_record("a"));
  EXPECT_EQ(list(), parsed->records);

  // A quarantined file already at the invalid name must survive the clear, which removes only
  // history.json.
  quillvane_test::write_file(invalid(), "old");
  ASSERT_TRUE(history().clear_history_document().has_value());
  EXPECT_FALSE(fs::exists(document()));
  EXPECT_TRUE(fs::exists(invalid()));
}

TEST_F(HistoryService, BadDocumentsAreSetAside) {
  // Large-file category with deep-cleanup details, so the record's category and details type
  // disagree.
  auto mismatched = file_record("m");
  mismatched.details = OperationDetails::deep_cleanup({});
  const struct {
    const char* name;
    std::function<void()> write;
    const char* reason;
  } cases[] = {
      {"a lone brace", [&] { quillvane_test::write_file(document(), "{"); }, "invalid_format"},
      {"document version 2", [&] { store({file_record("a")}, 2); }, "unsupported_schema"},
      {"category and type disagree", [&] { store({mismatched}); }, "unsupported_schema"},
      {"too many items", [&] { store({file_record("big", 201)}); }, "unsupported_schema"},
  };
  // Because the unnumbered quarantine name is already taken, each bad document below must take the
  // numbered names 1 to 4 in order.
  quillvane_test::write_file(invalid(), "older quarantine");
  unsigned number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    // Captured before listing, since the listing moves the document away.
    const std::string bad = read_all(document());
    // Created after the bad document is written, so only events from this listing are counted.
    quillvane_test::LogCapture logs;
    EXPECT_TRUE(list().empty());
    const auto lines = logs.events("history_quarantine");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, quillvane_platform::logging::Level::Warn);
    EXPECT_EQ(lines[0].target, "quillvane_core::history::service");
    EXPECT_NE(lines[0].text.find(std::string("reason=") + c.reason + " error_digest="),
              std::string::npos)
        << lines[0].text;
    EXPECT_FALSE(fs::exists(document()));
    // Each goes to the next free number; none replaces an earlier one.
    EXPECT_EQ(read_all(data / ("history.invalid." + std::to_string(++number) + ".json")), bad);
  }
  EXPECT_EQ(read_all(invalid()), "older quarantine");
  // The next append starts a new document with just its record.
  quillvane_test::write_file(document(), "{");
  ASSERT_TRUE(history().append_history_record(file_record("new")).has_value());
  EXPECT_EQ(list(), std::vector<OperationRecord>{file_record("new")});
}

TEST_F(HistoryService, UnreadableDocumentFailsWithoutWaitingAndIsKept) {
  // A folder, FIFO, link or device where the document should be cannot be
  // read: the call fails at once, and nothing replaces or moves it.
  quillvane_test::write_file(root / "elsewhere.json", "{}");
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  std::vector<Case> cases;
  for (const auto& planted : quillvane_test::planted_non_regular_files(root / "elsewhere.json")) {
    // planted is copied into the lambda because the loop variable ends before the cases run.
    cases.push_back({planted.name, [&, planted] { ASSERT_TRUE(planted.plant(document())); }});
  }
  fs::create_directories(data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // A reader that blocks ends the child and fails here instead of hanging.
    ASSERT_EQ(quillvane_test::run_bounded([&] { return history().list_history_records() ? 1 : 0; }),
              0);
    // Outside the bounded child the same call must fail with a Persistence error whose prefix
    // names the read.
    auto listed = history().list_history_records();
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().code, CoreErrorCode::Persistence);
    EXPECT_TRUE(listed.error().diagnostic.starts_with("failed to read cleanup history: "))
        << listed.error().diagnostic;
    auto appended = history().append_history_record(file_record("x"));
    ASSERT_FALSE(appended.has_value());
    EXPECT_TRUE(appended.error().diagnostic.starts_with("failed to read cleanup history: "));
    // symlink_status does not follow links, so a dangling or planted link still counts as present.
    EXPECT_TRUE(fs::exists(fs::symlink_status(document())));
    EXPECT_FALSE(fs::exists(invalid()));
    // remove_all deletes a planted folder as well as a file before the next case.
    fs::remove_all(document());
  }
  // The link cases point at this file, so it must keep its bytes.
  EXPECT_EQ(read_all(root / "elsewhere.json"), "{}");
}

TEST_F(HistoryService, SpecialFilesAreNeverReplaced) {
  // A link at the temporary file's place is not followed: it is set aside and
  // the save goes on; the link's target is untouched.
  quillvane_test::write_file(root / "victim", "keep");
  fs::create_directories(data);
  // The temporary file's name holds a link to a file outside the data folder.
  fs::create_symlink(root / "victim", temp());
  ASSERT_TRUE(history().append_history_record(file_record("a")).has_value());
  EXPECT_EQ(list(), std::vector<OperationRecord>{file_record("a")});
  EXPECT_EQ(read_all(root / "victim"), "keep");
  // The link is renamed aside under a .quarantine suffix rather than written through.
  EXPECT_TRUE(fs::is_symlink(data / "history.json.tmp.quarantine"));
  fs::remove(document());

  // A FIFO where the quarantine goes is left alone; the document takes the next name.
  ASSERT_EQ(::mkfifo(invalid().c_str(), 0600), 0);
  quillvane_test::write_file(document(), "{");
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(read_all(data / "history.invalid.1.json"), "{");
  EXPECT_TRUE(fs::is_fifo(invalid()));

  // Lock files are never reached through a link: a dangling one creates nothing.
  fs::remove(runtime / "history.lock");
  fs::create_symlink(root / "planted-lock", runtime / "history.lock");
  auto locked = history().list_history_records();
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().diagnostic,
            "failed to open the history lock: a symbolic link is in its place");
  EXPECT_FALSE(fs::exists(root / "planted-lock"));
}

TEST_F(HistoryService, AHugeOrSparseDocumentIsSetAsideUnread) {
  fs::create_directories(data);
  // A sparse file claiming far more than memory: read, it would end in
  // bad_alloc and poison the history for the process.
  { std::ofstream(document()) << "{"; }
  // 1ull << 40 is 1,099,511,627,776 bytes of mostly holes, far beyond the document byte cap.
  fs::resize_file(document(), 1ull << 40);
  quillvane_test::LogCapture logs;
  EXPECT_TRUE(list().empty());
  // The set-aside file keeps its full claimed size.
  EXPECT_EQ(fs::file_size(invalid()), 1ull << 40);
  ASSERT_EQ(logs.events("history_quarantine").size(), 1u);
  EXPECT_NE(logs.events("history_quarantine")[0].text.find("reason=invalid_format"),
            std::string::npos);
  // Just over the cap is set aside as well, and the history goes on.
  quillvane_test::write_file(document(), std::string(kHistoryDocumentByteCap + 1, ' '));
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(fs::file_size(data / "history.invalid.1.json"), kHistoryDocumentByteCap + 1);
  ASSERT_TRUE(history().append_history_record(file_record("after")).has_value());
  EXPECT_EQ(list(), std::vector<OperationRecord>{file_record("after")});
}

TEST_F(HistoryService, AFailedFolderFlushAfterTheChangeIsASaveOrAClearWithAWarning) {
  // The data folder can be written and searched but not opened for reading,
  // so the fsync of the folder fails after the rename. As root every folder
  // opens: the save runs as "nobody" in a child.
  fs::create_directories(data);
  fs::create_directories(runtime);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // lchown changes links themselves rather than their targets. 65534 is the uid and gid of
    // "nobody" in this test.
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  // The sandbox's folders above it only gain the search right "nobody" needs.
  for (fs::path p = root.parent_path(); p != p.root_path(); p = p.parent_path()) {
    struct stat info {};
    if (::stat(p.c_str(), &info) == 0 && (info.st_mode & S_IXOTH) == 0) {
      ::chmod(p.c_str(), (info.st_mode & 07777) | S_IXOTH);
    }
  }
  ::chmod(data.c_str(), 0300);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is dropped first, because after setuid to an unprivileged user setgid is no longer
    // allowed. Exit code 3 marks that failure.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    quillvane_test::LogCapture logs;
    auto saved = history().append_history_record(file_record("a"));
    if (!saved) ::_exit(1);
    if (logs.events("history_folder_sync_failed").size() != 1) ::_exit(2);
    // Clearing after the unlink is the same: cleared, with the warning.
    if (::link(document().c_str(), (root / "kept.json").c_str()) != 0) ::_exit(4);
    if (!history().clear_history_document()) ::_exit(5);
    ::_exit(logs.events("history_folder_sync_failed").size() == 2 ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(data.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: the save failed, 2: no warning line, 5: the clear failed, 6: no warning line";
  EXPECT_FALSE(fs::exists(document()));
  // The saved document must be complete even though the folder flush failed.
  auto parsed = parse_history_document(read_all(root / "kept.json"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->records, std::vector<OperationRecord>{file_record("a")});
}

TEST_F(HistoryService, RecordCapKeepsTheNewest) {
  std::vector<OperationRecord> stored;
  for (int i = 0; i < 150; ++i)
    stored.push_back(file_record("r" + std::to_string(i)));
  // Stored records are read newest first, so r0 is the newest of the 150.
  store(stored);
  // Loading keeps all 150. Only a write trims.
  EXPECT_EQ(list().size(), 150u); // no cap on load
  ASSERT_TRUE(history().append_history_record(file_record("new")).has_value());
  auto records = list();
  // The append puts "new" in front and keeps 100 records, new plus r0 through r98, so r99 and
  // everything older are dropped.
  ASSERT_EQ(records.size(), 100u);
  EXPECT_EQ(records.front().operationId, "new");
  EXPECT_EQ(records.back().operationId, "r98");

  ASSERT_TRUE(history().append_history_record(file_record("newer")).has_value());
  records = list();
  ASSERT_EQ(records.size(), 100u);
  EXPECT_EQ(records[0].operationId, "newer");
  EXPECT_EQ(records[1].operationId, "new");
  // The next append drops r98 in turn, leaving r97 last.
  EXPECT_EQ(records.back().operationId, "r97");
}

TEST_F(HistoryService, NewRecordValidation) {
  auto estimate = file_record("e");
  // file_record sets releasedBytes to 10, so this estimate claims measured bytes.
  estimate.releasedBytesIsEstimate = true;
  auto estimate_null = estimate;
  estimate_null.releasedBytes = std::nullopt;
  // 200 listed plus 5 omitted make 205 selected, so 204 breaks the count rule.
  auto counts_off = file_record("c", 200, 5);
  counts_off.selectedItemCount = 204;
  auto old_schema = file_record("s");
  old_schema.schemaVersion = 1;

  ApplicationUninstallApplicationDetails app;
  app.applicationId = "same";
  OperationRecord uninstall;
  uninstall.operationId = "u";
  uninstall.category = OperationCategory::ApplicationUninstall;
  uninstall.selectedItemCount = 2;
  // The batch lists the same application id twice.
  uninstall.details = OperationDetails::application_uninstall({"b", {app, app}, false});
  auto uninstall_ok = uninstall;
  uninstall_ok.details = OperationDetails::application_uninstall({"b",
                                                                  {app,
                                                                   [&] {
                                                                     auto other = app;
                                                                     other.applicationId = "other";
                                                                     return other;
                                                                   }()},
                                                                  false});

  const struct {
    const char* name;
    OperationRecord record;
    const char* error; // empty: accepted
  } cases[] = {
      {"200 items and 5 omitted", file_record("ok", 200, 5), ""},
      {"201 items", file_record("big", 201), "file cleanup history exceeds the detail item limit"},
      {"counts disagree", counts_off, "file cleanup history item counts are inconsistent"},
      {"estimate with bytes", estimate,
       "estimated history records must not claim measured released bytes"},
      {"estimate without bytes", estimate_null, ""},
      {"repeated application id", uninstall, "application uninstall history batch is inconsistent"},
      {"distinct application ids", uninstall_ok, ""},
      {"old record schema", old_schema,
       "new history records must use the current operation schema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = history().append_history_record(c.record);
    // An empty expected error marks a case that must be accepted.
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().diagnostic, c.error);
      EXPECT_EQ(result.error().code, CoreErrorCode::Persistence);
    }
  }
  // Only the three accepted cases are stored: "ok", the estimate without bytes and the distinct
  // ids. Each rejected append leaves the document as it was.
  EXPECT_EQ(list().size(), 3u);
}

TEST_F(HistoryService, DeepCleanupStepsMerge) {
  ASSERT_TRUE(history().append_history_record(file_record("other")).has_value());
  ASSERT_TRUE(
      history().record_deep_cleanup_step(cleanup_step("deep", 1000, 2000, {"a", "b"})).has_value());
  ASSERT_TRUE(history().record_deep_cleanup_step(leftover_step("deep", 1500, 3000)).has_value());
  auto records = list();
  ASSERT_EQ(records.size(), 2u);
  // The deep record is first because it was written after "other".
  const auto& merged = records[0];
  EXPECT_EQ(merged.operationId, "deep");
  // The merged span runs from the earliest start, 1000, to the latest finish, 3000.
  EXPECT_EQ(merged.startedAtMs, 1000u);
  EXPECT_EQ(merged.finishedAtMs, 3000u);
  // Selected is 2 rules plus 1 leftover candidate. Released is 2 × 10 from the actions plus 5 from
  // the leftover. The cleanup actions give 2 affected items and the leftover step the third.
  EXPECT_EQ(merged.selectedItemCount, 3u);
  EXPECT_EQ(merged.releasedBytes, std::optional<std::uint64_t>(25));
  EXPECT_EQ(merged.affectedItemCount, 3u);
  ASSERT_TRUE(merged.details.deep_cleanup_details()->cleanup.has_value());
  ASSERT_TRUE(merged.details.deep_cleanup_details()->applicationLeftovers.has_value());

  // A later cleanup part replaces the earlier one whole.
  ASSERT_TRUE(
      history().record_deep_cleanup_step(cleanup_step("deep", 1200, 2500, {"c"})).has_value());
  records = list();
  ASSERT_EQ(records.size(), 2u);
  const auto& cleanup = *records[0].details.deep_cleanup_details()->cleanup;
  EXPECT_EQ(cleanup.selectedRuleIds, std::vector<std::string>{"c"});
  EXPECT_EQ(cleanup.actions.size(), 1u);
  EXPECT_TRUE(records[0].details.deep_cleanup_details()->applicationLeftovers.has_value());
  // Now 1 rule plus 1 leftover candidate gives 2 selected.
  EXPECT_EQ(records[0].selectedItemCount, 2u);

  // A step whose id matches a large-file record, a dry-run mismatch and a
  // non-deep record all fail and leave the file unchanged.
  const std::string before = read_all(document());
  auto incompatible = history().record_deep_cleanup_step(cleanup_step("other", 1, 2, {"a"}));
  ASSERT_FALSE(incompatible.has_value());
  EXPECT_EQ(incompatible.error().diagnostic,
            "deep-cleanup history merge received incompatible details");
  auto dry = history().record_deep_cleanup_step(cleanup_step("deep", 1, 2, {"a"}, true));
  ASSERT_FALSE(dry.has_value());
  EXPECT_EQ(dry.error().diagnostic, "deep-cleanup history steps disagree on dry-run mode");
  auto not_deep = history().record_deep_cleanup_step(file_record("x"));
  ASSERT_FALSE(not_deep.has_value());
  EXPECT_EQ(not_deep.error().diagnostic, "only deep-cleanup records can be merged");
  EXPECT_EQ(read_all(document()), before);
}

TEST_F(HistoryService, CrashBetweenTempWriteAndRenameKeepsTheOldDocument) {
  ASSERT_TRUE(history().append_history_record(file_record("old")).has_value());
  const std::string old_bytes = read_all(document());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HistoryWriteHooks hooks;
    // The hook runs after the temporary file is written and before it replaces the document, so
    // the kill lands exactly between the two.
    hooks.before_replace = [] { ::raise(SIGKILL); };
    (void)history(std::move(hooks)).append_history_record(file_record("new"));
    ::_exit(0); // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_EQ(read_all(document()), old_bytes);
  // The staged temporary file holds the complete new document, with both records, that never
  // replaced the old one.
  auto staged = parse_history_document(read_all(temp()));
  ASSERT_TRUE(staged.has_value()) << staged.error();
  EXPECT_EQ(staged->records.size(), 2u);

  // The dead process's lock went with it; the next write truncates the temp file.
  ASSERT_TRUE(history().append_history_record(file_record("after")).has_value());
  // The staged "new" record is gone. Only the post-crash append and the original remain.
  auto records = list();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].operationId, "after");
  EXPECT_EQ(records[1].operationId, "old");
}

TEST_F(HistoryService, ConcurrentProcessesNeverLoseAnAppend) {
  constexpr int kProcesses = 4;
  constexpr int kEach = 10;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Each child's exit status is its failure count, so the parent sees 0 only if all ten
      // appends succeeded.
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        auto r = history().append_history_record(
            file_record("p" + std::to_string(p) + "-" + std::to_string(i)));
        if (!r) ++failures;
      }
      ::_exit(failures);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // 4 × 10 = 40 records stay under the 100-record cap, so every append must still be present.
  EXPECT_EQ(list().size(), static_cast<std::size_t>(kProcesses * kEach));
}

TEST_F(HistoryService, AnExceptionUnderTheLockPoisonsEveryLaterCall) {
  ASSERT_TRUE(history().append_history_record(file_record("kept")).has_value());
  const std::string before = read_all(document());
  // In a child: the poisoned mark lasts for the rest of its process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HistoryWriteHooks hooks;
    // The exception is thrown while the history lock is held, in the middle of a write.
    hooks.before_replace = [] { throw std::runtime_error("boom"); };
    // Each failed expectation sets its own bit in the exit status: 1 for the throwing append
    // succeeding, 2 for the listing, 4 for the clear.
    int failed = 0;
    if (history(std::move(hooks)).append_history_record(file_record("lost"))) failed |= 1;
    auto listed = history().list_history_records();
    if (listed || listed.error().diagnostic != "cleanup history lock is poisoned") failed |= 2;
    auto cleared = history().clear_history_document();
    if (cleared || cleared.error().code != CoreErrorCode::Persistence) failed |= 4;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The thrown write never replaced the document, and the parent process, which was never
  // poisoned, can still list it.
  EXPECT_EQ(read_all(document()), before);
  EXPECT_EQ(list().size(), 1u);
}
