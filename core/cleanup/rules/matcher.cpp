/*
 * Decides which entries below a rule's root a declarative matcher accepts, and totals the files a
 * matcher accepts across a tree. matcher_accepts strips runs of Not, then accepts_kind dispatches
 * on the kind and recurses back through matcher_accepts for the items of AllOf and AnyOf. The
 * name, extension and segment tests go through final_name or relative_components and pass over
 * text that is not valid UTF-8. matcher_depth_limit and matcher_specificity fold the same tree
 * into a depth bound and a score. walk_matching_entries reads the start's facts, then drives
 * visit_tree with a MatchedWalk whose callbacks add up accepted files and skipped entries.
 */
#include "core/cleanup/rules/matcher.hpp"

#include "core/cleanup/rules/tree_visit.hpp"
#include "platform/contracts/tree_walk.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

namespace quillvane_core::cleanup::rules {

namespace fs = std::filesystem;
namespace contracts = quillvane_platform::contracts;
using quillvane_platform::support::is_valid_utf8;
using quillvane_platform::support::path_components;
using quillvane_platform::support::relative_components;
using quillvane_platform::support::saturating_add;
using Kind = DeclarativeMatcherSource::Kind;

// Seconds times 1000 plus the whole milliseconds of the nanoseconds. For example, 5 s and
// 999,999,999 ns give 5999.
std::optional<std::uint64_t> EntryFacts::modified_ms() const {
  if (modified_seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(modified_seconds) * 1000 + modified_nanoseconds / 1'000'000;
}

// Copies the platform status onto EntryFacts. A symlink is the one kind marked unsafe here, and
// any failure of entry_status gives none.
std::optional<EntryFacts> read_entry_facts(const fs::path& path) {
  auto status = contracts::entry_status(path);
  if (!status) return std::nullopt;
  EntryFacts facts;
  facts.is_directory = status->kind == contracts::EntryKind::Directory;
  facts.is_unsafe = status->kind == contracts::EntryKind::Symlink;
  facts.size = status->size;
  facts.modified_seconds = status->modified_seconds;
  facts.modified_nanoseconds = status->modified_nanoseconds;
  facts.device = status->device;
  facts.inode = status->inode;
  return facts;
}

// ENOENT and ENOTDIR both mean the path is absent, either a component that is missing or a file
// standing where a directory should be. Only other errors count as unreadable, and a readable path
// gives false.
bool is_unreadable_path(const fs::path& path) {
  auto status = contracts::entry_status(path);
  return !status && status.error().code != ENOENT && status.error().code != ENOTDIR;
}

namespace {

// The final name, none for a root or a path ending in "..", or one that is not text.
std::optional<std::string> final_name(const fs::path& path) {
  auto components = path_components(path);
  if (components.empty()) return std::nullopt;
  const std::string& last = components.back();
  // "." is refused as well, so a path ending in it has no name to match.
  if (last.empty() || last == ".." || last == ".") return std::nullopt;
  if (!is_valid_utf8(last)) return std::nullopt;
  return last;
}

// One Unicode scalar value of valid UTF-8 text, as its code point.
std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte alone sets the sequence length, and its payload bits are kept by the mask
    // below. For example, "é" is C3 A9: the length is 2, the value starts as 0x03 and becomes
    // (0x03 << 6) | 0x29 = 0xE9.
    std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    char32_t value = length == 1   ? byte
                     : length == 2 ? (byte & 0x1F)
                     : length == 3 ? (byte & 0x0F)
                                   : (byte & 0x07);
    // The bound on i + k keeps a sequence cut short at the end of the text from reading past it.
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(value);
    i += length;
  }
  return out;
}

// Only A-Z are folded, so glob letters outside ASCII must match exactly.
char32_t lower_scalar(char32_t c) {
  return (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c;
}

bool accepts_kind(const fs::path& root, const fs::path& entry, const EntryFacts& facts,
                  const EntryMatcher& m);

// ASCII case-insensitive equality of the final name with any value. An entry with no name never
// matches.
bool name_in(const fs::path& entry, const std::vector<std::string>& values) {
  auto name = final_name(entry);
  if (!name) return false;
  return std::any_of(values.begin(), values.end(), [&](const std::string& v) {
    return quillvane_platform::support::ascii_iequals(*name, v);
  });
}

// Whether `pattern` matches the whole name: `*` any run, `?` one character,
// ASCII letters without regard to case.
bool glob_matches(std::string_view pattern_text, std::string_view name_text) {
  // Wildcard matching with one backtrack point. The code remembers the pattern position after the
  // latest star and the text position the star started at; on a mismatch the star swallows one
  // more character and matching resumes. For example, "*.log" against "a.log" first fails '.'
  // against 'a', so the star takes "a" and the rest then matches.
  const auto pattern = scalars(pattern_text);
  const auto name = scalars(name_text);
  std::size_t p = 0, t = 0;
  std::optional<std::size_t> star_pattern, star_text;
  while (t < name.size()) {
    if (p < pattern.size() && pattern[p] == U'*') {
      star_pattern = ++p;
      star_text = t;
    } else if (p < pattern.size() &&
               (pattern[p] == U'?' || lower_scalar(pattern[p]) == lower_scalar(name[t]))) {
      ++p;
      ++t;
    } else if (star_pattern) {
      p = *star_pattern;
      t = ++*star_text;
    } else {
      return false;
    }
  }
  // Trailing stars match the empty rest, so "a*" accepts "a".
  while (p < pattern.size() && pattern[p] == U'*')
    ++p;
  return p == pattern.size();
}

bool name_globbed(const fs::path& entry, const std::vector<std::string>& patterns) {
  auto name = final_name(entry);
  if (!name) return false;
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return glob_matches(p, *name); });
}

