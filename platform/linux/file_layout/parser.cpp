/*
 * Turns the pages that a LayoutPageSource returns for a volume's file-layout query into
 * FileLayoutRecords: directory records keyed by reference, per-parent direct totals in Analysis
 * mode, and the name lists of candidate files whose unnamed data stream reaches the minimum size.
 * read_file_layout asks the source for pages until it reports kLayoutEndOfData and hands each page
 * to one Reader, which keeps the records across pages. Reader walks the page's entry chain; each
 * entry's name chain and stream chain are read by read_layout_names and find_unnamed_data_stream,
 * both bounded by that entry's end. Any malformed field, exceeded limit or overflow ends the whole
 * read with a text code, and cancellation ends it with the cancelled flag set and empty text.
 */
#include "platform/linux/file_layout/parser.hpp"

#include "platform/support/logging.hpp"
#include "platform/support/saturating.hpp"

#include <limits>

namespace quillvane_platform::linux_host::file_layout {

namespace {
// Declared ahead because Reader::entry calls it and its definition comes after Reader.
std::expected<std::vector<LayoutName>, std::string>
read_layout_names(std::span<const std::uint8_t> page, std::size_t entry_end,
                  std::size_t entry_start, std::uint32_t first_name_offset);
} // namespace

namespace {

using quillvane_platform::support::checked_add;
using quillvane_platform::support::saturating_add;

using quillvane_platform::logging::LogLine;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// The entry check fails once 10,000,000 entries are already counted, so that is the most entries
// one read accepts across all pages.
constexpr std::uint64_t kEntryLimit = 10'000'000;
constexpr std::size_t kDirectoryLimit = 2'000'000;
constexpr std::size_t kParentLimit = 2'000'000;
// Candidate files and the names summed over them are capped separately: 100,000 files, 200,000
// names.
constexpr std::size_t kCandidateLimit = 100'000;
constexpr std::uint64_t kCandidateNameLimit = 200'000;
// Bounds both chains: a name chain fails on its 4097th record, and a stream chain fails at its
// 4096th record if that record still points to another.
constexpr std::uint32_t kChainLimit = 4096;
// Only this bit differs between the first query and later ones: 0x27 with it cleared gives 0x26.
constexpr std::uint32_t kRestartFlag = 0x1;
constexpr std::uint32_t kFirstCallFlags = 0x27;
// Compared with the two low bits of a name record's flags; a name whose bits equal this value is
// left out of the list.
constexpr std::uint32_t kNameFlagsDosOnly = 0x2;
constexpr std::uint32_t kDataAttributeType = 0x80;

// Little-endian readers with no bounds checks of their own, so every caller checks the offset
// first; bytes 0x34 0x12 read as 0x1234.
std::uint16_t u16_at(std::span<const std::uint8_t> page, std::size_t at) {
  return static_cast<std::uint16_t>(page[at] | (page[at + 1] << 8));
}
std::uint32_t u32_at(std::span<const std::uint8_t> page, std::size_t at) {
  return static_cast<std::uint32_t>(page[at]) | (static_cast<std::uint32_t>(page[at + 1]) << 8) |
         (static_cast<std::uint32_t>(page[at + 2]) << 16) |
         (static_cast<std::uint32_t>(page[at + 3]) << 24);
}
std::uint64_t u64_at(std::span<const std::uint8_t> page, std::size_t at) {
  return static_cast<std::uint64_t>(u32_at(page, at)) |
         (static_cast<std::uint64_t>(u32_at(page, at + 4)) << 32);
}

// UTF-16 to UTF-8, an unpaired surrogate written as its own three-byte form so
// that no name is altered.
void append_code_point(std::string& out, std::uint32_t cp) {
  // Example: 0xE9 becomes 0xC3 0xA9, since 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf16_units_to_text(std::span<const std::uint8_t> page, std::size_t at,
                                std::size_t units) {
  std::string out;
  // Reserves one byte per unit as a lower bound; units outside ASCII grow the string past it.
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t unit = u16_at(page, at + 2 * i);
    // A high surrogate joins the next unit only if that unit is a low surrogate: 0xD83D then
    // 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone high or low surrogate falls
    // through and is written on its own.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const std::uint32_t low = u16_at(page, at + 2 * (i + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    append_code_point(out, unit);
  }
  return out;
}

// One ordinary component: not empty, no separator, no drive prefix.
bool is_single_component(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return false;
  }
  // Only a letter followed by a colon in the first two characters counts, so "C:" and "c:x" are
  // rejected while "ab:c" is accepted.
  const bool drive_prefix =
      name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  return !drive_prefix;
}

