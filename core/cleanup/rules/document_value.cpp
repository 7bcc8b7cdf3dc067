/*
 * Parses TOML text with toml++ into the DocumentValue tree, giving every converted value and key a
 * byte span, and supplies the error and scalar-reading helpers that the record readers build on.
 * parse_toml_document builds a LineIndex over the text, converts each node recursively, and turns
 * parse exceptions into positioned errors. An error is made by read_error, gains a position
 * through positioned only when it has none, and gathers its key path outermost-first through
 * under_key. render then prints either the message with that path or an excerpt of the source line
 * marked with carets. describe_found and the read_toml_* helpers supply the wording of
 * invalid-type and invalid-value messages.
 */
#include "core/cleanup/rules/document_value.hpp"

#include "core/cleanup/rules/document_record.hpp"

// The TOML grammar comes from toml++, compiled into this one translation unit so
// that the 1.1 additions (newlines in inline tables, Unicode bare keys, "\e",
// times without seconds) are accepted. Its namespace is renamed here so that this
// configuration can never be merged by the linker with another translation unit
// that includes toml++ with its default settings.
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#define toml quillvane_rules_toml
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <toml++/toml.h>

namespace quillvane_core::cleanup::rules {
namespace {

// Answers the byte length of a UTF-8 sequence from its lead byte. A continuation byte or an
// invalid lead counts as one byte, so every walk over the text still advances.
std::size_t utf8_length_of_lead(unsigned char byte) {
  if (byte < 0x80) return 1;
  if ((byte & 0xE0) == 0xC0) return 2;
  if ((byte & 0xF0) == 0xE0) return 3;
  if ((byte & 0xF8) == 0xF0) return 4;
  return 1;
}

// Maps toml++'s line and character column back onto byte offsets.
class LineIndex {
public:
  // starts_ holds the byte offset where each line begins; the first line always starts at 0, and
  // each newline adds the offset just after it.
  explicit LineIndex(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }

  std::size_t offset(const toml::source_position& position) const {
    // A line of zero marks a node that has no source position, which maps to the start of the
    // text.
    if (position.line == 0) return 0;
    // A line past the end is clamped to the last line, so the lookup into starts_ stays in range.
    const std::size_t line = std::min<std::size_t>(position.line, starts_.size()) - 1;
    std::size_t at = starts_[line];
    for (std::size_t column = 1; column < position.column && at < text_.size(); ++column) {
      // The walk stops at the end of the line, so a column beyond it maps to the newline rather
      // than into the next line.
      if (text_[at] == '\n') break;
      at += utf8_length_of_lead(static_cast<unsigned char>(text_[at]));
    }
    return std::min(at, text_.size());
  }

  DocumentSpan span(const toml::source_region& region) const {
    const std::size_t begin = offset(region.begin);
    // The end is raised to at least the begin, so a span is never inverted.
    const std::size_t end = std::max(begin, offset(region.end));
    return {begin, end};
  }

private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

DocumentValue convert(const toml::node& node, const LineIndex& index, std::string_view text) {
  DocumentValue value;
  // The span is set first because date-time text is sliced from the source by it.
  value.span = index.span(node.source());
  switch (node.type()) {
  case toml::node_type::string:
    value.kind = DocumentValueKind::String;
    value.text = std::string(node.as_string()->get());
    break;
  case toml::node_type::integer:
    value.kind = DocumentValueKind::Integer;
    value.integer = node.as_integer()->get();
    break;
  case toml::node_type::floating_point:
    value.kind = DocumentValueKind::Float;
    value.floating = node.as_floating_point()->get();
    break;
  case toml::node_type::boolean:
    value.kind = DocumentValueKind::Boolean;
    value.boolean = node.as_boolean()->get();
    break;
  case toml::node_type::date:
  case toml::node_type::time:
  case toml::node_type::date_time:
    value.kind = DocumentValueKind::DateTime;
    // Dates and times keep their source text exactly as written rather than a reformatted value.
    value.text = std::string(text.substr(value.span->begin, value.span->end - value.span->begin));
    break;
  case toml::node_type::array:
    value.kind = DocumentValueKind::Array;
    for (const toml::node& element : *node.as_array()) {
      value.elements.push_back(convert(element, index, text));
    }
    break;
  case toml::node_type::table:
  // A node of type none has no table behind it, so as_table yields null and the value stays an
  // empty table.
  case toml::node_type::none:
    value.kind = DocumentValueKind::Table;
    if (const toml::table* table = node.as_table()) {
      // toml++ keeps a table's keys in a std::map ordered by std::string
      // comparison, which is ascending byte order.
      for (auto&& [key, child] : *table) {
        DocumentEntry entry;
        entry.key = std::string(key.str());
        entry.key_span = index.span(key.source());
        entry.value = convert(child, index, text);
        value.entries.push_back(std::move(entry));
      }
    }
    break;
  }
  return value;
}

std::string escape_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // U+0080–U+009F are encoded in UTF-8 as 0xC2 followed by 0x80–0x9F. They are escaped by their
    // second byte, which equals the code point, and both bytes are consumed.
    const bool c1_control = byte == 0xC2 && i + 1 < text.size() &&
                            static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                            static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    std::size_t advance = 1;
    if (byte == '"') {
      out += "\\\"";
    } else if (byte == '\\') {
      out += "\\\\";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte == 0) {
      out += "\\0";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else if (c1_control) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      advance = 2;
    } else {
      // Each other UTF-8 sequence is copied whole. The length is clamped to the bytes that remain,
      // so a sequence cut off at the end of the text cannot read past it.
      advance = std::min(utf8_length_of_lead(byte), text.size() - i);
      out.append(text.substr(i, advance));
    }
    i += advance;
  }
  out += "\"";
  return out;
}

// Fixed notation gives the shortest digits that round-trip. A whole number such as 3.0 prints as
// "3", so ".0" is appended to keep it recognisable as a float.
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Joins a key path with dots. For example, {"rules", "strip"} becomes "rules.strip", and an empty
// path becomes an empty string.
std::string join_keys(const std::vector<std::string>& keys) {
  std::string joined;
  for (const std::string& key : keys) {
    if (!joined.empty()) joined += '.';
    joined += key;
  }
  return joined;
}

} // namespace

