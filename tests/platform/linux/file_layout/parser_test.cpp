/*
 * Drives read_file_layout with pages built by the page builder and served by SimulatedVolume, then
 * checks the records it returns: directories, per-parent totals, candidates with their names,
 * counters and the logged placeholder summary. The read helper wraps a fresh volume and a
 * never-cancelled callback, defaulting to Analysis mode and a 100-byte candidate minimum. Other
 * tests damage single fields through the offsets a BuiltPage keeps and expect the read to stop
 * with one exact error word, or push candidate and name counts to their limits.
 */
#include "platform/linux/file_layout/parser.hpp"
#include "tests/platform/linux/file_layout/page_builder.hpp"
#include "tests/support/log_capture.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace fl = quillvane_platform::linux_host::file_layout;
namespace tl = quillvane_test::layout;

namespace {

constexpr std::uint64_t kRoot = tl::kRootReference;

std::expected<fl::FileLayoutRecords, fl::FileLayoutFailure>
read(std::vector<std::vector<std::uint8_t>> pages,
     fl::FileLayoutMode mode = fl::FileLayoutMode::Analysis, std::uint64_t minimum = 100) {
  tl::SimulatedVolume volume(std::move(pages));
  return fl::read_file_layout(volume, minimum, mode, [] { return false; });
}

} // namespace

TEST(FileLayoutParser, BuildsDirectoriesTotalsAndCandidatesFromPages) {
  quillvane_test::LogCapture logs;
  auto hard_linked = tl::file(300, u"big", 100, 500);
  // Three extra names on one file: a short-only name that is dropped, a second name in the same
  // folder, and one in folder 101 flagged primary and short at once, which is kept.
  hard_linked.names.push_back({u"BIG~1", 100, 0x2}); // short name only: ignored
  hard_linked.names.push_back({u"big-again", 100, 0x1});
  hard_linked.names.push_back({u"elsewhere", 101, 0x3}); // primary and short at once
  // One name in folder 100 and only a named 7-byte stream, with no unnamed stream.
  auto named_stream_only = tl::EntrySpec{0x20, 301, {{u"ads", 100}}, {{0x80, u"zone", 7}}};
  // Reuses reference 101 on the second page; the name read first for 101, sub, is expected to
  // stay.
  auto twice = tl::directory(101, u"second-name-ignored", 100);
  const auto page1 = tl::build_page({
      tl::EntrySpec{0x10, kRoot, {{u".", kRoot}}, {}},
      tl::directory(100, u"dir", kRoot),
      tl::directory(101, u"sub", 100),
      hard_linked,
      named_stream_only,
      tl::file(302, u"small", 101, 99),
      tl::file(303, u"link", 101, 0, 0x400),
      tl::file(304, u"cloud", 101, 1 << 20, 0x1000),
      tl::file(10, u"$Metadata", kRoot, 4096),
  });
  // A second page, so the read takes two pages and then the end-of-data answer.
  const auto page2 = tl::build_page({twice, tl::file(305, u"top", kRoot, 100)});
  tl::SimulatedVolume volume({page1.bytes, page2.bytes});
  auto records =
      fl::read_file_layout(volume, 100, fl::FileLayoutMode::Analysis, [] { return false; });
  ASSERT_TRUE(records.has_value()) << records.error().error;
  // Three queries: one per page and a final one answered with end of data; the first query's flags
  // differ from the later ones.
  EXPECT_EQ(volume.flags_seen, (std::vector<std::uint32_t>{0x27, 0x26, 0x26}));
  EXPECT_EQ(records->pages, 2u);
  // 11 entries = 9 on the first page + 2 on the second.
  EXPECT_EQ(records->entries, 11u);
  EXPECT_EQ(records->returned_bytes, page1.bytes.size() + page2.bytes.size());
  // The root's only name is ".", which is no usable name, so no directory record exists for it.
  EXPECT_FALSE(records->directories.contains(kRoot)); // "." is no usable name
  ASSERT_TRUE(records->directories.contains(101));
  EXPECT_EQ(records->directories.at(101).name, "sub");
  EXPECT_EQ(records->directories.at(101).parent_reference, 100u);
  EXPECT_EQ(records->directories.at(100).kind, fl::DirectoryRecordKind::Ordinary);
  const auto& dir = records->parent_totals.at(100);
  // Folder 100 gets big and big-again at 500 bytes each, 1000 in all, plus ads as a file with no
  // bytes; the short name BIG~1 counts nowhere.
  EXPECT_EQ(dir.bytes, 1000u); // two names of one file in the same folder
  EXPECT_EQ(dir.files, 3u);    // ... and the named-stream-only file, with no bytes
  const auto& sub = records->parent_totals.at(101);
  // Folder 101 gets elsewhere (500) and small (99), 599 bytes over two files; link and cloud make
  // up its two skipped items.
  EXPECT_EQ(sub.bytes, 500u + 99u);
  EXPECT_EQ(sub.files, 2u);
  EXPECT_EQ(sub.skipped, 2u);
  // Only top counts at the root: dir is a directory and the entry with reference 10 is counted
  // nowhere.
  EXPECT_EQ(records->parent_totals.at(kRoot).files, 1u); // the metadata file counts nowhere
  ASSERT_EQ(records->candidates.size(), 2u);
  // The first candidate lists the hard-linked file's usable names in page order, each with its
  // parent.
  EXPECT_EQ(records->candidates[0],
            (std::vector<fl::LayoutName>{{"big", 100}, {"big-again", 100}, {"elsewhere", 101}}));
  // 4 names = the three of the first candidate + one of the second.
  EXPECT_EQ(records->candidate_name_count, 4u);
  // One placeholder is counted, and a single log line summarises it.
  EXPECT_EQ(records->placeholder_files, 1u);
  EXPECT_TRUE(logs.contains("windows_file_layout_remote_placeholders_skipped mode=analysis "
                            "file_count=1 directory_count=0 "
                            "total_count=1"));
}

