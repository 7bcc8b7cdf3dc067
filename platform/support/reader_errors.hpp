#pragma once
// The texts with which the strict readers of outside records refuse a value,
// all in one place. The IPC argument and record readers (app/ipc/json) and the
// rule-document readers (core/cleanup/rules) word their errors alike; `found` is
// the reader's own description of the value.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quillvane_platform::support::reader_errors {

// "nothing", "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);
std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
std::string invalid_length_message(std::size_t count, std::string_view expected);
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> names);
std::string unknown_variant_message(std::string_view word, std::span<const std::string_view> names);
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
// A key given twice in one table, or a table defined twice, in a TOML text.
std::string duplicate_key_message();
// "<description> with N elements" (" with 1 element" for one).
std::string with_elements(std::string_view description, std::size_t count);
// "N elements in sequence" ("1 element in sequence" for one).
std::string elements_in_sequence(std::size_t count);

// The rule documents' enum values: a word, or a table holding the word alone.
std::string enum_entry_count_message(std::size_t count); // count is 0 or more than 1
std::string enum_unit_not_empty_message(bool table);     // the word's table or array holds values
std::string enum_unit_type_message(std::string_view found_kind);
std::string enum_form_message();

// The history document's reader (core/history/models) words its errors its own
// way: `record` is the record's name ("OperationRecord"), `where` the record and
// key ("OperationRecord.outcome") and `found_kind` the JSON kind ("string").
std::string history_not_an_object_message(std::string_view record, std::string_view found_kind);
std::string history_repeated_key_message(std::string_view record, std::string_view key);
std::string history_missing_key_message(std::string_view record, std::string_view key);
std::string history_unknown_key_message(std::string_view record, std::string_view key);
std::string history_unknown_type_message(std::string_view record);
std::string history_wrong_type_message(std::string_view where, std::string_view expected,
                                       std::string_view found_kind);
std::string history_unknown_word_message(std::string_view where, std::string_view word,
                                         std::span<const std::string_view> accepted);

} // namespace quillvane_platform::support::reader_errors
