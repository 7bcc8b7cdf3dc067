#include "core/history/models.hpp"

#include "platform/support/json_text.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/reader_errors.hpp"

#include <array>
#include <exception>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <new>
#include <unordered_set>
#include <utility>

namespace quillvane_core::history {
namespace {

namespace reader_errors = quillvane_platform::support::reader_errors;

// ----- enumeration words -----

using quillvane_platform::support::enum_words;

// The older spelling of the permanent-deletion failure, still read.
constexpr std::string_view kLegacyPermanentDeleteWord = "moveToTrashFailed";

template <class E>
constexpr bool kHasLegacyDeleteWord = std::is_same_v<E, ApplicationLeftoverFailureReason> ||
                                      std::is_same_v<E, ApplicationUninstallFailureReason>;

// The accepted words in declared order, the legacy spelling just before the
// word it stands for.
template <class E> std::vector<std::string_view> accepted_words() {
  std::vector<std::string_view> words;
  for (std::string_view word : enum_words<E>()) {
    if constexpr (kHasLegacyDeleteWord<E>) {
      if (word == "permanentDeleteFailed") words.push_back(kLegacyPermanentDeleteWord);
    }
    words.push_back(word);
  }
  return words;
}

// The value of a stored word; the older spellings that reading accepts
// ("moveToTrashFailed") are accepted here too.
template <class E> std::optional<E> word_value(std::string_view word) {
  if constexpr (kHasLegacyDeleteWord<E>) {
    if (word == kLegacyPermanentDeleteWord) return E::PermanentDeleteFailed;
  }
  return quillvane_platform::support::enum_from_word<E>(word);
}

} // namespace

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

// ----- record writers -----

namespace {

void write_string_list(const std::vector<std::string>& list, JsonWriter& w) {
  w.begin_array();
  for (const auto& text : list)
    w.string(text);
  w.end_array();
}

void write_optional_string(const std::optional<std::string>& text, JsonWriter& w) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

template <class E> void write_optional_word(const std::optional<E>& value, JsonWriter& w) {
  if (value) {
    w.string(enum_word(*value));
  } else {
    w.null();
  }
}

} // namespace

void write_file_cleanup_history_item(const FileCleanupHistoryItem& item, JsonWriter& w) {
  w.begin_object();
  w.key("path");
  w.string(item.path);
  w.key("status");
  w.string(enum_word(item.status));
  w.end_object();
}

void write_file_cleanup_operation_details(const FileCleanupOperationDetails& details,
                                          JsonWriter& w) {
  w.begin_object();
  w.key("items");
  w.begin_array();
  for (const auto& item : details.items)
    write_file_cleanup_history_item(item, w);
  w.end_array();
  w.key("omittedItemCount");
  w.u64(details.omittedItemCount);
  w.end_object();
}

void write_cleanup_action_result(const CleanupActionResult& r, JsonWriter& w) {
  w.begin_object();
  w.key("ruleId");
  w.string(r.ruleId);
  w.key("actionKind");
  w.string(enum_word(r.actionKind));
  w.key("status");
  w.string(enum_word(r.status));
  w.key("reasonCode");
  write_optional_word(r.reasonCode, w);
  w.key("bytesExpected");
  w.u64(r.bytesExpected);
  w.key("releasedBytes");
  w.u64(r.releasedBytes);
  w.key("affectedItemCount");
  w.u64(r.affectedItemCount);
  w.key("failedItemCount");
  w.u64(r.failedItemCount);
  w.key("runningProcesses");
  write_string_list(r.runningProcesses, w);
  w.end_object();
}

void write_cleanup_operation_details(const CleanupOperationDetails& d, JsonWriter& w) {
  w.begin_object();
  w.key("selectedRuleIds");
  write_string_list(d.selectedRuleIds, w);
  w.key("expectedBytes");
  w.u64(d.expectedBytes);
  w.key("actions");
  w.begin_array();
  for (const auto& action : d.actions)
    write_cleanup_action_result(action, w);
  w.end_array();
  w.end_object();
}

void write_application_leftover_action_result(const ApplicationLeftoverActionResult& r,
                                              JsonWriter& w) {
  w.begin_object();
  w.key("candidateId");
  w.string(r.candidateId);
  w.key("applicationIdentifier");
  w.string(r.applicationIdentifier);
  w.key("applicationName");
  w.string(r.applicationName);
  w.key("status");
  w.string(enum_word(r.status));
  w.key("reason");
  write_optional_word(r.reason, w);
  w.key("expectedBytes");
  w.u64(r.expectedBytes);
  w.key("releasedBytes");
  w.u64(r.releasedBytes);
  w.end_object();
}

void write_application_leftover_operation_details(const ApplicationLeftoverOperationDetails& d,
                                                  JsonWriter& w) {
  w.begin_object();
  w.key("candidateIds");
  write_string_list(d.candidateIds, w);
  w.key("expectedBytes");
  w.u64(d.expectedBytes);
  w.key("actions");
  w.begin_array();
  for (const auto& action : d.actions)
    write_application_leftover_action_result(action, w);
  w.end_array();
  w.end_object();
}

void write_deep_cleanup_operation_details(const DeepCleanupOperationDetails& d, JsonWriter& w) {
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
                                               JsonWriter& w) {
  w.begin_object();
  w.key("componentId");
  w.string(r.componentId);
  w.key("kind");
  w.string(enum_word(r.kind));
  w.key("status");
  w.string(enum_word(r.status));
  w.key("reason");
  write_optional_word(r.reason, w);
  w.key("expectedBytes");
  w.u64(r.expectedBytes);
  w.key("releasedBytes");
  w.u64(r.releasedBytes);
  w.end_object();
}

void write_application_uninstall_application_details(
    const ApplicationUninstallApplicationDetails& d, JsonWriter& w) {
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
  w.string(enum_word(d.applicationPlatform));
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
                                                   JsonWriter& w) {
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

void write_operation_details(const OperationDetails& details, JsonWriter& w) {
  w.begin_object();
  w.key("type");
  w.string(enum_word(details.type()));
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

void write_operation_record(const OperationRecord& r, JsonWriter& w) {
  w.begin_object();
  w.key("schemaVersion");
  w.u64(r.schemaVersion);
  w.key("operationId");
  w.string(r.operationId);
  w.key("category");
  w.string(enum_word(r.category));
  w.key("startedAtMs");
  w.u64(r.startedAtMs);
  w.key("finishedAtMs");
  w.u64(r.finishedAtMs);
  w.key("outcome");
  w.string(enum_word(r.outcome));
  w.key("dryRun");
  w.boolean(r.dryRun);
  w.key("selectedItemCount");
  w.u64(r.selectedItemCount);
  w.key("affectedItemCount");
  w.u64(r.affectedItemCount);
  w.key("expectedBytes");
  w.u64(r.expectedBytes);
  w.key("releasedBytes");
  if (r.releasedBytes) {
    w.u64(*r.releasedBytes);
  } else {
    w.null();
  }
  w.key("releasedBytesIsEstimate");
  w.boolean(r.releasedBytesIsEstimate);
  w.key("failedItemCount");
  w.u64(r.failedItemCount);
  w.key("details");
  write_operation_details(r.details, w);
  w.end_object();
}

// ----- reading helpers -----

namespace {

using Kind = JsonValue::Kind;

// One record's field table: each key with the member it fills and how it is
// read, in key order. Reading sorts the object's members into the keys (a key
// given twice is refused; unknown members are skipped, and whether one may
// repeat is the record's choice), names the first required key that is
// missing, then reads the keys in order. A required key's reader takes the
// value; an optional key's reader takes the value or null when it is absent,
// and decides what absence and null give.
template <class T> class FieldTable {
public:
  explicit FieldTable(std::string_view record, bool unknown_may_repeat = false)
      : record_(record), unknown_may_repeat_(unknown_may_repeat) {}

  template <class M, class R> FieldTable& required(std::string_view key, M T::*member, R read) {
    fields_.push_back(Field{key, true,
                            [member, read](const JsonValue* v, std::string_view where,
                                           T& out) -> std::optional<std::string> {
                              auto value = read(*v, where);
                              if (!value) return std::move(value.error());
                              out.*member = std::move(*value);
                              return std::nullopt;
                            }});
    return *this;
  }
  template <class M, class R> FieldTable& optional(std::string_view key, M T::*member, R read) {
    fields_.push_back(Field{key, false,
                            [member, read](const JsonValue* v, std::string_view where,
                                           T& out) -> std::optional<std::string> {
                              auto value = read(v, where);
                              if (!value) return std::move(value.error());
                              out.*member = std::move(*value);
                              return std::nullopt;
                            }});
    return *this;
  }

  ReadResult<T> operator()(const JsonValue& value) const {
    auto slots = sort(value);
    if (!slots) return std::unexpected(std::move(slots.error()));
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && (*slots)[i] == nullptr) {
        return std::unexpected(reader_errors::history_missing_key_message(record_, fields_[i].key));
      }
    }
    T out{};
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const std::string where = fmt::format("{}.{}", record_, fields_[i].key);
      if (auto failed = fields_[i].read((*slots)[i], where, out)) {
        return std::unexpected(std::move(*failed));
      }
    }
    return out;
  }

private:
  struct Field {
    std::string_view key;
    bool required = true;
    std::function<std::optional<std::string>(const JsonValue*, std::string_view, T&)> read;
  };

  ReadResult<std::vector<const JsonValue*>> sort(const JsonValue& value) const {
    if (value.kind != Kind::Object) {
      return std::unexpected(
          reader_errors::history_not_an_object_message(record_, json_kind_word(value.kind)));
    }
    std::vector<const JsonValue*> slots(fields_.size(), nullptr);
    std::unordered_set<std::string_view> unknown;
    for (const auto& [name, member] : value.members) {
      std::size_t index = fields_.size();
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].key == name) {
          index = i;
          break;
        }
      }
      if (index == fields_.size()) {
        if (!unknown_may_repeat_ && !unknown.insert(name).second) {
          return std::unexpected(reader_errors::history_repeated_key_message(record_, name));
        }
        continue;
      }
      if (slots[index] != nullptr) {
        return std::unexpected(reader_errors::history_repeated_key_message(record_, name));
      }
      slots[index] = &member;
    }
    return slots;
  }

  std::string_view record_;
  bool unknown_may_repeat_ = false;
  std::vector<Field> fields_;
};

