/*
 * Tests capturing and checking a filesystem change token against a simulated USN journal.
 * SimulatedSource answers the volume questions: only roots under /vol resolve, whether the volume
 * is NTFS comes from the Journal flag, and /vol and /vol/root have fixed file ids. SimulatedVolume
 * serves journal status and pages of records from the shared Journal, counts page reads, and maps
 * file ids to folder paths. usn_page builds those pages byte by byte, so the cases can set up
 * clean, changed, unavailable and malformed histories. The last test runs the real host source.
 */
#include "platform/linux/change_tracking.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_tree.hpp"

#include <gtest/gtest.h>
#include <map>

namespace ct = quillvane_platform::linux_host::change_tracking;
using quillvane_platform::IoError;
using quillvane_platform::contracts::ChangeValidationStatus;
using quillvane_platform::contracts::FilesystemChangeToken;

namespace {

// Default name "x" and version 2.0 describe a record the parser accepts; version 3.0 is refused
// below.
struct Record {
  std::uint64_t file_id;
  std::uint64_t parent;
  std::int64_t usn;
  std::u16string name = u"x";
  std::uint16_t major = 2;
  std::uint16_t minor = 0;
};

// Writes the low width bytes of v little-endian, e.g. put(b, 0, 0x1234, 2) stores 0x34 then 0x12.
// The caller must already have sized b.
void put(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i)
    b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A page is the 8-byte next cursor followed by records. Each record has its length at offset 0,
// major and minor version at 4 and 6, file id at 8, parent id at 16, cursor at 24, name byte count
// at 56, name offset at 58, and the UTF-16 name from 60.
std::vector<std::uint8_t> usn_page(std::int64_t next, const std::vector<Record>& records) {
  std::vector<std::uint8_t> page(8, 0);
  put(page, 0, static_cast<std::uint64_t>(next), 8);
  for (const auto& r : records) {
    const std::size_t at = page.size();
    // Rounds the record length up to a multiple of 8: a one-character name gives 60 + 2 = 62,
    // which rounds to 64.
    const std::size_t length = (60 + r.name.size() * 2 + 7) & ~std::size_t{7};
    page.resize(at + length, 0);
    put(page, at, length, 4);
    put(page, at + 4, r.major, 2);
    put(page, at + 6, r.minor, 2);
    put(page, at + 8, r.file_id, 8);
    put(page, at + 16, r.parent, 8);
    put(page, at + 24, static_cast<std::uint64_t>(r.usn), 8);
    put(page, at + 40, 0x100, 4);
    put(page, at + 56, r.name.size() * 2, 2);
    put(page, at + 58, 60, 2);
    for (std::size_t i = 0; i < r.name.size(); ++i)
      put(page, at + 60 + 2 * i, r.name[i], 2);
  }
  return page;
}

// A volume mounted at /vol with a journal; /vol/root is the scan root (id 10),
// /vol/root/sub has id 11, /vol/other id 50, the volume root id 5.
struct Journal {
  bool ntfs = true;
  std::uint64_t journal_id = 77;
  std::int64_t lowest = 0;
  std::int64_t next = 1000;
  // A page is found by the cursor it starts at. A cursor with no page yields an empty page whose
  // next cursor equals the start, so reading from there makes no progress.
  std::map<std::int64_t, std::vector<std::uint8_t>> pages; // by start cursor
  // Unlisted ids cannot be resolved, which the "deleted parent" case relies on for id 99.
  std::map<std::uint64_t, std::string> directories = {{11, "/vol/root/sub"}, {50, "/vol/other"}};
  std::optional<IoError> query_failure;
  int reads = 0;
};

class SimulatedVolume : public ct::JournalVolume {
public:
  explicit SimulatedVolume(Journal& j) : j_(j) {}
  // Writes an 80-byte status reply: journal id at offset 0, next cursor at 16 and lowest cursor at
  // 24.
  std::expected<std::uint32_t, IoError> query_usn_journal(std::span<std::uint8_t> out) override {
    if (j_.query_failure) return std::unexpected(*j_.query_failure);
    std::vector<std::uint8_t> data(80, 0);
    put(data, 0, j_.journal_id, 8);
    put(data, 16, static_cast<std::uint64_t>(j_.next), 8);
    put(data, 24, static_cast<std::uint64_t>(j_.lowest), 8);
    std::copy(data.begin(), data.end(), out.begin());
    return 80u;
  }
  std::expected<std::uint32_t, std::uint32_t>
  read_usn_journal(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
    ++j_.reads;
    // The start cursor is the first 8 bytes of the request, little-endian; walking from byte 7
    // down shifts the highest byte in first.
    std::int64_t cursor = 0;
    for (int i = 7; i >= 0; --i)
      cursor = (cursor << 8) | in[i];
    auto found = j_.pages.find(cursor);
    const auto page = found != j_.pages.end() ? found->second : usn_page(cursor, {});
    std::copy(page.begin(), page.end(), out.begin());
    return static_cast<std::uint32_t>(page.size());
  }
  std::expected<std::filesystem::path, IoError> final_path_of_file_id(std::uint64_t id) override {
    auto found = j_.directories.find(id);
    if (found == j_.directories.end()) return std::unexpected(IoError::from_errno(ENOENT));
    return std::filesystem::path(found->second);
  }

private:
  Journal& j_;
};

class SimulatedSource : public ct::JournalSource {
public:
  explicit SimulatedSource(Journal& j) : j_(j) {}
  std::optional<quillvane_platform::linux_host::native_io::VolumePaths>
  resolve_volume_paths(std::string_view root) override {
    // Roots outside /vol, such as "/elsewhere", are on no volume, so the source returns
    // std::nullopt for them.
    if (!root.starts_with("/vol")) return std::nullopt;
    return quillvane_platform::linux_host::native_io::VolumePaths{"/dev/sim", "/vol"};
  }
  std::expected<bool, IoError> is_ntfs_volume(const std::string&) override { return j_.ntfs; }
  std::expected<std::array<std::uint8_t, 16>, IoError>
  read_volume_identity(const std::string&) override {
    // The remaining 13 bytes are zero, which matches the identity held in kToken.
    return std::array<std::uint8_t, 16>{1, 2, 3};
  }
  std::expected<std::unique_ptr<ct::JournalVolume>, IoError>
  open_volume_for_read(const std::string&) override {
    return std::make_unique<SimulatedVolume>(j_);
  }
  // Id 10 lets validation recognise a record for the root itself, and id 5 marks /vol as the
  // volume root.
  std::expected<std::uint64_t, IoError> read_file_reference(const std::string& path) override {
    if (path == "/vol") return 5u;
    if (path == "/vol/root") return 10u;
    return std::unexpected(IoError::from_errno(ENOENT));
  }

private:
  Journal& j_;
};

// The token records volume identity {1, 2, 3}, journal 77 and cursor 900. Validation therefore
// reads from 900 up to the journal's next cursor, which is 1000 by default.
const FilesystemChangeToken kToken{{1, 2, 3}, 77, 900};

// Never cancels, expects an answer, and expects that answer to still need revalidation. It returns
// only the status.
ChangeValidationStatus validate(Journal& journal, std::string_view root = "/vol/root",
                                FilesystemChangeToken t = kToken) {
  SimulatedSource source(journal);
  auto result = ct::validate_filesystem_change_token(source, root, t, [] { return false; });
  EXPECT_TRUE(result.has_value());
  EXPECT_FALSE((*result)->holds_without_revalidation());
  return (*result)->status();
}

} // namespace

