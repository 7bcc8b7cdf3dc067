#include "core/history/models.hpp"

#include "platform/support/json_text.hpp"
#include "platform/support/path_text.hpp"

#include <array>
#include <exception>
#include <fmt/format.h>
#include <limits>
#include <new>
#include <unordered_set>
#include <utility>

namespace quillvane_core::history {
namespace {

// ----- enumeration words -----

struct WordEntry {
  std::string_view word;
  std::uint8_t value;
};

template <class E> struct EnumWords;

template <> struct EnumWords<OperationCategory> {
  static constexpr std::array<std::string_view, 4> words{
      "deepCleanup", "largeFileCleanup", "duplicateFileCleanup", "applicationUninstall"};
};
template <> struct EnumWords<OperationOutcome> {
  static constexpr std::array<std::string_view, 3> words{"completed", "completedWithWarnings",
                                                         "cancelled"};
};
template <> struct EnumWords<FileCleanupHistoryStatus> {
  static constexpr std::array<std::string_view, 2> words{"deleted", "failed"};
};
template <> struct EnumWords<CleanupActionKind> {
  static constexpr std::array<std::string_view, 3> words{"delete", "command", "optimize"};
};
template <> struct EnumWords<CleanupActionStatus> {
  static constexpr std::array<std::string_view, 5> words{"blocked", "previewed", "completed",
                                                         "partial", "failed"};
};
template <> struct EnumWords<CleanupReasonCode> {
  static constexpr std::array<std::string_view, 8> words{
      "cancelled",       "runningProcesses", "itemsSkipped",       "requiredToolUnavailable",
      "preflightFailed", "executionFailed",  "verificationFailed", "cleanerUnavailable"};
};
template <> struct EnumWords<ApplicationLeftoverActionStatus> {
  static constexpr std::array<std::string_view, 4> words{"previewed", "completed", "cancelled",
                                                         "failed"};
};
template <> struct EnumWords<ApplicationLeftoverFailureReason> {
  static constexpr std::array<std::string_view, 4> words{
      "candidateChanged", "ownerReappeared", "applicationRunning", "permanentDeleteFailed"};
};
template <> struct EnumWords<ApplicationPlatform> {
  static constexpr auto words = applications::uninstall::Words<ApplicationPlatform>::list;
};
template <> struct EnumWords<ApplicationInstallerKind> {
  static constexpr auto words = applications::uninstall::Words<ApplicationInstallerKind>::list;
};
template <> struct EnumWords<ApplicationComponentKind> {
  static constexpr auto words = applications::uninstall::Words<ApplicationComponentKind>::list;
};
template <> struct EnumWords<ApplicationUninstallActionStatus> {
  static constexpr auto words =
      applications::uninstall::Words<ApplicationUninstallActionStatus>::list;
};
template <> struct EnumWords<ApplicationUninstallFailureReason> {
  static constexpr auto words =
      applications::uninstall::Words<ApplicationUninstallFailureReason>::list;
};

// The older spelling of the permanent-deletion failure, still read.
constexpr std::string_view kLegacyPermanentDeleteWord = "moveToTrashFailed";

template <class E>
constexpr bool kHasLegacyDeleteWord = std::is_same_v<E, ApplicationLeftoverFailureReason> ||
                                      std::is_same_v<E, ApplicationUninstallFailureReason>;

template <class E> std::string_view word_of(E value) {
  const auto& words = EnumWords<E>::words;
  const auto index = static_cast<std::size_t>(value);
  return index < words.size() ? words[index] : std::string_view("?");
}

// The accepted words in declared order, the legacy spelling just before the
// word it stands for.
template <class E> std::string accepted_words() {
  std::string text;
  for (std::string_view word : EnumWords<E>::words) {
    if constexpr (kHasLegacyDeleteWord<E>) {
      if (word == "permanentDeleteFailed") {
        text += fmt::format("\"{}\", ", kLegacyPermanentDeleteWord);
      }
    }
    text += fmt::format("\"{}\", ", word);
  }
  text.resize(text.size() - 2);
  return text;
}

} // namespace

template <class E> std::optional<E> enum_from_word(std::string_view word) {
  const auto& words = EnumWords<E>::words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return static_cast<E>(i);
  }
  if constexpr (kHasLegacyDeleteWord<E>) {
    if (word == kLegacyPermanentDeleteWord) return enum_from_word<E>("permanentDeleteFailed");
  }
  return std::nullopt;
}

#define QUILLVANE_ENUM_API(E)                                                                      \
  std::string_view enum_word(E value) {                                                            \
    return word_of(value);                                                                         \
  }                                                                                                \
  template std::optional<E> enum_from_word<E>(std::string_view word);