std::string wrong_type(std::string_view where, std::string_view expected, const JsonValue& v) {
  return reader_errors::history_wrong_type_message(where, expected, json_kind_word(v.kind));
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
  if (auto value = word_value<E>(v.text)) return *value;
  return std::unexpected(
      reader_errors::history_unknown_word_message(where, v.text, accepted_words<E>()));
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

// Absent or null gives none; anything else must be an unsigned number.
ReadResult<std::optional<std::uint64_t>> read_optional_u64(const JsonValue* v,
                                                           std::string_view where) {
  if (v == nullptr || v->kind == Kind::Null) return std::optional<std::uint64_t>();
  auto number = read_u64(*v, where);
  if (!number) return std::unexpected(std::move(number.error()));
  return std::optional<std::uint64_t>(*number);
}

// Absent gives an empty list; null is refused.
ReadResult<std::vector<std::string>> read_absent_or_string_list(const JsonValue* v,
                                                                std::string_view where) {
  if (v == nullptr) return std::vector<std::string>();
  return read_string_list(*v, where);
}

// A list of records read by a field table.
template <class T> auto list_of(const FieldTable<T>& table) {
  return [&table](const JsonValue& v, std::string_view where) {
    return read_list<T>(v, where, table);
  };
}

// A nested record where absence and null give none.
template <class T> auto optional_record(ReadResult<T> (*read)(const JsonValue&)) {
  return [read](const JsonValue* v, std::string_view) -> ReadResult<std::optional<T>> {
    if (v == nullptr || v->kind == Kind::Null) return std::optional<T>();
    auto record = read(*v);
    if (!record) return std::unexpected(std::move(record.error()));
    return std::optional<T>(std::move(*record));
  };
}

const FieldTable<FileCleanupHistoryItem>& file_item_table() {
  using T = FileCleanupHistoryItem;
  // The status is a word only: any other JSON form is refused.
  static const auto kTable =
      FieldTable<T>("FileCleanupHistoryItem")
          .required("path", &T::path, read_string)
          .required("status", &T::status, read_word<FileCleanupHistoryStatus>);
  return kTable;
}

const FieldTable<FileCleanupOperationDetails>& file_details_table() {
  using T = FileCleanupOperationDetails;
  static const auto kTable = FieldTable<T>("FileCleanupOperationDetails")
                                 .required("items", &T::items, list_of(file_item_table()))
                                 .required("omittedItemCount", &T::omittedItemCount, read_u64);
  return kTable;
}

const FieldTable<CleanupActionResult>& cleanup_action_table() {
  using T = CleanupActionResult;
  static const auto kTable =
      FieldTable<T>("CleanupActionResult")
          .required("ruleId", &T::ruleId, read_string)
          .required("actionKind", &T::actionKind, read_word<CleanupActionKind>)
          .required("status", &T::status, read_word<CleanupActionStatus>)
          .optional("reasonCode", &T::reasonCode, read_optional_word<CleanupReasonCode>)
          .required("bytesExpected", &T::bytesExpected, read_u64)
          .required("releasedBytes", &T::releasedBytes, read_u64)
          .required("affectedItemCount", &T::affectedItemCount, read_u64)
          .required("failedItemCount", &T::failedItemCount, read_u64)
          .optional("runningProcesses", &T::runningProcesses, read_absent_or_string_list);
  return kTable;
}

const FieldTable<CleanupOperationDetails>& cleanup_details_table() {
  using T = CleanupOperationDetails;
  static const auto kTable = FieldTable<T>("CleanupOperationDetails")
                                 .required("selectedRuleIds", &T::selectedRuleIds, read_string_list)
                                 .required("expectedBytes", &T::expectedBytes, read_u64)
                                 .required("actions", &T::actions, list_of(cleanup_action_table()));
  return kTable;
}

const FieldTable<ApplicationLeftoverActionResult>& leftover_action_table() {
  using T = ApplicationLeftoverActionResult;
  static const auto kTable =
      FieldTable<T>("ApplicationLeftoverActionResult")
          .required("candidateId", &T::candidateId, read_string)
          .required("applicationIdentifier", &T::applicationIdentifier, read_string)
          .required("applicationName", &T::applicationName, read_string)
          .required("status", &T::status, read_word<ApplicationLeftoverActionStatus>)
          .optional("reason", &T::reason, read_optional_word<ApplicationLeftoverFailureReason>)
          .required("expectedBytes", &T::expectedBytes, read_u64)
          .required("releasedBytes", &T::releasedBytes, read_u64);
  return kTable;
}

const FieldTable<ApplicationLeftoverOperationDetails>& leftover_details_table() {
  using T = ApplicationLeftoverOperationDetails;
  static const auto kTable =
      FieldTable<T>("ApplicationLeftoverOperationDetails")
          .required("candidateIds", &T::candidateIds, read_string_list)
          .required("expectedBytes", &T::expectedBytes, read_u64)
          .required("actions", &T::actions, list_of(leftover_action_table()));
  return kTable;
}

const FieldTable<ApplicationUninstallActionResult>& uninstall_action_table() {
  using T = ApplicationUninstallActionResult;
  static const auto kTable =
      FieldTable<T>("ApplicationUninstallActionResult", true)
          .required("componentId", &T::componentId, read_string)
          .required("kind", &T::kind, read_word<ApplicationComponentKind>)
          .required("status", &T::status, read_word<ApplicationUninstallActionStatus>)
          .optional("reason", &T::reason, read_optional_word<ApplicationUninstallFailureReason>)
          .required("expectedBytes", &T::expectedBytes, read_u64)
          .required("releasedBytes", &T::releasedBytes, read_u64);
  return kTable;
}

const FieldTable<ApplicationUninstallApplicationDetails>& uninstall_application_table() {
  using T = ApplicationUninstallApplicationDetails;
  static const auto kTable =
      FieldTable<T>("ApplicationUninstallApplicationDetails", true)
          .required("restartRequired", &T::restartRequired, read_bool)
          .required("planId", &T::planId, read_string)
          .required("applicationId", &T::applicationId, read_string)
          .required("applicationName", &T::applicationName, read_string)
          .required("applicationIdentifier", &T::applicationIdentifier, read_string)
          .optional("applicationVersion", &T::applicationVersion, read_optional_string)
          .optional("applicationPublisher", &T::applicationPublisher, read_optional_string)
          .required("applicationPlatform", &T::applicationPlatform, read_word<ApplicationPlatform>)
          .optional("installerKind", &T::installerKind,
                    read_optional_word<ApplicationInstallerKind>)
          .required("componentIds", &T::componentIds, read_string_list)
          .required("actions", &T::actions, list_of(uninstall_action_table()));
  return kTable;
}

const FieldTable<ApplicationUninstallOperationDetails>& uninstall_details_table() {
  using T = ApplicationUninstallOperationDetails;
  static const auto kTable =
      FieldTable<T>("ApplicationUninstallOperationDetails", true)
          .required("batchId", &T::batchId, read_string)
          .required("applications", &T::applications, list_of(uninstall_application_table()))
          .required("restartRequired", &T::restartRequired, read_bool);
  return kTable;
}

// The envelope of the details: the tree holds the payload until the type is
// known, so either order of "type" and "payload" is read.
struct DetailsEnvelope {
  OperationCategory type{};
  const JsonValue* payload = nullptr;
};

const FieldTable<DetailsEnvelope>& envelope_table() {
  using T = DetailsEnvelope;
  static const auto kTable =
      FieldTable<T>("OperationDetails")
          .required("type", &T::type, read_word<OperationCategory>)
          .required("payload", &T::payload,
                    [](const JsonValue& v, std::string_view) -> ReadResult<const JsonValue*> {
                      return &v;
                    });
  return kTable;
}

} // namespace

