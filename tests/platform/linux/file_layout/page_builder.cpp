/*
 * Builds synthetic result pages in a little-endian binary layout, and a simulated volume that
 * hands them out, so the file-layout reader can be tested on known bytes. build_page writes a
 * 16-byte header, then for each entry a 40-byte record followed by its name records and stream
 * records, each padded to 8 bytes and chained by offsets relative to the entry or the previous
 * record. pages_from_tree walks a real directory into entry specs, merging hard links into one
 * entry with several names and giving links, special files and other-device folders 0x400, then
 * cuts the list into pages. SimulatedVolume::query_file_layout serves those pages one per call
 * until it answers kLayoutEndOfData.
 */
#include "tests/platform/linux/file_layout/page_builder.hpp"

#include "platform/linux/directory_reader.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <sys/stat.h>

namespace quillvane_test::layout {

namespace dr = quillvane_platform::linux_host::directory_reader;

namespace {

// Rounds up to a multiple of 8: 13 gives 16, 16 stays 16.
std::size_t align8(std::size_t value) {
  return (value + 7) & ~std::size_t{7};
}

// Reads a code point per lead byte and writes UTF-16; a code point at or above 0x10000 becomes a
// surrogate pair, e.g. U+1F600 minus 0x10000 is 0xF600, giving 0xD83D then 0xDE00.
std::u16string utf16_of(const std::string& utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    std::uint32_t cp;
    std::size_t length;
    if (c < 0x80) {
      cp = c;
      length = 1;
    } else if ((c >> 5) == 6) {
      cp = c & 0x1F;
      length = 2;
    } else if ((c >> 4) == 14) {
      cp = c & 0x0F;
      length = 3;
    } else {
      cp = c & 0x07;
      length = 4;
    }
    // A sequence cut short by the end of the string keeps the bits read so far; i then moves past
    // the end and the loop stops.
    for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += length;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

} // namespace

EntrySpec directory(std::uint64_t reference, std::u16string name, std::uint64_t parent,
                    std::uint32_t extra_attributes) {
  // Directory entries carry 0x10 plus the extra attributes and no streams.
  return EntrySpec{0x10 | extra_attributes, reference, {NameSpec{std::move(name), parent}}, {}};
}

EntrySpec file(std::uint64_t reference, std::u16string name, std::uint64_t parent,
               std::int64_t size, std::uint32_t extra_attributes) {
  // File entries carry 0x20 and one unnamed stream of type 0x80 whose end of file is the file
  // size.
  return EntrySpec{0x20 | extra_attributes,
                   reference,
                   {NameSpec{std::move(name), parent}},
                   {StreamSpec{0x80, u"", size}}};
}

// Little-endian writers with no bounds check: callers resize bytes before writing.
void BuiltPage::put_u16(std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}
void BuiltPage::put_u32(std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void BuiltPage::put_u64(std::size_t at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i)
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

BuiltPage build_page(const std::vector<EntrySpec>& entries) {
  BuiltPage page;
  // Header: entry count at 0, offset 16 of the first entry at 4.
  page.bytes.assign(16, 0);
  page.put_u32(0, static_cast<std::uint32_t>(entries.size()));
  page.put_u32(4, 16);
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const auto& spec = entries[e];
    const std::size_t start = page.bytes.size();
    page.entries.push_back(start);
    page.names.emplace_back();
    page.streams.emplace_back();
    // Entry record: 1 at +0, next-entry offset at +4, attributes at +12, reference at +16, first
    // name offset at +24, first stream offset at +28.
    page.bytes.resize(start + 40, 0);
    page.put_u32(start, 1);
    page.put_u32(start + 12, spec.attributes);
    page.put_u64(start + 16, spec.reference);
    // Names.
    std::size_t previous = 0;
    for (std::size_t n = 0; n < spec.names.size(); ++n) {
      const auto& name = spec.names[n];
      const std::size_t at = page.bytes.size();
      page.names.back().push_back(at);
      const std::size_t length = name.name.size() * 2;
      // Name record: flags at +4, parent at +8, byte length at +16, UTF-16 text from +24, padded;
      // for "ab" at 56 the record ends at align8(84) = 88.
      page.bytes.resize(align8(at + 24 + length), 0);
      page.put_u32(at + 4, name.flags);
      page.put_u64(at + 8, name.parent);
      page.put_u32(at + 16, static_cast<std::uint32_t>(length));
      for (std::size_t u = 0; u < name.name.size(); ++u)
        page.put_u16(at + 24 + 2 * u, name.name[u]);
      if (n == 0) {
        page.put_u32(start + 24, static_cast<std::uint32_t>(at - start));
      } else {
        // Later names are chained through the first u32 of the previous name record.
        page.put_u32(previous, static_cast<std::uint32_t>(at - previous));
      }
      previous = at;
    }
    // Streams.
    for (std::size_t s = 0; s < spec.streams.size(); ++s) {
      const auto& stream = spec.streams[s];
      const std::size_t at = page.bytes.size();
      page.streams.back().push_back(at);
      const std::size_t length = stream.identifier.size() * 2;
      // Stream record: 1 at +0, next offset at +4, end of file at +24, type at +36, byte length at
      // +44, identifier from +48.
      page.bytes.resize(align8(at + 48 + length), 0);
      page.put_u32(at, 1);
      page.put_u64(at + 24, static_cast<std::uint64_t>(stream.end_of_file));
      page.put_u32(at + 36, stream.type);
      page.put_u32(at + 44, static_cast<std::uint32_t>(length));
      for (std::size_t u = 0; u < stream.identifier.size(); ++u) {
        page.put_u16(at + 48 + 2 * u, stream.identifier[u]);
      }
      if (s == 0) {
        page.put_u32(start + 28, static_cast<std::uint32_t>(at - start));
      } else {
        // Unlike names, streams chain through +4 of the previous stream record.
        page.put_u32(page.streams.back()[s - 1] + 4,
                     static_cast<std::uint32_t>(at - page.streams.back()[s - 1]));
      }
    }
    // The last entry keeps a next-entry offset of 0, which marks the end of the page.
    if (e + 1 < entries.size()) {
      page.put_u32(start + 4, static_cast<std::uint32_t>(page.bytes.size() - start));
    }
  }
  return page;
}

std::expected<std::uint32_t, std::uint32_t>
SimulatedVolume::query_file_layout(std::span<const std::uint8_t> input,
                                   std::span<std::uint8_t> output) {
  // Records input bytes 4 and 5 as a little-endian value on every call, even one that fails.
  flags_seen.push_back(static_cast<std::uint32_t>(input[4]) |
                       (static_cast<std::uint32_t>(input[5]) << 8));
  // A set failure is returned on every call and no page is used up.
  if (failure_) return std::unexpected(*failure_);
  if (next_ >= pages_.size())
    return std::unexpected(quillvane_platform::linux_host::native_io::kLayoutEndOfData);
  const auto& page = pages_[next_++];
  std::copy(page.begin(), page.end(), output.begin());
  // reported_count, when set, lets a test claim a byte count other than the page's length.
  return reported_count ? *reported_count : static_cast<std::uint32_t>(page.size());
}

std::vector<std::vector<std::uint8_t>> pages_from_tree(const std::filesystem::path& root,
                                                       std::size_t entries_per_page) {
  auto root_status = dr::stat_path(root);
  const auto root_device = root_status ? root_status->device : 0;
  const auto root_inode = root_status ? root_status->inode : 0;
  // The root gets kRootReference and every other inode gets inode + 1000, so a parent reference
  // matches the reference of that folder's own entry.
  const auto reference_of = [&](std::uint64_t inode) {
    return inode == root_inode ? kRootReference : inode + 1000;
  };
  std::vector<EntrySpec> entries;
  // The root entry, named "." and its own parent, is always first.
  entries.push_back(EntrySpec{0x10, kRootReference, {NameSpec{u".", kRootReference}}, {}});
  std::map<std::uint64_t, std::size_t> file_by_inode; // hard links share one entry
  std::vector<std::filesystem::path> stack{root};
  while (!stack.empty()) {
    const auto dir = stack.back();
    stack.pop_back();
    dr::DirectoryReader reader;
    // Folders that cannot be opened are passed over without an entry for their contents.
    if (!reader.open(dir)) continue;
    const auto self = reader.stat_self();
    const auto parent = reference_of(self->inode);
    for (;;) {
      auto next = reader.next();
      if (!next || !*next) break;
      const auto& raw = **next;
      auto status = reader.stat(raw);
      if (!status) continue;
      const auto name = utf16_of(std::string(raw.name));
      const auto reference = reference_of(status->inode);
      switch (status->kind) {
      case dr::EntryKind::Directory:
        // Mount points and folders on another device get an entry with 0x400 added but are not
        // walked.
        if (dr::is_mount_point(*status, *self) || status->device != root_device) {
          entries.push_back(directory(reference, name, parent, 0x400));
        } else {
          entries.push_back(directory(reference, name, parent));
          stack.push_back(dir / std::string(raw.name));
        }
        break;
      case dr::EntryKind::Regular:
        // A further name of an already-seen inode is added to the first entry, so its size counts
        // once.
        if (auto found = file_by_inode.find(status->inode); found != file_by_inode.end()) {
          entries[found->second].names.push_back(NameSpec{name, parent});
        } else {
          file_by_inode[status->inode] = entries.size();
          entries.push_back(file(reference, name, parent, static_cast<std::int64_t>(status->size)));
        }
        break;
      case dr::EntryKind::Symlink:
        entries.push_back(
            EntrySpec{0x400, reference, {NameSpec{name, parent}}, {StreamSpec{0x80, u"", 0}}});
        break;
      default:
        // FIFOs, sockets and devices: items left out, like a reparse point.
        entries.push_back(EntrySpec{0x400, reference, {NameSpec{name, parent}}, {}});
        break;
      }
    }
  }
  std::vector<std::vector<std::uint8_t>> pages;
  // With 5 entries at 2 per page the pages hold 2, 2 and 1, each built with its own header and
  // offsets.
  for (std::size_t i = 0; i < entries.size(); i += entries_per_page) {
    const auto last = std::min(entries.size(), i + entries_per_page);
    pages.push_back(
        build_page(std::vector<EntrySpec>(entries.begin() + i, entries.begin() + last)).bytes);
  }
  return pages;
}

} // namespace quillvane_test::layout
