#pragma once
// The content digests of the duplicate finder and the checks that tie a digest
// to the file the enumeration found.
//
// sample_digest ("head-middle-tail-16k"): BLAKE3 of u64le(size), then for each
// distinct window of at most 16 KiB at the start, middle and end, u64le(offset)
// and the window's bytes. full_digest: plain BLAKE3 of the whole content, read
// sequentially in 1 MiB chunks. Both open the path without following a link
// and check the open file against the candidate (size, write stamp, identity)
// before and after reading; the full digest also checks the path again, so a
// file replaced at its path during the read is never taken for the original.
//
// Threading: called by several hash workers at once, each with its own buffer
// and byte counter; the candidate is only read.
#include "core/shared/operation.hpp"
#include "core/storage/duplicates/models.hpp"
#include "platform/contracts/layout_candidates.hpp"
#include "platform/contracts/tree_walk.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quillvane_core::storage::duplicates {

inline constexpr std::uint64_t kSampleWindowBytes = 16'384;
inline constexpr std::uint64_t kSampleWindowCount = 3;
inline constexpr std::size_t kFullReadBytes = 1'048'576;

inline constexpr std::string_view kFileChanged =
    "the file changed during duplicate-content verification";
inline constexpr std::string_view kPathChanged =
    "the file path changed during duplicate-content verification";
inline constexpr std::string_view kPathReplaced =
    "the file path now refers to a different object during duplicate-content verification";

using DigestResult = std::expected<Digest, std::string>;

WriteStamp write_stamp_of(const struct stat& info);
WriteStamp write_stamp_of(const quillvane_platform::contracts::EntryStatus& status);
WriteStamp write_stamp_of(const quillvane_platform::contracts::CandidateFileStatus& status);

// The window offsets of the sample plan for a file of `size` bytes.
std::vector<std::uint64_t> sample_window_offsets(std::uint64_t size);

DigestResult sample_digest(const DuplicateCandidate& candidate, std::vector<std::uint8_t>& buffer,
                           const shared::CancellationToken& token, std::uint64_t& bytes_read);
DigestResult full_digest(const DuplicateCandidate& candidate, std::vector<std::uint8_t>& buffer,
                         const shared::CancellationToken& token, std::uint64_t& bytes_read);

struct SmallFileDigests {
  Digest sample;
  Digest full;
};
// For a file of at most one window: both digests from one read, with the
// checks of both functions.
std::expected<SmallFileDigests, std::string>
small_file_digests(const DuplicateCandidate& candidate, std::vector<std::uint8_t>& buffer,
                   const shared::CancellationToken& token, std::uint64_t& bytes_read);

// The text of an operating-system error number.
std::string os_error_text(int error_number);

} // namespace quillvane_core::storage::duplicates
