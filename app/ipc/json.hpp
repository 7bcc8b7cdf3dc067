#pragma once
// The one JSON writer and the one JSON reader of every IPC record.
//
// Writing: answers and event payloads are written by the program's one JSON
// writer (platform/support/json_writer) as compact JSON, members in the
// record's fixed order, every member always present (an absent value is null).
//
// Reading: arguments arrive as a parsed tree (objects sorted by key, the last
// of repeated keys wins). Each reader answers the value or the exact error
// text that the front end receives inside "invalid args `k` for command `c`: …".
#include "platform/support/enum_words.hpp"
#include "platform/support/json_writer.hpp"
#include "platform/support/record_mapping.hpp"

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillvane_lib::ipc::json {

using Value = nlohmann::json;

// ---------------------------------------------------------------------------
// Writing

// The program's one writer, in its compact layout (platform/support/json_writer).
using JsonWriter = quillvane_platform::support::JsonWriter;

// The JSON string form of a text ("Command x not found" → "\"Command x not found\"").
std::string string_text(std::string_view text);

// Writes one value through `write(writer, value)` and returns the compact text.
template <class T, class F> std::string to_text(const T& value, F&& write) {
  JsonWriter writer;
  write(writer, value);
  return writer.take();
}

// ---------------------------------------------------------------------------
// Reading

// A reader's failure: the text that follows "`: " in the argument error.
using ReadError = std::string;
template <class T> using ReadResult = std::expected<T, ReadError>;

// How a found value is told: null, boolean `true`, integer `3`,
// floating point `1.5`, string "x", sequence, map.
std::string describe_found(const Value& value);
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view word, const std::vector<std::string_view>& words);
std::string unknown_field(std::string_view key, const std::vector<std::string_view>& keys);

ReadResult<std::string> read_string(const Value& value);
ReadResult<bool> read_bool(const Value& value);
ReadResult<std::uint64_t> read_u64(const Value& value);
ReadResult<std::uint32_t> read_u32(const Value& value);
// An integer from -2^31 to 2^31-1 ("i32").
ReadResult<int> read_i32(const Value& value);

// A path text: a string that holds no NUL. The system reads a path only up to
// its first NUL, so "/data/p\u0000/../../etc" would name "/data/p" to one
// call and something else to the checks that read the whole text.
ReadResult<std::string> read_path_text(const Value& value);
struct PathTextReader {
  ReadResult<std::string> operator()(const Value& v) const { return read_path_text(v); }
};