QUILLVANE_ENUM_API(OperationCategory)
QUILLVANE_ENUM_API(OperationOutcome)
QUILLVANE_ENUM_API(FileCleanupHistoryStatus)
QUILLVANE_ENUM_API(CleanupActionKind)
QUILLVANE_ENUM_API(CleanupActionStatus)
QUILLVANE_ENUM_API(CleanupReasonCode)
QUILLVANE_ENUM_API(ApplicationLeftoverActionStatus)
QUILLVANE_ENUM_API(ApplicationLeftoverFailureReason)
QUILLVANE_ENUM_API(ApplicationPlatform)
QUILLVANE_ENUM_API(ApplicationInstallerKind)
QUILLVANE_ENUM_API(ApplicationComponentKind)
QUILLVANE_ENUM_API(ApplicationUninstallActionStatus)
QUILLVANE_ENUM_API(ApplicationUninstallFailureReason)

#undef QUILLVANE_ENUM_API

// ----- OperationDetails -----

OperationDetails OperationDetails::deep_cleanup(DeepCleanupOperationDetails details) {
  OperationDetails d;
  d.value_.emplace<0>(std::move(details));
  return d;
}
OperationDetails OperationDetails::large_file_cleanup(FileCleanupOperationDetails details) {
  OperationDetails d;
  d.value_.emplace<1>(std::move(details));
  return d;
}
OperationDetails OperationDetails::duplicate_file_cleanup(FileCleanupOperationDetails details) {
  OperationDetails d;
  d.value_.emplace<2>(std::move(details));
  return d;
}
OperationDetails
OperationDetails::application_uninstall(ApplicationUninstallOperationDetails details) {
  OperationDetails d;
  d.value_.emplace<3>(std::move(details));
  return d;
}
OperationDetails OperationDetails::file_cleanup(OperationCategory category,
                                                FileCleanupOperationDetails details) {
  return category == OperationCategory::DuplicateFileCleanup
             ? duplicate_file_cleanup(std::move(details))
             : large_file_cleanup(std::move(details));
}
const DeepCleanupOperationDetails* OperationDetails::deep_cleanup_details() const {
  return std::get_if<0>(&value_);
}
const FileCleanupOperationDetails* OperationDetails::file_cleanup_details() const {
  if (const auto* d = std::get_if<1>(&value_)) return d;
  return std::get_if<2>(&value_);
}
const ApplicationUninstallOperationDetails*
OperationDetails::application_uninstall_details() const {
  return std::get_if<3>(&value_);
}

// ----- HistoryJsonWriter -----

void HistoryJsonWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(has_items_.size() * 2, ' ');
}

void HistoryJsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  newline_indent();
}

void HistoryJsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}

void HistoryJsonWriter::end_object() {
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (had) newline_indent();
  out_.push_back('}');
}

void HistoryJsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

void HistoryJsonWriter::end_array() {
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (had) newline_indent();
  out_.push_back(']');
}

void HistoryJsonWriter::key(std::string_view name) {
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  newline_indent();
  append_quoted(name);
  out_.append(": ");
  after_key_ = true;
}

void HistoryJsonWriter::string(std::string_view text) {
  before_value();
  append_quoted(text);
}

void HistoryJsonWriter::append_quoted(std::string_view text) {
  // A text that is not valid UTF-8 would make the document unreadable; it is
  // written with U+FFFD in place of the bad bytes instead.
  std::string repaired;
  if (!quillvane_platform::support::is_valid_utf8(text)) {
    repaired = quillvane_platform::support::lossy_utf8(text);
    text = repaired;
  }
  quillvane_platform::support::append_json_string(out_, text);
}

void HistoryJsonWriter::unsigned_number(std::uint64_t value) {
  before_value();
  const fmt::format_int digits(value);
  out_.append(digits.data(), digits.size());
}

void HistoryJsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void HistoryJsonWriter::null() {
  before_value();
  out_.append("null");
}

// ----- record writers -----

namespace {

void write_string_list(const std::vector<std::string>& list, HistoryJsonWriter& w) {
  w.begin_array();
  for (const auto& text : list)
    w.string(text);
  w.end_array();
}

void write_optional_string(const std::optional<std::string>& text, HistoryJsonWriter& w) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

template <class E> void write_optional_word(const std::optional<E>& value, HistoryJsonWriter& w) {
  if (value) {
    w.word(*value);
  } else {
    w.null();
  }
}

} // namespace

void write_file_cleanup_history_item(const FileCleanupHistoryItem& item, HistoryJsonWriter& w) {
  w.begin_object();
  w.key("path");
  w.string(item.path);
  w.key("status");
  w.word(item.status);
  w.end_object();
}

