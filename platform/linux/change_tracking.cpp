/*
 * Decides from a volume's change journal whether anything under a scan root changed since a token
 * was captured. capture_filesystem_change_token records the volume identity, journal id and next
 * cursor. validate_filesystem_change_token re-checks the volume, the journal id and the cursor
 * range through work_out_verdict. Only when the cursor has moved and the root is not the volume
 * root does it read the journal page by page in read_change_history, where parse_usn_page decodes
 * each page and check_usn_page_order checks it before its records are tested against the root. All
 * journal access goes through JournalSource and JournalVolume; the host source refuses to open a
 * volume, so on this host capture yields no token and validation yields HistoryUnavailable.
 */
#include "platform/linux/change_tracking.hpp"

#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"

#include <chrono>
#include <limits>
#include <unordered_map>

namespace quillvane_platform::linux_host::change_tracking {

namespace {
// Declared ahead so that work_out_verdict can call it; the definition comes after the public page
// helpers it relies on.
std::expected<ChangeValidationStatus, std::string>
read_change_history(JournalVolume& volume, std::string_view root, std::uint64_t root_file_id,
                    std::uint64_t journal_id, std::int64_t start_usn, std::int64_t end_usn,
                    const std::function<bool()>& is_cancelled);
} // namespace

namespace {

using quillvane_platform::logging::LogLine;

// Built on first use; as a function-local static, its construction is thread-safe.
const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_platform::windows::change_tracking");
  return kLogger;
}

// With kUsnPageSize of 1 MiB, 16384 pages bound one validation's reads at 16 GiB.
constexpr std::uint64_t kPageLimit = 16384;
// Caps the records examined in one validation; going past it is an error, not a verdict.
constexpr std::uint64_t kRecordLimit = 10'000'000;
// Caps the parent-directory cache; a wider history answers HistoryUnavailable rather than growing
// memory without bound.
constexpr std::size_t kParentCacheLimit = 100'000;
// Written into every read request; this code does not filter records by reason afterwards.
constexpr std::uint32_t kReasonMask = 0x7FFFFFFF;

// Little-endian readers and writers for journal buffers. They check no bounds themselves, so each
// caller must first make sure the field fits; for example, u32_at(b, at) needs at + 4 <= b.size().
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint64_t u64_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(u32_at(b, at)) |
         (static_cast<std::uint64_t>(u32_at(b, at + 4)) << 32);
}
void put_u16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

using quillvane_platform::support::elapsed_ms;

// A verdict that answers false from holds_without_revalidation for every status it carries.
class FixedValidation final : public contracts::ChangeValidationResult {
public:
  explicit FixedValidation(ChangeValidationStatus status) : status_(status) {}
  ChangeValidationStatus status() const override { return status_; }
  bool holds_without_revalidation() const override { return false; }

private:
  ChangeValidationStatus status_;
};

// Every query forwards to native_io except opening the volume, which fails with EOPNOTSUPP, so
// both public entry points stop before any journal read.
class HostJournalSource final : public JournalSource {
public:
  std::optional<native_io::VolumePaths> resolve_volume_paths(std::string_view root) override {
    return native_io::resolve_volume_paths(root);
  }
  std::expected<bool, IoError> is_ntfs_volume(const std::string& volume_root) override {
    return native_io::is_ntfs_volume(volume_root);
  }
  std::expected<std::array<std::uint8_t, 16>, IoError>
  read_volume_identity(const std::string& volume_root) override {
    return native_io::read_volume_identity(volume_root);
  }
  // No Linux file system driver exposes an NTFS change journal.
  std::expected<std::unique_ptr<JournalVolume>, IoError>
  open_volume_for_read(const std::string&) override {
    return std::unexpected(IoError::from_errno(EOPNOTSUPP));
  }
  std::expected<std::uint64_t, IoError> read_file_reference(const std::string& path) override {
    return native_io::read_file_reference(path);
  }
};

// The verdict of a validation before it is logged: a status or an error text.
using Verdict = std::expected<ChangeValidationStatus, std::string>;

