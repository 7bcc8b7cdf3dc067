/*
 * Writes and reads the history document as JSON. Each record type's keys are declared once in a
 * RecordMapping specialization. write_record walks those declarations to write, and the reader
 * turns the same declarations into a FieldTable, built once per type, that sorts an object's
 * members into slots, checks the required keys and reads each one with a reader chosen by the
 * member's C++ type. OperationDetails holds one of four alternatives and travels inside an
 * envelope of a type word and a payload; while reading, the payload stays a raw tree until the
 * type is known. Enumeration words also accept a legacy spelling of the permanent-deletion
 * failure.
 */
#include "core/history/models.hpp"

#include "platform/support/json_text.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/reader_errors.hpp"
#include "platform/support/record_mapping.hpp"

#include <array>
#include <concepts>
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

// A reading error's text names the key or the word at fault.
template <class T> using ReadResult = std::expected<T, std::string>;

// ----- enumeration words -----

using quillvane_platform::support::enum_words;

// The older spelling of the permanent-deletion failure, still read.
constexpr std::string_view kLegacyPermanentDeleteWord = "moveToTrashFailed";

// Only the two failure-reason enumerations carry the legacy spelling; every other enumeration
// reads its own words only.
template <class E>
constexpr bool kHasLegacyDeleteWord = std::is_same_v<E, ApplicationLeftoverFailureReason> ||
                                      std::is_same_v<E, ApplicationUninstallFailureReason>;

// The accepted words in declared order, the legacy spelling just before the
// word it stands for.
template <class E> std::vector<std::string_view> accepted_words() {
  // This list exists for error messages. Example: declared words "a", "permanentDeleteFailed"
  // become "a", "moveToTrashFailed", "permanentDeleteFailed".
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
    // The legacy word is matched before the regular lookup and maps to the same value as the new
    // spelling.
    if (word == kLegacyPermanentDeleteWord) return E::PermanentDeleteFailed;
  }
  return quillvane_platform::support::enum_from_word<E>(word);
}

} // namespace

// ----- OperationDetails -----

OperationDetails OperationDetails::deep_cleanup(DeepCleanupOperationDetails details) {
  // The variant indices used by these factories and getters are 0 deep cleanup, 1 large files, 2
  // duplicates and 3 uninstall; a factory and its getter must agree on the index.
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
// Any category other than DuplicateFileCleanup gives the large-file alternative.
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
  // Both file alternatives come back through this one getter, so only type() tells large-file
  // details from duplicate details.
  if (const auto* d = std::get_if<1>(&value_)) return d;
  return std::get_if<2>(&value_);
}
const ApplicationUninstallOperationDetails*
OperationDetails::application_uninstall_details() const {
  return std::get_if<3>(&value_);
}

// ----- the mappings: each record's keys, once, for the writer and the reader -----

namespace {

namespace support = quillvane_platform::support;

// The envelope of the details: the type's word, then the payload. Written
// with the details as the payload; read with the payload's tree, which waits
// until the type is known, so either order of "type" and "payload" is read.
template <class Payload> struct DetailsEnvelope {
  // The payload is a DetailsPayload when writing and a const JsonValue* when reading; one mapping
  // serves both forms.
  OperationCategory type{};
  Payload payload{};
};

// The payload of the details as written: the alternative the type holds.
struct DetailsPayload {
  // This pointer does not own the details and refers to them for the duration of one write only.
  const OperationDetails* details = nullptr;
};

} // namespace

} // namespace quillvane_core::history

