#pragma once
// The one JSON writer of the program: IPC answers and event payloads, and the
// program's own documents on disk, so that each record's members are listed
// once whichever form it goes out in.
//
// Values are written straight into one growable buffer (128 bytes to start),
// members in the caller's order. Text is escaped minimally: quote, backslash
// and the control bytes; everything else, the solidus and non-ASCII included,
// goes out as it is (see json_text).
//
// Two layouts: compact (no white space: the IPC form) and pretty (one member
// or element a line, two spaces of indent a level, "key": value, empty
// containers as {} and []: the documents' form). A document writer also asks
// for texts that are not valid UTF-8 to be written with U+FFFD in place of
// the bad bytes, since one such text would make the whole document unreadable.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillvane_platform::support {

enum class JsonLayout { Compact, Pretty };
// What becomes of a text that is not valid UTF-8.
enum class InvalidUtf8 { AsIs, Replace };

class JsonWriter {
public:
  JsonWriter() : JsonWriter(JsonLayout::Compact, InvalidUtf8::AsIs) {}
  JsonWriter(JsonLayout layout, InvalidUtf8 invalid)
      : pretty_(layout == JsonLayout::Pretty), repair_(invalid == InvalidUtf8::Replace) {
    out_.reserve(128);
  }
  // The writer of the program's documents on disk.
  static JsonWriter document() { return JsonWriter(JsonLayout::Pretty, InvalidUtf8::Replace); }

  // Room for about `bytes` of output, for a writer that knows what is coming.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the open object.
  void key(std::string_view name);

  void string(std::string_view text);
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  // Shortest text that reads back to the same double (1000 for 1000.0).
  void f64(double value);
  void boolean(bool value);
  void null();

  // Members of the open object.
  void member(std::string_view name, std::string_view text) { key(name), string(text); }
  void member(std::string_view name, const char* text) { key(name), string(text); }
  void member(std::string_view name, const std::string& text) { key(name), string(text); }
  void member(std::string_view name, bool value) { key(name), boolean(value); }
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) void member(std::string_view name, T value) {
    key(name), u64(value);
  }
  template <std::signed_integral T> void member(std::string_view name, T value) {
    key(name), i64(value);
  }
  void member(std::string_view name, double value) { key(name), f64(value); }
  template <class T> void member(std::string_view name, const std::optional<T>& value) {
    if (value) {
      member(name, *value);
    } else {
      key(name), null();
    }
  }
  void member(std::string_view name, const std::vector<std::string>& texts) {
    key(name);
    begin_array();
    for (const auto& text : texts)
      string(text);
    end_array();
  }
  // A member written by a function of the writer (a nested record or list).
  template <class F>
  requires std::invocable<F&, JsonWriter&>
  void member_with(std::string_view name, F&& write) {
    key(name);
    write(*this);
  }
  // A list member whose elements are written by `write_element(writer, element)`.
  template <class List, class F>
  void list_member(std::string_view name, const List& list, F&& write_element) {
    key(name);
    list_value(list, write_element);
  }
  template <class List, class F> void list_value(const List& list, F&& write_element) {
    begin_array();
    for (const auto& element : list)
      write_element(*this, element);
    end_array();
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

private:
  // The separator and, when pretty, the line break before a member or element.
  void next_item();
  void before_value();
  void end_container(char close);
  void newline_indent();
  void append_text(std::string_view text);

  std::string out_;
  bool pretty_;
  bool repair_;
  // One entry per open container: whether it holds a member or element yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

} // namespace quillvane_platform::support