// The order of the tests matters: a reference whose segment is below kFirstUserSegment is
// SystemMetadata even if its reparse or placeholder bits are set, and the reparse bit wins over
// the placeholder bits.
DirectoryRecordKind directory_kind(std::uint64_t reference, std::uint32_t attributes) {
  if ((reference & kSegmentMask) < kFirstUserSegment) return DirectoryRecordKind::SystemMetadata;
  if ((attributes & kAttributeReparsePoint) != 0) return DirectoryRecordKind::ReparsePoint;
  if ((attributes & kAttributePlaceholderMask) != 0) return DirectoryRecordKind::RemotePlaceholder;
  return DirectoryRecordKind::Ordinary;
}

// has_data false with size 0 means the chain has no stream of the data type with an empty
// identifier.
struct DataStream {
  bool has_data = false;
  std::uint64_t size = 0;
};

// Offsets count from the entry start, and each stream record has a 48-byte header: version at 0,
// next offset at 4, end of file at 24 (read as signed), type at 36, identifier length in bytes at
// 44. The first record with the data type and a zero-length identifier is returned.
std::expected<DataStream, std::string> find_unnamed_data_stream(std::span<const std::uint8_t> page,
                                                                std::size_t start, std::size_t end,
                                                                std::uint32_t first_stream_offset) {
  if (first_stream_offset == 0) return DataStream{};
  // The entry's own 40-byte header occupies offsets below 40.
  if (first_stream_offset < 40) return std::unexpected("layout_stream_offset_overlaps_entry");
  std::uint64_t at = start;
  if (!checked_add(at, first_stream_offset)) return std::unexpected("layout_offset_overflow");
  if (at >= end) return std::unexpected("layout_offset_out_of_bounds");
  for (std::uint32_t index = 1;; ++index) {
    if (at + 48 > end) return std::unexpected("layout_stream_truncated");
    const auto version = u32_at(page, at);
    if (version != 1)
      return std::unexpected("unsupported_stream_layout_version:" + std::to_string(version));
    const auto identifier_length = u32_at(page, at + 44);
    if (identifier_length % 2 != 0 || at + 48 + identifier_length > end) {
      return std::unexpected("layout_stream_identifier_invalid");
    }
    if (u32_at(page, at + 36) == kDataAttributeType && identifier_length == 0) {
      const auto end_of_file = static_cast<std::int64_t>(u64_at(page, at + 24));
      if (end_of_file < 0) return std::unexpected("layout_stream_negative_size");
      return DataStream{true, static_cast<std::uint64_t>(end_of_file)};
    }
    const auto next = u32_at(page, at + 4);
    if (next == 0) return DataStream{};
    // The next record must start after this one's header and identifier: an identifier of 10 bytes
    // needs next of at least 58.
    if (next < 48 + static_cast<std::uint64_t>(identifier_length)) {
      return std::unexpected("layout_next_stream_offset_overlaps_entry");
    }
    std::uint64_t following = at;
    if (!checked_add(following, next)) return std::unexpected("layout_offset_overflow");
    if (following >= end) return std::unexpected("layout_offset_out_of_bounds");
    if (index == kChainLimit) return std::unexpected("layout_stream_chain_limit_exceeded");
    at = following;
  }
}

// Holds the records for the whole read; is_cancelled_ is kept by reference, so the function passed
// in must outlive the Reader, as the parameter of read_file_layout does.
class Reader {
public:
  Reader(std::uint64_t minimum, FileLayoutMode mode, const std::function<bool()>& is_cancelled)
      : minimum_(minimum), mode_(mode), is_cancelled_(is_cancelled) {}

