#pragma once
// The file-layout record parser: reads the pages of a volume's file-layout
// enumeration through a page source and turns them into compact, validated
// records (directories with name and parent, large-file candidates with all
// their names, and in analysis mode the direct totals of every parent).
//
// Nothing in a page is trusted: every count, offset and length is checked
// against the page before it is used, an inconsistency ends the read with a
// fixed error word, and fixed limits bound the memory one volume can take.
// Page layout (little-endian): a 16-byte header {entry count u32, first entry
// offset u32}; entries of 40 bytes {version u32 = 1, next offset u32, flags,
// attributes u32 @12, reference u64 @16, first name offset u32 @24, first stream
// offset u32 @28, ...}; name entries of 24 bytes {next u32, flags u32, parent
// u64 @8, length in bytes u32 @16, reserved} then UTF-16 units; stream entries
// of 48 bytes {version u32 = 1, next u32, ..., end of file i64 @24, attribute
// type u32 @36, identifier length u32 @44} then the identifier.
#include "platform/linux/native_io.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillvane_platform::linux_host::file_layout {

enum class FileLayoutMode : std::uint8_t { Analysis, Candidates };

struct LayoutName {
  std::string name; // UTF-8; unpaired UTF-16 surrogates kept in their generalised form
  std::uint64_t parent_reference = 0;

  friend bool operator==(const LayoutName&, const LayoutName&) = default;
};

enum class DirectoryRecordKind : std::uint8_t {
  Ordinary = 0,
  ReparsePoint = 1,
  RemotePlaceholder = 2,
  SystemMetadata = 3,
};

struct DirectoryRecord {
  std::string name;
  std::uint64_t parent_reference = 0;
  DirectoryRecordKind kind = DirectoryRecordKind::Ordinary;
};

struct DirectTotals {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t skipped = 0;
};

struct FileLayoutRecords {
  std::vector<std::vector<LayoutName>> candidates;
  std::unordered_map<std::uint64_t, DirectoryRecord> directories;
  std::unordered_map<std::uint64_t, DirectTotals> parent_totals;
  std::uint64_t candidate_name_count = 0;
  std::uint64_t pages = 0;
  std::uint64_t entries = 0;
  std::uint64_t returned_bytes = 0;
  std::uint64_t placeholder_files = 0;
  std::uint64_t placeholder_directories = 0;
};

// Cancelled (no text) or failed with one fixed error text.
struct FileLayoutFailure {
  bool cancelled = false;
  std::string error;
};

inline constexpr std::size_t kLayoutBufferSize = 8 * 1024 * 1024;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kAttributePlaceholderMask = 0x441000;
inline constexpr std::uint64_t kSegmentMask = (std::uint64_t{1} << 48) - 1;
inline constexpr std::uint64_t kFirstUserSegment = 24;

std::expected<FileLayoutRecords, FileLayoutFailure>
read_file_layout(native_io::LayoutPageSource& volume, std::uint64_t minimum_candidate_size,
                 FileLayoutMode mode, const std::function<bool()>& is_cancelled);

} // namespace quillvane_platform::linux_host::file_layout
