#include "core/history/strict_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>

namespace quillvane_core::history {

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;
namespace {

using nlohmann::json;

// Builds the tree with an explicit stack of open containers.
class TreeBuilder {
public:
  bool null() { return put(JsonValue{}); }
  bool boolean(bool value) {
    JsonValue v;
    v.kind = JsonValue::Kind::Boolean;
    v.boolean = value;
    return put(std::move(v));
  }
  bool number_integer(json::number_integer_t value) {
    // nlohmann hands non-negative integers to number_unsigned; anything here
    // was written with a minus sign ("-0" included).
    JsonValue v;
    v.kind = JsonValue::Kind::Negative;
    v.text = std::to_string(value);
    return put(std::move(v));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    JsonValue v;
    v.kind = JsonValue::Kind::Unsigned;
    v.number = value;
    return put(std::move(v));
  }
  bool number_float(json::number_float_t, const std::string& raw) {
    JsonValue v;
    v.kind = JsonValue::Kind::OtherNumber;
    v.text = raw;
    return put(std::move(v));
  }
  bool string(std::string& value) {
    JsonValue v;
    v.kind = JsonValue::Kind::String;
    v.text = std::move(value);
    return put(std::move(v));
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(JsonValue::Kind::Object); }
  bool key(std::string& name) {
    pending_key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonValue::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    if (error_.empty()) {
      error_ = fmt::format("invalid JSON at byte {}: {}", position, ex.what());
    }
    return false;
  }

  std::expected<JsonValue, std::string> finish(bool parsed) {
    if (!parsed || !root_) {
      return std::unexpected(error_.empty() ? std::string("invalid JSON") : error_);
    }
    return std::move(*root_);
  }

private:
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // Places a finished value into the open container (or as the root) and
  // answers where it now lives.
  JsonValue* place(JsonValue&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &*root_;
    }
    JsonValue& parent = *stack_.back();
    if (parent.kind == JsonValue::Kind::Array) {
      parent.elements.push_back(std::move(value));
      return &parent.elements.back();
    }
    parent.members.emplace_back(std::move(pending_key_), std::move(value));
    pending_key_.clear();
    return &parent.members.back().second;
  }

  bool put(JsonValue&& value) {
    place(std::move(value));
    return true;
  }

  // A container is placed when it opens; the element vectors of its parent
  // do not move while it is open because nothing else is added to the parent
  // until it closes.
  bool open(JsonValue::Kind kind) {
    if (stack_.size() >= kMaxJsonDepth) {
      return fail(fmt::format("JSON nesting deeper than {} levels", kMaxJsonDepth));
    }
    JsonValue v;
    v.kind = kind;
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::optional<JsonValue> root_;
  std::vector<JsonValue*> stack_;
  std::string pending_key_;
  std::string error_;
};

} // namespace

std::string_view json_kind_word(JsonValue::Kind kind) {
  switch (kind) {
  case JsonValue::Kind::Null: return "null";
  case JsonValue::Kind::Boolean: return "a boolean";
  case JsonValue::Kind::Unsigned: return "an unsigned integer";
  case JsonValue::Kind::Negative: return "a negative integer";
  case JsonValue::Kind::OtherNumber: return "a number that is not an unsigned 64-bit integer";
  case JsonValue::Kind::String: return "a string";
  case JsonValue::Kind::Array: return "an array";
  case JsonValue::Kind::Object: return "an object";
  }
  return "a value";
}

std::expected<JsonValue, std::string> parse_strict_json(std::string_view bytes) {
  TreeBuilder builder;
  bool parsed = false;
  try {
    // Strict mode: exactly one value, then whitespace only; no comments.
    parsed = json::sax_parse(bytes.begin(), bytes.end(), &builder, json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& ex) {
    // Running out of memory is not a property of the text: it propagates.
    return std::unexpected(fmt::format("invalid JSON: {}", ex.what()));
  }
  return builder.finish(parsed);
}

} // namespace quillvane_core::history