  // The 16-byte page header holds the entry count at 0 and the first entry's offset at 4. Example:
  // count 2 and offset 16 put entry 1 at 16; a next offset of 200 puts entry 2 at 216, and as the
  // last entry it runs to the page's end.
  std::expected<void, FileLayoutFailure> page(std::span<const std::uint8_t> page) {
    if (page.size() < 16) return fail("layout_header_truncated");
    const auto entry_count = u32_at(page, 0);
    const auto first_offset = u32_at(page, 4);
    if (entry_count == 0) return fail("layout_page_has_no_entries");
    if (first_offset < 16) return fail("layout_first_file_offset_overlaps_header");
    std::uint64_t start = first_offset;
    for (std::uint32_t i = 1; i <= entry_count; ++i) {
      auto next = entry(page, start, i == entry_count);
      if (!next) return std::unexpected(next.error());
      start = *next;
    }
    return {};
  }

  FileLayoutRecords records;

private:
  // Every failure made here has the cancelled flag false; only the cancellation paths set it true.
  static std::unexpected<FileLayoutFailure> fail(std::string text) {
    return std::unexpected(FileLayoutFailure{false, std::move(text)});
  }
  bool cancelled() const { return is_cancelled_ && is_cancelled_(); }

  // Parses one entry and answers where the next one begins.
  std::expected<std::uint64_t, FileLayoutFailure> entry(std::span<const std::uint8_t> page,
                                                        std::uint64_t start, bool last) {
    // Checked once per entry, so a large page can still be interrupted part-way.
    if (cancelled()) return std::unexpected(FileLayoutFailure{true, {}});
    if (records.entries > kEntryLimit - 1) return fail("layout_entry_limit_exceeded");
    const std::uint64_t page_end = page.size();
    // Entry header fields: version at 0, next offset at 4, attributes at 12, reference at 16,
    // first name offset at 24, first stream offset at 28.
    if (start + 40 > page_end) return fail("layout_entry_truncated");
    const auto version = u32_at(page, start);
    if (version != 1) return fail("unsupported_layout_version:" + std::to_string(version));
    const auto next_offset = u32_at(page, start + 4);
    std::uint64_t end = page_end;
    if (last) {
      if (next_offset != 0) return fail("layout_last_entry_has_next_offset");
    } else {
      if (next_offset == 0) return fail("layout_entry_chain_ended_early");
      if (next_offset < 40) return fail("layout_next_file_offset_overlaps_entry");
      // A non-last entry must leave its successor's start inside the page; the entry's end then
      // bounds its names and streams.
      if (start + next_offset >= page_end) return fail("layout_offset_out_of_bounds");
      end = start + next_offset;
    }
    const auto attributes = u32_at(page, start + 12);
    const auto reference = u64_at(page, start + 16);
    const auto first_name = u32_at(page, start + 24);
    const auto first_stream = u32_at(page, start + 28);
    const bool placeholder = (attributes & kAttributePlaceholderMask) != 0;

    if ((attributes & kAttributeDirectory) != 0) {
      if (placeholder)
        records.placeholder_directories = saturating_add(records.placeholder_directories, 1);
      auto names = read_layout_names(page, end, start, first_name);
      if (!names) return fail(names.error());
      // The first entry seen for a reference wins, and only its first kept name is recorded; a
      // directory left with no names after filtering is not recorded at all.
      if (!names->empty() && !records.directories.contains(reference)) {
        if (records.directories.size() >= kDirectoryLimit)
          return fail("directory_record_limit_exceeded");
        auto& first = names->front();
        records.directories.emplace(reference,
                                    DirectoryRecord{std::move(first.name), first.parent_reference,
                                                    directory_kind(reference, attributes)});
      }
    } else {
      // The stream chain is checked for every file entry, including system ones, so a malformed
      // chain fails the read even where the file is never counted.
      auto stream = find_unnamed_data_stream(page, start, end, first_stream);
      if (!stream) return fail(stream.error());
      if (placeholder) records.placeholder_files = saturating_add(records.placeholder_files, 1);
      if ((reference & kSegmentMask) >= kFirstUserSegment) {
        const bool excluded = (attributes & kAttributeReparsePoint) != 0 || placeholder;
        const bool qualifies = !excluded && stream->has_data && stream->size >= minimum_;
        std::vector<LayoutName> names;
        // Each name adds to its own parent's totals, so a file with names in two folders counts in
        // both. A reparse or placeholder file counts as skipped, and a file without an unnamed
        // stream counts as a file of 0 bytes.
        if (mode_ == FileLayoutMode::Analysis) {
          auto read = read_layout_names(page, end, start, first_name);
          if (!read) return fail(read.error());
          names = std::move(*read);
          for (const auto& name : names) {
            auto found = records.parent_totals.find(name.parent_reference);
            if (found == records.parent_totals.end()) {
              if (records.parent_totals.size() >= kParentLimit) {
                return fail("direct_parent_record_limit_exceeded");
              }
              found = records.parent_totals.emplace(name.parent_reference, DirectTotals{}).first;
            }
            auto& totals = found->second;
            if (excluded) {
              if (!checked_add(totals.skipped, 1)) return fail("directory_skipped_count_overflow");
            } else {
              if (!checked_add(totals.bytes, stream->has_data ? stream->size : 0)) {
                return fail("directory_bytes_overflow");
              }
              if (!checked_add(totals.files, 1)) return fail("directory_file_count_overflow");
            }
          }
        }
        if (qualifies) {
          // In Candidates mode names are read only for qualifying files, so other files' names go
          // unchecked in that mode.
          if (mode_ == FileLayoutMode::Candidates) {
            auto read = read_layout_names(page, end, start, first_name);
            if (!read) return fail(read.error());
            names = std::move(*read);
          }
          // A qualifying file whose names were all filtered out adds no candidate and does not
          // count toward the limits.
          if (!names.empty()) {
            if (records.candidates.size() >= kCandidateLimit)
              return fail("candidate_record_limit_exceeded");
            if (!checked_add(records.candidate_name_count, names.size())) {
              return fail("candidate_path_count_overflow");
            }
            if (records.candidate_name_count > kCandidateNameLimit) {
              return fail("candidate_path_limit_exceeded");
            }
            records.candidates.push_back(std::move(names));
          }
        }
      }
    }
    // Counts every parsed entry, including system and directory entries, toward the entry limit.
    records.entries = saturating_add(records.entries, 1);
    return end;
  }