// Checks run from the most general to the most specific. A mismatch that means the token no longer
// applies answers HistoryUnavailable. An I/O failure answers an error text, which the caller also
// turns into HistoryUnavailable. Only a token whose cursor lies inside the journal's readable
// range gets past the cursor checks.
Verdict work_out_verdict(JournalSource& source, std::string_view root,
                         const FilesystemChangeToken& token,
                         const std::function<bool()>& is_cancelled) {
  auto paths = source.resolve_volume_paths(root);
  if (!paths) return std::unexpected("scan root is not on a supported local drive-letter volume");
  auto ntfs = source.is_ntfs_volume(paths->root_path);
  if (!ntfs)
    return std::unexpected("failed to validate filesystem type: " + io_error_text(ntfs.error()));
  // A volume that is not NTFS has no journal to compare against.
  if (!*ntfs) return ChangeValidationStatus::HistoryUnavailable;
  auto identity = source.read_volume_identity(paths->root_path);
  if (!identity) {
    return std::unexpected("failed to validate stable volume identity: " +
                           io_error_text(identity.error()));
  }
  // A different 16-byte identity means the token belongs to another volume.
  if (*identity != token.volume_identity) return ChangeValidationStatus::HistoryUnavailable;
  auto volume = source.open_volume_for_read(paths->device_path);
  if (!volume)
    return std::unexpected("failed to open USN volume handle: " + io_error_text(volume.error()));
  auto position = query_usn_journal(**volume);
  if (!position) return std::unexpected("failed to query USN journal: " + position.error().text());
  // A new journal id means the history the token points into is gone.
  if (position->journal_id != token.journal_id) return ChangeValidationStatus::HistoryUnavailable;
  // Example: with lowest 1000 and next 5000, a token at 800 has been purged and a token at 6000 is
  // ahead of the journal, so both are HistoryUnavailable; a token at 5000 equals next and is
  // Clean.
  if (token.next_usn < position->lowest_valid_usn || token.next_usn > position->next_usn) {
    return ChangeValidationStatus::HistoryUnavailable;
  }
  if (token.next_usn == position->next_usn) return ChangeValidationStatus::Clean;
  auto root_id = source.read_file_reference(std::string(root));
  if (!root_id)
    return std::unexpected("failed to read scan root identity: " + io_error_text(root_id.error()));
  auto volume_root_id = source.read_file_reference(paths->root_path);
  if (!volume_root_id) {
    return std::unexpected("failed to read volume root identity: " +
                           io_error_text(volume_root_id.error()));
  }
  // When the scan root is the volume root, every file lies within it, so an advanced cursor counts
  // as Changed without reading any records.
  if (*root_id == *volume_root_id) return ChangeValidationStatus::Changed;
  // Reads only the records between the token's cursor and the cursor seen now; records that arrive
  // later are left for the next validation.
  return read_change_history(**volume, root, *root_id, token.journal_id, token.next_usn,
                             position->next_usn, is_cancelled);
}

} // namespace

// Stateless, so one shared instance serves every caller.
JournalSource& host_journal_source() {
  static HostJournalSource source;
  return source;
}