void write_file_cleanup_operation_details(const FileCleanupOperationDetails& details,
                                          HistoryJsonWriter& w) {
  w.begin_object();
  w.key("items");
  w.begin_array();
  for (const auto& item : details.items)
    write_file_cleanup_history_item(item, w);
  w.end_array();
  w.key("omittedItemCount");
  w.unsigned_number(details.omittedItemCount);
  w.end_object();
}

void write_cleanup_action_result(const CleanupActionResult& r, HistoryJsonWriter& w) {
  w.begin_object();
  w.key("ruleId");
  w.string(r.ruleId);
  w.key("actionKind");
  w.word(r.actionKind);
  w.key("status");
  w.word(r.status);
  w.key("reasonCode");
  write_optional_word(r.reasonCode, w);
  w.key("bytesExpected");
  w.unsigned_number(r.bytesExpected);
  w.key("releasedBytes");
  w.unsigned_number(r.releasedBytes);
  w.key("affectedItemCount");
  w.unsigned_number(r.affectedItemCount);
  w.key("failedItemCount");
  w.unsigned_number(r.failedItemCount);
  w.key("runningProcesses");
  write_string_list(r.runningProcesses, w);
  w.end_object();
}

void write_cleanup_operation_details(const CleanupOperationDetails& d, HistoryJsonWriter& w) {
  w.begin_object();
  w.key("selectedRuleIds");
  write_string_list(d.selectedRuleIds, w);
  w.key("expectedBytes");
  w.unsigned_number(d.expectedBytes);
  w.key("actions");
  w.begin_array();
  for (const auto& action : d.actions)
    write_cleanup_action_result(action, w);
  w.end_array();
  w.end_object();
}

void write_application_leftover_action_result(const ApplicationLeftoverActionResult& r,
                                              HistoryJsonWriter& w) {
  w.begin_object();
  w.key("candidateId");
  w.string(r.candidateId);
  w.key("applicationIdentifier");
  w.string(r.applicationIdentifier);
  w.key("applicationName");
  w.string(r.applicationName);
  w.key("status");
  w.word(r.status);
  w.key("reason");
  write_optional_word(r.reason, w);
  w.key("expectedBytes");
  w.unsigned_number(r.expectedBytes);
  w.key("releasedBytes");
  w.unsigned_number(r.releasedBytes);
  w.end_object();
}

void write_application_leftover_operation_details(const ApplicationLeftoverOperationDetails& d,
                                                  HistoryJsonWriter& w) {
  w.begin_object();
  w.key("candidateIds");
  write_string_list(d.candidateIds, w);
  w.key("expectedBytes");
  w.unsigned_number(d.expectedBytes);
  w.key("actions");
  w.begin_array();
  for (const auto& action : d.actions)
    write_application_leftover_action_result(action, w);
  w.end_array();
  w.end_object();
}

void write_deep_cleanup_operation_details(const DeepCleanupOperationDetails& d,
                                          HistoryJsonWriter& w) {
  w.begin_object();
  w.key("cleanup");
  if (d.cleanup) {
    write_cleanup_operation_details(*d.cleanup, w);
  } else {
    w.null();
  }
  w.key("applicationLeftovers");
  if (d.applicationLeftovers) {
    write_application_leftover_operation_details(*d.applicationLeftovers, w);
  } else {
    w.null();
  }
  w.end_object();
}

void write_application_uninstall_action_result(const ApplicationUninstallActionResult& r,
                                               HistoryJsonWriter& w) {
  w.begin_object();
  w.key("componentId");
  w.string(r.componentId);
  w.key("kind");
  w.word(r.kind);
  w.key("status");
  w.word(r.status);
  w.key("reason");
  write_optional_word(r.reason, w);
  w.key("expectedBytes");
  w.unsigned_number(r.expectedBytes);
  w.key("releasedBytes");
  w.unsigned_number(r.releasedBytes);
  w.end_object();
}

void write_application_uninstall_application_details(
    const ApplicationUninstallApplicationDetails& d, HistoryJsonWriter& w) {
  w.begin_object();
  w.key("restartRequired");
  w.boolean(d.restartRequired);
  w.key("planId");
  w.string(d.planId);
  w.key("applicationId");
  w.string(d.applicationId);
  w.key("applicationName");
  w.string(d.applicationName);
  w.key("applicationIdentifier");
  w.string(d.applicationIdentifier);
  w.key("applicationVersion");
  write_optional_string(d.applicationVersion, w);
  w.key("applicationPublisher");
  write_optional_string(d.applicationPublisher, w);
  w.key("applicationPlatform");
  w.word(d.applicationPlatform);
  w.key("installerKind");
  write_optional_word(d.installerKind, w);
  w.key("componentIds");
  write_string_list(d.componentIds, w);
  w.key("actions");
  w.begin_array();
  for (const auto& action : d.actions)
    write_application_uninstall_action_result(action, w);
  w.end_array();
  w.end_object();
}

