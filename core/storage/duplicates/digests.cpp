/*
 * Computes the duplicate finder's content digests with BLAKE3. Each function opens the candidate
 * without following links and checks the open file against the size, write stamp and identity
 * recorded at enumeration. It then reads, checks the open file again and hashes. The sample digest
 * hashes the size plus up to three offset-tagged windows, while the full digest streams the whole
 * content and then also checks that the path still leads to the same object. The small-file
 * variant builds both from one read, and callers supply the reusable buffer, cancellation token
 * and byte counter that every read adds to with saturation.
 */
#include "core/storage/duplicates/digests.hpp"

#include "platform/support/saturating.hpp"
#include "platform/support/unique_fd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace quillvane_core::storage::duplicates {
namespace {

using quillvane_platform::support::Blake3Hasher;
using quillvane_platform::support::saturating_add;
using quillvane_platform::support::UniqueFd;

// O_NOFOLLOW makes a path whose last component is now a symbolic link fail to open, instead of
// hashing the link's target. A failed open returns the text of errno.
std::expected<UniqueFd, std::string> open_candidate(const std::filesystem::path& path) {
  // O_NONBLOCK: a path that became a FIFO must not hang the worker.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return UniqueFd(fd);
}

// A candidate matches only while it is still a regular file of the recorded size whose
// modification and status-change stamps both equal the recorded ones. A candidate with no recorded
// write stamp never matches, so it can not be hashed.
bool same_facts(const DuplicateCandidate& candidate, const struct stat& info) {
  return S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == candidate.size &&
         candidate.last_write && *candidate.last_write == write_stamp_of(info);
}

// Before reading, callers pass check_identity to tie the descriptor to the recorded device and
// inode. After reading they skip it, since a descriptor can not change object, and the check then
// catches a write or resize during the read. A candidate without a recorded identity skips the
// identity test.
std::expected<void, std::string> verify_opened_candidate(const DuplicateCandidate& candidate,
                                                         int fd, bool check_identity) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(os_error_text(errno));
  if (!same_facts(candidate, info)) return std::unexpected(std::string(kFileChanged));
  if (check_identity && candidate.identity &&
      !(candidate.identity->volume == info.st_dev && candidate.identity->index == info.st_ino)) {
    return std::unexpected(std::string(kFileChanged));
  }
  return {};
}

// lstat reads the path itself, so a link placed at the path is not regular and fails with
// kPathChanged. A regular file with the right facts but another device or inode gives
// kPathReplaced.
std::expected<void, std::string> verify_candidate_path(const DuplicateCandidate& candidate) {
  struct stat info {};
  if (::lstat(candidate.path.c_str(), &info) != 0) return std::unexpected(os_error_text(errno));
  if (!same_facts(candidate, info)) return std::unexpected(std::string(kPathChanged));
  // The status of the path itself already names the object it leads to (a
  // regular file, not a link), so no second open is needed to read its identity.
  if (candidate.identity &&
      (candidate.identity->volume != info.st_dev || candidate.identity->index != info.st_ino)) {
    return std::unexpected(std::string(kPathReplaced));
  }
  return {};
}