TEST(FileLayoutParser, CandidateModeReadsOnlyQualifyingNames) {
  auto small = tl::file(400, u"small", kRoot, 10);
  // The slash would make the name invalid if it were read; at 10 bytes, below the 100 minimum, the
  // name is never parsed.
  small.names[0].name = u"a/b"; // would fail if its names were read
  const auto page = tl::build_page({small, tl::file(401, u"large", kRoot, 100)});
  auto records = read({page.bytes}, fl::FileLayoutMode::Candidates);
  ASSERT_TRUE(records.has_value()) << records.error().error;
  // Candidate mode keeps no per-parent totals.
  EXPECT_TRUE(records->parent_totals.empty());
  ASSERT_EQ(records->candidates.size(), 1u);
  EXPECT_EQ(records->candidates[0][0].name, "large");
  // With a minimum of 0 every file with data is a candidate, the named-stream-only one is not.
  const auto streams =
      tl::build_page({tl::EntrySpec{0x20, 402, {{u"ads", kRoot}}, {{0x80, u"x", 1}}},
                      tl::file(403, u"empty", kRoot, 0)});
  // With a minimum of 0 the 0-byte file qualifies, while the entry whose only stream is named does
  // not.
  auto zero = read({streams.bytes}, fl::FileLayoutMode::Candidates, 0);
  ASSERT_TRUE(zero.has_value());
  ASSERT_EQ(zero->candidates.size(), 1u);
  EXPECT_EQ(zero->candidates[0][0].name, "empty");
}

TEST(FileLayoutParser, EndOfDataOnTheFirstCallAndCancellation) {
  // With no pages the first query answers end of data, and the read succeeds with nothing in it.
  auto empty = read({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->pages, 0u);
  EXPECT_TRUE(empty->directories.empty());
  tl::SimulatedVolume volume({tl::build_page({tl::directory(100, u"d", kRoot)}).bytes});
  // A page is still waiting, yet the read stops; cancellation shows in the cancelled flag, not as
  // an error word.
  auto cancelled =
      fl::read_file_layout(volume, 0, fl::FileLayoutMode::Analysis, [] { return true; });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().cancelled);
}

