/*
 * Exercises the entry matcher in three ways: matcher_accepts judges one path and its facts against
 * a root, matcher_depth_limit and matcher_specificity read fixed properties of a matcher tree, and
 * walk_matching_entries walks a real temporary tree and totals what it accepts. Matchers come from
 * the m_* builders in the shared engine support header and facts from file_facts, so each row sets
 * only size and age. The walk tests create real folders, symbolic links and folders with
 * permissions removed, so they rely on POSIX file modes and symlink support. MatchedTotals reads
 * as bytes, then accepted files, then skipped entries.
 */
#include "../engine_support.hpp"
#include "core/cleanup/rules/matcher.hpp"
#include "support/temp_tree.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillvane_core::cleanup::rules {
namespace {

namespace fs = std::filesystem;
using namespace quillvane_core::cleanup::test;

// Sets the modification time to age_seconds before the current system clock, in whole seconds
// since the epoch, so a negative age lies in the future. The time is taken when the facts are
// built, so rows near a threshold keep a margin: 86400 + 5 seconds counts as over one day and
// 86000 as under it.
EntryFacts file_facts(std::uint64_t size = 10, std::int64_t age_seconds = 0) {
  EntryFacts facts;
  facts.size = size;
  facts.modified_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() -
                           age_seconds;
  return facts;
}

// One table row: accepted is the expected result of matcher_accepts for entry under the shared
// root, and label is streamed on failure so the failing row can be named.
struct MatcherCase {
  const char* label;
  EntryMatcher matcher;
  const char* entry;
  EntryFacts facts;
  bool accepted;
};

// ExtensionIn takes the text after the last dot of the file name, so backup.tar.gz gives gz, a
// name that is only a leading dot such as .gz has no extension, and name. has the empty extension;
// leading dots on a configured value are dropped and case is ignored. NameGlob must cover the
// whole name, so *.tmp refuses a.tmp.bak, * may start at a leading dot, and a*b*c has to retry at
// a later b before it reaches the final c.
TEST(EntryMatcher, AcceptsByKind) {
  const fs::path root = "/r";
  // Every row shares the root /r. NameEquals compares the whole name ignoring ASCII case; / has no
  // file name, so NameEquals refuses it and the not turns that into acceptance. Only segments
  // strictly below the root count for PathSegmentIn, so the root's own r and any path outside /r
  // never match. Depth counts from the root: /r is 0, /r/f is 1 and /r/a/f is 2. An empty allOf
  // accepts and an empty anyOf refuses, as an empty conjunction and disjunction do.
  const std::vector<MatcherCase> cases = {
      {"all", m_all(), "/r/x", file_facts(), true},
      {"name equals ignores ASCII case", m_values(MKind::NameEquals, {"Cache.DB"}), "/r/a/cache.db",
       file_facts(), true},
      {"name equals needs the whole name", m_values(MKind::NameEquals, {"cache"}), "/r/cache.db",
       file_facts(), false},
      {"not of name equals accepts a root", m_not(m_values(MKind::NameEquals, {"x"})), "/",
       file_facts(), true},
      {"two nots cancel", m_not(m_not(m_values(MKind::NameEquals, {"x"}))), "/r/x", file_facts(),
       true},
      {"glob *.tmp upper", m_values(MKind::NameGlob, {"*.tmp"}), "/r/A.TMP", file_facts(), true},
      {"glob *.tmp dot name", m_values(MKind::NameGlob, {"*.tmp"}), "/r/.tmp", file_facts(), true},
      {"glob *.tmp refuses suffix", m_values(MKind::NameGlob, {"*.tmp"}), "/r/a.tmp.bak",
       file_facts(), false},
      {"glob ? is one character", m_values(MKind::NameGlob, {"?"}), "/r/ab", file_facts(), false},
      {"glob ** any", m_values(MKind::NameGlob, {"**"}), "/r/anything", file_facts(), true},
      {"glob backtracks", m_values(MKind::NameGlob, {"a*b*c"}), "/r/aXbYbZc", file_facts(), true},
      {"glob counts characters, not bytes", m_values(MKind::NameGlob, {"?.log"}), "/r/\xc3\xa9.log",
       file_facts(), true},
      {"extension last dot", m_values(MKind::ExtensionIn, {".gz"}), "/r/backup.tar.gz",
       file_facts(), true},
      {"extension leading dot only", m_values(MKind::ExtensionIn, {"gz"}), "/r/.gz", file_facts(),
       false},
      {"extension values lose dots", m_values(MKind::ExtensionIn, {"..log"}), "/r/app.LOG",
       file_facts(), true},
      {"extension of a trailing dot is empty", m_values(MKind::ExtensionIn, {""}), "/r/name.",
       file_facts(), true},
      {"segment below root", m_values(MKind::PathSegmentIn, {"Cache"}), "/r/a/cache/f",
       file_facts(), true},
      {"segment of the root itself is not below it", m_values(MKind::PathSegmentIn, {"r"}),
       "/r/a/f", file_facts(), false},
      {"segment outside the root", m_values(MKind::PathSegmentIn, {"cache"}), "/other/cache/f",
       file_facts(), false},
      {"older than 0 accepts now", m_number(MKind::OlderThan, 0), "/r/f", file_facts(10, 0), true},
      {"older than 1 day", m_number(MKind::OlderThan, 1), "/r/f", file_facts(10, 86400 + 5), true},
      {"younger than 1 day", m_number(MKind::OlderThan, 1), "/r/f", file_facts(10, 86000), false},
      {"future time is never old", m_number(MKind::OlderThan, 0), "/r/f", file_facts(10, -3600),
       false},
      {"larger than 0 refuses empty", m_number(MKind::LargerThan, 0), "/r/f", file_facts(0), false},
      {"smaller than 0 refuses all", m_number(MKind::SmallerThan, 0), "/r/f", file_facts(0), false},
      {"max depth 1 child", m_number(MKind::MaxDepth, 1), "/r/f", file_facts(), true},
      {"max depth 1 root", m_number(MKind::MaxDepth, 1), "/r", file_facts(), true},
      {"max depth 1 grandchild", m_number(MKind::MaxDepth, 1), "/r/a/f", file_facts(), false},
      {"max depth outside root", m_number(MKind::MaxDepth, 5), "/x/f", file_facts(), false},
      {"allOf empty", m_group(MKind::AllOf, {}), "/r/f", file_facts(), true},
      {"anyOf empty", m_group(MKind::AnyOf, {}), "/r/f", file_facts(), false},
      {"allOf both",
       m_group(MKind::AllOf,
               {m_values(MKind::ExtensionIn, {"log"}), m_number(MKind::LargerThan, 5)}),
       "/r/a.log", file_facts(6), true},
      {"anyOf one",
       m_group(MKind::AnyOf,
               {m_values(MKind::ExtensionIn, {"tmp"}), m_number(MKind::LargerThan, 5)}),
       "/r/a.log", file_facts(6), true},
      {"invalid UTF-8 name never matches", m_values(MKind::NameGlob, {"*"}), "/r/\xff",
       file_facts(), false},
  };
  for (const auto& c : cases) {
    // The root is passed first because depth and path segments are measured from it; an entry
    // outside it fails both MaxDepth and PathSegmentIn.
    EXPECT_EQ(matcher_accepts(root, c.entry, c.facts, c.matcher), c.accepted) << c.label;
  }
}

TEST(EntryMatcher, DepthLimitsAndSpecificity) {
  // A depth bound exists only when every way to acceptance passes a MaxDepth: an anyOf with a
  // depth-free branch has none, an anyOf of two bounds keeps the larger (5), an allOf keeps the
  // smaller (2), and a not of a bound has none because the negation accepts the deeper entries.
  EXPECT_EQ(matcher_depth_limit(m_group(
                MKind::AnyOf, {m_number(MKind::MaxDepth, 2), m_values(MKind::NameEquals, {"a"})})),
            std::nullopt);
  EXPECT_EQ(matcher_depth_limit(m_group(
                MKind::AnyOf, {m_number(MKind::MaxDepth, 2), m_number(MKind::MaxDepth, 5)})),
            5u);
  EXPECT_EQ(matcher_depth_limit(m_group(
                MKind::AllOf, {m_number(MKind::MaxDepth, 2), m_number(MKind::MaxDepth, 5)})),
            2u);
  EXPECT_EQ(matcher_depth_limit(m_not(m_number(MKind::MaxDepth, 2))), std::nullopt);
  // Exact scores are fixed here, so changing any weight inside matcher_specificity means updating
  // these values; the catch-all all matcher is the least specific at 0.
  EXPECT_EQ(matcher_specificity(m_all()), 0);
  EXPECT_EQ(matcher_specificity(m_group(
                MKind::AllOf, {m_values(MKind::NameGlob, {"*"}), m_number(MKind::OlderThan, 1)})),
            14);
  EXPECT_EQ(matcher_specificity(m_group(
                MKind::AnyOf, {m_values(MKind::NameGlob, {"*"}), m_number(MKind::MaxDepth, 1)})),
            3);
  EXPECT_EQ(matcher_specificity(m_not(m_number(MKind::MaxDepth, 1))), 2);
}

TEST(MatchedWalk, CountsAcceptedFilesAndSkipsLinksAndUnreadableFolders) {
  // The tree holds a.log (10 bytes), b.txt (20) and deep/c.log (30), plus a directory link to an
  // outside folder with a 1000-byte log and a file link to that log; the outside bytes must never
  // be counted.
  const fs::path root = quillvane_test::make_temp_dir("walk");
  quillvane_test::write_sized_file(root / "a.log", 10);
  quillvane_test::write_sized_file(root / "b.txt", 20);
  quillvane_test::write_sized_file(root / "deep/c.log", 30);
  const fs::path outside = quillvane_test::make_temp_dir("outside");
  quillvane_test::write_sized_file(outside / "big.log", 1000);
  fs::create_directory_symlink(outside, root / "link");
  fs::create_symlink(outside / "big.log", root / "file-link.log");
  const auto log_only = m_values(MKind::ExtensionIn, {"log"});

  // Only the two real logs count: 10 + 30 = 40 bytes over 2 files, and the two links are skipped
  // rather than followed, giving 2 skips. b.txt is refused by the matcher, which does not count as
  // a skip.
  auto totals = walk_matching_entries(root, root, &log_only, {});
  EXPECT_EQ(totals, (MatchedTotals{40, 2, 2}));

  // A null matcher leaves every entry eligible and the callback then refuses b.txt, so the totals
  // equal the log-only run; both gates decide what is counted.
  auto filtered =
      walk_matching_entries(root, root, nullptr, [](const fs::path& p, const EntryFacts&) {
        return p.filename() != "b.txt";
      });
  EXPECT_EQ(filtered, (MatchedTotals{40, 2, 2}));

  // Starting at a directory link gives one skip instead of a walk of the outside folder; a missing
  // start gives all-zero totals, not a skip; a regular file as the start is judged on its own,
  // giving 10 bytes over 1 file.
  EXPECT_EQ(walk_matching_entries(root / "link", root / "link", nullptr, {}),
            (MatchedTotals{0, 0, 1}));
  EXPECT_EQ(walk_matching_entries(root / "missing", root / "missing", nullptr, {}),
            MatchedTotals{});
  EXPECT_EQ(walk_matching_entries(root / "a.log", root / "a.log", &log_only, {}),
            (MatchedTotals{10, 1, 0}));
}

TEST(MatchedWalk, AnUnreadableFolderIsSkippedNotClean) {
  const fs::path root = quillvane_test::make_temp_dir("walk");
  quillvane_test::write_sized_file(root / "locked/x", 5);
  quillvane_test::write_sized_file(root / "locked/x2", 5);
  quillvane_test::write_sized_file(root / "open/y", 6);
  // The locked folder cannot be listed, so x and x2 are never seen and the folder counts as one
  // skip; only open/y (6 bytes) is counted.
  auto totals = with_unreadable_folder<MatchedTotals>(
      root, root / "locked", [&] { return walk_matching_entries(root, root, nullptr, {}); });
  EXPECT_EQ(totals, (MatchedTotals{6, 1, 1}));
  // Starting at a file inside the locked folder: it cannot be looked at, so the walk reports one
  // skip instead of an empty result.
  auto at_root = with_unreadable_folder<MatchedTotals>(root, root / "locked", [&] {
    return walk_matching_entries(root / "locked" / "x", root / "locked" / "x", nullptr, {});
  });
  EXPECT_EQ(at_root, (MatchedTotals{0, 0, 1}))
      << "a start that cannot be read is skipped, not empty";
  // With the extra mode argument the folder's names can still be listed but each entry in it
  // cannot be looked at, so x and x2 each add a skip, giving 2, while open/y is still counted.
  auto listed_only = with_unreadable_folder<MatchedTotals>(
      root, root / "locked", [&] { return walk_matching_entries(root, root, nullptr, {}); }, 0744);
  EXPECT_EQ(listed_only, (MatchedTotals{6, 1, 2}))
      << "each entry that cannot be looked at is skipped";
}

TEST(MatchedWalk, DeepTreesDoNotExhaustTheStack) {
  const fs::path root = quillvane_test::make_temp_dir("deep");
  // Builds 300 nested folders; a walk that recursed once per level could run out of call stack
  // here, and the only counted entry is f with 7 bytes.
  fs::path at = root;
  for (int i = 0; i < 300; ++i)
    at /= "d";
  quillvane_test::write_sized_file(at / "f", 7);
  EXPECT_EQ(walk_matching_entries(root, root, nullptr, {}), (MatchedTotals{7, 1, 0}));
}

} // namespace
} // namespace quillvane_core::cleanup::rules
