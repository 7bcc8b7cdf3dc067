#pragma once
// The rule catalog as carried in the executable: every declarative rule document
// of both platforms, embedded at build time from rules/<platform>/<category>/<id>.toml.
// Nothing reads a rule document from disk at run time.
#include "core/cleanup/rules/declarative_schema.hpp"

#include <span>

namespace quillvane_core::cleanup::rules {

// Every embedded document, macOS and Windows alike, in ascending byte order of path:
// each record's catalog path ("windows/system/system.user-temp.toml") and its text,
// views of constant data that lives as long as the program. This is the list that
// compile_declarative_rules takes whole.
std::span<const EmbeddedRuleDocument> declarative_rule_documents();

namespace generated {
// The table written by cmake/EmbedRules.cmake.
std::span<const EmbeddedRuleDocument> documents();
} // namespace generated

} // namespace quillvane_core::cleanup::rules
