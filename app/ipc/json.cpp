/*
 * Implements the non-template part of the IPC JSON layer: string quoting, the error texts readers
 * return, the scalar readers, argument parsing and the nesting check. Each error text pairs
 * describe_found's account of the offending value with wording from the shared reader_errors
 * functions. Scalar readers check the JSON kind first and the range second. A wrong kind gives an
 * invalid-type text, and an out-of-range number gives an invalid-value text. Argument text is
 * parsed without exceptions, and a parse failure becomes a plain error string.
 */
#include "app/ipc/json.hpp"

#include "platform/support/json_text.hpp"
#include "platform/support/reader_errors.hpp"

#include <climits>
#include <cmath>
#include <fmt/format.h>

namespace quillvane_lib::ipc::json {

namespace reader_errors = quillvane_platform::support::reader_errors;

// ---------------------------------------------------------------------------
// Writing

namespace {
// Appends `text` as a JSON string to `out`.
void append_string(std::string& out, std::string_view text) {
  quillvane_platform::support::append_json_string(out, text);
}
} // namespace

std::string string_text(std::string_view text) {
  std::string out;
  // Two extra bytes for the quotes. Escapes may still make the string grow.
  out.reserve(text.size() + 2);
  append_string(out, text);
  return out;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// A floating-point number always shows a decimal point (3.0, not 3).
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  // fmt's shortest form prints 3.0 as "3", so ".0" is appended. A text that already has '.', 'e'
  // or 'E', such as "1e+20", is left alone, as are non-finite values like "inf".
  if (std::isfinite(value) && text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

} // namespace

std::string describe_found(const Value& value) {
  switch (value.type()) {
  case Value::value_t::null: return "null";
  case Value::value_t::boolean:
    return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
  case Value::value_t::number_integer:
    return fmt::format("integer `{}`", value.get<std::int64_t>());
  case Value::value_t::number_unsigned:
    // Unsigned values are read as uint64 so numbers above INT64_MAX print correctly.
    return fmt::format("integer `{}`", value.get<std::uint64_t>());
  case Value::value_t::number_float:
    return fmt::format("floating point `{}`", float_text(value.get<double>()));
  case Value::value_t::string: {
    // The text in double quotes, escaped as a JSON string would be.
    return "string " + string_text(value.get_ref<const std::string&>());
  }
  case Value::value_t::array: return "sequence";
  case Value::value_t::object: return "map";
  case Value::value_t::binary: return "byte array";
  // A discarded value, and any type the switch does not list, is described as "unit".
  case Value::value_t::discarded: return "unit";
  }
  return "unit";
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return reader_errors::invalid_type_message(describe_found(found), expected);
}

std::string invalid_value(const Value& found, std::string_view expected) {
  return reader_errors::invalid_value_message(describe_found(found), expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  return reader_errors::invalid_length_message(count, expected);
}

std::string missing_field(std::string_view name) {
  return reader_errors::missing_field_message(name);
}

std::string duplicate_field(std::string_view name) {
  return reader_errors::duplicate_field_message(name);
}

std::string unknown_variant(std::string_view word, const std::vector<std::string_view>& words) {
  return reader_errors::unknown_variant_message(word, words);
}

std::string unknown_field(std::string_view key, const std::vector<std::string_view>& keys) {
  return reader_errors::unknown_field_message(key, keys);
}

ReadResult<std::string> read_string(const Value& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

ReadResult<std::string> read_path_text(const Value& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  const auto& text = value.get_ref<const std::string&>();
  // The text itself is left out of the reason: answers and logs carry no raw path.
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(
        std::string("invalid value: a path string holding a NUL character, expected a path "
                    "without NUL characters"));
  }
  return text;
}

ReadResult<bool> read_bool(const Value& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

ReadResult<std::uint64_t> read_u64(const Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Unsigned values were taken above, so this branch sees only signed integers. For example, -1
  // gives an invalid-value text for "u64", while 1.5 or "1" gives an invalid-type text.
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    return std::unexpected(invalid_value(value, "u64"));
  }
  return std::unexpected(invalid_type(value, "u64"));
}

ReadResult<std::uint32_t> read_u32(const Value& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      // 4294967295 passes; 4294967296 gives an invalid-value text for "u32".
      if (v <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v);
    } else {
      const auto v = value.get<std::int64_t>();
      if (v >= 0 && v <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(v);
    }
    return std::unexpected(invalid_value(value, "u32"));
  }
  return std::unexpected(invalid_type(value, "u32"));
}

ReadResult<int> read_i32(const Value& value) {
  if (!value.is_number_integer()) return std::unexpected(invalid_type(value, "i32"));
  // nlohmann counts unsigned numbers as integers too, so both kinds reach this range check.
  // 2147483648 fails and -2147483648 passes.
  if (value.is_number_unsigned()
          ? value.get<std::uint64_t>() > INT_MAX
          : (value.get<std::int64_t>() < INT_MIN || value.get<std::int64_t>() > INT_MAX)) {
    return std::unexpected(invalid_value(value, "i32"));
  }
  // The range has been checked, so get<std::int64_t> is exact for either stored kind.
  return static_cast<int>(value.get<std::int64_t>());
}

// ---------------------------------------------------------------------------
// Command arguments

std::expected<CommandArguments, std::string> CommandArguments::parse(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  Value value = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(std::string("the arguments are not valid JSON"));
  return CommandArguments(std::move(value));
}

const Value* CommandArguments::find(std::string_view key) const {
  // An array or scalar argument value holds no keys, so read_required reports every key as
  // missing.
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(key);
  if (it == value_.end()) return nullptr;
  return &*it;
}

bool nesting_exceeds(const Value& value, std::size_t limit) {
  // An explicit stack replaces recursion. Each entry is a node and the number of containers above
  // it.
  std::vector<std::pair<const Value*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    // A container adds one level. With a limit of 1, [] and [1] pass, but in [[]] the inner array
    // reaches depth 2 and fails. The check returns at the first container that is too deep.
    if (depth + 1 > limit) return true;
    for (const auto& child : *node)
      pending.emplace_back(&child, depth + 1);
  }
  return false;
}

std::string argument_error_text(std::string_view command, const ArgumentError& error) {
  // For example: invalid args `ruleIds` for command `c`: missing field `ruleIds`.
  return fmt::format("invalid args `{}` for command `{}`: {}", error.key, command, error.reason);
}

} // namespace quillvane_lib::ipc::json
