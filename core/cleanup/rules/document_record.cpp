/*
 * Splits a kind-tagged rule entry into the index of its `kind` word and the remaining value, which
 * the chosen alternative's field table then reads. A table is scanned for exactly one `kind` key
 * whose string must be one of the given words, and its other keys become the rest. In the in-place
 * form those keys keep their positions; in the buffered form they are copied without positions.
 * Only the buffered form also takes an array whose first element is the word, with the rest being
 * the later elements. Any other value is refused using the caller's expectation text.
 */
#include "core/cleanup/rules/document_record.hpp"

namespace quillvane_core::cleanup::rules {
namespace {

// A linear scan that answers the first match, so a word listed twice always maps to its earlier
// index.
std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  return std::nullopt;
}

// A non-string word is an invalid type expecting "variant identifier", and an unlisted string is
// an unknown variant whose message lists the words. Both errors sit at the word's own span.
DocumentRead<std::size_t> kind_from_word(const DocumentValue& word,
                                         std::span<const std::string_view> words) {
  if (word.kind != DocumentValueKind::String) {
    return std::unexpected(
        read_error(invalid_type_message(describe_found(word), "variant identifier"), word.span));
  }
  if (const std::optional<std::size_t> index = index_of(words, word.text)) return *index;
  return std::unexpected(read_error(unknown_variant_message(word.text, words), word.span));
}

} // namespace

DocumentRead<TaggedEntry> split_tagged_entry(const DocumentValue& value,
                                             std::span<const std::string_view> words,
                                             std::string_view expected, TagForm form) {
  const bool in_place = form == TagForm::InPlace;
  // The buffered form also takes a date-time through is_table_like. Its view has a single
  // synthesized key and never `kind`, so it ends as a missing `kind` field.
  const bool table = in_place ? value.kind == DocumentValueKind::Table : is_table_like(value);
  TaggedEntry tagged;
  if (table) {
    const TableView view(value);
    tagged.rest.kind = DocumentValueKind::Table;
    // Only the in-place rest takes the entry's span, so a missing key inside it points at the
    // entry; the buffered rest stays unpositioned.
    if (in_place) tagged.rest.span = value.span;
    bool found = false;
    for (const DocumentEntry& entry : view.entries()) {
      if (entry.key == "kind") {
        if (found) {
          // A second `kind` is refused at the whole entry, not at the repeated key.
          return std::unexpected(read_error(duplicate_field_message("kind"), value.span));
        }
        DocumentRead<std::size_t> index = kind_from_word(entry.value, words);
        if (!index) {
          DocumentReadError error = std::move(index.error());
          // A `kind` read straight from the document names its key; one inside
          // the rest of an outer entry has no position and no key of its own.
          if (value.span) error = under_key(std::move(error), "kind", entry.value.span);
          return std::unexpected(std::move(error));
        }
        tagged.index = *index;
        found = true;
      } else if (in_place) {
        tagged.rest.entries.push_back(entry);
      } else {
        // The copy drops every span, so an error inside it has no position and is placed by the
        // reader of the outer value.
        tagged.rest.entries.push_back({entry.key, std::nullopt, without_positions(entry.value)});
      }
    }
    // This check runs only after all keys are scanned, so a missing `kind` is reported at the
    // whole entry.
    if (!found) return std::unexpected(read_error(missing_field_message("kind"), value.span));
    return tagged;
  }
  // For example, `["strip", 1, 2]` with "strip" listed at index 3 yields index 3 and the rest `[1,
  // 2]`. An empty array has no word and is a missing `kind`.
  if (value.kind == DocumentValueKind::Array && !in_place) {
    if (value.elements.empty()) {
      return std::unexpected(read_error(missing_field_message("kind"), value.span));
    }
    DocumentRead<std::size_t> index = kind_from_word(value.elements.front(), words);
    // This error is not put under any key and stays at the first element's span.
    if (!index) return std::unexpected(std::move(index.error()));
    tagged.index = *index;
    tagged.rest.kind = DocumentValueKind::Array;
    for (std::size_t i = 1; i < value.elements.size(); ++i) {
      tagged.rest.elements.push_back(without_positions(value.elements[i]));
    }
    return tagged;
  }
  return std::unexpected(
      read_error(invalid_type_message(describe_found(value), expected), value.span));
}

} // namespace quillvane_core::cleanup::rules