namespace quillvane_platform::support {

namespace h = quillvane_core::history;

template <> struct RecordMapping<h::FileCleanupHistoryItem> {
  using T = h::FileCleanupHistoryItem;
  static constexpr std::string_view kName = "FileCleanupHistoryItem";
  template <class Io> static void map(Io& io) {
    // The order of these calls is the order in which the reader reads the keys, and so which error
    // it reports first.
    io.required("path", &T::path);
    // The status is a word only: any other JSON form is refused.
    io.required("status", &T::status);
  }
};

template <> struct RecordMapping<h::FileCleanupOperationDetails> {
  using T = h::FileCleanupOperationDetails;
  static constexpr std::string_view kName = "FileCleanupOperationDetails";
  template <class Io> static void map(Io& io) {
    io.required("items", &T::items);
    io.required("omittedItemCount", &T::omittedItemCount);
  }
};

template <> struct RecordMapping<h::CleanupActionResult> {
  using T = h::CleanupActionResult;
  static constexpr std::string_view kName = "CleanupActionResult";
  template <class Io> static void map(Io& io) {
    io.required("ruleId", &T::ruleId);
    io.required("actionKind", &T::actionKind);
    io.required("status", &T::status);
    // Keys declared as optional read as none when they are absent or null; absent_reader requires
    // such a member to be an optional or a list.
    io.optional("reasonCode", &T::reasonCode);
    io.required("bytesExpected", &T::bytesExpected);
    io.required("releasedBytes", &T::releasedBytes);
    io.required("affectedItemCount", &T::affectedItemCount);
    io.required("failedItemCount", &T::failedItemCount);
    io.optional("runningProcesses", &T::runningProcesses);
  }
};

template <> struct RecordMapping<h::CleanupOperationDetails> {
  using T = h::CleanupOperationDetails;
  static constexpr std::string_view kName = "CleanupOperationDetails";
  template <class Io> static void map(Io& io) {
    io.required("selectedRuleIds", &T::selectedRuleIds);
    io.required("expectedBytes", &T::expectedBytes);
    io.required("actions", &T::actions);
  }
};

template <> struct RecordMapping<h::ApplicationLeftoverActionResult> {
  using T = h::ApplicationLeftoverActionResult;
  static constexpr std::string_view kName = "ApplicationLeftoverActionResult";
  template <class Io> static void map(Io& io) {
    io.required("candidateId", &T::candidateId);
    io.required("applicationIdentifier", &T::applicationIdentifier);
    io.required("applicationName", &T::applicationName);
    io.required("status", &T::status);
    io.optional("reason", &T::reason);
    io.required("expectedBytes", &T::expectedBytes);
    io.required("releasedBytes", &T::releasedBytes);
  }
};

template <> struct RecordMapping<h::ApplicationLeftoverOperationDetails> {
  using T = h::ApplicationLeftoverOperationDetails;
  static constexpr std::string_view kName = "ApplicationLeftoverOperationDetails";
  template <class Io> static void map(Io& io) {
    io.required("candidateIds", &T::candidateIds);
    io.required("expectedBytes", &T::expectedBytes);
    io.required("actions", &T::actions);
  }
};

template <> struct RecordMapping<h::DeepCleanupOperationDetails> {
  using T = h::DeepCleanupOperationDetails;
  static constexpr std::string_view kName = "DeepCleanupOperationDetails";
  template <class Io> static void map(Io& io) {
    // Both sections are optional, so a deep-cleanup record may carry neither of them.
    io.optional("cleanup", &T::cleanup);
    io.optional("applicationLeftovers", &T::applicationLeftovers);
  }
};

template <> struct RecordMapping<h::ApplicationUninstallActionResult> {
  using T = h::ApplicationUninstallActionResult;
  static constexpr std::string_view kName = "ApplicationUninstallActionResult";
  template <class Io> static void map(Io& io) {
    io.required("componentId", &T::componentId);
    io.required("kind", &T::kind);
    io.required("status", &T::status);
    io.optional("reason", &T::reason);
    io.required("expectedBytes", &T::expectedBytes);
    io.required("releasedBytes", &T::releasedBytes);
  }
};

template <> struct RecordMapping<h::ApplicationUninstallApplicationDetails> {
  using T = h::ApplicationUninstallApplicationDetails;
  static constexpr std::string_view kName = "ApplicationUninstallApplicationDetails";
  template <class Io> static void map(Io& io) {
    io.required("restartRequired", &T::restartRequired);
    io.required("planId", &T::planId);
    io.required("applicationId", &T::applicationId);
    io.required("applicationName", &T::applicationName);
    io.required("applicationIdentifier", &T::applicationIdentifier);
    io.optional("applicationVersion", &T::applicationVersion);
    io.optional("applicationPublisher", &T::applicationPublisher);
    io.required("applicationPlatform", &T::applicationPlatform);
    io.optional("installerKind", &T::installerKind);
    io.required("componentIds", &T::componentIds);
    io.required("actions", &T::actions);
  }
};

template <> struct RecordMapping<h::ApplicationUninstallOperationDetails> {
  using T = h::ApplicationUninstallOperationDetails;
  static constexpr std::string_view kName = "ApplicationUninstallOperationDetails";
  template <class Io> static void map(Io& io) {
    io.required("batchId", &T::batchId);
    io.required("applications", &T::applications);
    io.required("restartRequired", &T::restartRequired);
  }
};

// Whichever order "type" and "payload" appear in, both are sorted into slots before any value is
// read.
template <class Payload> struct RecordMapping<h::DetailsEnvelope<Payload>> {
  using T = h::DetailsEnvelope<Payload>;
  static constexpr std::string_view kName = "OperationDetails";
  template <class Io> static void map(Io& io) {
    io.required("type", &T::type);
    io.required("payload", &T::payload);
  }
};

template <> struct RecordMapping<h::OperationRecord> {
  using T = h::OperationRecord;
  static constexpr std::string_view kName = "OperationRecord";
  template <class Io> static void map(Io& io) {
    io.required("schemaVersion", &T::schemaVersion);
    io.required("operationId", &T::operationId);
    io.required("category", &T::category);
    io.required("startedAtMs", &T::startedAtMs);
    io.required("finishedAtMs", &T::finishedAtMs);
    io.required("outcome", &T::outcome);
    io.required("dryRun", &T::dryRun);
    io.required("selectedItemCount", &T::selectedItemCount);
    io.required("affectedItemCount", &T::affectedItemCount);
    io.required("expectedBytes", &T::expectedBytes);
    // Unlike the other totals, releasedBytes may be absent or null.
    io.optional("releasedBytes", &T::releasedBytes);
    io.required("releasedBytesIsEstimate", &T::releasedBytesIsEstimate);
    io.required("failedItemCount", &T::failedItemCount);
    io.required("details", &T::details);
  }
};

template <> struct RecordMapping<h::HistoryDocument> {
  using T = h::HistoryDocument;
  static constexpr std::string_view kName = "HistoryDocument";
  template <class Io> static void map(Io& io) {
    io.required("schemaVersion", &T::schemaVersion);
    io.required("records", &T::records);
  }
};

} // namespace quillvane_platform::support

