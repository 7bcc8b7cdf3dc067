#pragma once
// The parsed form of a rule document and the common value readers.
//
// The TOML text is parsed into a tree of DocumentValue: seven kinds of value,
// each with the byte range of the text it came from. Table keys are held in
// ascending byte order of their texts, so a reader that walks them in order
// reports the fault of the key that sorts first. Records read from the tree keep
// no positions; positions only serve a failed reading's DocumentReadError.
//
// Everything here is a pure function of its arguments and may run on any thread.
#include "platform/support/reader_errors.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_core::cleanup::rules {

// A byte range [begin, end) of the document text.
struct DocumentSpan {
  std::size_t begin = 0;
  std::size_t end = 0;

  friend bool operator==(const DocumentSpan&, const DocumentSpan&) = default;
};

enum class DocumentValueKind : std::uint8_t {
  String,
  Integer,
  Float,
  Boolean,
  DateTime,
  Array,
  Table,
};

struct DocumentEntry;

struct DocumentValue {
  DocumentValueKind kind = DocumentValueKind::Table;
  std::string text; // a string's text, or a date-time's text as written
  std::int64_t integer = 0;
  double floating = 0.0;
  bool boolean = false;
  std::vector<DocumentValue> elements; // an array's elements in order
  std::vector<DocumentEntry> entries;  // a table's entries, keys in ascending byte order
  std::optional<DocumentSpan> span;    // none for values copied out of their document
};

struct DocumentEntry {
  std::string key;
  std::optional<DocumentSpan> key_span;
  DocumentValue value;
};

// A deep copy of the value with every position removed.
DocumentValue without_positions(const DocumentValue& value);

// A date-time reaches the record readers as a table holding one key with the
// date-time's text; this is that key.
inline constexpr std::string_view kDateTimeKey = "$__toml_private_datetime";

// The entries of a value that a record reader sees as a table: the entries of a
// table, or the single entry standing for a date-time.
class TableView {
public:
  explicit TableView(const DocumentValue& value);
  TableView(const TableView&) = delete;
  TableView& operator=(const TableView&) = delete;
  std::span<const DocumentEntry> entries() const { return entries_; }

private:
  std::vector<DocumentEntry> synthesized_;
  std::span<const DocumentEntry> entries_;
};

bool is_table_like(const DocumentValue& value); // a table or a date-time

// A failed reading.
struct DocumentReadError {
  std::string message;
  std::optional<DocumentSpan> position;
  std::vector<std::string> key_path; // outermost key first
  std::string document_text;         // attached by the document entry

  // "TOML parse error at line L, column C", the document line with a mark under
  // the positioned range, then the message; without text or position, the message
  // and, for a non-empty key path, a line "in `a.b`".
  std::string render() const;

  friend bool operator==(const DocumentReadError&, const DocumentReadError&) = default;
};

template <class T> using DocumentRead = std::expected<T, DocumentReadError>;

DocumentReadError read_error(std::string message,
                             std::optional<DocumentSpan> position = std::nullopt);
// Gives the error a position when it has none yet.
DocumentReadError positioned(DocumentReadError error, const std::optional<DocumentSpan>& span);
// Puts a key in front of the error's key path and gives it the value's position
// when it has none: what every record reader does with the error of a key's value.
DocumentReadError under_key(DocumentReadError error, std::string_view key,
                            const std::optional<DocumentSpan>& value_span);

// Parses TOML (1.0, and the 1.1 additions the reader knows) into the value tree.
DocumentRead<DocumentValue> parse_toml_document(std::string_view text);

// Line and column (both from 1; the column counted in characters) of a byte offset.
struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 1;
};

// Message pieces.
std::string describe_found(const DocumentValue& value);
std::string_view value_kind_name(DocumentValueKind kind); // "string", ..., "datetime"
// The error words shared with the IPC readers.
using quillvane_platform::support::reader_errors::duplicate_field_message;
using quillvane_platform::support::reader_errors::elements_in_sequence;
using quillvane_platform::support::reader_errors::invalid_length_message;
using quillvane_platform::support::reader_errors::invalid_type_message;
using quillvane_platform::support::reader_errors::invalid_value_message;
using quillvane_platform::support::reader_errors::missing_field_message;
using quillvane_platform::support::reader_errors::name_list;
using quillvane_platform::support::reader_errors::unknown_field_message;
using quillvane_platform::support::reader_errors::unknown_variant_message;
using quillvane_platform::support::reader_errors::with_elements;

// Value readers; each error is positioned at the value handed in.
DocumentRead<std::string> read_toml_string(const DocumentValue& value);
DocumentRead<bool> read_toml_bool(const DocumentValue& value);
DocumentRead<std::uint32_t> read_toml_u32(const DocumentValue& value);
// Unsigned 64-bit readers; `expected` is "u64" or "usize".
DocumentRead<std::uint64_t> read_toml_u64(const DocumentValue& value, std::string_view expected);
DocumentRead<std::vector<std::string>> read_toml_string_list(const DocumentValue& value);

} // namespace quillvane_core::cleanup::rules