// Clears every span in a deep copy. It uses an explicit stack instead of recursion, so nesting
// depth is bounded only by memory. The pointers stay valid because no vector is resized while it
// is walked.
DocumentValue without_positions(const DocumentValue& value) {
  DocumentValue copy = value;
  std::vector<DocumentValue*> pending{&copy};
  while (!pending.empty()) {
    DocumentValue* current = pending.back();
    pending.pop_back();
    current->span.reset();
    for (DocumentValue& element : current->elements)
      pending.push_back(&element);
    for (DocumentEntry& entry : current->entries) {
      entry.key_span.reset();
      pending.push_back(&entry.value);
    }
  }
  return copy;
}

// A date-time is viewed as a one-entry table keyed by kDateTimeKey, whose value is a string of its
// source text; both the key and the value carry the date-time's span. The view owns that entry in
// synthesized_.
TableView::TableView(const DocumentValue& value) {
  if (value.kind == DocumentValueKind::DateTime) {
    DocumentEntry entry;
    entry.key = std::string(kDateTimeKey);
    entry.key_span = value.span;
    entry.value.kind = DocumentValueKind::String;
    entry.value.text = value.text;
    entry.value.span = value.span;
    synthesized_.push_back(std::move(entry));
    entries_ = synthesized_;
  } else {
    entries_ = value.entries;
  }
}

bool is_table_like(const DocumentValue& value) {
  return value.kind == DocumentValueKind::Table || value.kind == DocumentValueKind::DateTime;
}

namespace {
// The line is the number of newlines before the offset. The column counts the bytes that are not
// UTF-8 continuation bytes (top bits 10), which is the number of characters.
LineColumn line_column_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  LineColumn result;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++result.line;
      line_start = i + 1;
    }
  }
  for (std::size_t i = line_start; i < offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++result.column;
  }
  return result;
}
} // namespace

std::string DocumentReadError::render() const {
  // Without the text or a position, no excerpt can be shown, so the key path is appended instead.
  // For example, ["rules", "strip"] adds "in `rules.strip`".
  if (document_text.empty() || !position) {
    std::string out = message;
    if (!key_path.empty()) out += "\nin `" + join_keys(key_path) + "`";
    return out;
  }
  const std::string_view text = document_text;
  const std::size_t begin = std::min(position->begin, text.size());
  const LineColumn at = line_column_at(text, begin);
  // Walks back from the error to just after the previous newline, or to the start of the text.
  const std::size_t line_start = begin - [&] {
    std::size_t back = 0;
    while (begin - back > 0 && text[begin - back - 1] != '\n')
      ++back;
    return back;
  }();
  std::size_t line_end = text.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::string_view line = text.substr(line_start, line_end - line_start);
  // A CRLF line ending would otherwise leave a carriage return in the printed excerpt.
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The marked range is clipped to the end of the line, so a span covering several lines
  // underlines only its first line.
  const std::size_t mark_end = std::min(std::max(position->end, begin), line_start + line.size());
  std::size_t mark_length = 0;
  for (std::size_t i = begin; i < mark_end; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++mark_length;
  }
  mark_length = std::max<std::size_t>(mark_length, 1);
  const std::string number = std::to_string(at.line);
  const std::string gutter(number.size(), ' ');
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", at.line, at.column);
  out += gutter + " |\n";
  out += number + " | " + std::string(line) + "\n";
  out += gutter + " | " + std::string(at.column - 1, ' ') + std::string(mark_length, '^') + "\n";
  out += message;
  return out;
}