namespace quillvane_core::history {

// ----- the writers -----

namespace {

// The first alternative found is the one written. The envelope's type word, taken from
// details.type(), tells the reader which record the payload is.
void write_json_value(JsonWriter& w, const DetailsPayload& payload) {
  const OperationDetails& details = *payload.details;
  if (const auto* deep = details.deep_cleanup_details()) {
    support::write_record(w, *deep);
  } else if (const auto* files = details.file_cleanup_details()) {
    support::write_record(w, *files);
  } else if (const auto* uninstall = details.application_uninstall_details()) {
    support::write_record(w, *uninstall);
  }
}

} // namespace

// Found by the record writer for the details member of OperationRecord (by
// argument-dependent lookup, so here and not in the unnamed namespace).
static void write_json_value(JsonWriter& w, const OperationDetails& details) {
  // The payload refers to the details themselves, and write_record finishes before this call
  // returns.
  support::write_record(w, DetailsEnvelope<DetailsPayload>{details.type(), {&details}});
}

// These named writers let other writers emit a single record through the same mappings.
void write_cleanup_action_result(JsonWriter& w, const CleanupActionResult& result) {
  support::write_record(w, result);
}

void write_application_leftover_action_result(JsonWriter& w,
                                              const ApplicationLeftoverActionResult& result) {
  support::write_record(w, result);
}

void write_application_uninstall_action_result(JsonWriter& w,
                                               const ApplicationUninstallActionResult& result) {
  support::write_record(w, result);
}

void write_operation_record(JsonWriter& w, const OperationRecord& record) {
  support::write_record(w, record);
}

void write_operation_record_list(JsonWriter& w, const std::vector<OperationRecord>& records) {
  support::write_record_list(w, records);
}

// ----- the reader -----

namespace {

using Kind = JsonValue::Kind;

// The uninstall records let an unknown key repeat; every other record refuses
// a repeat of any key.
template <class T> constexpr bool kUnknownKeyMayRepeat = false;
// The three uninstall records tolerate an unknown key that appears more than once; a known key
// given twice is still refused for them.
template <> constexpr bool kUnknownKeyMayRepeat<ApplicationUninstallActionResult> = true;
template <> constexpr bool kUnknownKeyMayRepeat<ApplicationUninstallApplicationDetails> = true;
template <> constexpr bool kUnknownKeyMayRepeat<ApplicationUninstallOperationDetails> = true;

// One record's field table, built from its mapping: each key with the member
// it fills and how it is read, in key order. Reading sorts the object's
// members into the keys (a key given twice is refused; unknown members are
// skipped, and whether one may repeat is the record's choice, or the record
// refuses them outright), names the first required key that is missing, then
// reads the keys in order. A required key's reader takes the value; an
// optional key's reader takes the value or null when it is absent, and
// decides what absence and null give.
template <class T> class FieldTable {
public:
  // refuse_unknown is set only for HistoryDocument, as table() shows; every other record skips its
  // unknown keys.
  FieldTable(std::string_view record, bool unknown_may_repeat, bool refuse_unknown)
      : record_(record), unknown_may_repeat_(unknown_may_repeat), refuse_unknown_(refuse_unknown) {}

  // A required reader dereferences its slot without a null check, which holds because operator()
  // refuses a missing required key before any reader runs.
  template <class M, class R> void required(std::string_view key, M T::*member, R read) {
    fields_.push_back(Field{key, true,
                            [member, read](const JsonValue* v, std::string_view where,
                                           T& out) -> std::optional<std::string> {
                              auto value = read(*v, where);
                              if (!value) return std::move(value.error());
                              out.*member = std::move(*value);
                              return std::nullopt;
                            }});
  }
  // An optional reader gets the slot's pointer, which is null when the key is absent.
  template <class M, class R> void optional(std::string_view key, M T::*member, R read) {
    fields_.push_back(Field{key, false,
                            [member, read](const JsonValue* v, std::string_view where,
                                           T& out) -> std::optional<std::string> {
                              auto value = read(v, where);
                              if (!value) return std::move(value.error());
                              out.*member = std::move(*value);
                              return std::nullopt;
                            }});
  }

  // Checks run in a fixed order: refused unknown keys, then not-an-object and repeated keys, then
  // missing required keys, then each value in key order. Example: an object lacking "operationId"
  // whose "schemaVersion" has the wrong type reports the missing key.
  ReadResult<T> operator()(const JsonValue& value) const {
    if (auto unknown = refused_unknown(value)) return std::unexpected(std::move(*unknown));
    auto slots = sort(value);
    if (!slots) return std::unexpected(std::move(slots.error()));
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && (*slots)[i] == nullptr) {
        return std::unexpected(reader_errors::history_missing_key_message(record_, fields_[i].key));
      }
    }
    T out{};
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      // The location reads, for example, "OperationRecord.startedAtMs" and names where a value
      // failed.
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

