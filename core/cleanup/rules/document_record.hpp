#pragma once
// The field tables of the records read from rule documents, and the tag step of
// their kind-tagged entries. Each record declares its fields once (key, required
// or optional, how the value is read and which member it fills) and this one
// reader maps a document value onto them.
//
//   DocumentRecordReader<DeclarativeRootSource>("struct DeclarativeRootSource",
//                                               PositionalForm::Leading)
//       .required("template", &Root::template_text, read_toml_string)
//       .optional("kind", &Root::kind, read_enum_value<DeclarativeRootKind>);
//
// A table (or a date-time, seen as a table) is read key by key in ascending byte
// order, so the key that sorts first decides which fault is reported: a key
// outside the table is refused at the key, a value's error is put under its key,
// and only when every present key was read is the first missing required field,
// in declaration order, named. An array is read positionally when the record
// allows it; anything else is refused with the record's expectation.
//
// An entry copied out of its document (the rest of a kind-tagged entry) carries
// no positions: its error gets no key of its own and is placed by the reader of
// the outer value, under the outer key.
//
// A kind-tagged entry (`{ kind = "word", … }`) is split into the index of its
// word and the rest, which the chosen alternative's field table then reads.
//
// A table is built once and read from any thread; everything here is pure.
#include "core/cleanup/rules/document_value.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillvane_core::cleanup::rules {

// Whether, and how strictly, a record is also read from an array of its values
// in declaration order.
enum class PositionalForm : std::uint8_t {
  None,    // tables only
  Leading, // the values up to the last required field at least; more are not read
  Exact,   // one value for every field, no fewer and no more
};

// Whether a key outside the record's fields is refused or passed over.
enum class UnknownKeys : std::uint8_t { Refused, Ignored };

// A list read element by element; anything but an array is "invalid type: …,
// expected a sequence", and an element's error is placed at the whole array
// when it has no position of its own.
template <class ReadElement> auto list_of(ReadElement read_element) {
  using Element = typename std::invoke_result_t<ReadElement&, const DocumentValue&>::value_type;
  return [read_element](const DocumentValue& value) -> DocumentRead<std::vector<Element>> {
    if (value.kind != DocumentValueKind::Array) {
      return std::unexpected(
          read_error(invalid_type_message(describe_found(value), "a sequence"), value.span));
    }
    std::vector<Element> elements;
    elements.reserve(value.elements.size());
    for (const DocumentValue& element : value.elements) {
      DocumentRead<Element> read = read_element(element);
      if (!read) return std::unexpected(positioned(std::move(read.error()), value.span));
      elements.push_back(std::move(*read));
    }
    return elements;
  };
}