void write_application_uninstall_operation_details(const ApplicationUninstallOperationDetails& d,
                                                   HistoryJsonWriter& w) {
  w.begin_object();
  w.key("batchId");
  w.string(d.batchId);
  w.key("applications");
  w.begin_array();
  for (const auto& app : d.applications)
    write_application_uninstall_application_details(app, w);
  w.end_array();
  w.key("restartRequired");
  w.boolean(d.restartRequired);
  w.end_object();
}

void write_operation_details(const OperationDetails& details, HistoryJsonWriter& w) {
  w.begin_object();
  w.key("type");
  w.word(details.type());
  w.key("payload");
  if (const auto* deep = details.deep_cleanup_details()) {
    write_deep_cleanup_operation_details(*deep, w);
  } else if (const auto* files = details.file_cleanup_details()) {
    write_file_cleanup_operation_details(*files, w);
  } else if (const auto* uninstall = details.application_uninstall_details()) {
    write_application_uninstall_operation_details(*uninstall, w);
  }
  w.end_object();
}

void write_operation_record(const OperationRecord& r, HistoryJsonWriter& w) {
  w.begin_object();
  w.key("schemaVersion");
  w.unsigned_number(r.schemaVersion);
  w.key("operationId");
  w.string(r.operationId);
  w.key("category");
  w.word(r.category);
  w.key("startedAtMs");
  w.unsigned_number(r.startedAtMs);
  w.key("finishedAtMs");
  w.unsigned_number(r.finishedAtMs);
  w.key("outcome");
  w.word(r.outcome);
  w.key("dryRun");
  w.boolean(r.dryRun);
  w.key("selectedItemCount");
  w.unsigned_number(r.selectedItemCount);
  w.key("affectedItemCount");
  w.unsigned_number(r.affectedItemCount);
  w.key("expectedBytes");
  w.unsigned_number(r.expectedBytes);
  w.key("releasedBytes");
  if (r.releasedBytes) {
    w.unsigned_number(*r.releasedBytes);
  } else {
    w.null();
  }
  w.key("releasedBytesIsEstimate");
  w.boolean(r.releasedBytesIsEstimate);
  w.key("failedItemCount");
  w.unsigned_number(r.failedItemCount);
  w.key("details");
  write_operation_details(r.details, w);
  w.end_object();
}

// ----- reading helpers -----

namespace {

using Kind = JsonValue::Kind;

// The members of one object, sorted into the record's known keys. Unknown
// members are skipped; whether one may repeat is the record's choice.
template <std::size_t N> class Fields {
public:
  static ReadResult<Fields> open(const JsonValue& value, std::string_view record,
                                 const std::array<std::string_view, N>& keys,
                                 bool unknown_may_repeat = false) {
    if (value.kind != Kind::Object) {
      return std::unexpected(
          fmt::format("{}: expected an object, found {}", record, json_kind_word(value.kind)));
    }
    Fields fields(record, keys);
    std::unordered_set<std::string_view> unknown;
    for (const auto& [name, member] : value.members) {
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (keys[i] == name) {
          index = i;
          break;
        }
      }
      if (index == N) {
        if (!unknown_may_repeat && !unknown.insert(name).second) {
          return std::unexpected(fmt::format("{}: key \"{}\" is given twice", record, name));
        }
        continue;
      }
      if (fields.slots_[index] != nullptr) {
        return std::unexpected(fmt::format("{}: key \"{}\" is given twice", record, name));
      }
      fields.slots_[index] = &member;
    }
    return fields;
  }

  // Fails naming the first required key (in key order) that is missing.
  ReadResult<bool> require(std::initializer_list<std::size_t> optional_indexes = {}) const {
    for (std::size_t i = 0; i < N; ++i) {
      bool optional = false;
      for (std::size_t o : optional_indexes)
        optional = optional || o == i;
      if (!optional && slots_[i] == nullptr) {
        return std::unexpected(
            fmt::format("{}: required key \"{}\" is missing", record_, keys_[i]));
      }
    }
    return true;
  }

  const JsonValue* operator[](std::size_t index) const { return slots_[index]; }
  std::string where(std::size_t index) const { return fmt::format("{}.{}", record_, keys_[index]); }

private:
  Fields(std::string_view record, const std::array<std::string_view, N>& keys)
      : record_(record), keys_(keys) {}

  std::string_view record_;
  const std::array<std::string_view, N>& keys_;
  std::array<const JsonValue*, N> slots_{};
};