  // A linear search over the few declared keys that answers fields_.size() when the name is not
  // among them.
  std::size_t index_of(std::string_view name) const {
    std::size_t index = 0;
    while (index < fields_.size() && fields_[index].key != name)
      ++index;
    return index;
  }

  // A record closed to additions names its first unknown key before anything else.
  std::optional<std::string> refused_unknown(const JsonValue& value) const {
    // A value that is not an object passes here, so that sort reports it as not an object.
    if (!refuse_unknown_ || value.kind != Kind::Object) return std::nullopt;
    for (const auto& [name, member] : value.members) {
      if (index_of(name) == fields_.size()) {
        return reader_errors::history_unknown_key_message(record_, name);
      }
    }
    return std::nullopt;
  }

  ReadResult<std::vector<const JsonValue*>> sort(const JsonValue& value) const {
    if (value.kind != Kind::Object) {
      return std::unexpected(
          reader_errors::history_not_an_object_message(record_, json_kind_word(value.kind)));
    }
    std::vector<const JsonValue*> slots(fields_.size(), nullptr);
    // Unknown names are remembered only to catch their repeats. The views point into value's
    // members, which outlive this call.
    std::unordered_set<std::string_view> unknown;
    for (const auto& [name, member] : value.members) {
      const std::size_t index = index_of(name);
      if (index == fields_.size()) {
        if (!unknown_may_repeat_ && !unknown.insert(name).second) {
          return std::unexpected(reader_errors::history_repeated_key_message(record_, name));
        }
        continue;
      }
      // A declared key given twice is refused whatever the record allows for unknown keys.
      if (slots[index] != nullptr) {
        return std::unexpected(reader_errors::history_repeated_key_message(record_, name));
      }
      slots[index] = &member;
    }
    return slots;
  }