// The captured cursor is the journal's next cursor, 1000. A failed query (EACCES, code 13), a
// volume that is not NTFS and a root outside /vol all give a successful call with no token.
TEST(ChangeTracking, CapturesTheJournalPosition) {
  quillvane_test::LogCapture logs;
  Journal journal;
  SimulatedSource source(journal);
  auto captured = ct::capture_filesystem_change_token(source, "/vol/root");
  ASSERT_TRUE(captured.has_value());
  ASSERT_TRUE(captured->has_value());
  EXPECT_EQ(**captured, (FilesystemChangeToken{{1, 2, 3}, 77, 1000}));
  EXPECT_TRUE(logs.contains("filesystem_change_token_captured platform=windows elapsed_ms="));
  journal.query_failure = IoError::from_errno(EACCES);
  auto refused = ct::capture_filesystem_change_token(source, "/vol/root");
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());
  EXPECT_TRUE(
      logs.contains("windows_change_journal_unavailable stage=query_journal error_code=13"));
  journal.ntfs = false;
  EXPECT_FALSE(ct::capture_filesystem_change_token(source, "/vol/root")->has_value());
  EXPECT_FALSE(ct::capture_filesystem_change_token(source, "/elsewhere")->has_value());
}

// The history page runs from 900 to 1000. A record counts as a change when its parent is the root
// (id 10) or a folder that resolves under it (id 11), or when the record is the root itself. A
// mismatched journal id, a lowest cursor above 900, or a next cursor below 900 means the history
// is unavailable.
TEST(ChangeTracking, ValidationAnswersCleanChangedOrUnavailable) {
  struct Case {
    const char* what;
    std::function<void(Journal&)> setup;
    ChangeValidationStatus expected;
    std::string root = "/vol/root";
  };
  const auto history = [](std::vector<Record> records) {
    return [records](Journal& j) { j.pages[900] = usn_page(1000, records); };
  };
  const Case cases[] = {
      {"nothing written", [](Journal& j) { j.next = 900; }, ChangeValidationStatus::Clean},
      {"a file in another folder", history({{60, 50, 910}}), ChangeValidationStatus::Clean},
      {"a rename directly in the root", history({{60, 50, 910}, {61, 10, 920}}),
       ChangeValidationStatus::Changed},
      {"a file in a subfolder", history({{62, 11, 910}}), ChangeValidationStatus::Changed},
      {"the root itself", history({{10, 5, 910}}), ChangeValidationStatus::Changed},
      {"a record after the end is ignored",
       [](Journal& j) {
         // The page claims to end at 1100, but the journal reported 1000 as its next cursor. The
         // record at 1000 is therefore past the end and ignored, although its parent is the
         // subfolder.
         j.pages[900] = usn_page(1100, {{60, 50, 910}, {62, 11, 1000}});
       },
       ChangeValidationStatus::Clean},
      {"a volume root sees every write", [](Journal&) {}, ChangeValidationStatus::Changed, "/vol"},
      {"a deleted parent", history({{63, 99, 910}}), ChangeValidationStatus::HistoryUnavailable},
      {"a new journal", [](Journal& j) { j.journal_id = 78; },
       ChangeValidationStatus::HistoryUnavailable},
      {"a wrapped journal", [](Journal& j) { j.lowest = 950; },
       ChangeValidationStatus::HistoryUnavailable},
      {"a journal that went back", [](Journal& j) { j.next = 800; },
       ChangeValidationStatus::HistoryUnavailable},
      {"not NTFS", [](Journal& j) { j.ntfs = false; }, ChangeValidationStatus::HistoryUnavailable},
  };
  for (const auto& c : cases) {
    Journal journal;
    c.setup(journal);
    EXPECT_EQ(validate(journal, c.root), c.expected) << c.what;
    // When the next cursor equals the token's 900 there is nothing to read. When the root is the
    // volume root every write counts. Both are answered without reading a page.
    if (std::string(c.what) == "nothing written" ||
        std::string(c.what) == "a volume root sees every write") {
      EXPECT_EQ(journal.reads, 0) << c.what;
    }
  }
}

