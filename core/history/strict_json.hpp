#pragma once
// A strict JSON tree for the history document's readers.
//
// The text is parsed through nlohmann/json's SAX interface so that nothing is
// lost that the readers must judge: members keep their order and repeats (the
// readers decide whether a repeated key is an error), integers keep the full
// unsigned 64-bit range, and a number written with a fraction or an exponent,
// or one beyond that range, stays recognisable as such instead of becoming a
// double. Only spaces, tabs, carriage returns and line feeds may follow the
// single value.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillvane_core::history {

struct JsonValue {
  enum class Kind : std::uint8_t {
    Null,
    Boolean,
    Unsigned,    // a non-negative integer that fits in 64 bits
    Negative,    // an integer written with a minus sign
    OtherNumber, // a fraction, an exponent, or an integer beyond 64 bits
    String,
    Array,
    Object,
  };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t number = 0;
  std::string text; // the decoded string, or a number's text as written
  std::vector<JsonValue> elements;
  std::vector<std::pair<std::string, JsonValue>> members;

  // Defined where the type is complete: clang would otherwise need the pair
  // of a member complete while it is still being defined.
  JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();
};

// The kind's word for error texts ("null", "boolean", "number", ...).
std::string_view json_kind_word(JsonValue::Kind kind);

// Deeper nesting than this is refused: no record of the history comes close,
// and a damaged file must not exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses exactly one JSON value; the error text says what and where.
std::expected<JsonValue, std::string> parse_strict_json(std::string_view bytes);

} // namespace quillvane_core::history