// ----- record readers -----

ReadResult<FileCleanupHistoryItem> read_file_cleanup_history_item(const JsonValue& value) {
  return file_item_table()(value);
}

ReadResult<FileCleanupOperationDetails>
read_file_cleanup_operation_details(const JsonValue& value) {
  return file_details_table()(value);
}

ReadResult<CleanupActionResult> read_cleanup_action_result(const JsonValue& value) {
  return cleanup_action_table()(value);
}

ReadResult<CleanupOperationDetails> read_cleanup_operation_details(const JsonValue& value) {
  return cleanup_details_table()(value);
}

ReadResult<ApplicationLeftoverActionResult>
read_application_leftover_action_result(const JsonValue& value) {
  return leftover_action_table()(value);
}

ReadResult<ApplicationLeftoverOperationDetails>
read_application_leftover_operation_details(const JsonValue& value) {
  return leftover_details_table()(value);
}

ReadResult<DeepCleanupOperationDetails>
read_deep_cleanup_operation_details(const JsonValue& value) {
  using T = DeepCleanupOperationDetails;
  static const auto kTable =
      FieldTable<T>("DeepCleanupOperationDetails")
          .optional("cleanup", &T::cleanup, optional_record(&read_cleanup_operation_details))
          .optional("applicationLeftovers", &T::applicationLeftovers,
                    optional_record(&read_application_leftover_operation_details));
  return kTable(value);
}