TEST(ChangeTracking, FailuresAreLoggedAsUnavailableAndCancellationIsAnError) {
  quillvane_test::LogCapture logs;
  Journal journal;
  // A version 3.0 record makes the page fail to parse. That is logged once as a validation failure
  // and still ends with a history_unavailable status.
  journal.pages[900] = usn_page(1000, {{60, 50, 910, u"x", 3, 0}});
  EXPECT_EQ(validate(journal), ChangeValidationStatus::HistoryUnavailable);
  EXPECT_EQ(logs.events("windows_change_validation_failed").size(), 1u);
  EXPECT_TRUE(logs.contains(
      "filesystem_change_validation_finished platform=windows status=history_unavailable"));
  logs.clear();
  EXPECT_EQ(validate(journal, "/elsewhere"), ChangeValidationStatus::HistoryUnavailable);
  EXPECT_EQ(logs.events("windows_change_validation_failed").size(), 1u);
  logs.clear();
  journal.ntfs = false;
  EXPECT_EQ(validate(journal), ChangeValidationStatus::HistoryUnavailable);
  // A root outside /vol logs a failure, but a volume that is not NTFS gives the same status
  // without one.
  EXPECT_TRUE(logs.events("windows_change_validation_failed")
                  .empty()); // silent for a volume that is not NTFS

  logs.clear();
  Journal running;
  // This page stops at 950, short of the journal's 1000, so the walk has to go on. The callback
  // answers false on its first call and true after that, and the cancellation comes back as an
  // error with neither log event.
  running.pages[900] = usn_page(950, {{60, 50, 910}});
  SimulatedSource source(running);
  int calls = 0;
  auto cancelled = ct::validate_filesystem_change_token(source, "/vol/root", kToken,
                                                        [&] { return ++calls > 1; });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "scan cancelled");
  EXPECT_TRUE(logs.events("filesystem_change_validation_finished").empty());
  EXPECT_TRUE(logs.events("windows_change_validation_failed").empty());
}