// Answers no token rather than an error when the root is off a supported volume, is not on NTFS,
// or its journal cannot be opened or queried. Only failures to read the filesystem type or the
// volume identity are errors.
std::expected<std::optional<FilesystemChangeToken>, std::string>
capture_filesystem_change_token(JournalSource& source, std::string_view root) {
  const auto start = std::chrono::steady_clock::now();
  auto paths = source.resolve_volume_paths(root);
  if (!paths) return std::optional<FilesystemChangeToken>{};
  auto ntfs = source.is_ntfs_volume(paths->root_path);
  if (!ntfs)
    return std::unexpected("failed to read filesystem type: " + io_error_text(ntfs.error()));
  if (!*ntfs) return std::optional<FilesystemChangeToken>{};
  auto identity = source.read_volume_identity(paths->root_path);
  if (!identity) {
    return std::unexpected("failed to read stable volume identity: " +
                           io_error_text(identity.error()));
  }
  // Logs the failing stage and error code and yields no token, so a missing journal never fails
  // the capture.
  const auto unavailable = [](std::string_view stage, int code) {
    log().info(LogLine("windows_change_journal_unavailable")
                   .field("stage", stage)
                   .field("error_code", code));
    return std::optional<FilesystemChangeToken>{};
  };
  auto volume = source.open_volume_for_read(paths->device_path);
  if (!volume) return unavailable("open_volume", volume.error().code);
  auto position = query_usn_journal(**volume);
  if (!position) return unavailable("query_journal", position.error().io.code);
  log().info(LogLine("filesystem_change_token_captured")
                 .field("platform", "windows")
                 .field("elapsed_ms", elapsed_ms(start)));
  return std::optional<FilesystemChangeToken>(
      FilesystemChangeToken{*identity, position->journal_id, position->next_usn});
}

std::expected<ChangeValidation, std::string>
validate_filesystem_change_token(JournalSource& source, std::string_view root,
                                 const FilesystemChangeToken& token,
                                 const std::function<bool()>& is_cancelled) {
  // A null is_cancelled means the scan is never cancelled.
  const auto cancelled = [&] { return is_cancelled && is_cancelled(); };
  if (cancelled()) return std::unexpected("scan cancelled");
  const auto start = std::chrono::steady_clock::now();
  auto verdict = work_out_verdict(source, root, token, is_cancelled);
  ChangeValidationStatus status;
  if (verdict) {
    status = *verdict;
  } else {
    // Checked again before downgrading, because a history read that stopped on cancellation
    // returns an error text that must surface as cancellation.
    if (cancelled()) return std::unexpected("scan cancelled");
    log().warn(
        LogLine("windows_change_validation_failed").error_digest("error_digest", verdict.error()));
    // Any other failure degrades to HistoryUnavailable, so the caller revalidates instead of the
    // scan failing.
    status = ChangeValidationStatus::HistoryUnavailable;
  }
  log().info(LogLine("filesystem_change_validation_finished")
                 .field("platform", "windows")
                 .field("status", contracts::change_validation_status_word(status))
                 .field("elapsed_ms", elapsed_ms(start)));
  return std::make_shared<const FixedValidation>(status);
}

// Decodes the query reply: the journal id at offset 0, the next cursor at 16 and the lowest valid
// cursor at 24. A reply longer than the 80-byte buffer is invalid data; one shorter than 56 bytes
// is reported as truncated.
std::expected<UsnJournalPosition, JournalError> query_usn_journal(JournalVolume& volume) {
  std::array<std::uint8_t, 80> buffer{};
  auto returned = volume.query_usn_journal(buffer);
  if (!returned) return std::unexpected(JournalError{returned.error(), {}});
  const auto invalid = [](const char* message) {
    return std::unexpected(JournalError{IoError::of_kind(IoErrorKind::InvalidData), message});
  };
  if (*returned > buffer.size()) return invalid("USN query length exceeded the buffer");
  if (*returned < 56) {
    return std::unexpected(
        JournalError{IoError::of_kind(IoErrorKind::Other), "USN query result was truncated"});
  }
  const std::span<const std::uint8_t> data(buffer);
  const auto journal_id = u64_at(data, 0);
  const auto next = static_cast<std::int64_t>(u64_at(data, 16));
  const auto lowest = static_cast<std::int64_t>(u64_at(data, 24));
  if (lowest < 0) return invalid("USN lowest valid cursor was negative");
  if (next < 0) return invalid("USN next cursor was negative");
  // Example: lowest 4096 with next 1024 is rejected as a reversed range.
  if (next < lowest) return invalid("USN readable range was reversed");
  return UsnJournalPosition{journal_id, lowest, next};
}

