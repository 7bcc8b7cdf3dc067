#pragma once
// The texts with which the strict readers of outside records refuse a value:
// the IPC argument and record readers (app/ipc/json) and the rule-document
// readers (core/cleanup/rules/document_value) word their errors alike, so the
// words live here once. `found` is the reader's own description of the value.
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

} // namespace quillvane_platform::support::reader_errors