// The reader of a value kind, chosen by the C++ type.
template <class T> struct ValueReader;
template <> struct ValueReader<std::string> {
  ReadResult<std::string> operator()(const Value& v) const { return read_string(v); }
};
template <> struct ValueReader<bool> {
  ReadResult<bool> operator()(const Value& v) const { return read_bool(v); }
};
template <> struct ValueReader<std::uint64_t> {
  ReadResult<std::uint64_t> operator()(const Value& v) const { return read_u64(v); }
};
template <> struct ValueReader<std::uint32_t> {
  ReadResult<std::uint32_t> operator()(const Value& v) const { return read_u32(v); }
};
template <> struct ValueReader<int> {
  ReadResult<int> operator()(const Value& v) const { return read_i32(v); }
};
// null reads as absent; anything else as the inner kind.
template <class T> struct ValueReader<std::optional<T>> {
  ReadResult<std::optional<T>> operator()(const Value& v) const {
    if (v.is_null()) return std::optional<T>{};
    auto inner = ValueReader<T>{}(v);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

// A list whose elements are read by `element`; anything but an array is
// "invalid type: …, expected a sequence".
template <class F> auto list_of(F element) {
  using Elem = typename std::invoke_result_t<F&, const Value&>::value_type;
  return [element = std::move(element)](const Value& v) -> ReadResult<std::vector<Elem>> {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<Elem> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto read = element(item);
      if (!read) return std::unexpected(std::move(read.error()));
      out.push_back(std::move(*read));
    }
    return out;
  };
}
template <class T> struct ValueReader<std::vector<T>> {
  ReadResult<std::vector<T>> operator()(const Value& v) const {
    return list_of(ValueReader<T>{})(v);
  }
};

// An argument enum: the word as a string, or a map with exactly one key (the
// word) whose value is null. The words are the enum's own table
// (platform/support/enum_words), or, for an enum read here alone, listed.
template <class E> class EnumReader {
public:
  EnumReader() requires quillvane_platform::support::WordedEnum<E> {
    const auto words = quillvane_platform::support::enum_words<E>();
    for (std::size_t i = 0; i < words.size(); ++i)
      words_.emplace_back(words[i], static_cast<E>(i));
  }
  EnumReader(std::initializer_list<std::pair<std::string_view, E>> words) : words_(words) {}

  ReadResult<E> operator()(const Value& v) const {
    if (v.is_string()) return match(v.get_ref<const std::string&>());
    if (v.is_object()) {
      if (v.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
      auto it = v.begin();
      auto word = match(it.key());
      if (!word) return word;
      if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit variant"));
      return word;
    }
    return std::unexpected(invalid_type(v, "string or map"));
  }

private:
  ReadResult<E> match(const std::string& word) const {
    for (const auto& [text, value] : words_) {
      if (text == word) return value;
    }
    std::vector<std::string_view> names;
    for (const auto& entry : words_)
      names.push_back(entry.first);
    return std::unexpected(unknown_variant(word, names));
  }
  std::vector<std::pair<std::string_view, E>> words_;
};

namespace detail {
template <class M> inline constexpr bool kIsOptional = false;
template <class M> inline constexpr bool kIsOptional<std::optional<M>> = true;
} // namespace detail

// A record read from an object (members by name) or from an array (members
// in declaration order). Members are declared in the record's order:
//   RecordReader<Candidate>("struct PermanentDeleteCandidate")
//       .field("path", &Candidate::path)
//       .field("expectedBytes", &Candidate::expected_bytes)
//       .field("expectedModifiedAtMs", &Candidate::expected_modified_at_ms);
// A member of type std::optional<…> is optional (absent or null gives none);
// `defaulted` members keep the value the record was default-built with.
template <class T> class RecordReader {
public:
  explicit RecordReader(std::string expectation, bool refuse_unknown_keys = false)
      : expectation_(std::move(expectation)), strict_(refuse_unknown_keys) {}

  template <class M> RecordReader& field(std::string_view name, M T::*member) {
    return field(name, member, ValueReader<M>{});
  }
  template <class M, class F> RecordReader& field(std::string_view name, M T::*member, F read) {
    constexpr bool kOptional = detail::kIsOptional<M>;
    add(name, kOptional ? Presence::Optional : Presence::Required, member, std::move(read));
    return *this;
  }
  template <class M> RecordReader& defaulted(std::string_view name, M T::*member) {
    return defaulted(name, member, ValueReader<M>{});
  }
  template <class M, class F> RecordReader& defaulted(std::string_view name, M T::*member, F read) {
    add(name, Presence::Defaulted, member, std::move(read));
    return *this;
  }

  const std::string& expectation() const { return expectation_; }

  ReadResult<T> operator()(const Value& v) const {
    if (v.is_object()) return read_object(v);
    if (v.is_array()) return read_array(v);
    return std::unexpected(invalid_type(v, expectation_));
  }

private:
  enum class Presence { Required, Optional, Defaulted };
  struct Member {
    std::string_view name;
    Presence presence;
    std::function<std::optional<ReadError>(const Value&, T&)> read;
  };

  template <class M, class F>
  void add(std::string_view name, Presence presence, M T::*member, F read) {
    members_.push_back(Member{
        name, presence,
        [member, read = std::move(read)](const Value& v, T& out) -> std::optional<ReadError> {
          auto value = read(v);
          if (!value) return std::move(value.error());
          out.*member = std::move(*value);
          return std::nullopt;
        }});
  }

  ReadResult<T> read_object(const Value& v) const {
    T out{};
    std::vector<bool> seen(members_.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::size_t index = 0;
      while (index < members_.size() && members_[index].name != it.key())
        ++index;
      if (index == members_.size()) {
        if (strict_) {
          std::vector<std::string_view> keys;
          for (const auto& m : members_)
            keys.push_back(m.name);
          return std::unexpected(unknown_field(it.key(), keys));
        }
        continue;
      }
      if (seen[index]) return std::unexpected(duplicate_field(members_[index].name));
      seen[index] = true;
      if (auto error = members_[index].read(it.value(), out)) return std::unexpected(*error);
    }
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (!seen[i] && members_[i].presence == Presence::Required) {
        return std::unexpected(missing_field(members_[i].name));
      }
    }
    return out;
  }

  ReadResult<T> read_array(const Value& v) const {
    T out{};
    std::size_t element = 0;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (element >= v.size()) {
        if (members_[i].presence == Presence::Defaulted) continue;
        return std::unexpected(invalid_length(
            v.size(), expectation_ + " with " + std::to_string(members_.size()) + " elements"));
      }
      if (auto error = members_[i].read(v[element], out)) return std::unexpected(*error);
      ++element;
    }
    if (element < v.size()) {
      return std::unexpected(invalid_length(v.size(), "fewer elements in array"));
    }
    return out;
  }

  std::string expectation_;
  bool strict_;
  std::vector<Member> members_;
};

// ---------------------------------------------------------------------------
// Records with a mapping (platform/support/record_mapping)

// A mapped record is read by a RecordReader built from its mapping, with
// "struct <name>" as its expectation. It is one the program wrote and now
// reads back, so unknown keys are refused at every depth; `required` members
// must be there, `optional` ones may be absent (none, or the default-built
// value).
template <quillvane_platform::support::MappedRecord T> const RecordReader<T>& mapped_reader();