ReadResult<ApplicationUninstallActionResult>
read_application_uninstall_action_result(const JsonValue& value) {
  return uninstall_action_table()(value);
}

ReadResult<ApplicationUninstallApplicationDetails>
read_application_uninstall_application_details(const JsonValue& value) {
  return uninstall_application_table()(value);
}

ReadResult<ApplicationUninstallOperationDetails>
read_application_uninstall_operation_details(const JsonValue& value) {
  return uninstall_details_table()(value);
}

ReadResult<OperationDetails> read_operation_details(const JsonValue& value) {
  auto envelope = envelope_table()(value);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  const JsonValue& payload = *envelope->payload;
  switch (envelope->type) {
  case OperationCategory::DeepCleanup: {
    auto d = read_deep_cleanup_operation_details(payload);
    if (!d) return std::unexpected(std::move(d.error()));
    return OperationDetails::deep_cleanup(std::move(*d));
  }
  case OperationCategory::LargeFileCleanup:
  case OperationCategory::DuplicateFileCleanup: {
    auto d = read_file_cleanup_operation_details(payload);
    if (!d) return std::unexpected(std::move(d.error()));
    return OperationDetails::file_cleanup(envelope->type, std::move(*d));
  }
  case OperationCategory::ApplicationUninstall: {
    auto d = read_application_uninstall_operation_details(payload);
    if (!d) return std::unexpected(std::move(d.error()));
    return OperationDetails::application_uninstall(std::move(*d));
  }
  }
  return std::unexpected(reader_errors::history_unknown_type_message("OperationDetails"));
}