  std::string_view record_;
  bool unknown_may_repeat_ = false;
  bool refuse_unknown_ = false;
  std::vector<Field> fields_;
};

std::string wrong_type(std::string_view where, std::string_view expected, const JsonValue& v) {
  return reader_errors::history_wrong_type_message(where, expected, json_kind_word(v.kind));
}

ReadResult<std::uint64_t> read_u64(const JsonValue& v, std::string_view where) {
  // Only the Unsigned kind is accepted, so a negative, fractional or quoted number is refused.
  if (v.kind != Kind::Unsigned) {
    return std::unexpected(wrong_type(where, "an unsigned 64-bit integer", v));
  }
  return v.number;
}

ReadResult<std::uint32_t> read_u32(const JsonValue& v, std::string_view where) {
  // Example: 4294967296 is one above the 32-bit maximum and is refused with the wrong-type
  // message.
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

template <class E> ReadResult<E> read_word(const JsonValue& v, std::string_view where) {
  if (v.kind != Kind::String) return std::unexpected(wrong_type(where, "a word (string)", v));
  // The legacy spelling is accepted here through word_value; a failure lists the accepted words.
  if (auto value = word_value<E>(v.text)) return *value;
  return std::unexpected(
      reader_errors::history_unknown_word_message(where, v.text, accepted_words<E>()));
}

template <class T, class ReadElement>
ReadResult<std::vector<T>> read_list(const JsonValue& v, std::string_view where,
                                     ReadElement read_element) {
  // Reading stops at the first bad element and returns that element's error unchanged.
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

ReadResult<OperationDetails> read_operation_details(const JsonValue& value);

// Declared ahead of value_reader so that nested records and lists of records can refer back to the
// reader they are part of.
template <class T> const FieldTable<T>& table();

template <class T> ReadResult<T> read_record(const JsonValue& value) {
  return table<T>()(value);
}

// How a required member of type M is read, by its type.
template <class M> auto value_reader() {
  using support::detail::kIsList;
  // The branch order matters: a list of strings must be matched before the generic list branch,
  // which would read each element as a record.
  if constexpr (std::same_as<M, std::string>) {
    return &read_string;
  } else if constexpr (std::same_as<M, bool>) {
    return &read_bool;
  } else if constexpr (std::same_as<M, std::uint64_t>) {
    return &read_u64;
  } else if constexpr (std::same_as<M, std::uint32_t>) {
    return &read_u32;
  } else if constexpr (support::WordedEnum<M>) {
    return &read_word<M>;
  } else if constexpr (std::same_as<M, const JsonValue*>) {
    // A tree read later, once what it holds is known.
    return [](const JsonValue& v, std::string_view) -> ReadResult<const JsonValue*> { return &v; };
  } else if constexpr (std::same_as<M, OperationDetails>) {
    return [](const JsonValue& v, std::string_view) { return read_operation_details(v); };
  } else if constexpr (std::same_as<M, std::vector<std::string>>) {
    return [](const JsonValue& v, std::string_view where) {
      return read_list<std::string>(v, where,
                                    [&](const JsonValue& e) { return read_string(e, where); });
    };
  } else if constexpr (kIsList<M>) {
    using Element = typename M::value_type;
    return [](const JsonValue& v, std::string_view where) {
      return read_list<Element>(v, where, &read_record<Element>);
    };
  } else {
    static_assert(support::MappedRecord<M>);
    return [](const JsonValue& v, std::string_view) { return read_record<M>(v); };
  }
}

// How an optional member is read: absence and null give none for an optional
// value; a list that is absent is empty, and null is refused.
template <class M> auto absent_reader() {
  if constexpr (support::detail::kIsOptional<M>) {
    using Inner = typename M::value_type;
    return [](const JsonValue* v, std::string_view where) -> ReadResult<M> {
      // For an optional value, absence and JSON null both give none; any other value goes through
      // the required reader of the inner type.
      if (v == nullptr || v->kind == Kind::Null) return M();
      auto value = value_reader<Inner>()(*v, where);
      if (!value) return std::unexpected(std::move(value.error()));
      return M(std::move(*value));
    };
  } else {
    static_assert(support::detail::kIsList<M>);
    return [](const JsonValue* v, std::string_view where) -> ReadResult<M> {
      // An absent list reads as empty, while null reaches the list reader and is refused as not an
      // array.
      if (v == nullptr) return M();
      return value_reader<M>()(*v, where);
    };
  }
}

// Builds the field table of a record from its mapping.
template <class T> struct TableBuilder {
  FieldTable<T>& table;
  template <class M> void required(std::string_view key, M T::*member) {
    table.required(key, member, value_reader<M>());
  }
  template <class M> void optional(std::string_view key, M T::*member) {
    table.optional(key, member, absent_reader<M>());
  }
};

template <class T> const FieldTable<T>& table() {
  // The table is built once per record type as a function-local static and then shared by every
  // read; the builder passes itself as the Io object to the mapping.
  static const FieldTable<T> kTable = [] {
    // The document itself is closed to additions.
    FieldTable<T> built(support::RecordMapping<T>::kName, kUnknownKeyMayRepeat<T>,
                        std::same_as<T, HistoryDocument>);
    TableBuilder<T> builder{built};
    support::RecordMapping<T>::map(builder);
    return built;
  }();
  return kTable;
}

ReadResult<OperationDetails> read_operation_details(const JsonValue& value) {
  // The type word and the payload tree are read first, so the payload's record is chosen whatever
  // order the keys came in.
  auto envelope = read_record<DetailsEnvelope<const JsonValue*>>(value);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  const JsonValue& payload = *envelope->payload;
  switch (envelope->type) {
  case OperationCategory::DeepCleanup: {
    auto d = read_record<DeepCleanupOperationDetails>(payload);
    if (!d) return std::unexpected(std::move(d.error()));
    return OperationDetails::deep_cleanup(std::move(*d));
  }
  case OperationCategory::LargeFileCleanup:
  case OperationCategory::DuplicateFileCleanup: {
    auto d = read_record<FileCleanupOperationDetails>(payload);
    if (!d) return std::unexpected(std::move(d.error()));
    return OperationDetails::file_cleanup(envelope->type, std::move(*d));
  }
  case OperationCategory::ApplicationUninstall: {
    auto d = read_record<ApplicationUninstallOperationDetails>(payload);
    if (!d) return std::unexpected(std::move(d.error()));
    return OperationDetails::application_uninstall(std::move(*d));
  }
  }
  // Reached only when the category read has no details form among the cases above.
  return std::unexpected(reader_errors::history_unknown_type_message("OperationDetails"));
}

} // namespace

// ----- the document -----

std::expected<std::string, std::string>
serialize_history_document(const HistoryDocument& document) {
  // Any std::exception thrown while estimating or writing, std::bad_alloc included, becomes the
  // error text.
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
    support::write_record(w, document);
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
  // The document is the only record closed to unknown keys, so a stray top-level key is refused
  // before anything else is checked.
  return read_record<HistoryDocument>(*tree);
}

} // namespace quillvane_core::history
