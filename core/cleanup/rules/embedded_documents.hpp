#pragma once
// The rule catalog as carried in the executable: every declarative rule document
// of both platforms, embedded at build time from rules/<platform>/<category>/<id>.toml.
// Nothing reads a rule document from disk at run time.
#include <span>
#include <string_view>

namespace quillvane_core::cleanup::rules {

// One record of the embedded catalog: its catalog path ("windows/system/
// system.user-temp.toml") and the document text, both views of constant data that
// lives as long as the program.
struct EmbeddedRuleRecord {
  std::string_view path;
  std::string_view text;
};

// Every embedded document, macOS and Windows alike, in ascending byte order of path.
std::span<const EmbeddedRuleRecord> declarative_rule_documents();

namespace generated {
// The table written by cmake/EmbedRules.cmake.
std::span<const EmbeddedRuleRecord> documents();
} // namespace generated

} // namespace quillvane_core::cleanup::rules