bool extension_in(const fs::path& entry, const std::vector<std::string>& values) {
  auto name = final_name(entry);
  if (!name) return false;
  // The extension is the text after the last dot. A name whose only dot is its first character,
  // such as ".bashrc", has none, while "archive.tar.gz" has "gz".
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(*name).substr(dot + 1);
  return std::any_of(values.begin(), values.end(), [&](const std::string& v) {
    std::string_view value = v;
    // Leading dots are stripped from each value, so ".log" and "log" select the same files.
    while (!value.empty() && value.front() == '.')
      value.remove_prefix(1);
    return quillvane_platform::support::ascii_iequals(extension, value);
  });
}

// The components of the entry below the matcher root. An entry outside the
// root has no segments at all: the folders above a rule's root are never a
// reason to accept what lies below it.
bool segment_in(const fs::path& root, const fs::path& entry,
                const std::vector<std::string>& values) {
  if (values.empty()) return false;
  auto relative = relative_components(root, entry);
  if (!relative) return false;
  for (const auto& component : *relative) {
    // A component that is not valid UTF-8 is passed over, but the other components are still
    // tested.
    if (!is_valid_utf8(component)) continue;
    for (const auto& value : values) {
      if (quillvane_platform::support::ascii_iequals(component, value)) return true;
    }
  }
  return false;
}

// The comparison works in whole elapsed seconds against the system clock. A modification time
// later than now never counts as old.
bool older_than(const EntryFacts& facts, std::uint64_t days) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  const auto now_nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1'000'000'000;
  if (facts.modified_seconds > now_seconds ||
      (facts.modified_seconds == now_seconds && facts.modified_nanoseconds > now_nanos)) {
    return false;
  }
  std::int64_t elapsed = now_seconds - facts.modified_seconds;
  // A second is borrowed when the modification fell later within its second than now does. For
  // example, modified at 10.9 s with now at 12.1 s gives 1 whole second. The check above keeps
  // elapsed from going negative.
  if (facts.modified_nanoseconds > now_nanos) elapsed -= 1;
  // days * 86400 saturates at the largest u64 instead of wrapping, so a huge day count accepts
  // nothing.
  const std::uint64_t limit = days > std::numeric_limits<std::uint64_t>::max() / 86400
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : days * 86400;
  return static_cast<std::uint64_t>(elapsed) >= limit;
}