TEST(FileLayoutParser, MalformedPagesEndTheReadWithTheirErrorWord) {
  struct Case {
    const char* error;
    // Each case damages the built page or, through the pointer, a probe volume, and names the
    // error the read must end with; entries replaces the base page and failure makes the first
    // query fail.
    std::function<void(tl::BuiltPage&, tl::SimulatedVolume*&)> damage;
    std::vector<tl::EntrySpec> entries = {};
    std::optional<std::uint32_t> failure = std::nullopt;
  };
  const auto base = std::vector<tl::EntrySpec>{tl::directory(100, u"Directory", kRoot),
                                               tl::file(200, u"file", 100, 10)};
  using P = tl::BuiltPage&;
  using V = tl::SimulatedVolume*&;
  std::vector<tl::EntrySpec> many_names{tl::directory(100, u"d", kRoot)};
  // 4097 names on one entry, one more than the 4096 that the limit test reads without error.
  for (int i = 0; i < 4096; ++i)
    many_names[0].names.push_back({u"n", kRoot});
  std::vector<tl::EntrySpec> many_streams{tl::file(200, u"f", kRoot, 1)};
  // assign replaces the file's stream with 4097 streams.
  many_streams[0].streams.assign(4097, tl::StreamSpec{0x90, u"", 0});
  std::vector<tl::EntrySpec> two_streams{tl::file(200, u"f", kRoot, 1)};
  // A named stream goes first, so streams[0][0] is its offset and its link to the unnamed stream
  // can be damaged.
  two_streams[0].streams.insert(two_streams[0].streams.begin(), tl::StreamSpec{0x80, u"ads", 3});
  std::vector<tl::EntrySpec> huge_files;
  // Three sizes of 2^63 − 1 sum past 2^64 − 1, while two still fit at 2^64 − 2, so the folder's
  // byte total overflows.
  for (int i = 0; i < 3; ++i) {
    huge_files.push_back(tl::file(200 + i, u"f", kRoot, std::numeric_limits<std::int64_t>::max()));
  }

  // The expected words show the layout: at the page start, word 0 holds the entry count and word 4
  // the first entry offset; in an entry, word 0 is the version, +4 the next entry offset, +24 the
  // first name offset and +28 the first stream offset.
  const Case cases[] = {
      {"query_file_layout:5", [](P, V) {}, {}, 5u},
      {"query_file_layout_empty_page", [](P, V v) { v->reported_count = 0; }},
      {"query_file_layout_output_out_of_bounds",
       [](P, V v) { v->reported_count = fl::kLayoutBufferSize + 1; }},
      {"layout_header_truncated", [](P p, V) { p.bytes.resize(8); }},
      {"layout_page_has_no_entries", [](P p, V) { p.put_u32(0, 0); }},
      {"layout_first_file_offset_overlaps_header", [](P p, V) { p.put_u32(4, 15); }},
      {"layout_entry_truncated",
       [](P p, V) {
         // A single entry said to start 8 bytes before the page end cannot fit.
         p.put_u32(0, 1);
         p.put_u32(4, static_cast<std::uint32_t>(p.bytes.size() - 8));
       }},
      {"unsupported_layout_version:2", [](P p, V) { p.put_u32(p.entries[0], 2); }},
      {"layout_last_entry_has_next_offset", [](P p, V) { p.put_u32(p.entries[1] + 4, 40); }},
      {"layout_entry_chain_ended_early", [](P p, V) { p.put_u32(p.entries[0] + 4, 0); }},
      {"layout_next_file_offset_overlaps_entry", [](P p, V) { p.put_u32(p.entries[0] + 4, 39); }},
      {"layout_offset_out_of_bounds",
       [](P p, V) { p.put_u32(p.entries[0] + 4, static_cast<std::uint32_t>(p.bytes.size())); }},
      {"layout_name_offset_overlaps_entry", [](P p, V) { p.put_u32(p.entries[0] + 24, 39); }},
      {"layout_offset_out_of_bounds",
       [](P p, V) {
         // A name offset equal to the first entry's length points past that entry.
         p.put_u32(p.entries[0] + 24, static_cast<std::uint32_t>(p.entries[1] - p.entries[0]));
       }},
      {"layout_name_truncated",
       [](P p, V) {
         // Eight bytes before the entry's end is too short for a name record; the cases after it
         // reject lengths 3 and 4000 at name +16 and a zero 16-bit word at name +26.
         p.put_u32(p.entries[0] + 24, static_cast<std::uint32_t>(p.entries[1] - p.entries[0] - 8));
       }},
      {"layout_name_invalid", [](P p, V) { p.put_u32(p.names[0][0] + 16, 3); }},
      {"layout_name_invalid", [](P p, V) { p.put_u32(p.names[0][0] + 16, 4000); }},
      {"layout_name_invalid", [](P p, V) { p.put_u16(p.names[0][0] + 26, 0); }},
      {"layout_name_is_not_a_component", [](P, V) {}, {tl::directory(100, u"a\\b", kRoot)}},
      {"layout_name_is_not_a_component", [](P, V) {}, {tl::directory(100, u"C:x", kRoot)}},
      {"layout_name_is_not_a_component", [](P, V) {}, {tl::directory(100, u"a/b", kRoot)}},
      {"layout_name_is_not_a_component", [](P, V) {}, {tl::directory(100, u"", kRoot)}},
      {"layout_next_name_offset_overlaps_entry", [](P p, V) { p.put_u32(p.names[0][0], 30); }},
      {"layout_offset_out_of_bounds",
       [](P p, V) {
         // A name record's first word is its next-name offset; here it points at the second entry,
         // beyond the first.
         p.put_u32(p.names[0][0], static_cast<std::uint32_t>(p.entries[1] - p.names[0][0]));
       }},
      {"layout_name_chain_limit_exceeded", [](P, V) {}, many_names},
      {"layout_stream_offset_overlaps_entry", [](P p, V) { p.put_u32(p.entries[1] + 28, 39); }},
      {"layout_offset_out_of_bounds",
       [](P p, V) {
         // A stream offset equal to the rest of the page from the second entry reaches the page
         // end.
         p.put_u32(p.entries[1] + 28, static_cast<std::uint32_t>(p.bytes.size() - p.entries[1]));
       }},
      {"layout_stream_truncated",
       [](P p, V) {
         // Eight bytes short of the page end is too little for a stream record; in the cases after
         // it, stream word 0 is the version, +44 the identifier length and +24 the size, whose
         // all-ones value reads as negative.
         p.put_u32(p.entries[1] + 28,
                   static_cast<std::uint32_t>(p.bytes.size() - p.entries[1] - 8));
       }},
      {"unsupported_stream_layout_version:3", [](P p, V) { p.put_u32(p.streams[1][0], 3); }},
      {"layout_stream_identifier_invalid", [](P p, V) { p.put_u32(p.streams[1][0] + 44, 3); }},
      {"layout_stream_identifier_invalid", [](P p, V) { p.put_u32(p.streams[1][0] + 44, 4000); }},
      {"layout_stream_negative_size",
       [](P p, V) { p.put_u64(p.streams[1][0] + 24, ~std::uint64_t{0}); }},
      {"layout_next_stream_offset_overlaps_entry",
       [](P p, V) { p.put_u32(p.streams[0][0] + 4, 20); }, two_streams},
      {"layout_stream_chain_limit_exceeded", [](P, V) {}, many_streams},
      {"directory_bytes_overflow", [](P, V) {}, huge_files},
  };
  // The probe volume exists only while the damage runs, so a case can set reported_count before
  // the real volume is built from the damaged bytes; the count is then copied over.
  for (const auto& c : cases) {
    auto page = tl::build_page(c.entries.empty() ? base : c.entries);
    tl::SimulatedVolume* volume_pointer = nullptr;
    // The damage may touch the page or, through the pointer, the volume.
    std::optional<std::uint32_t> reported;
    {
      tl::SimulatedVolume probe({});
      volume_pointer = &probe;
      c.damage(page, volume_pointer);
      reported = probe.reported_count;
    }
    tl::SimulatedVolume volume({page.bytes}, c.failure);
    volume.reported_count = reported;
    auto records =
        fl::read_file_layout(volume, 0, fl::FileLayoutMode::Analysis, [] { return false; });
    ASSERT_FALSE(records.has_value()) << c.error;
    EXPECT_FALSE(records.error().cancelled) << c.error;
    // The read must stop with exactly the named error, never as a cancellation.
    EXPECT_EQ(records.error().error, c.error);
  }
}

