#pragma once
// The history document ("history.json") and every record it holds, with their
// exact stored form.
//
// Writing: pretty JSON (platform/support/json_writer), two spaces per level, every key in
// declaration order, an absent optional value as null, enumerations as their words, nothing after
// the final brace. Reading is strict: exactly one JSON value, keys matched
// exactly, a repeated key refused (the uninstall records alone let an unknown
// key repeat), unsigned fields take plain integers from 0 to 2^64-1 only, enum
// words are matched exactly, and any error rejects the whole document. Unknown
// keys inside records are skipped; the document wrapper refuses them.
//
// Records are plain values; nothing here locks or touches the disk.
#include "core/applications/uninstall/models.hpp"
#include "core/history/strict_json.hpp"
#include "platform/support/enum_words.hpp"
#include "platform/support/json_writer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillvane_core::history {

// ----- enumerations -----

enum class OperationCategory : std::uint8_t {
  DeepCleanup,
  LargeFileCleanup,
  DuplicateFileCleanup,
  ApplicationUninstall,
};
enum class OperationOutcome : std::uint8_t { Completed, CompletedWithWarnings, Cancelled };
enum class FileCleanupHistoryStatus : std::uint8_t { Deleted, Failed };
enum class CleanupActionKind : std::uint8_t { Delete, Command, Optimize };
enum class CleanupActionStatus : std::uint8_t { Blocked, Previewed, Completed, Partial, Failed };
enum class CleanupReasonCode : std::uint8_t {
  Cancelled,
  RunningProcesses,
  ItemsSkipped,
  RequiredToolUnavailable,
  PreflightFailed,
  ExecutionFailed,
  VerificationFailed,
  CleanerUnavailable,
};
enum class ApplicationLeftoverActionStatus : std::uint8_t {
  Previewed,
  Completed,
  Cancelled,
  Failed
};
enum class ApplicationLeftoverFailureReason : std::uint8_t {
  CandidateChanged,
  OwnerReappeared,
  ApplicationRunning,
  PermanentDeleteFailed,
};

} // namespace quillvane_core::history

// The stored words, in declaration order.
namespace quillvane_platform::support {

template <> struct EnumWords<quillvane_core::history::OperationCategory> {
  static constexpr auto kWords = std::to_array<std::string_view>(
      {"deepCleanup", "largeFileCleanup", "duplicateFileCleanup", "applicationUninstall"});
};
template <> struct EnumWords<quillvane_core::history::OperationOutcome> {
  static constexpr auto kWords =
      std::to_array<std::string_view>({"completed", "completedWithWarnings", "cancelled"});
};
template <> struct EnumWords<quillvane_core::history::FileCleanupHistoryStatus> {
  static constexpr auto kWords = std::to_array<std::string_view>({"deleted", "failed"});
};
template <> struct EnumWords<quillvane_core::history::CleanupActionKind> {
  static constexpr auto kWords = std::to_array<std::string_view>({"delete", "command", "optimize"});
};
template <> struct EnumWords<quillvane_core::history::CleanupActionStatus> {
  static constexpr auto kWords =
      std::to_array<std::string_view>({"blocked", "previewed", "completed", "partial", "failed"});
};
template <> struct EnumWords<quillvane_core::history::CleanupReasonCode> {
  static constexpr auto kWords = std::to_array<std::string_view>(
      {"cancelled", "runningProcesses", "itemsSkipped", "requiredToolUnavailable",
       "preflightFailed", "executionFailed", "verificationFailed", "cleanerUnavailable"});
};
template <> struct EnumWords<quillvane_core::history::ApplicationLeftoverActionStatus> {
  static constexpr auto kWords =
      std::to_array<std::string_view>({"previewed", "completed", "cancelled", "failed"});
};
template <> struct EnumWords<quillvane_core::history::ApplicationLeftoverFailureReason> {
  static constexpr auto kWords = std::to_array<std::string_view>(
      {"candidateChanged", "ownerReappeared", "applicationRunning", "permanentDeleteFailed"});
};

} // namespace quillvane_platform::support