ReadResult<OperationRecord> read_operation_record(const JsonValue& value) {
  using T = OperationRecord;
  static const auto kTable =
      FieldTable<T>("OperationRecord")
          .required("schemaVersion", &T::schemaVersion, read_u32)
          .required("operationId", &T::operationId, read_string)
          .required("category", &T::category, read_word<OperationCategory>)
          .required("startedAtMs", &T::startedAtMs, read_u64)
          .required("finishedAtMs", &T::finishedAtMs, read_u64)
          .required("outcome", &T::outcome, read_word<OperationOutcome>)
          .required("dryRun", &T::dryRun, read_bool)
          .required("selectedItemCount", &T::selectedItemCount, read_u64)
          .required("affectedItemCount", &T::affectedItemCount, read_u64)
          .required("expectedBytes", &T::expectedBytes, read_u64)
          .optional("releasedBytes", &T::releasedBytes, read_optional_u64)
          .required("releasedBytesIsEstimate", &T::releasedBytesIsEstimate, read_bool)
          .required("failedItemCount", &T::failedItemCount, read_u64)
          .required("details", &T::details,
                    [](const JsonValue& v, std::string_view) { return read_operation_details(v); });
  return kTable(value);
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
    auto w = JsonWriter::document();
    w.reserve(estimate);
    w.begin_object();
    w.key("schemaVersion");
    w.u64(document.schemaVersion);
    w.key("records");
    w.begin_array();
    for (const auto& record : document.records)
      write_operation_record(record, w);
    w.end_array();
    w.end_object();
    return w.take();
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
      if (name != "schemaVersion" && name != "records") {
        return std::unexpected(reader_errors::history_unknown_key_message("HistoryDocument", name));
      }
    }
  }
  using T = HistoryDocument;
  static const auto kTable =
      FieldTable<T>("HistoryDocument")
          .required("schemaVersion", &T::schemaVersion, read_u32)
          .required("records", &T::records, [](const JsonValue& v, std::string_view where) {
            return read_list<OperationRecord>(v, where, read_operation_record);
          });
  auto document = kTable(root);
  if (!document) return std::unexpected(std::move(document.error()));
  return document;
}

} // namespace quillvane_core::history
