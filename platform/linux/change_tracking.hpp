#pragma once
// Change-journal tokens: where a volume's change journal stands before a scan,
// and whether anything under the scanned root changed since.
//
// The logic reads the journal through `JournalSource`, the seam to the volume
// layer. No Linux file system keeps such a journal, so the host source finds no
// NTFS journal to open: capture answers no token and validation answers
// history_unavailable, and callers revalidate by rescanning. Tests drive the
// logic with a simulated journal that serves byte-exact journal pages.
#include "platform/contracts/types.hpp"
#include "platform/error.hpp"
#include "platform/linux/native_io.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_platform::linux_host::change_tracking {

using contracts::ChangeValidation;
using contracts::ChangeValidationStatus;
using contracts::FilesystemChangeToken;

// An I/O failure with an optional fixed message (for data the journal got wrong).
struct JournalError {
  IoError io;
  std::string message;

  std::string text() const { return message.empty() ? io_error_text(io) : message; }
};

// One open volume, as the journal reads need it.
class JournalVolume {
public:
  virtual ~JournalVolume() = default;
  // The journal query into an 80-byte buffer: the byte count, or the error.
  virtual std::expected<std::uint32_t, IoError>
  query_usn_journal(std::span<std::uint8_t> output) = 0;
  // One journal read with the 48-byte input: the byte count, or the system's error code.
  virtual std::expected<std::uint32_t, std::uint32_t>
  read_usn_journal(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) = 0;
  // Opens a directory by its file id and answers its final path.
  virtual std::expected<std::filesystem::path, IoError>
  final_path_of_file_id(std::uint64_t file_id) = 0;
};

class JournalSource {
public:
  virtual ~JournalSource() = default;
  virtual std::optional<native_io::VolumePaths> resolve_volume_paths(std::string_view root) = 0;
  virtual std::expected<bool, IoError> is_ntfs_volume(const std::string& volume_root) = 0;
  virtual std::expected<std::array<std::uint8_t, 16>, IoError>
  read_volume_identity(const std::string& volume_root) = 0;
  virtual std::expected<std::unique_ptr<JournalVolume>, IoError>
  open_volume_for_read(const std::string& device_path) = 0;
  virtual std::expected<std::uint64_t, IoError> read_file_reference(const std::string& path) = 0;
};

// The host's source: real volumes, identities and file references; no journal.
JournalSource& host_journal_source();

struct UsnJournalPosition {
  std::uint64_t journal_id = 0;
  std::int64_t lowest_valid_usn = 0;
  std::int64_t next_usn = 0;
};

struct UsnChangeRecord {
  std::span<const std::uint8_t> name; // UTF-16 units, refers into the page
  std::uint32_t name_length = 0;
  std::uint64_t file_id = 0;
  std::uint64_t parent_file_id = 0;
  std::int64_t usn = 0;
  std::uint32_t reason = 0;
  std::uint32_t attributes = 0;
};

struct UsnPage {
  std::int64_t next_usn = 0;
  std::vector<UsnChangeRecord> records;
};

inline constexpr std::size_t kUsnPageSize = 1024 * 1024;

std::expected<std::optional<FilesystemChangeToken>, std::string>
capture_filesystem_change_token(JournalSource& source, std::string_view root);
std::expected<ChangeValidation, std::string>
validate_filesystem_change_token(JournalSource& source, std::string_view root,
                                 const FilesystemChangeToken& token,
                                 const std::function<bool()>& is_cancelled);

std::expected<UsnJournalPosition, JournalError> query_usn_journal(JournalVolume& volume);
std::expected<UsnPage, std::string> parse_usn_page(std::span<const std::uint8_t> page,
                                                   std::size_t returned);
std::expected<bool, std::string> check_usn_page_order(std::int64_t start_usn,
                                                      std::int64_t page_next_usn,
                                                      const std::vector<UsnChangeRecord>& records);

} // namespace quillvane_platform::linux_host::change_tracking