  std::uint64_t minimum_;
  FileLayoutMode mode_;
  const std::function<bool()>& is_cancelled_;
};

std::string_view file_layout_mode_word(FileLayoutMode mode) {
  return mode == FileLayoutMode::Analysis ? "analysis" : "candidates";
}

// The name chain of one entry; names and their parents must lie in
// [entry_start, entry_end) of the page.
std::expected<std::vector<LayoutName>, std::string>
read_layout_names(std::span<const std::uint8_t> page, std::size_t entry_end,
                  std::size_t entry_start, std::uint32_t first_name_offset) {
  std::vector<LayoutName> names;
  // A zero offset means the entry carries no names: the empty result makes a directory go
  // unrecorded and a candidate be dropped.
  if (first_name_offset == 0) return names;
  if (first_name_offset < 40) return std::unexpected("layout_name_offset_overlaps_entry");
  std::uint64_t at = entry_start;
  if (!checked_add(at, first_name_offset)) return std::unexpected("layout_offset_overflow");
  if (at >= entry_end) return std::unexpected("layout_offset_out_of_bounds");
  for (std::uint32_t index = 1;; ++index) {
    if (index > kChainLimit) return std::unexpected("layout_name_chain_limit_exceeded");
    // Each name record has a 24-byte header (next at 0, flags at 4, parent reference at 8, length
    // in bytes at 16), followed by the UTF-16 name.
    if (at + 24 > entry_end) return std::unexpected("layout_name_truncated");
    const auto length = u32_at(page, at + 16);
    if (length % 2 != 0 || at + 24 + length > entry_end)
      return std::unexpected("layout_name_invalid");
    const std::size_t units = length / 2;
    for (std::size_t i = 0; i < units; ++i) {
      // A zero unit anywhere in the name rejects the whole read rather than cutting the name
      // short.
      if (u16_at(page, at + 24 + 2 * i) == 0) return std::unexpected("layout_name_invalid");
    }
    std::string name = utf16_units_to_text(page, at + 24, units);
    const auto flags = u32_at(page, at + 4) & 0x3;
    // "." and ".." are dropped, but the chain still continues past them.
    if (flags != kNameFlagsDosOnly && name != "." && name != "..") {
      if (!is_single_component(name)) return std::unexpected("layout_name_is_not_a_component");
      names.push_back(LayoutName{std::move(name), u64_at(page, at + 8)});
    }
    const auto next = u32_at(page, at);
    if (next == 0) break;
    // Example: a 6-byte name (3 units) needs next of at least 30.
    if (next < 24 + static_cast<std::uint64_t>(length)) {
      return std::unexpected("layout_next_name_offset_overlaps_entry");
    }
    std::uint64_t following = at;
    if (!checked_add(following, next)) return std::unexpected("layout_offset_overflow");
    if (following >= entry_end) return std::unexpected("layout_offset_out_of_bounds");
    at = following;
  }
  return names;
}
} // namespace