template <class T>
requires quillvane_platform::support::MappedRecord<T>
struct ValueReader<T> {
  ReadResult<T> operator()(const Value& v) const { return mapped_reader<T>()(v); }
};
template <class E>
requires quillvane_platform::support::WordedEnum<E>
struct ValueReader<E> {
  ReadResult<E> operator()(const Value& v) const {
    static const EnumReader<E> kReader;
    return kReader(v);
  }
};

namespace detail {
template <class T> struct MappedReaderBuilder {
  RecordReader<T>& reader;
  template <class M> void required(std::string_view key, M T::*member) {
    reader.field(key, member);
  }
  template <class M> void optional(std::string_view key, M T::*member) {
    if constexpr (kIsOptional<M>) {
      reader.field(key, member);
    } else {
      reader.defaulted(key, member);
    }
  }
};
} // namespace detail

// A reader built from the mapping; one that does not refuse unknown keys
// suits a document of the program's own that a later version may extend.
template <quillvane_platform::support::MappedRecord T>
RecordReader<T> build_mapped_reader(bool refuse_unknown_keys) {
  using Mapping = quillvane_platform::support::RecordMapping<T>;
  RecordReader<T> built("struct " + std::string(Mapping::kName), refuse_unknown_keys);
  detail::MappedReaderBuilder<T> builder{built};
  Mapping::map(builder);
  return built;
}

template <quillvane_platform::support::MappedRecord T> const RecordReader<T>& mapped_reader() {
  static const RecordReader<T> kReader = build_mapped_reader<T>(true);
  return kReader;
}

// ---------------------------------------------------------------------------
// Command arguments

// The arguments of one call: a JSON object keyed by camelCase names, or a raw
// byte payload on which every read fails. A JSON value that is not an object
// holds no keys.
class CommandArguments {
public:
  CommandArguments() : value_(Value::object()) {}
  explicit CommandArguments(Value value) : value_(std::move(value)) {}
  static CommandArguments bytes() {
    CommandArguments args;
    args.bytes_ = true;
    return args;
  }
  // Parses argument text; a text that is not JSON is an error.
  static std::expected<CommandArguments, std::string> parse(std::string_view text);

  bool is_bytes() const { return bytes_; }
  // The value under `key`, or none when the key is absent.
  const Value* find(std::string_view key) const;

private:
  Value value_;
  bool bytes_ = false;
};

// Whether `value` nests arrays and objects deeper than `limit` levels (a
// scalar is depth 0, `[]` depth 1). Iterative, so a tree far too deep to copy
// or write recursively can still be measured and refused.
bool nesting_exceeds(const Value& value, std::size_t limit);

// A failed argument: its key and the reader's reason.
struct ArgumentError {
  std::string key;
  std::string reason;
};

// "invalid args `key` for command `command`: reason"
std::string argument_error_text(std::string_view command, const ArgumentError& error);

// Reads a required argument.
template <class F>
auto read_required(const CommandArguments& args, std::string_view command, std::string_view key,
                   F&& read)
    -> std::expected<typename std::invoke_result_t<F&, const Value&>::value_type, ArgumentError> {
  if (args.is_bytes()) {
    return std::unexpected(ArgumentError{
        std::string(key), "command " + std::string(command) + " expected a value for key " +
                              std::string(key) + " but the IPC call used a bytes payload"});
  }
  const Value* value = args.find(key);
  if (value == nullptr) {
    return std::unexpected(ArgumentError{std::string(key), "command " + std::string(command) +
                                                               " missing required key " +
                                                               std::string(key)});
  }
  auto read_value = read(*value);
  if (!read_value)
    return std::unexpected(ArgumentError{std::string(key), std::move(read_value.error())});
  return std::move(*read_value);
}

// Reads a required argument of a call that answers the failure as text, as
// the components do: the error is already the whole argument-error text.
template <class F>
auto read_argument(const CommandArguments& args, std::string_view command, std::string_view key,
                   F&& read)
    -> std::expected<typename std::invoke_result_t<F&, const Value&>::value_type, std::string> {
  auto value = read_required(args, command, key, std::forward<F>(read));
  if (!value) return std::unexpected(argument_error_text(command, value.error()));
  return std::move(*value);
}

// Reads an argument that may be absent or null (then none).
template <class F>
auto read_optional(const CommandArguments& args, std::string_view command, std::string_view key,
                   F&& read)
    -> std::expected<std::optional<typename std::invoke_result_t<F&, const Value&>::value_type>,
                     ArgumentError> {
  using Inner = typename std::invoke_result_t<F&, const Value&>::value_type;
  if (args.is_bytes()) {
    return std::unexpected(ArgumentError{
        std::string(key), "command " + std::string(command) + " expected a value for key " +
                              std::string(key) + " but the IPC call used a bytes payload"});
  }
  const Value* value = args.find(key);
  if (value == nullptr || value->is_null()) return std::optional<Inner>{};
  auto read_value = read(*value);
  if (!read_value)
    return std::unexpected(ArgumentError{std::string(key), std::move(read_value.error())});
  return std::optional<Inner>(std::move(*read_value));
}

} // namespace quillvane_lib::ipc::json