TEST(ChangeTracking, MalformedJournalPages) {
  struct Case {
    std::vector<std::uint8_t> page;
    const char* error;
  };
  auto long_record = usn_page(1000, {{1, 2, 910}});
  long_record.resize(long_record.size() - 8);
  auto unsafe = [](std::u16string name) { return usn_page(1000, {{1, 2, 910, name}}); };
  auto bad_length = usn_page(1000, {{1, 2, 910}});
  // Overwrites the first record's length field with 61, which is not a multiple of 8.
  put(bad_length, 8, 61, 4);
  auto bad_name = usn_page(1000, {{1, 2, 910}});
  // Overwrites the first record's name offset field with 59 instead of 60.
  put(bad_name, 8 + 58, 59, 2);
  auto negative = usn_page(1000, {{1, 2, -5}});
  // The cases: a 4-byte page cannot hold the 8-byte cursor, and -1 is not a valid cursor. A record
  // with only 2 bytes after the cursor cannot hold its 4-byte length. Cutting 8 bytes makes the
  // 64-byte record overrun its page. A negative record cursor is invalid, and ".." and "a:b" are
  // refused as names.
  const Case cases[] = {
      {std::vector<std::uint8_t>(4, 0), "USN page is missing a valid next cursor"},
      {usn_page(-1, {}), "USN page is missing a valid next cursor"},
      {[] {
         auto p = usn_page(1000, {});
         p.resize(10, 0);
         p[8] = 64;
         return p;
       }(),
       "USN record is missing its length"},
      {bad_length, "USN record length or alignment is invalid"},
      {long_record, "USN record extends beyond its page"},
      {usn_page(1000, {{1, 2, 910, u"x", 3, 0}}), "unsupported USN record version: 3.0"},
      {negative, "USN record cursor is invalid"},
      {bad_name, "USN file name range is invalid"},
      {unsafe(u".."), "USN file name is not a safe single path component"},
      {unsafe(u"a:b"), "USN file name is not a safe single path component"},
      {unsafe(u""), "USN file name is not a safe single path component"},
  };
  for (const auto& c : cases) {
    auto parsed = ct::parse_usn_page(c.page, c.page.size());
    ASSERT_FALSE(parsed.has_value()) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
  // Records at 920 then 910 parse, but fail the order check. From start 930 the 920 record falls
  // before the page range. A start of 1001 lies past the next cursor 1000. Equal start and next
  // with records means no advance, and equal start and next with no records is accepted with
  // false.
  auto two = usn_page(1000, {{1, 2, 920}, {1, 2, 910}});
  auto parsed = ct::parse_usn_page(two, two.size());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(ct::check_usn_page_order(900, 1000, parsed->records).error(),
            "USN record cursors are not strictly increasing");
  EXPECT_EQ(ct::check_usn_page_order(930, 1000, parsed->records).error(),
            "USN record cursor is outside the current page range");
  EXPECT_EQ(ct::check_usn_page_order(1001, 1000, {}).error(), "USN page cursor regressed");
  EXPECT_EQ(ct::check_usn_page_order(1000, 1000, parsed->records).error(),
            "USN page contained records without advancing the cursor");
  EXPECT_EQ(ct::check_usn_page_order(1000, 1000, {}), false);
}

// Runs the host's real journal source on a temporary folder: capture succeeds with no token, and
// validation reports the history as unavailable.
TEST(ChangeTracking, TheHostCapturesNoTokenAndValidatesAsUnavailable) {
  const auto dir = quillvane_test::make_temp_dir();
  auto captured = ct::capture_filesystem_change_token(ct::host_journal_source(), dir.string());
  ASSERT_TRUE(captured.has_value()) << captured.error();
  EXPECT_FALSE(captured->has_value());
  auto validated = ct::validate_filesystem_change_token(ct::host_journal_source(), dir.string(),
                                                        kToken, [] { return false; });
  ASSERT_TRUE(validated.has_value());
  EXPECT_EQ((*validated)->status(), ChangeValidationStatus::HistoryUnavailable);
}
