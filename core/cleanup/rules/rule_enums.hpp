#pragma once
// The closed word sets of the rule documents: platform, category, risk,
// verification lifecycle and root kind. Each value has exactly one word, written
// in lower camel case; values are numbered from 0 in declared order, which is also
// the order in which an unknown-word message lists the words. The first four are
// shared with the project-artifact documents.
#include "core/cleanup/rules/document_value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillvane_core::cleanup::rules {

enum class SourcePlatform : std::uint8_t { Macos = 0, Windows = 1 };
enum class SourceCategory : std::uint8_t {
  System = 0,
  Browser = 1,
  Application = 2,
  Development = 3,
  Ai = 4,
  Container = 5,
};
enum class SourceRisk : std::uint8_t { Safe = 0, Recoverable = 1, HighImpact = 2 };
enum class SourceLifecycle : std::uint8_t {
  Candidate = 0,
  Verified = 1,
  Stable = 2,
  Deprecated = 3,
  Disabled = 4,
};
enum class DeclarativeRootKind : std::uint8_t { Static = 0, ChildDirectories = 1 };

// The words of an enum in declared order, and its description ("enum SourceRisk").
template <class E> struct EnumWords;

template <> struct EnumWords<SourcePlatform> {
  static std::span<const std::string_view> words();
  static constexpr std::string_view kDescription = "enum SourcePlatform";
};
template <> struct EnumWords<SourceCategory> {
  static std::span<const std::string_view> words();
  static constexpr std::string_view kDescription = "enum SourceCategory";
};
template <> struct EnumWords<SourceRisk> {
  static std::span<const std::string_view> words();
  static constexpr std::string_view kDescription = "enum SourceRisk";
};
template <> struct EnumWords<SourceLifecycle> {
  static std::span<const std::string_view> words();
  static constexpr std::string_view kDescription = "enum SourceLifecycle";
};
template <> struct EnumWords<DeclarativeRootKind> {
  static std::span<const std::string_view> words();
  static constexpr std::string_view kDescription = "enum DeclarativeRootKind";
};

// The value whose word equals the text byte for byte, or none.
template <class E> std::optional<E> enum_from_word(std::string_view text) {
  const auto words = EnumWords<E>::words();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <class E> std::string_view enum_word(E value) {
  return EnumWords<E>::words()[static_cast<std::size_t>(value)];
}

// Reads one enum value: a string holding the word, or a one-entry table whose key
// is the word and whose value is an empty table or array.
template <class E> DocumentRead<E> read_enum_value(const DocumentValue& value);

extern template DocumentRead<SourcePlatform> read_enum_value(const DocumentValue&);
extern template DocumentRead<SourceCategory> read_enum_value(const DocumentValue&);
extern template DocumentRead<SourceRisk> read_enum_value(const DocumentValue&);
extern template DocumentRead<SourceLifecycle> read_enum_value(const DocumentValue&);
extern template DocumentRead<DeclarativeRootKind> read_enum_value(const DocumentValue&);

} // namespace quillvane_core::cleanup::rules
