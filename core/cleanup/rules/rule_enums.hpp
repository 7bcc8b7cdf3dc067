#pragma once
// The closed word sets of the rule documents: platform, category, risk,
// verification lifecycle and root kind. Each value has exactly one word, written
// in lower camel case; values are numbered from 0 in declared order, which is also
// the order in which an unknown-word message lists the words. The first four are
// shared with the project-artifact documents.
#include "core/cleanup/rules/document_value.hpp"
#include "platform/support/enum_words.hpp"

#include <array>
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

} // namespace quillvane_core::cleanup::rules

namespace quillvane_platform::support {

template <> struct EnumWords<quillvane_core::cleanup::rules::SourcePlatform> {
  static constexpr auto kWords = std::to_array<std::string_view>({"macos", "windows"});
};
template <> struct EnumWords<quillvane_core::cleanup::rules::SourceCategory> {
  static constexpr auto kWords = std::to_array<std::string_view>(
      {"system", "browser", "application", "development", "ai", "container"});
};
template <> struct EnumWords<quillvane_core::cleanup::rules::SourceRisk> {
  static constexpr auto kWords =
      std::to_array<std::string_view>({"safe", "recoverable", "highImpact"});
};
template <> struct EnumWords<quillvane_core::cleanup::rules::SourceLifecycle> {
  static constexpr auto kWords = std::to_array<std::string_view>(
      {"candidate", "verified", "stable", "deprecated", "disabled"});
};
template <> struct EnumWords<quillvane_core::cleanup::rules::DeclarativeRootKind> {
  static constexpr auto kWords = std::to_array<std::string_view>({"static", "childDirectories"});
};

} // namespace quillvane_platform::support

namespace quillvane_core::cleanup::rules {

// The words and their lookups are the program's one table
// (platform/support/enum_words): see the words below.
using quillvane_platform::support::enum_from_word;
using quillvane_platform::support::enum_word;
using quillvane_platform::support::enum_words;

// Reads one enum value: a string holding the word, or a one-entry table whose key
// is the word and whose value is an empty table or array.
template <class E> DocumentRead<E> read_enum_value(const DocumentValue& value);

extern template DocumentRead<SourcePlatform> read_enum_value(const DocumentValue&);
extern template DocumentRead<SourceCategory> read_enum_value(const DocumentValue&);
extern template DocumentRead<SourceRisk> read_enum_value(const DocumentValue&);
extern template DocumentRead<SourceLifecycle> read_enum_value(const DocumentValue&);
extern template DocumentRead<DeclarativeRootKind> read_enum_value(const DocumentValue&);

} // namespace quillvane_core::cleanup::rules
