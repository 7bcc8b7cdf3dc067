/*
 * Builds the fixed refusal sentences of the strict readers with fmt. No function keeps state, so
 * each text depends only on its arguments. The messages that take a list share name_list, which
 * quotes names in backticks, while the history messages quote keys and words in double quotes.
 */
#include "platform/support/reader_errors.hpp"

#include <fmt/format.h>

namespace quillvane_platform::support::reader_errors {

std::string name_list(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if (names.empty()) return "nothing";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length_message(std::size_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> names) {
  // For key "x" and names {a, b} the text is "unknown field `x`, expected `a` or `b`"; with no
  // names it ends "expected nothing".
  return fmt::format("unknown field `{}`, expected {}", key, name_list(names));
}

std::string unknown_variant_message(std::string_view word,
                                    std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", word, name_list(names));
}

std::string missing_field_message(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string duplicate_field_message(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string duplicate_key_message() {
  return "duplicate key";
}

std::string with_elements(std::string_view description, std::size_t count) {
  // Only a count of exactly one is singular: 0 and 2 both read "elements", as in "array with 0
  // elements".
  return fmt::format("{} with {} {}", description, count, count == 1 ? "element" : "elements");
}

std::string elements_in_sequence(std::size_t count) {
  return fmt::format("{} {} in sequence", count, count == 1 ? "element" : "elements");
}

std::string enum_entry_count_message(std::size_t count) {
  // Every nonzero count gets the "more than 1 element" wording, so the text is correct only when
  // callers keep to 0 or more than 1.
  return count == 0 ? "wanted exactly 1 element, found 0 elements"
                    : "wanted exactly 1 element, more than 1 element";
}

std::string enum_unit_not_empty_message(bool table) {
  // `table` picks between the two containers the enum word may sit in: the table form or the array
  // form.
  return table ? "expected empty table" : "expected empty array";
}

std::string enum_unit_type_message(std::string_view found_kind) {
  return fmt::format("expected table, found {}", found_kind);
}

std::string enum_form_message() {
  return "wanted string or table";
}

std::string history_not_an_object_message(std::string_view record, std::string_view found_kind) {
  return fmt::format("{}: expected an object, found {}", record, found_kind);
}

std::string history_repeated_key_message(std::string_view record, std::string_view key) {
  return fmt::format("{}: key \"{}\" is given twice", record, key);
}

std::string history_missing_key_message(std::string_view record, std::string_view key) {
  return fmt::format("{}: required key \"{}\" is missing", record, key);
}

std::string history_unknown_key_message(std::string_view record, std::string_view key) {
  return fmt::format("{}: unknown key \"{}\"", record, key);
}

std::string history_unknown_type_message(std::string_view record) {
  return fmt::format("{}: unknown type", record);
}

std::string history_wrong_type_message(std::string_view where, std::string_view expected,
                                       std::string_view found_kind) {
  // `where` carries both record and key, giving texts such as "OperationRecord.outcome: expected
  // string, found number".
  return fmt::format("{}: expected {}, found {}", where, expected, found_kind);
}

std::string history_unknown_word_message(std::string_view where, std::string_view word,
                                         std::span<const std::string_view> accepted) {
  // Unlike name_list, there is no "or" form, and each word is in double quotes. {a, b} gives
  // `accepted words: "a", "b"`, and an empty span leaves nothing after the colon.
  std::string list;
  for (std::string_view name : accepted) {
    if (!list.empty()) list += ", ";
    list += fmt::format("\"{}\"", name);
  }
  return fmt::format("{}: unknown word \"{}\"; accepted words: {}", where, word, list);
}

} // namespace quillvane_platform::support::reader_errors