template <class T> class DocumentRecordReader {
public:
  using Failure = std::optional<DocumentReadError>;

  explicit DocumentRecordReader(std::string expectation,
                                PositionalForm positional = PositionalForm::None,
                                UnknownKeys unknown = UnknownKeys::Refused)
      : expectation_(std::move(expectation)), positional_(positional), unknown_(unknown) {}

  // `read` takes the document value and answers a DocumentRead of what the
  // member is built from.
  template <class M, class R>
  DocumentRecordReader& required(std::string_view key, M T::*member, R read) {
    return add(key, true, member, std::move(read));
  }
  template <class M, class R>
  DocumentRecordReader& optional(std::string_view key, M T::*member, R read) {
    return add(key, false, member, std::move(read));
  }

  DocumentRead<T> operator()(const DocumentValue& value) const {
    T out{};
    if (Failure failure = read_into(value, out)) return std::unexpected(std::move(*failure));
    return out;
  }

  // Fills the fields of `out`, leaving its other members as they are.
  Failure read_into(const DocumentValue& value, T& out) const {
    if (is_table_like(value)) return positioned_failure(read_keyed(value, out), value);
    if (value.kind == DocumentValueKind::Array && positional_ != PositionalForm::None) {
      return read_positional(value, out);
    }
    return read_error(invalid_type_message(describe_found(value), expectation_), value.span);
  }

private:
  struct Field {
    std::string_view key;
    bool required;
    std::function<Failure(const DocumentValue&, T&)> read;
  };

  template <class M, class R>
  DocumentRecordReader& add(std::string_view key, bool required, M T::*member, R read) {
    fields_.push_back(
        Field{key, required,
              [member, read = std::move(read)](const DocumentValue& value, T& out) -> Failure {
                auto read_value = read(value);
                if (!read_value) return std::move(read_value.error());
                out.*member = M(std::move(*read_value));
                return std::nullopt;
              }});
    keys_.push_back(key);
    return *this;
  }

  static Failure positioned_failure(Failure failure, const DocumentValue& value) {
    if (failure) return positioned(std::move(*failure), value.span);
    return failure;
  }

  std::optional<std::size_t> index_of(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == key) return i;
    }
    return std::nullopt;
  }

  Failure read_keyed(const DocumentValue& value, T& out) const {
    const TableView view(value);
    std::vector<bool> seen(fields_.size(), false);
    for (const DocumentEntry& entry : view.entries()) {
      const std::optional<std::size_t> index = index_of(entry.key);
      if (!index) {
        if (unknown_ == UnknownKeys::Ignored) continue;
        return read_error(unknown_field_message(entry.key, keys_), entry.key_span);
      }
      if (seen[*index]) return read_error(duplicate_field_message(entry.key), value.span);
      seen[*index] = true;
      if (Failure failure = fields_[*index].read(entry.value, out)) {
        if (!entry.key_span) return failure;
        return under_key(std::move(*failure), entry.key, entry.value.span);
      }
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && !seen[i]) {
        return read_error(missing_field_message(fields_[i].key), value.span);
      }
    }
    return std::nullopt;
  }

  // The values past the last required field may be left out in the leading form.
  std::size_t needed_values() const {
    if (positional_ == PositionalForm::Exact) return fields_.size();
    std::size_t needed = 0;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required) needed = i + 1;
    }
    return needed;
  }

  Failure read_positional(const DocumentValue& value, T& out) const {
    const std::size_t given = value.elements.size();
    const std::size_t read = std::min(given, fields_.size());
    for (std::size_t i = 0; i < read; ++i) {
      const DocumentValue& element = value.elements[i];
      if (Failure failure = fields_[i].read(element, out)) {
        return positioned(std::move(*failure), element.span);
      }
    }
    if (given < needed_values()) {
      return read_error(invalid_length_message(given, with_elements(expectation_, fields_.size())),
                        value.span);
    }
    if (positional_ == PositionalForm::Exact && given > fields_.size()) {
      return read_error(invalid_length_message(given, elements_in_sequence(fields_.size())),
                        value.span);
    }
    return std::nullopt;
  }

  std::string expectation_;
  PositionalForm positional_;
  UnknownKeys unknown_;
  std::vector<Field> fields_;
  std::vector<std::string_view> keys_;
};

// A kind-tagged entry once its `kind` is taken out: the index of its word and
// the rest, either a table of the other keys or an array of the values after the
// word.
struct TaggedEntry {
  std::size_t index = 0;
  DocumentValue rest;
};

enum class TagForm : std::uint8_t {
  // A table, a date-time (seen as a table) or an array `["word", values...]`. The
  // rest is copied without positions, so errors inside it point at the whole
  // value of the document key that holds the entry.
  Buffered,
  // A table only. The rest keeps its positions and the entry's own, so errors
  // inside it point at their keys and a missing key at the entry.
  InPlace,
};

// The tag step: finds `kind`, looks its word up, and keeps the rest.
DocumentRead<TaggedEntry> split_tagged_entry(const DocumentValue& value,
                                             std::span<const std::string_view> words,
                                             std::string_view expected,
                                             TagForm form = TagForm::Buffered);

} // namespace quillvane_core::cleanup::rules