// Decodes one read reply: an 8-byte next cursor, then records back to back up to the returned
// length, which is clamped to the page size. Each record must be at least 60 bytes, a multiple of
// 8, wholly inside the page and at version 2.0. Any violation fails the whole page rather than
// skipping the record.
std::expected<UsnPage, std::string> parse_usn_page(std::span<const std::uint8_t> page,
                                                   std::size_t returned) {
  const auto bytes = page.first(std::min(returned, page.size()));
  if (bytes.size() < 8 || static_cast<std::int64_t>(u64_at(bytes, 0)) < 0) {
    return std::unexpected("USN page is missing a valid next cursor");
  }
  UsnPage result;
  result.next_usn = static_cast<std::int64_t>(u64_at(bytes, 0));
  std::size_t at = 8;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return std::unexpected("USN record is missing its length");
    const auto length = u32_at(bytes, at);
    if (length < 60 || length % 8 != 0)
      return std::unexpected("USN record length or alignment is invalid");
    if (length > bytes.size() - at) return std::unexpected("USN record extends beyond its page");
    const auto major = u16_at(bytes, at + 4);
    const auto minor = u16_at(bytes, at + 6);
    if (major != 2 || minor != 0) {
      return std::unexpected("unsupported USN record version: " + std::to_string(major) + "." +
                             std::to_string(minor));
    }
    UsnChangeRecord record;
    record.file_id = u64_at(bytes, at + 8);
    record.parent_file_id = u64_at(bytes, at + 16);
    record.usn = static_cast<std::int64_t>(u64_at(bytes, at + 24));
    record.reason = u32_at(bytes, at + 40);
    record.attributes = u32_at(bytes, at + 52);
    if (record.usn < 0) return std::unexpected("USN record cursor is invalid");
    const auto name_length = u16_at(bytes, at + 56);
    const auto name_offset = u16_at(bytes, at + 58);
    // The name must start at or after byte 60 of its record, have an even offset and length for
    // UTF-16 units, and end within the record. Example: record length 64 with offset 60 and name
    // length 4 fits exactly, while name length 6 overruns.
    if (name_offset < 60 || name_offset % 2 != 0 || name_length % 2 != 0 ||
        static_cast<std::uint32_t>(name_offset) + name_length > length) {
      return std::unexpected("USN file name range is invalid");
    }
    // record.name points into the caller's buffer, so records stay valid only while that buffer is
    // unchanged.
    record.name = bytes.subspan(at + name_offset, name_length);
    record.name_length = name_length;
    const std::size_t units = name_length / 2;
    // Empty names, "." and "..", and names holding NUL, slash, backslash or colon are rejected; a
    // single such name fails the whole page.
    bool unsafe = units == 0;
    if (units == 1 && u16_at(record.name, 0) == '.') unsafe = true;
    if (units == 2 && u16_at(record.name, 0) == '.' && u16_at(record.name, 2) == '.') unsafe = true;
    for (std::size_t i = 0; i < units && !unsafe; ++i) {
      const auto unit = u16_at(record.name, 2 * i);
      unsafe = unit == 0 || unit == '/' || unit == '\\' || unit == ':';
    }
    if (unsafe) return std::unexpected("USN file name is not a safe single path component");
    result.records.push_back(record);
    at += length;
  }
  return result;
}

// Answers false when the page shows no more history, because its cursor did not move and it holds
// no records, and true when its records may be examined. Example: start 100 and next 180 with
// records at 100 and 140 passes. A record at 180, or a second record at 140, fails. Next 100 with
// no records answers false.
std::expected<bool, std::string> check_usn_page_order(std::int64_t start_usn,
                                                      std::int64_t page_next_usn,
                                                      const std::vector<UsnChangeRecord>& records) {
  if (page_next_usn < start_usn) return std::unexpected("USN page cursor regressed");
  if (page_next_usn == start_usn) {
    if (!records.empty())
      return std::unexpected("USN page contained records without advancing the cursor");
    return false;
  }
  std::optional<std::int64_t> previous;
  for (const auto& record : records) {
    if (record.usn < start_usn || record.usn >= page_next_usn) {
      return std::unexpected("USN record cursor is outside the current page range");
    }
    if (previous && record.usn <= *previous)
      return std::unexpected("USN record cursors are not strictly increasing");
    previous = record.usn;
  }
  return true;
}

