#pragma once
// One description of a record's members that drives both its writer and its
// readers, so a key exists in one place and the two sides cannot drift.
//
// A record gets its mapping next to the code that writes and reads it:
//   template <> struct quillvane_platform::support::RecordMapping<Item> {
//     static constexpr std::string_view kName = "FileCleanupHistoryItem";
//     template <class Io> static void map(Io& io) {
//       io.required("path", &Item::path);
//       io.optional("reason", &Item::reason);
//     }
//   };
// The members are listed in the order they are written. `required` and
// `optional` say whether a reader may find the key absent; what absence gives,
// and how each member's value is read, is the reader's (the history document's
// in core/history/models, the IPC arguments' in app/ipc/json). The writer here
// writes every member, whatever its presence.
//
// Writing, by the member's type: texts as strings, booleans, integers,
// enumerations as their words (enum_words), an empty optional as null, a list
// as an array, a mapped record as an object; any other type through a
// `write_json_value(JsonWriter&, const T&)` found next to the type.
#include "platform/support/enum_words.hpp"
#include "platform/support/json_writer.hpp"

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillvane_platform::support {

template <class T> struct RecordMapping;

template <class T>
concept MappedRecord = requires {
  RecordMapping<T>::kName;
};

template <class T> void write_record(JsonWriter& w, const T& record);

namespace detail {

template <class T> inline constexpr bool kIsOptional = false;
template <class T> inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T> inline constexpr bool kIsList = false;
template <class T> inline constexpr bool kIsList<std::vector<T>> = true;

} // namespace detail

template <class T> void write_json(JsonWriter& w, const T& value) {
  if constexpr (MappedRecord<T>) {
    write_record(w, value);
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    w.string(value);
  } else if constexpr (std::same_as<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::unsigned_integral<T>) {
    w.u64(value);
  } else if constexpr (std::signed_integral<T>) {
    w.i64(value);
  } else if constexpr (std::floating_point<T>) {
    w.f64(value);
  } else if constexpr (WordedEnum<T>) {
    w.string(enum_word(value));
  } else if constexpr (detail::kIsOptional<T>) {
    if (value) {
      write_json(w, *value);
    } else {
      w.null();
    }
  } else if constexpr (detail::kIsList<T>) {
    w.begin_array();
    for (const auto& element : value)
      write_json(w, element);
    w.end_array();
  } else {
    write_json_value(w, value);
  }
}

namespace detail {

// Writes each member of the mapping as a key and its value.
template <class T> struct MappingWriter {
  JsonWriter& w;
  const T& record;
  template <class M> void required(std::string_view key, M T::*member) {
    w.key(key);
    write_json(w, record.*member);
  }
  template <class M> void optional(std::string_view key, M T::*member) { required(key, member); }
};

} // namespace detail

// The record as an object, its members in the mapping's order.
template <class T> void write_record(JsonWriter& w, const T& record) {
  w.begin_object();
  detail::MappingWriter<T> io{w, record};
  RecordMapping<T>::map(io);
  w.end_object();
}

// The list of records as an array.
template <class T> void write_record_list(JsonWriter& w, const std::vector<T>& records) {
  write_json(w, records);
}

} // namespace quillvane_platform::support
