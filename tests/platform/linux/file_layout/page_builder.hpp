#pragma once
// Builds file-layout pages byte by byte, in the record format the parser reads,
// and serves them through a page source. Offsets of every entry, name and stream
// are kept so that a test can damage one field.
#include "platform/linux/native_io.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_test::layout {

struct NameSpec {
  std::u16string name;
  std::uint64_t parent = 0;
  std::uint32_t flags = 0x1; // primary
};

struct StreamSpec {
  std::uint32_t type = 0x80; // $DATA
  std::u16string identifier; // empty: the unnamed stream
  std::int64_t end_of_file = 0;
};

struct EntrySpec {
  std::uint32_t attributes = 0;
  std::uint64_t reference = 0;
  std::vector<NameSpec> names;
  std::vector<StreamSpec> streams;
};

EntrySpec directory(std::uint64_t reference, std::u16string name, std::uint64_t parent,
                    std::uint32_t extra_attributes = 0);
EntrySpec file(std::uint64_t reference, std::u16string name, std::uint64_t parent,
               std::int64_t size, std::uint32_t extra_attributes = 0);

struct BuiltPage {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> entries;              // offset of each entry
  std::vector<std::vector<std::size_t>> names;   // offsets of each entry's names
  std::vector<std::vector<std::size_t>> streams; // offsets of each entry's streams

  void put_u16(std::size_t at, std::uint16_t value);
  void put_u32(std::size_t at, std::uint32_t value);
  void put_u64(std::size_t at, std::uint64_t value);
};

BuiltPage build_page(const std::vector<EntrySpec>& entries);

// Answers the pages in order, then the end-of-data code; or `failure` on the
// first call when set. Records the flags word of every query.
class SimulatedVolume : public quillvane_platform::linux_host::native_io::LayoutPageSource {
public:
  explicit SimulatedVolume(std::vector<std::vector<std::uint8_t>> pages,
                           std::optional<std::uint32_t> failure = std::nullopt)
      : pages_(std::move(pages)), failure_(failure) {}
  std::expected<std::uint32_t, std::uint32_t>
  query_file_layout(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) override;

  std::vector<std::uint32_t> flags_seen;
  std::optional<std::uint32_t> reported_count; // overrides the byte count answered

private:
  std::vector<std::vector<std::uint8_t>> pages_;
  std::optional<std::uint32_t> failure_;
  std::size_t next_ = 0;
};

// The pages that a volume holding exactly `root` would hand out: the root as
// reference 5 (its own parent), every directory, file and link below it, hard
// links as one entry with several names, symbolic links, mount points and
// special files as reparse points. At most `entries_per_page` entries per page.
std::vector<std::vector<std::uint8_t>> pages_from_tree(const std::filesystem::path& root,
                                                       std::size_t entries_per_page = 500);

inline constexpr std::uint64_t kRootReference = 5;

} // namespace quillvane_test::layout
