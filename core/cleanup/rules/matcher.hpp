#pragma once
// Entry matchers: which files below a rule's root the rule may remove, the
// depth limit a matcher implies, and the matched walk that totals what a
// matcher (and a caller's filter) accepts in a whole tree.
//
// Paths are POSIX paths compared by whole components, byte for byte. A name
// that is not valid UTF-8 never matches a name, extension or segment test.
//
// Threading: every function is reentrant and keeps no state; the walk runs on
// the caller's thread, holds one open directory at a time and keeps its own
// stack, so tree depth never touches the thread's stack.
#include "core/cleanup/rules/declarative_schema.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillvane_core::cleanup::rules {

// The compiled matcher is the document's matcher tree, kept as compiled.
using EntryMatcher = DeclarativeMatcherSource;

// What a matcher and the walks need of one entry, read without following a link.
struct EntryFacts {
  bool is_directory = false;
  // A link, a mount point, or an entry the host cannot vouch for: never entered,
  // never matched, never deleted.
  bool is_unsafe = false;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0; // since 1970-01-01 UTC; negative before
  std::uint32_t modified_nanoseconds = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  // Milliseconds since 1970, none before it.
  std::optional<std::uint64_t> modified_ms() const;
};

// The facts of a path itself (the last component is not followed); none when it
// cannot be read.
std::optional<EntryFacts> read_entry_facts(const std::filesystem::path& path);
// True when the path's facts cannot be read for a reason other than its absence.
bool is_unreadable_path(const std::filesystem::path& path);

bool matcher_accepts(const std::filesystem::path& matcher_root, const std::filesystem::path& entry,
                     const EntryFacts& facts, const EntryMatcher& matcher);
std::optional<std::uint64_t> matcher_depth_limit(const EntryMatcher& matcher);
// The ownership score of a matcher: how narrowly it picks entries.
std::uint16_t matcher_specificity(const EntryMatcher& matcher);

struct MatchedTotals {
  std::uint64_t bytes = 0;
  std::uint64_t items = 0;
  std::uint64_t skipped = 0;

  friend bool operator==(const MatchedTotals&, const MatchedTotals&) = default;
};

using EntryFilter = std::function<bool(const std::filesystem::path&, const EntryFacts&)>;

// Walks from `start` (normally the matcher root itself) depth first, never
// following a link or entering another file system; a file counts when the
// matcher (if any) and then the filter accept it. Unreadable directories,
// listing errors and unsafe entries count as skipped; a start path that cannot
// be read gives zeros.
MatchedTotals walk_matching_entries(const std::filesystem::path& matcher_root,
                                    const std::filesystem::path& start, const EntryMatcher* matcher,
                                    const EntryFilter& filter);

} // namespace quillvane_core::cleanup::rules