std::expected<FileLayoutRecords, FileLayoutFailure>
read_file_layout(native_io::LayoutPageSource& volume, std::uint64_t minimum_candidate_size,
                 FileLayoutMode mode, const std::function<bool()>& is_cancelled) {
  static const quillvane_platform::logging::Logger kLog(
      "quillvane_platform::windows::file_layout::parser");
  // The input is 32 zero bytes except the flags word at bytes 4 to 7, written least significant
  // byte first.
  std::vector<std::uint8_t> buffer(kLayoutBufferSize, 0);
  std::uint8_t input[32] = {};
  auto set_flags = [&](std::uint32_t flags) {
    for (int i = 0; i < 4; ++i)
      input[4 + i] = static_cast<std::uint8_t>(flags >> (8 * i));
  };
  set_flags(kFirstCallFlags);
  Reader reader(minimum_candidate_size, mode, is_cancelled);
  for (;;) {
    // Checked before each query as well as per entry, so cancellation is seen even between pages.
    if (is_cancelled && is_cancelled()) return std::unexpected(FileLayoutFailure{true, {}});
    auto returned =
        volume.query_file_layout(std::span<const std::uint8_t>(input, sizeof input), buffer);
    if (!returned) {
      // End of data is the only error that ends the loop normally; any other code fails the read
      // as "query_file_layout:" followed by the code.
      if (returned.error() == native_io::kLayoutEndOfData) break;
      return std::unexpected(
          FileLayoutFailure{false, "query_file_layout:" + std::to_string(returned.error())});
    }
    const std::uint64_t count = *returned;
    if (count == 0)
      return std::unexpected(FileLayoutFailure{false, "query_file_layout_empty_page"});
    // A count beyond the buffer would let the Reader's span read past the data, so it is rejected
    // before parsing.
    if (count > kLayoutBufferSize) {
      return std::unexpected(FileLayoutFailure{false, "query_file_layout_output_out_of_bounds"});
    }
    reader.records.pages = saturating_add(reader.records.pages, 1);
    reader.records.returned_bytes = saturating_add(reader.records.returned_bytes, count);
    if (auto parsed = reader.page(std::span<const std::uint8_t>(buffer.data(), count)); !parsed) {
      return std::unexpected(parsed.error());
    }
    // Later queries clear only the restart bit so the source carries on where the previous page
    // stopped.
    set_flags(kFirstCallFlags & ~kRestartFlag);
  }
  auto& records = reader.records;
  // Placeholders were skipped without failing, so the counts are logged only when at least one was
  // seen.
  if (records.placeholder_files != 0 || records.placeholder_directories != 0) {
    kLog.info(LogLine("windows_file_layout_remote_placeholders_skipped")
                  .field("mode", file_layout_mode_word(mode))
                  .field("file_count", records.placeholder_files)
                  .field("directory_count", records.placeholder_directories)
                  .field("total_count", saturating_add(records.placeholder_files,
                                                       records.placeholder_directories)));
  }
  return std::move(records);
}

} // namespace quillvane_platform::linux_host::file_layout
