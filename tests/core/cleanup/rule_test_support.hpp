#pragma once
// Small helpers shared by the rule document tests: a valid base document to
// change one piece of, and snippets parsed by the real TOML reader.
#include "core/cleanup/rules/declarative_schema.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <string_view>

namespace quillvane_core::cleanup::rules::test {

inline constexpr std::string_view kBasePath = "windows/application/app.example-cache.toml";

inline std::string base_document() {
  return R"(id = "app.example-cache"
schema_version = 3
rule_version = 1
platform = "windows"
category = "application"
risk = "safe"
default_selected = false
required_stopped_processes = []

[[applicability]]
kind = "anyRootExists"

[[roots]]
template = "${local_app_data}/Example/Cache"

[matcher]
kind = "all"

[execution]
kind = "deleteMatchingContents"
requires_app_close = false

[verification]
lifecycle = "verified"
evidence = "Only the example cache folder is selected"
verified_at = "2026-07-18"
verified_platform = "windows"
)";
}

// The base document with the first occurrence of `from` replaced by `to`.
inline std::string changed(std::string_view from, std::string_view to,
                           std::string text = base_document()) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "base document lacks: " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The value of `v = <snippet>` as the TOML reader delivers it.
inline DocumentValue value_of(std::string_view snippet) {
  DocumentRead<DocumentValue> document = parse_toml_document("v = " + std::string(snippet));
  EXPECT_TRUE(document.has_value())
      << snippet << ": " << (document ? "" : document.error().message);
  if (!document || document->entries.empty()) return {};
  return document->entries.front().value;
}

inline std::string compile_error(std::string_view text, std::string_view path = kBasePath) {
  const EmbeddedRuleDocument record{path, text};
  auto compiled = compile_declarative_rules(std::span(&record, 1));
  return compiled ? std::string("<compiled>") : compiled.error();
}

inline std::string fixture_text(std::string_view catalog_path) {
  std::ifstream in(std::string(QUILLVANE_SOURCE_DIR) + "/tests/core/cleanup/fixtures/" +
                   std::string(catalog_path));
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

} // namespace quillvane_core::cleanup::rules::test
