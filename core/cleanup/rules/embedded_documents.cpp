/*
 * Hands out the build-time table of embedded rule documents unchanged.
 */
#include "core/cleanup/rules/embedded_documents.hpp"

namespace quillvane_core::cleanup::rules {

std::span<const EmbeddedRuleDocument> declarative_rule_documents() {
  return generated::documents();
}

} // namespace quillvane_core::cleanup::rules