TEST(FileLayoutParser, CandidateRecordAndNameLimits) {
  // Files of 10 bytes with a 1-byte minimum, so each is a candidate; at most 50000 per page, so
  // 100000 files take two pages and 100001 take three.
  const auto read_files = [](int count) {
    std::vector<std::vector<std::uint8_t>> pages;
    std::vector<tl::EntrySpec> entries;
    for (int i = 0; i < count; ++i) {
      entries.push_back(tl::file(1000 + i, u"f", kRoot, 10));
      if (entries.size() == 50000 || i + 1 == count) {
        pages.push_back(tl::build_page(entries).bytes);
        entries.clear();
      }
    }
    return read(std::move(pages), fl::FileLayoutMode::Candidates, 1);
  };
  auto at_limit = read_files(100000);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().error;
  EXPECT_EQ(at_limit->candidates.size(), 100000u);
  auto past_limit = read_files(100001);
  ASSERT_FALSE(past_limit.has_value());
  // One file past 100000 fails, so the limit is exactly 100000 candidate records.
  EXPECT_EQ(past_limit.error().error, "candidate_record_limit_exceeded");

  // More than 200,000 names over all candidates.
  std::vector<tl::EntrySpec> linked;
  // 49 entries × 4096 names = 200,704 names, past 200,000, where 48 would give 196,608; 4096 per
  // entry stays within the per-entry chain limit.
  for (int i = 0; i < 49; ++i) {
    auto entry = tl::file(5000 + i, u"n", kRoot, 10);
    // assign replaces the default name, so each entry has exactly 4096.
    entry.names.assign(4096, tl::NameSpec{u"n", kRoot});
    linked.push_back(entry);
  }
  auto names = read({tl::build_page(linked).bytes}, fl::FileLayoutMode::Candidates, 1);
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().error, "candidate_path_limit_exceeded");
}
