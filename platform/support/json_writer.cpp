/*
 * Writes JSON tokens straight into out_. One has_items_ flag per open container gives each member
 * or element after the first a comma, and after_key_ keeps the value that follows a key from
 * getting a separator of its own. In pretty mode each item starts a new line, indented two spaces
 * per open level, and a closing bracket goes on its own line only when its container held
 * something. Callers must pair begin and end calls and follow each key with exactly one value.
 */
#include "platform/support/json_writer.hpp"

#include "platform/support/json_text.hpp"
#include "platform/support/path_text.hpp"

#include <cmath>
#include <fmt/format.h>
#include <iterator>

namespace quillvane_platform::support {

void JsonWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(has_items_.size() * 2, ' ');
}

void JsonWriter::next_item() {
  // A value at top level has no container, so it gets no separator.
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (pretty_) newline_indent();
}

void JsonWriter::before_value() {
  // The value after a key stays on the key's line, so it takes no comma and no line break.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  next_item();
}

void JsonWriter::end_container(char close) {
  // Pretty begin_object, key a, u64 1 and end_object give {, a newline, two spaces, "a": 1, a
  // newline and }. An empty object stays {}.
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && had) newline_indent();
  out_.push_back(close);
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}

void JsonWriter::end_object() {
  end_container('}');
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

void JsonWriter::end_array() {
  end_container(']');
}

void JsonWriter::key(std::string_view name) {
  next_item();
  append_text(name);
  out_.append(pretty_ ? ": " : ":");
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_text(text);
}

void JsonWriter::append_text(std::string_view text) {
  // repaired owns the text that `text` then views, so it must live until the append.
  std::string repaired;
  // The validity scan runs first, so valid text, the usual case, is not copied.
  if (repair_ && !is_valid_utf8(text)) {
    repaired = lossy_utf8(text);
    text = repaired;
  }
  append_json_string(out_, text);
}

void JsonWriter::u64(std::uint64_t value) {
  before_value();
  const fmt::format_int digits(value);
  out_.append(digits.data(), digits.size());
}

void JsonWriter::i64(std::int64_t value) {
  before_value();
  const fmt::format_int digits(value);
  out_.append(digits.data(), digits.size());
}

void JsonWriter::f64(double value) {
  before_value();
  // JSON has no NaN or infinity, so these are written as null.
  if (!std::isfinite(value)) {
    out_ += "null";
    return;
  }
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

} // namespace quillvane_platform::support
