#pragma once
// The one table of words for the program's enumerations: what each value is
// written as in IPC answers, documents on disk and rule documents, and read
// back from.
//
// An enumeration numbered from 0 in declared order gets its words with
//   template <> struct quillvane_platform::support::EnumWords<Stage> {
//     static constexpr auto kWords = std::to_array<std::string_view>({"validating", "done"});
//   };
// next to its declaration, one word per value in the same order; that order is
// also the order in which an unknown-word message lists them. Matching is
// exact, letter case included; second spellings that one reader still accepts
// are that reader's business.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace quillvane_platform::support {

template <class E> struct EnumWords;

template <class E>
concept WordedEnum = std::is_enum_v<E> && requires {
  EnumWords<E>::kWords;
};

// Every word of `E`, in declared order.
template <WordedEnum E> constexpr std::span<const std::string_view> enum_words() {
  return EnumWords<E>::kWords;
}

// The word of a value; "?" for a value outside the enumeration.
template <WordedEnum E> constexpr std::string_view enum_word(E value) {
  const auto index = static_cast<std::size_t>(value);
  const auto words = enum_words<E>();
  return index < words.size() ? words[index] : std::string_view("?");
}

// The value whose word equals the text byte for byte, or none.
template <WordedEnum E> constexpr std::optional<E> enum_from_word(std::string_view text) {
  const auto words = enum_words<E>();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

} // namespace quillvane_platform::support