namespace quillvane_core::history {

// The uninstall's records and words are stored as they are: one type each for
// the run, the wire and the history.
using applications::uninstall::ApplicationComponentKind;
using applications::uninstall::ApplicationInstallerKind;
using applications::uninstall::ApplicationPlatform;
using applications::uninstall::ApplicationUninstallActionStatus;
using applications::uninstall::ApplicationUninstallFailureReason;

// The stored word of each value ("deepCleanup", "completedWithWarnings", ...),
// from the one table (platform/support/enum_words, the words below).
using quillvane_platform::support::enum_word;

// ----- file cleanups (large files, duplicate copies) -----

struct FileCleanupHistoryItem {
  std::string path;
  FileCleanupHistoryStatus status = FileCleanupHistoryStatus::Deleted;
  friend bool operator==(const FileCleanupHistoryItem&, const FileCleanupHistoryItem&) = default;
};

struct FileCleanupOperationDetails {
  std::vector<FileCleanupHistoryItem> items;
  std::uint64_t omittedItemCount = 0;
  friend bool operator==(const FileCleanupOperationDetails&,
                         const FileCleanupOperationDetails&) = default;
};

// ----- deep cleanups -----

struct CleanupActionResult {
  std::string ruleId;
  CleanupActionKind actionKind = CleanupActionKind::Delete;
  CleanupActionStatus status = CleanupActionStatus::Completed;
  std::optional<CleanupReasonCode> reasonCode;
  std::uint64_t bytesExpected = 0;
  std::uint64_t releasedBytes = 0;
  std::uint64_t affectedItemCount = 0;
  std::uint64_t failedItemCount = 0;
  std::vector<std::string> runningProcesses;
  friend bool operator==(const CleanupActionResult&, const CleanupActionResult&) = default;
};

struct CleanupOperationDetails {
  std::vector<std::string> selectedRuleIds;
  std::uint64_t expectedBytes = 0;
  std::vector<CleanupActionResult> actions;
  friend bool operator==(const CleanupOperationDetails&, const CleanupOperationDetails&) = default;
};

struct ApplicationLeftoverActionResult {
  std::string candidateId;
  std::string applicationIdentifier;
  std::string applicationName;
  ApplicationLeftoverActionStatus status = ApplicationLeftoverActionStatus::Previewed;
  std::optional<ApplicationLeftoverFailureReason> reason;
  std::uint64_t expectedBytes = 0;
  std::uint64_t releasedBytes = 0;
  friend bool operator==(const ApplicationLeftoverActionResult&,
                         const ApplicationLeftoverActionResult&) = default;
};

struct ApplicationLeftoverOperationDetails {
  std::vector<std::string> candidateIds;
  std::uint64_t expectedBytes = 0;
  std::vector<ApplicationLeftoverActionResult> actions;
  friend bool operator==(const ApplicationLeftoverOperationDetails&,
                         const ApplicationLeftoverOperationDetails&) = default;
};

struct DeepCleanupOperationDetails {
  std::optional<CleanupOperationDetails> cleanup;
  std::optional<ApplicationLeftoverOperationDetails> applicationLeftovers;
  friend bool operator==(const DeepCleanupOperationDetails&,
                         const DeepCleanupOperationDetails&) = default;
};

// ----- application uninstalls -----

using applications::uninstall::ApplicationUninstallActionResult;
using applications::uninstall::ApplicationUninstallApplicationDetails;
using applications::uninstall::ApplicationUninstallOperationDetails;

// ----- the envelope, the record, the document -----

// A tagged union whose alternative index is the category: the large-file and
// the duplicate alternatives hold the same record type.
class OperationDetails {
public:
  OperationDetails() : value_(std::in_place_index<0>) {}
  static OperationDetails deep_cleanup(DeepCleanupOperationDetails details);
  static OperationDetails large_file_cleanup(FileCleanupOperationDetails details);
  static OperationDetails duplicate_file_cleanup(FileCleanupOperationDetails details);
  static OperationDetails application_uninstall(ApplicationUninstallOperationDetails details);
  // A file-cleanup payload under the given file category (large file or duplicate).
  static OperationDetails file_cleanup(OperationCategory category,
                                       FileCleanupOperationDetails details);

  OperationCategory type() const { return static_cast<OperationCategory>(value_.index()); }

  // The payload when the type holds it; null otherwise.
  const DeepCleanupOperationDetails* deep_cleanup_details() const;
  const FileCleanupOperationDetails* file_cleanup_details() const; // either file type
  const ApplicationUninstallOperationDetails* application_uninstall_details() const;

  friend bool operator==(const OperationDetails&, const OperationDetails&) = default;

private:
  std::variant<DeepCleanupOperationDetails, FileCleanupOperationDetails,
               FileCleanupOperationDetails, ApplicationUninstallOperationDetails>
      value_;
};

struct OperationRecord {
  std::uint32_t schemaVersion = 2;
  std::string operationId;
  OperationCategory category = OperationCategory::DeepCleanup;
  std::uint64_t startedAtMs = 0;
  std::uint64_t finishedAtMs = 0;
  OperationOutcome outcome = OperationOutcome::Completed;
  bool dryRun = false;
  std::uint64_t selectedItemCount = 0;
  std::uint64_t affectedItemCount = 0;
  std::uint64_t expectedBytes = 0;
  std::optional<std::uint64_t> releasedBytes;
  bool releasedBytesIsEstimate = false;
  std::uint64_t failedItemCount = 0;
  OperationDetails details;
  friend bool operator==(const OperationRecord&, const OperationRecord&) = default;
};

struct HistoryDocument {
  std::uint32_t schemaVersion = 3;
  std::vector<OperationRecord> records;
  friend bool operator==(const HistoryDocument&, const HistoryDocument&) = default;
};

// ----- the writers -----

// Each record is written once, at the writer's current position, in either
// layout: pretty for the document, compact for the IPC answers that carry the
// same records with the same keys, order and words. Each record's keys are
// listed once (models.cpp), for its writer and its reader alike.
using quillvane_platform::support::JsonWriter;

void write_cleanup_action_result(JsonWriter& w, const CleanupActionResult& result);
void write_application_leftover_action_result(JsonWriter& w,
                                              const ApplicationLeftoverActionResult& result);
void write_application_uninstall_action_result(JsonWriter& w,
                                               const ApplicationUninstallActionResult& result);
void write_operation_record(JsonWriter& w, const OperationRecord& record);
void write_operation_record_list(JsonWriter& w, const std::vector<OperationRecord>& records);

// ----- the document -----

// The document's bytes; fails only when memory runs out.
std::expected<std::string, std::string> serialize_history_document(const HistoryDocument& document);
// The document, or the reading error's text, which names the key or the word
// at fault. It may hold the user's texts and therefore reaches the log only as
// a digest.
std::expected<HistoryDocument, std::string> parse_history_document(std::string_view bytes);

} // namespace quillvane_core::history