std::string wrong_type(std::string_view where, std::string_view expected, const JsonValue& v) {
  return fmt::format("{}: expected {}, found {}", where, expected, json_kind_word(v.kind));
}

ReadResult<std::uint64_t> read_u64(const JsonValue& v, std::string_view where) {
  if (v.kind != Kind::Unsigned) {
    return std::unexpected(wrong_type(where, "an unsigned 64-bit integer", v));
  }
  return v.number;
}

ReadResult<std::uint32_t> read_u32(const JsonValue& v, std::string_view where) {
  if (v.kind != Kind::Unsigned || v.number > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(wrong_type(where, "an unsigned 32-bit integer", v));
  }
  return static_cast<std::uint32_t>(v.number);
}

ReadResult<bool> read_bool(const JsonValue& v, std::string_view where) {
  if (v.kind != Kind::Boolean) return std::unexpected(wrong_type(where, "true or false", v));
  return v.boolean;
}

ReadResult<std::string> read_string(const JsonValue& v, std::string_view where) {
  if (v.kind != Kind::String) return std::unexpected(wrong_type(where, "a string", v));
  return v.text;
}

ReadResult<std::optional<std::string>> read_optional_string(const JsonValue* v,
                                                            std::string_view where) {
  if (v == nullptr || v->kind == Kind::Null) return std::optional<std::string>();
  auto text = read_string(*v, where);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

template <class E> ReadResult<E> read_word(const JsonValue& v, std::string_view where) {
  if (v.kind != Kind::String) return std::unexpected(wrong_type(where, "a word (string)", v));
  if (auto value = enum_from_word<E>(v.text)) return *value;
  return std::unexpected(fmt::format("{}: unknown word \"{}\"; accepted words: {}", where, v.text,
                                     accepted_words<E>()));
}

template <class E>
ReadResult<std::optional<E>> read_optional_word(const JsonValue* v, std::string_view where) {
  if (v == nullptr || v->kind == Kind::Null) return std::optional<E>();
  auto value = read_word<E>(*v, where);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<E>(*value);
}

template <class T, class ReadElement>
ReadResult<std::vector<T>> read_list(const JsonValue& v, std::string_view where,
                                     ReadElement read_element) {
  if (v.kind != Kind::Array) return std::unexpected(wrong_type(where, "an array", v));
  std::vector<T> list;
  list.reserve(v.elements.size());
  for (const auto& element : v.elements) {
    auto item = read_element(element);
    if (!item) return std::unexpected(std::move(item.error()));
    list.push_back(std::move(*item));
  }
  return list;
}

ReadResult<std::vector<std::string>> read_string_list(const JsonValue& v, std::string_view where) {
  return read_list<std::string>(v, where,
                                [&](const JsonValue& e) { return read_string(e, where); });
}

// Assigns a read value or leaves the function with its error.
#define QV_READ(target, expr)                                                                      \
  do {                                                                                             \
    auto qv_value = (expr);                                                                        \
    if (!qv_value) return std::unexpected(std::move(qv_value.error()));                            \
    target = std::move(*qv_value);                                                                 \
  } while (0)

#define QV_OPEN(fields, value, record, keys, ...)                                                  \
  auto fields##_opened =                                                                           \
      Fields<keys.size()>::open(value, record, keys __VA_OPT__(, ) __VA_ARGS__);                   \
  if (!fields##_opened) return std::unexpected(std::move(fields##_opened.error()));                \
  const auto& fields = *fields##_opened

#define QV_REQUIRE(fields, ...)                                                                    \
  do {                                                                                             \
    auto qv_present = fields.require({__VA_ARGS__});                                               \
    if (!qv_present) return std::unexpected(std::move(qv_present.error()));                        \
  } while (0)

constexpr std::array<std::string_view, 2> kFileItemKeys{"path", "status"};
constexpr std::array<std::string_view, 2> kFileDetailsKeys{"items", "omittedItemCount"};
constexpr std::array<std::string_view, 9> kCleanupActionKeys{
    "ruleId",        "actionKind",        "status",          "reasonCode",      "bytesExpected",
    "releasedBytes", "affectedItemCount", "failedItemCount", "runningProcesses"};
constexpr std::array<std::string_view, 3> kCleanupDetailsKeys{"selectedRuleIds", "expectedBytes",
                                                              "actions"};
constexpr std::array<std::string_view, 7> kLeftoverActionKeys{
    "candidateId", "applicationIdentifier", "applicationName", "status",
    "reason",      "expectedBytes",         "releasedBytes"};
constexpr std::array<std::string_view, 3> kLeftoverDetailsKeys{"candidateIds", "expectedBytes",
                                                               "actions"};
constexpr std::array<std::string_view, 2> kDeepDetailsKeys{"cleanup", "applicationLeftovers"};
constexpr std::array<std::string_view, 6> kUninstallActionKeys{
    "componentId", "kind", "status", "reason", "expectedBytes", "releasedBytes"};
constexpr std::array<std::string_view, 11> kUninstallApplicationKeys{"restartRequired",
                                                                     "planId",
                                                                     "applicationId",
                                                                     "applicationName",
                                                                     "applicationIdentifier",
                                                                     "applicationVersion",
                                                                     "applicationPublisher",
                                                                     "applicationPlatform",
                                                                     "installerKind",
                                                                     "componentIds",
                                                                     "actions"};
constexpr std::array<std::string_view, 3> kUninstallDetailsKeys{"batchId", "applications",
                                                                "restartRequired"};
constexpr std::array<std::string_view, 2> kEnvelopeKeys{"type", "payload"};
constexpr std::array<std::string_view, 14> kRecordKeys{
    "schemaVersion",     "operationId",   "category",      "startedAtMs",
    "finishedAtMs",      "outcome",       "dryRun",        "selectedItemCount",
    "affectedItemCount", "expectedBytes", "releasedBytes", "releasedBytesIsEstimate",
    "failedItemCount",   "details"};
constexpr std::array<std::string_view, 2> kDocumentKeys{"schemaVersion", "records"};

} // namespace

// ----- record readers -----

ReadResult<FileCleanupHistoryItem> read_file_cleanup_history_item(const JsonValue& value) {
  QV_OPEN(f, value, "FileCleanupHistoryItem", kFileItemKeys);
  QV_REQUIRE(f);
  FileCleanupHistoryItem item;
  QV_READ(item.path, read_string(*f[0], f.where(0)));
  // The status is a word only: any other JSON form is refused.
  QV_READ(item.status, read_word<FileCleanupHistoryStatus>(*f[1], f.where(1)));
  return item;
}

ReadResult<FileCleanupOperationDetails>
read_file_cleanup_operation_details(const JsonValue& value) {
  QV_OPEN(f, value, "FileCleanupOperationDetails", kFileDetailsKeys);
  QV_REQUIRE(f);
  FileCleanupOperationDetails details;
  QV_READ(details.items,
          read_list<FileCleanupHistoryItem>(*f[0], f.where(0), read_file_cleanup_history_item));
  QV_READ(details.omittedItemCount, read_u64(*f[1], f.where(1)));
  return details;
}

ReadResult<CleanupActionResult> read_cleanup_action_result(const JsonValue& value) {
  QV_OPEN(f, value, "CleanupActionResult", kCleanupActionKeys);
  QV_REQUIRE(f, 3, 8);
  CleanupActionResult r;
  QV_READ(r.ruleId, read_string(*f[0], f.where(0)));
  QV_READ(r.actionKind, read_word<CleanupActionKind>(*f[1], f.where(1)));
  QV_READ(r.status, read_word<CleanupActionStatus>(*f[2], f.where(2)));
  QV_READ(r.reasonCode, read_optional_word<CleanupReasonCode>(f[3], f.where(3)));
  QV_READ(r.bytesExpected, read_u64(*f[4], f.where(4)));
  QV_READ(r.releasedBytes, read_u64(*f[5], f.where(5)));
  QV_READ(r.affectedItemCount, read_u64(*f[6], f.where(6)));
  QV_READ(r.failedItemCount, read_u64(*f[7], f.where(7)));
  // Missing means none; null is refused.
  if (f[8] != nullptr) QV_READ(r.runningProcesses, read_string_list(*f[8], f.where(8)));
  return r;
}

ReadResult<CleanupOperationDetails> read_cleanup_operation_details(const JsonValue& value) {
  QV_OPEN(f, value, "CleanupOperationDetails", kCleanupDetailsKeys);
  QV_REQUIRE(f);
  CleanupOperationDetails d;
  QV_READ(d.selectedRuleIds, read_string_list(*f[0], f.where(0)));
  QV_READ(d.expectedBytes, read_u64(*f[1], f.where(1)));
  QV_READ(d.actions, read_list<CleanupActionResult>(*f[2], f.where(2), read_cleanup_action_result));
  return d;
}

ReadResult<ApplicationLeftoverActionResult>
read_application_leftover_action_result(const JsonValue& value) {
  QV_OPEN(f, value, "ApplicationLeftoverActionResult", kLeftoverActionKeys);
  QV_REQUIRE(f, 4);
  ApplicationLeftoverActionResult r;
  QV_READ(r.candidateId, read_string(*f[0], f.where(0)));
  QV_READ(r.applicationIdentifier, read_string(*f[1], f.where(1)));
  QV_READ(r.applicationName, read_string(*f[2], f.where(2)));
  QV_READ(r.status, read_word<ApplicationLeftoverActionStatus>(*f[3], f.where(3)));
  QV_READ(r.reason, read_optional_word<ApplicationLeftoverFailureReason>(f[4], f.where(4)));
  QV_READ(r.expectedBytes, read_u64(*f[5], f.where(5)));
  QV_READ(r.releasedBytes, read_u64(*f[6], f.where(6)));
  return r;
}

ReadResult<ApplicationLeftoverOperationDetails>
read_application_leftover_operation_details(const JsonValue& value) {
  QV_OPEN(f, value, "ApplicationLeftoverOperationDetails", kLeftoverDetailsKeys);
  QV_REQUIRE(f);
  ApplicationLeftoverOperationDetails d;
  QV_READ(d.candidateIds, read_string_list(*f[0], f.where(0)));
  QV_READ(d.expectedBytes, read_u64(*f[1], f.where(1)));
  QV_READ(d.actions, read_list<ApplicationLeftoverActionResult>(
                         *f[2], f.where(2), read_application_leftover_action_result));
  return d;
}

ReadResult<DeepCleanupOperationDetails>
read_deep_cleanup_operation_details(const JsonValue& value) {
  QV_OPEN(f, value, "DeepCleanupOperationDetails", kDeepDetailsKeys);
  DeepCleanupOperationDetails d;
  if (f[0] != nullptr && f[0]->kind != Kind::Null) {
    QV_READ(d.cleanup, read_cleanup_operation_details(*f[0]));
  }
  if (f[1] != nullptr && f[1]->kind != Kind::Null) {
    QV_READ(d.applicationLeftovers, read_application_leftover_operation_details(*f[1]));
  }
  return d;
}

ReadResult<ApplicationUninstallActionResult>
read_application_uninstall_action_result(const JsonValue& value) {
  QV_OPEN(f, value, "ApplicationUninstallActionResult", kUninstallActionKeys, true);
  QV_REQUIRE(f, 3);
  ApplicationUninstallActionResult r;
  QV_READ(r.componentId, read_string(*f[0], f.where(0)));
  QV_READ(r.kind, read_word<ApplicationComponentKind>(*f[1], f.where(1)));
  QV_READ(r.status, read_word<ApplicationUninstallActionStatus>(*f[2], f.where(2)));
  QV_READ(r.reason, read_optional_word<ApplicationUninstallFailureReason>(f[3], f.where(3)));
  QV_READ(r.expectedBytes, read_u64(*f[4], f.where(4)));
  QV_READ(r.releasedBytes, read_u64(*f[5], f.where(5)));
  return r;
}

ReadResult<ApplicationUninstallApplicationDetails>
read_application_uninstall_application_details(const JsonValue& value) {
  QV_OPEN(f, value, "ApplicationUninstallApplicationDetails", kUninstallApplicationKeys, true);
  QV_REQUIRE(f, 5, 6, 8);
  ApplicationUninstallApplicationDetails d;
  QV_READ(d.restartRequired, read_bool(*f[0], f.where(0)));
  QV_READ(d.planId, read_string(*f[1], f.where(1)));
  QV_READ(d.applicationId, read_string(*f[2], f.where(2)));
  QV_READ(d.applicationName, read_string(*f[3], f.where(3)));
  QV_READ(d.applicationIdentifier, read_string(*f[4], f.where(4)));
  QV_READ(d.applicationVersion, read_optional_string(f[5], f.where(5)));
  QV_READ(d.applicationPublisher, read_optional_string(f[6], f.where(6)));
  QV_READ(d.applicationPlatform, read_word<ApplicationPlatform>(*f[7], f.where(7)));
  QV_READ(d.installerKind, read_optional_word<ApplicationInstallerKind>(f[8], f.where(8)));
  QV_READ(d.componentIds, read_string_list(*f[9], f.where(9)));
  QV_READ(d.actions, read_list<ApplicationUninstallActionResult>(
                         *f[10], f.where(10), read_application_uninstall_action_result));
  return d;
}

ReadResult<ApplicationUninstallOperationDetails>
read_application_uninstall_operation_details(const JsonValue& value) {
  QV_OPEN(f, value, "ApplicationUninstallOperationDetails", kUninstallDetailsKeys, true);
  QV_REQUIRE(f);
  ApplicationUninstallOperationDetails d;
  QV_READ(d.batchId, read_string(*f[0], f.where(0)));
  QV_READ(d.applications, read_list<ApplicationUninstallApplicationDetails>(
                              *f[1], f.where(1), read_application_uninstall_application_details));
  QV_READ(d.restartRequired, read_bool(*f[2], f.where(2)));
  return d;
}

ReadResult<OperationDetails> read_operation_details(const JsonValue& value) {
  // Either order of "type" and "payload" is read: the tree holds the payload
  // until the type is known.
  QV_OPEN(f, value, "OperationDetails", kEnvelopeKeys);
  QV_REQUIRE(f);
  OperationCategory type{};
  QV_READ(type, read_word<OperationCategory>(*f[0], f.where(0)));
  const JsonValue& payload = *f[1];
  switch (type) {
  case OperationCategory::DeepCleanup: {
    auto d = read_deep_cleanup_operation_details(payload);
    if (!d) return std::unexpected(std::move(d.error()));
    return OperationDetails::deep_cleanup(std::move(*d));
  }
  case OperationCategory::LargeFileCleanup:
  case OperationCategory::DuplicateFileCleanup: {
    auto d = read_file_cleanup_operation_details(payload);
    if (!d) return std::unexpected(std::move(d.error()));
    return OperationDetails::file_cleanup(type, std::move(*d));
  }
  case OperationCategory::ApplicationUninstall: {
    auto d = read_application_uninstall_operation_details(payload);
    if (!d) return std::unexpected(std::move(d.error()));
    return OperationDetails::application_uninstall(std::move(*d));
  }
  }
  return std::unexpected(std::string("OperationDetails: unknown type"));
}

ReadResult<OperationRecord> read_operation_record(const JsonValue& value) {
  QV_OPEN(f, value, "OperationRecord", kRecordKeys);
  QV_REQUIRE(f, 10);
  OperationRecord r;
  QV_READ(r.schemaVersion, read_u32(*f[0], f.where(0)));
  QV_READ(r.operationId, read_string(*f[1], f.where(1)));
  QV_READ(r.category, read_word<OperationCategory>(*f[2], f.where(2)));
  QV_READ(r.startedAtMs, read_u64(*f[3], f.where(3)));
  QV_READ(r.finishedAtMs, read_u64(*f[4], f.where(4)));
  QV_READ(r.outcome, read_word<OperationOutcome>(*f[5], f.where(5)));
  QV_READ(r.dryRun, read_bool(*f[6], f.where(6)));
  QV_READ(r.selectedItemCount, read_u64(*f[7], f.where(7)));
  QV_READ(r.affectedItemCount, read_u64(*f[8], f.where(8)));
  QV_READ(r.expectedBytes, read_u64(*f[9], f.where(9)));
  if (f[10] != nullptr && f[10]->kind != Kind::Null) {
    QV_READ(r.releasedBytes, read_u64(*f[10], f.where(10)));
  }
  QV_READ(r.releasedBytesIsEstimate, read_bool(*f[11], f.where(11)));
  QV_READ(r.failedItemCount, read_u64(*f[12], f.where(12)));
  QV_READ(r.details, read_operation_details(*f[13]));
  return r;
}

// ----- the document -----

std::expected<std::string, std::string>
serialize_history_document(const HistoryDocument& document) {
  try {
    // Growing a string of megabytes step by step costs more than writing it:
    // reserve about what the file-cleanup items will take.
    std::size_t estimate = 64;
    for (const auto& record : document.records) {
      estimate += 1024;
      if (const auto* files = record.details.file_cleanup_details()) {
        for (const auto& item : files->items)
          estimate += item.path.size() + 96;
      } else {
        estimate += 4096;
      }
    }
    std::string out;
    out.reserve(estimate);
    HistoryJsonWriter w(out);
    w.begin_object();
    w.key("schemaVersion");
    w.unsigned_number(document.schemaVersion);
    w.key("records");
    w.begin_array();
    for (const auto& record : document.records)
      write_operation_record(record, w);
    w.end_array();
    w.end_object();
    return out;
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
}

std::expected<HistoryDocument, std::string> parse_history_document(std::string_view bytes) {
  // Only the text decides whether it is readable: running out of memory
  // propagates instead of passing for a damaged document.
  auto tree = parse_strict_json(bytes);
  if (!tree) return std::unexpected(std::move(tree.error()));
  const JsonValue& root = *tree;
  if (root.kind == Kind::Object) {
    // The document itself is closed to additions.
    for (const auto& [name, member] : root.members) {
      if (name != kDocumentKeys[0] && name != kDocumentKeys[1]) {
        return std::unexpected(fmt::format("HistoryDocument: unknown key \"{}\"", name));
      }
    }
  }
  QV_OPEN(f, root, "HistoryDocument", kDocumentKeys);
  QV_REQUIRE(f);
  HistoryDocument document;
  QV_READ(document.schemaVersion, read_u32(*f[0], f.where(0)));
  QV_READ(document.records, read_list<OperationRecord>(*f[1], f.where(1), read_operation_record));
  return document;
}

} // namespace quillvane_core::history