// The entry's component count below the root must not exceed depth. An entry outside the root
// fails.
bool within_depth(const fs::path& root, const fs::path& entry, std::uint64_t depth) {
  auto relative = relative_components(root, entry);
  return relative && relative->size() <= depth;
}

bool accepts_kind(const fs::path& root, const fs::path& entry, const EntryFacts& facts,
                  const EntryMatcher& m) {
  switch (m.kind) {
  case Kind::All: return true;
  case Kind::NameEquals: return name_in(entry, m.values);
  case Kind::NameGlob: return name_globbed(entry, m.values);
  case Kind::ExtensionIn: return extension_in(entry, m.values);
  case Kind::PathSegmentIn: return segment_in(root, entry, m.values);
  case Kind::OlderThan: return older_than(facts, m.days);
  // Both size tests are strict: with bytes 100, a file of exactly 100 bytes passes neither.
  case Kind::LargerThan: return facts.size > m.bytes;
  case Kind::SmallerThan: return facts.size < m.bytes;
  case Kind::MaxDepth: return within_depth(root, entry, m.depth);
  // An AllOf with no items accepts every entry, and an AnyOf with no items accepts none, as
  // std::all_of and std::any_of give on empty ranges.
  case Kind::AllOf:
    return std::all_of(m.items.begin(), m.items.end(), [&](const EntryMatcher& item) {
      return matcher_accepts(root, entry, facts, item);
    });
  case Kind::AnyOf:
    return std::any_of(m.items.begin(), m.items.end(), [&](const EntryMatcher& item) {
      return matcher_accepts(root, entry, facts, item);
    });
  case Kind::Not: return m.item && !matcher_accepts(root, entry, facts, *m.item);
  }
  // Reached only by a kind value outside the enumeration, which accepts nothing.
  return false;
}

} // namespace

// Chains of Not are unwound in a loop that flips a parity flag, so a long chain costs no
// recursion. A Not with no item at the end answers false before the parity is applied, which makes
// Not of an empty Not true. For example, Not(Not(NameEquals)) flips twice and returns the name
// test unchanged.
bool matcher_accepts(const fs::path& root, const fs::path& entry, const EntryFacts& facts,
                     const EntryMatcher& matcher) {
  bool negate = false;
  const EntryMatcher* current = &matcher;
  while (current->kind == Kind::Not && current->item) {
    negate = !negate;
    current = current->item.get();
  }
  const bool answer =
      current->kind == Kind::Not ? false : accepts_kind(root, entry, facts, *current);
  return negate ? !answer : answer;
}

// AllOf is bounded by the smallest limit among its items that have one, since every item must
// hold. AnyOf is bounded only when every item has a limit, and then by the largest. For example,
// AnyOf[MaxDepth 2, MaxDepth 5] gives 5, while AnyOf[MaxDepth 2, NameEquals] gives none. Not and
// the leaf tests give none.
std::optional<std::uint64_t> matcher_depth_limit(const EntryMatcher& m) {
  switch (m.kind) {
  case Kind::MaxDepth: return m.depth;
  case Kind::AllOf: {
    std::optional<std::uint64_t> smallest;
    for (const auto& item : m.items) {
      if (auto limit = matcher_depth_limit(item))
        smallest = smallest ? std::min(*smallest, *limit) : *limit;
    }
    return smallest;
  }
  case Kind::AnyOf: {
    if (m.items.empty()) return std::nullopt;
    std::uint64_t largest = 0;
    for (const auto& item : m.items) {
      auto limit = matcher_depth_limit(item);
      if (!limit) return std::nullopt;
      largest = std::max(largest, *limit);
    }
    return largest;
  }
  default: return std::nullopt;
  }
}