DocumentReadError read_error(std::string message, std::optional<DocumentSpan> position) {
  DocumentReadError error;
  error.message = std::move(message);
  error.position = position;
  return error;
}

DocumentReadError positioned(DocumentReadError error, const std::optional<DocumentSpan>& span) {
  // An existing position is kept, so the innermost and most specific location wins over the spans
  // that outer readers pass in.
  if (!error.position) error.position = span;
  return error;
}

DocumentReadError under_key(DocumentReadError error, std::string_view key,
                            const std::optional<DocumentSpan>& value_span) {
  error = positioned(std::move(error), value_span);
  // Each enclosing reader prepends its key, so the path ends up outermost-first. An error under
  // "b" and then under "a" gives ["a", "b"].
  error.key_path.insert(error.key_path.begin(), std::string(key));
  return error;
}

DocumentRead<DocumentValue> parse_toml_document(std::string_view text) {
  const LineIndex index(text);
  try {
    toml::table table = toml::parse(text);
    DocumentValue root = convert(table, index, text);
    // The root is given a span over the whole text, so errors placed at the root table still have
    // a position.
    root.span = DocumentSpan{0, text.size()};
    return root;
  } catch (const toml::parse_error& failure) {
    const std::size_t begin = index.offset(failure.source().begin);
    std::size_t end = begin;
    // A parse error marks one character: the sequence at the failure point, or nothing when that
    // point is the end of the text.
    if (end < text.size()) end += utf8_length_of_lead(static_cast<unsigned char>(text[end]));
    return std::unexpected(
        read_error(std::string(failure.description()), DocumentSpan{begin, end}));
  } catch (const std::exception& failure) {
    // Any other exception has no location and is placed at offset 0, where render draws a single
    // caret.
    return std::unexpected(read_error(failure.what(), DocumentSpan{0, 0}));
  }
}

std::string_view value_kind_name(DocumentValueKind kind) {
  switch (kind) {
  case DocumentValueKind::String: return "string";
  case DocumentValueKind::Integer: return "integer";
  case DocumentValueKind::Float: return "float";
  case DocumentValueKind::Boolean: return "boolean";
  case DocumentValueKind::DateTime: return "datetime";
  case DocumentValueKind::Array: return "array";
  case DocumentValueKind::Table: return "table";
  }
  // An out-of-range enum value falls through the switch and is named as a table.
  return "table";
}

std::string describe_found(const DocumentValue& value) {
  switch (value.kind) {
  case DocumentValueKind::String: return "string " + escape_string(value.text);
  case DocumentValueKind::Integer: return fmt::format("integer `{}`", value.integer);
  case DocumentValueKind::Float: return "floating point `" + format_float(value.floating) + "`";
  case DocumentValueKind::Boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
  case DocumentValueKind::Array: return "sequence";
  case DocumentValueKind::DateTime:
  // A date-time is described as a map, to match how TableView and is_table_like read it.
  case DocumentValueKind::Table: return "map";
  }
  return "map";
}

DocumentRead<std::string> read_toml_string(const DocumentValue& value) {
  if (value.kind != DocumentValueKind::String) {
    return std::unexpected(
        read_error(invalid_type_message(describe_found(value), "a string"), value.span));
  }
  return value.text;
}

DocumentRead<bool> read_toml_bool(const DocumentValue& value) {
  if (value.kind != DocumentValueKind::Boolean) {
    return std::unexpected(
        read_error(invalid_type_message(describe_found(value), "a boolean"), value.span));
  }
  return value.boolean;
}

DocumentRead<std::uint32_t> read_toml_u32(const DocumentValue& value) {
  if (value.kind != DocumentValueKind::Integer) {
    return std::unexpected(
        read_error(invalid_type_message(describe_found(value), "u32"), value.span));
  }
  // A value of the wrong kind is an invalid type, while an integer outside 0..4294967295 (for
  // example -1) is an invalid value.
  if (value.integer < 0 || value.integer > 4294967295LL) {
    return std::unexpected(
        read_error(invalid_value_message(describe_found(value), "u32"), value.span));
  }
  return static_cast<std::uint32_t>(value.integer);
}

DocumentRead<std::uint64_t> read_toml_u64(const DocumentValue& value, std::string_view expected) {
  if (value.kind != DocumentValueKind::Integer) {
    return std::unexpected(
        read_error(invalid_type_message(describe_found(value), expected), value.span));
  }
  // Only negatives need refusing here, because every non-negative signed 64-bit integer fits in
  // u64.
  if (value.integer < 0) {
    return std::unexpected(
        read_error(invalid_value_message(describe_found(value), expected), value.span));
  }
  return static_cast<std::uint64_t>(value.integer);
}

DocumentRead<std::vector<std::string>> read_toml_string_list(const DocumentValue& value) {
  // A non-array is refused as "a sequence". An element's error gets the array's span only when it
  // has no position of its own.
  return list_of(read_toml_string)(value);
}

} // namespace quillvane_core::cleanup::rules