// Reads up to `want` bytes at `offset`; stops early at the end of the file.
std::expected<std::size_t, std::string> read_at(int fd, std::uint8_t* into, std::size_t want,
                                                std::uint64_t offset) {
  // pread may return fewer bytes than asked, so the loop reads again at the advanced offset. An
  // interruption is retried, and end of file returns the short count, which callers use as the
  // real length.
  std::size_t have = 0;
  while (have < want) {
    const ssize_t got = ::pread(fd, into + have, want - have, static_cast<off_t>(offset + have));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  return have;
}

// The size and each offset enter the sample digest as 8 bytes, little-endian.
constexpr std::size_t kStampBytes = 8;

// Example: 16384 (0x4000) is written as 00 40 00 00 00 00 00 00.
void put_u64_le(std::uint8_t* into, std::uint64_t value) {
  for (std::size_t i = 0; i < kStampBytes; ++i)
    into[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

struct SampleWindows {
  std::array<std::uint64_t, 3> offsets{};
  std::size_t count = 0;
};

// Each window is min(size, kSampleWindowBytes) long and starts at 0, at the middle of the
// remaining span, or at the end. Offsets never decrease, so comparing with the previous one drops
// every repeat. Example: size 20000 gives offsets 0, 1808 and 3616; size 10000 gives the single
// offset 0; size 16385 gives 0, 0, 1 and so two windows.
SampleWindows sample_windows(std::uint64_t size) {
  const std::uint64_t w = std::min(size, kSampleWindowBytes);
  SampleWindows windows;
  for (const std::uint64_t offset : {std::uint64_t{0}, (size - w) / 2, size - w}) {
    if (windows.count > 0 && windows.offsets[windows.count - 1] == offset) continue;
    windows.offsets[windows.count++] = offset;
  }
  return windows;
}

} // namespace

std::string os_error_text(int error_number) {
  return std::generic_category().message(error_number);
}

// The stamp joins modification and status-change time, so restoring the modification time after a
// rewrite still changes the stamp through ctime.
WriteStamp write_stamp_of(const struct stat& info) {
  return WriteStamp{static_cast<std::int64_t>(info.st_mtim.tv_sec),
                    static_cast<std::uint32_t>(info.st_mtim.tv_nsec),
                    static_cast<std::int64_t>(info.st_ctim.tv_sec),
                    static_cast<std::uint32_t>(info.st_ctim.tv_nsec)};
}

WriteStamp write_stamp_of(const quillvane_platform::contracts::EntryStatus& status) {
  return WriteStamp{status.modified_seconds, status.modified_nanoseconds, status.changed_seconds,
                    status.changed_nanoseconds};
}

WriteStamp write_stamp_of(const quillvane_platform::contracts::CandidateFileStatus& status) {
  return WriteStamp{status.modified_seconds, status.modified_nanoseconds, status.changed_seconds,
                    status.changed_nanoseconds};
}

// The same plan sample_digest reads, trimmed to the offsets in use.
std::vector<std::uint64_t> sample_window_offsets(std::uint64_t size) {
  const auto windows = sample_windows(size);
  return {windows.offsets.begin(), windows.offsets.begin() + windows.count};
}

DigestResult sample_digest(const DuplicateCandidate& candidate, std::vector<std::uint8_t>& buffer,
                           const shared::CancellationToken& token, std::uint64_t& bytes_read) {
  auto file = open_candidate(candidate.path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto checked = verify_opened_candidate(candidate, file->get(), true); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // One length for every window; for a file shorter than a window it is the whole size.
  const auto w = static_cast<std::size_t>(std::min(candidate.size, kSampleWindowBytes));
  const auto windows = sample_windows(candidate.size);
  // The hasher's input is laid out in the buffer as one stream (the size, then
  // each window's offset and bytes) and fed at once: fed piece by piece, the
  // chunk that each window starts in is compressed alone instead of beside
  // the others.
  const std::size_t stream_bytes = kStampBytes + windows.count * (kStampBytes + w);
  // Up to 3 × 16384 = 49152 bytes the three windows cover the file with no gap (at exactly 49152
  // they touch), so a single read from offset 0 replaces up to three.
  const bool read_whole = candidate.size <= kSampleWindowBytes * kSampleWindowCount;
  const std::size_t scratch = read_whole ? static_cast<std::size_t>(candidate.size) : 0;
  // The buffer holds the stream first and the file copy after it. Example: size 40000 gives
  // stream_bytes 8 + 3 × (8 + 16384) = 49184 plus 40000 scratch, so it grows to 89184. It is never
  // shrunk here, so later calls reuse it.
  if (buffer.size() < stream_bytes + scratch) buffer.resize(stream_bytes + scratch);
  std::uint8_t* const stream = buffer.data();
  put_u64_le(stream, candidate.size);
  std::size_t at = kStampBytes;
  if (read_whole) {
    // The windows overlap or touch: one read of the whole file serves all of
    // them, each taken from memory as a read at its offset would give it.
    if (token.is_cancelled()) return std::unexpected(std::string(shared::kOperationCancelled));
    std::uint8_t* const whole = stream + stream_bytes;
    auto got = read_at(file->get(), whole, scratch, 0);
    if (!got) return std::unexpected(std::move(got.error()));
    bytes_read = saturating_add(bytes_read, *got);
    for (std::size_t i = 0; i < windows.count; ++i) {
      const std::uint64_t offset = windows.offsets[i];
      // If the file now reads shorter than recorded, the start and length are clamped to the bytes
      // actually read, so the copy stays within them.
      const auto start = static_cast<std::size_t>(std::min<std::uint64_t>(offset, *got));
      const std::size_t length = std::min(w, *got - start);
      put_u64_le(stream + at, offset);
      std::memcpy(stream + at + kStampBytes, whole + start, length);
      at += kStampBytes + length;
    }
  } else {
    for (std::size_t i = 0; i < windows.count; ++i) {
      const std::uint64_t offset = windows.offsets[i];
      if (token.is_cancelled()) return std::unexpected(std::string(shared::kOperationCancelled));
      auto got = read_at(file->get(), stream + at + kStampBytes, w, offset);
      if (!got) return std::unexpected(std::move(got.error()));
      bytes_read = saturating_add(bytes_read, *got);
      put_u64_le(stream + at, offset);
      // at advances by the bytes actually read, so a short read leaves no stale buffer bytes
      // inside the hashed stream.
      at += kStampBytes + *got;
    }
  }
  if (auto checked = verify_opened_candidate(candidate, file->get(), false); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Only the first at bytes, the stream, are hashed; the whole-file copy after it is not part of
  // the digest.
  return Blake3Hasher().update(stream, at).finalize();
}

DigestResult full_digest(const DuplicateCandidate& candidate, std::vector<std::uint8_t>& buffer,
                         const shared::CancellationToken& token, std::uint64_t& bytes_read) {
  auto file = open_candidate(candidate.path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto checked = verify_opened_candidate(candidate, file->get(), true); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  (void)::posix_fadvise(file->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Blake3Hasher hasher;
  // Each read asks for exactly kFullReadBytes, even if sample_digest left the buffer larger.
  buffer.resize(kFullReadBytes);
  for (;;) {
    if (token.is_cancelled()) return std::unexpected(std::string(shared::kOperationCancelled));
    const ssize_t got = ::read(file->get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (got == 0) break;
    bytes_read = saturating_add(bytes_read, static_cast<std::uint64_t>(got));
    hasher.update(buffer.data(), static_cast<std::size_t>(got));
  }
  if (auto checked = verify_opened_candidate(candidate, file->get(), false); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The path is checked last, so a file replaced at its path during the read is reported even
  // though the open descriptor still showed the original.
  if (auto checked = verify_candidate_path(candidate); !checked)
    return std::unexpected(std::move(checked.error()));
  return hasher.finalize();
}

std::expected<SmallFileDigests, std::string>
small_file_digests(const DuplicateCandidate& candidate, std::vector<std::uint8_t>& buffer,
                   const shared::CancellationToken& token, std::uint64_t& bytes_read) {
  auto file = open_candidate(candidate.path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto checked = verify_opened_candidate(candidate, file->get(), true); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The content is read in place after the sample's size and offset, so each
  // digest hashes one piece of memory.
  const auto w = static_cast<std::size_t>(std::min(candidate.size, kSampleWindowBytes));
  // kHead holds u64le(size) and u64le(0), the prefix sample_digest writes before its single window
  // at offset 0.
  constexpr std::size_t kHead = 2 * kStampBytes;
  if (buffer.size() < kHead + w) buffer.resize(kHead + w);
  std::uint8_t* const stream = buffer.data();
  put_u64_le(stream, candidate.size);
  put_u64_le(stream + kStampBytes, 0);
  if (token.is_cancelled()) return std::unexpected(std::string(shared::kOperationCancelled));
  auto got = read_at(file->get(), stream + kHead, w, 0);
  if (!got) return std::unexpected(std::move(got.error()));
  bytes_read = saturating_add(bytes_read, *got);
  // A file that grew past the window is not read whole: the checks below fail it.
  if (auto checked = verify_opened_candidate(candidate, file->get(), false); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = verify_candidate_path(candidate); !checked)
    return std::unexpected(std::move(checked.error()));
  // The first digest covers the head and the content, which equals sample_digest's stream for a
  // one-window file. The second covers the content alone, as full_digest does. Both use *got, so a
  // short read hashes only what was read.
  return SmallFileDigests{Blake3Hasher().update(stream, kHead + *got).finalize(),
                          Blake3Hasher().update(stream + kHead, *got).finalize()};
}

} // namespace quillvane_core::storage::duplicates