std::uint16_t matcher_specificity(const EntryMatcher& m) {
  // Adding in 32 bits cannot overflow two 16-bit scores, and the sum then clamps at 65535.
  auto add = [](std::uint32_t a, std::uint32_t b) -> std::uint16_t {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(a + b, 65535));
  };
  switch (m.kind) {
  case Kind::All: return 0;
  case Kind::NameEquals:
  case Kind::NameGlob:
  case Kind::ExtensionIn:
  case Kind::PathSegmentIn: return 4;
  case Kind::OlderThan:
  case Kind::LargerThan:
  case Kind::SmallerThan: return 2;
  case Kind::MaxDepth: return 1;
  // AllOf scores 8 plus every item, while AnyOf scores 2 plus its weakest item. For example,
  // AllOf[NameGlob, OlderThan] scores 8 + 4 + 2 = 14 and AnyOf[NameGlob, OlderThan] scores 2 + 2 =
  // 4.
  case Kind::AllOf: {
    std::uint16_t score = 8;
    for (const auto& item : m.items)
      score = add(score, matcher_specificity(item));
    return score;
  }
  case Kind::AnyOf: {
    if (m.items.empty()) return 2;
    std::uint16_t smallest = 65535;
    for (const auto& item : m.items)
      smallest = std::min(smallest, matcher_specificity(item));
    return add(2, smallest);
  }
  // A Not scores one more than what it negates, and 1 when it has no item.
  case Kind::Not: return add(m.item ? matcher_specificity(*m.item) : 0, 1);
  }
  return 0;
}

namespace {

// A tree visitor that sums the size and count of accepted files and counts every entry it could
// not take into account as skipped.
class MatchedWalk final : public TreeVisitor {
public:
  MatchedWalk(const fs::path& root, const EntryMatcher* matcher, const EntryFilter& filter)
      : root_(root), matcher_(matcher), filter_(filter) {}

  void unsafe_entry(const fs::path&, const EntryFacts&) override { skip(); }
  bool directory(const fs::path&, const EntryFacts&) override { return true; }
  void file(const fs::path& path, const EntryFacts& facts) override {
    // The matcher runs before the filter, so the filter sees only files the matcher accepted. A
    // null matcher accepts every file, and an empty filter is not called.
    if (matcher_ && !matcher_accepts(root_, path, facts, *matcher_)) return;
    if (filter_ && !filter_(path, facts)) return;
    // Saturating sums cap the totals at the u64 maximum instead of wrapping.
    totals.bytes = saturating_add(totals.bytes, facts.size);
    totals.items = saturating_add(totals.items, 1);
  }
  void unlistable_directory(const fs::path&) override { skip(); }
  void listing_error(const fs::path&) override { skip(); }
  // An entry that vanished counts nothing; one that cannot be read is reported,
  // so a rule never looks clean over entries it could not see.
  void unreadable_entry(const fs::path&, bool vanished) override {
    if (!vanished) skip();
  }

  MatchedTotals totals;

private:
  void skip() { totals.skipped = saturating_add(totals.skipped, 1); }

  // The root and filter are held by reference, so the walk must not outlive the arguments of
  // walk_matching_entries.
  const fs::path& root_;
  const EntryMatcher* matcher_;
  const EntryFilter& filter_;
};

} // namespace

MatchedTotals walk_matching_entries(const fs::path& matcher_root, const fs::path& start,
                                    const EntryMatcher* matcher, const EntryFilter& filter) {
  // Without facts for the start, no walk happens. An unreadable start counts as one skipped entry,
  // and an absent one gives all zeros.
  auto facts = read_entry_facts(start);
  if (!facts) {
    // A start that is gone holds nothing; one that cannot be read was not seen.
    return is_unreadable_path(start) ? MatchedTotals{0, 0, 1} : MatchedTotals{};
  }
  MatchedWalk walk(matcher_root, matcher, filter);
  visit_tree(start, *facts, walk);
  return walk.totals;
}

} // namespace quillvane_core::cleanup::rules