namespace {
std::expected<ChangeValidationStatus, std::string>
read_change_history(JournalVolume& volume, std::string_view root, std::uint64_t root_file_id,
                    std::uint64_t journal_id, std::int64_t start_usn, std::int64_t end_usn,
                    const std::function<bool()>& is_cancelled) {
  // One buffer serves every page, so each page's records are examined before the next read
  // overwrites them.
  std::vector<std::uint8_t> buffer(kUsnPageSize, 0);
  // Remembers, per parent directory id, whether its final path lies under the root, so each parent
  // is resolved at most once.
  std::unordered_map<std::uint64_t, bool> parent_inside;
  std::int64_t cursor = start_usn;
  std::uint64_t pages = 0;
  std::uint64_t examined = 0;
  const std::filesystem::path root_path{std::string(root)};
  // Each pass reads one page from the cursor and then moves the cursor to that page's next cursor.
  // The loop ends Clean when the cursor reaches end_usn or a page comes back empty, and Changed at
  // the first record that touches the root.
  for (;;) {
    if (pages >= kPageLimit) return std::unexpected("USN page count exceeded the safety limit");
    if (is_cancelled && is_cancelled()) return std::unexpected("scan cancelled");
    if (cursor >= end_usn) return ChangeValidationStatus::Clean;
    if (cursor < 0) return std::unexpected("USN cursor is outside the Windows API range");
    // The request holds the cursor, the reason mask and the journal id at fixed offsets plus two
    // 16-bit values of 2; every other byte stays zero.
    std::array<std::uint8_t, 48> input{};
    put_u64(input, 0, static_cast<std::uint64_t>(cursor));
    put_u32(input, 8, kReasonMask);
    put_u64(input, 32, journal_id);
    put_u16(input, 40, 2);
    put_u16(input, 42, 2);
    auto returned = volume.read_usn_journal(input, buffer);
    if (!returned) {
      return std::unexpected("failed to read USN history with error code " +
                             std::to_string(returned.error()));
    }
    if (*returned > kUsnPageSize)
      return std::unexpected("USN API returned more bytes than the output buffer");
    auto page = parse_usn_page(buffer, *returned);
    if (!page) return std::unexpected(page.error());
    auto examine = check_usn_page_order(cursor, page->next_usn, page->records);
    if (!examine) return std::unexpected(examine.error());
    if (!*examine) return ChangeValidationStatus::Clean;
    for (const auto& record : page->records) {
      if (record.usn >= end_usn) continue; // arrived after the validation began
      if (examined == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected("USN record count overflowed");
      if (++examined > kRecordLimit)
        return std::unexpected("USN record count exceeded the safety limit");
      // A change to the root itself, or to one of its direct children, is decided by ids alone,
      // without any path lookup.
      if (record.file_id == root_file_id || record.parent_file_id == root_file_id) {
        return ChangeValidationStatus::Changed;
      }
      if (auto known = parent_inside.find(record.parent_file_id); known != parent_inside.end()) {
        if (known->second) return ChangeValidationStatus::Changed;
        continue;
      }
      // Once the cache is full, an unseen parent could not be remembered, so the history is
      // declared unavailable instead of resolving paths without bound.
      if (parent_inside.size() >= kParentCacheLimit)
        return ChangeValidationStatus::HistoryUnavailable;
      // If a parent's path cannot be resolved, the record's location is unknown, so the answer
      // falls back to HistoryUnavailable.
      auto final_path = volume.final_path_of_file_id(record.parent_file_id);
      if (!final_path) return ChangeValidationStatus::HistoryUnavailable;
      const bool inside = support::is_same_or_within(*final_path, root_path);
      parent_inside.emplace(record.parent_file_id, inside);
      if (inside) return ChangeValidationStatus::Changed;
    }
    cursor = page->next_usn;
    ++pages;
  }
}
} // namespace

} // namespace quillvane_platform::linux_host::change_tracking
