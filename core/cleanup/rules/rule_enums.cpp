/*
 * Reads one enum value of a rule document in either of two forms: the word as a string, or a
 * one-entry table keyed by the word whose value is an empty table or array. Each error carries the
 * span of the part at fault: the whole value, the table key, or the inner value. The template is
 * defined here and instantiated for the five rule enums, matching the extern declarations of the
 * header, so other units link to these copies.
 */
#include "core/cleanup/rules/rule_enums.hpp"

namespace quillvane_core::cleanup::rules {

namespace reader_errors = quillvane_platform::support::reader_errors;

template <class E> DocumentRead<E> read_enum_value(const DocumentValue& value) {
  const auto words = enum_words<E>();
  if (value.kind == DocumentValueKind::String) {
    if (const std::optional<E> found = enum_from_word<E>(value.text)) return *found;
    return std::unexpected(read_error(unknown_variant_message(value.text, words), value.span));
  }
  if (value.kind == DocumentValueKind::Table) {
    if (value.entries.empty()) {
      return std::unexpected(read_error(reader_errors::enum_entry_count_message(0), value.span));
    }
    // Zero entries and several entries get the same count message with their number, e.g. a table
    // with two keys reports 2 at the table's span.
    if (value.entries.size() > 1) {
      return std::unexpected(
          read_error(reader_errors::enum_entry_count_message(value.entries.size()), value.span));
    }
    const DocumentEntry& entry = value.entries.front();
    const std::optional<E> found = enum_from_word<E>(entry.key);
    if (!found) {
      return std::unexpected(read_error(unknown_variant_message(entry.key, words), entry.key_span));
    }
    const DocumentValue& inner = entry.value;
    // So {macos = {}} and {macos = []} both read as Macos, while {macos = 1} is refused with the
    // name of its kind.
    switch (inner.kind) {
    case DocumentValueKind::Table:
      if (!inner.entries.empty()) {
        return std::unexpected(
            read_error(reader_errors::enum_unit_not_empty_message(true), inner.span));
      }
      return *found;
    case DocumentValueKind::Array:
      if (!inner.elements.empty()) {
        return std::unexpected(
            read_error(reader_errors::enum_unit_not_empty_message(false), inner.span));
      }
      return *found;
    default:
      return std::unexpected(read_error(
          reader_errors::enum_unit_type_message(value_kind_name(inner.kind)), inner.span));
    }
  }
  return std::unexpected(read_error(reader_errors::enum_form_message(), value.span));
}

template DocumentRead<SourcePlatform> read_enum_value(const DocumentValue&);
template DocumentRead<SourceCategory> read_enum_value(const DocumentValue&);
template DocumentRead<SourceRisk> read_enum_value(const DocumentValue&);
template DocumentRead<SourceLifecycle> read_enum_value(const DocumentValue&);
template DocumentRead<DeclarativeRootKind> read_enum_value(const DocumentValue&);

} // namespace quillvane_core::cleanup::rules
