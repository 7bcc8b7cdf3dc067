/*
 * Implements the orders and group builders the scan stages share: write stamps become
 * milliseconds, paths are compared component by component, components are counted, and products
 * saturate instead of wrapping. build_file_group sorts a group's candidate positions into path
 * order and turns each candidate into an entry; sort_result_groups then fixes the final group
 * order, and apply_result_totals sums the groups into the result with saturating arithmetic.
 * Nothing here keeps state, so any thread may call it.
 */
#include "core/storage/duplicates/models.hpp"

#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"

#include <algorithm>
#include <limits>

namespace quillvane_core::storage::duplicates {

namespace support = quillvane_platform::support;

std::optional<std::uint64_t> stamp_modified_ms(const WriteStamp& stamp) {
  // A time before the epoch has no millisecond value. Otherwise 1 s and 500,000,000 ns give 1000 +
  // 500 = 1500.
  if (stamp.modified_seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(stamp.modified_seconds) * 1000 +
         stamp.modified_nanoseconds / 1'000'000;
}

std::string_view duplicate_entry_kind_word(DuplicateEntryKind kind) {
  return kind == DuplicateEntryKind::Directory ? "directory" : "file";
}

int compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string_view at = a.native(), bt = b.native();
  const bool a_rooted = !at.empty() && at.front() == '/';
  const bool b_rooted = !bt.empty() && bt.front() == '/';
  // A rooted path sorts after a relative one, whatever their names.
  if (a_rooted != b_rooted) return a_rooted ? 1 : -1;
  // Up to the last separator of the text both share, the components are the
  // same: the comparison starts with the component in which the texts part.
  const auto same = static_cast<std::size_t>(
      std::mismatch(at.begin(), at.end(), bt.begin(), bt.end()).first - at.begin());
  // Byte-identical texts are equal without walking any component.
  if (same == at.size() && same == bt.size()) return 0;
  // The walk starts at the component that holds the first differing byte, so that component is
  // compared whole. For "/x/ab" and "/x/b", same is 3, the last '/' at or before index 2 is at 2,
  // and "ab" is compared with "b". Texts that differ at their first byte start at 0.
  const auto cut = same == 0 ? std::string_view::npos : at.rfind('/', same - 1);
  const std::size_t start = cut == std::string_view::npos ? 0 : cut + 1;
  PathComponentCursor ac(at.substr(start)), bc(bt.substr(start));
  for (;;) {
    const auto x = ac.next();
    const auto y = bc.next();
    // When one cursor runs out first, the path with a component left is greater, so a proper
    // prefix sorts first. Both running out together means the two paths differ only in separators
    // or "." parts.
    if (!x || !y) return x ? 1 : (y ? -1 : 0);
    // string_view compares with char_traits<char>, which orders names by their bytes as unsigned
    // values.
    if (const int c = x->compare(*y); c != 0) return c < 0 ? -1 : 1;
  }
}

std::optional<std::string_view> PathComponentCursor::next() {
  const std::string_view part = support::next_normal_component(text_, at_);
  // An empty part from the support walk ends the sequence.
  if (part.empty()) return std::nullopt;
  return part;
}

std::size_t path_component_count(const std::filesystem::path& path) {
  // The root directory adds one, so "/a/b" counts 3 and "a/b" counts 2.
  return support::normal_components(path.native()).size() + (path.has_root_directory() ? 1 : 0);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // A 128-bit product cannot overflow for two 64-bit factors, so the clamp below is exact. For
  // example, 2^63 × 2 gives the 64-bit maximum.
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return product > kMax ? kMax : static_cast<std::uint64_t>(product);
}

namespace {

// Final order: reclaimable bytes descending, then hash text ascending bytewise.
bool result_group_before(const DuplicateFileGroup& a, const DuplicateFileGroup& b) {
  if (a.reclaimableBytes != b.reclaimableBytes) return a.reclaimableBytes > b.reclaimableBytes;
  return a.hash < b.hash; // char_traits<char> compares as unsigned bytes
}

DuplicateFileEntry file_group_entry(const DuplicateCandidate& candidate) {
  DuplicateFileEntry entry;
  const auto& path = candidate.path;
  // A path without a file name shows an empty name.
  entry.name = path.has_filename() ? support::lossy_utf8(path.filename().native()) : std::string();
  entry.path = support::lossy_utf8(path.native());
  // Without both a parent and a file name, the parent shows the path itself, so a bare relative
  // "a" gets "a" as its parent.
  entry.parentPath = path.has_parent_path() && path.has_filename()
                         ? support::lossy_utf8(path.parent_path().native())
                         : entry.path;
  entry.bytes = candidate.size;
  entry.modifiedAtMs = candidate.modified_at_ms;
  entry.nativePath = path.native();
  // Without a write stamp, the modification time stays default and the change time stays empty.
  if (candidate.last_write) {
    entry.modifiedTime = {candidate.last_write->modified_seconds,
                          candidate.last_write->modified_nanoseconds};
    entry.changedTime = filesystem::ModifiedTime{candidate.last_write->changed_seconds,
                                                 candidate.last_write->changed_nanoseconds};
  }
  return entry;
}

} // namespace

void sort_result_groups(std::vector<DuplicateFileGroup>& groups) {
  // The sort is stable, so groups equal in both bytes and hash keep the order they arrived in.
  std::stable_sort(groups.begin(), groups.end(), result_group_before);
}

std::optional<DuplicateFileGroup>
build_file_group(const std::vector<DuplicateCandidate>& candidates, std::uint64_t size,
                 const Digest& digest, std::vector<std::size_t> positions) {
  // A single copy is not a duplicate group.
  if (positions.size() < 2) return std::nullopt;
  // Sorting the positions puts the entries in path order, so the first entry is the smallest path.
  std::sort(positions.begin(), positions.end(), [&](std::size_t x, std::size_t y) {
    return compare_paths(candidates[x].path, candidates[y].path) < 0;
  });
  DuplicateFileGroup group;
  group.hash = support::digest_hex(digest);
  // The id is the first 16 characters of the hex digest.
  group.id = group.hash.substr(0, 16);
  group.kind = DuplicateEntryKind::File;
  group.bytesPerFile = size;
  group.fileCountPerEntry = 1;
  // One copy stays, so three 100-byte copies reclaim 200 bytes.
  group.reclaimableBytes = saturating_mul(size, positions.size() - 1);
  group.entries.reserve(positions.size());
  for (const auto position : positions)
    group.entries.push_back(file_group_entry(candidates[position]));
  return group;
}

void apply_result_totals(DuplicateFileScanResult& result,
                         const std::vector<DuplicateFileGroup>& groups) {
  // The totals are reset, so calling this again on the same result does not add the groups twice.
  result.duplicateFileCount = result.totalDuplicateBytes = result.reclaimableBytes = 0;
  for (const auto& group : groups) {
    const std::uint64_t entries = group.entries.size();
    result.duplicateFileCount = support::saturating_add(
        result.duplicateFileCount, saturating_mul(entries, group.fileCountPerEntry));
    result.totalDuplicateBytes = support::saturating_add(
        result.totalDuplicateBytes, saturating_mul(group.bytesPerFile, entries));
    result.reclaimableBytes =
        support::saturating_add(result.reclaimableBytes, group.reclaimableBytes);
  }
  // Both counts are set to the same size here, so truncated comes out false.
  result.totalGroupCount = result.returnedGroupCount = groups.size();
  result.truncated = result.returnedGroupCount < result.totalGroupCount;
}

} // namespace quillvane_core::storage::duplicates
