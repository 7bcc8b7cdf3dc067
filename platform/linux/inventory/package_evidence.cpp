/*
 * Reads small files whole under a byte cap and folds a list of them into one BLAKE3 hex digest;
 * package_marker_digest calls read_file_capped for every file, and any refusal there gives no
 * digest at all.
 */
#include "platform/linux/inventory/package_evidence.hpp"

#include "platform/support/blake3.hpp"
#include "platform/support/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillvane_platform::linux_host::inventory {

std::optional<std::string> read_file_capped(const std::filesystem::path& path, std::uint64_t cap) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The fstat size is checked first, but the loop below still reads at most cap + 1 bytes, so a
  // file that grew after fstat is caught: with cap 10, an eleventh byte makes the result empty.
  if (static_cast<std::uint64_t>(st.st_size) > cap) return std::nullopt;
  std::string data;
  data.reserve(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), 65536));
  char buffer[65536];
  for (;;) {
    const auto room = cap + 1 - data.size();
    const auto want = std::min<std::uint64_t>(sizeof buffer, room);
    if (want == 0) break;
    const auto got = ::read(fd.get(), buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  if (data.size() > cap) return std::nullopt;
  return data;
}

std::optional<std::string> package_marker_digest(const std::vector<std::filesystem::path>& files) {
  support::Blake3Hasher hasher;
  hasher.update(std::string_view("quillvane-windows-package-marker-v1"));
  for (const auto& file : files) {
    auto content = read_file_capped(file, kPackageMarkerFileLimit);
    if (!content) return std::nullopt;
    // Only the last path component is hashed, and the length prefix before the bytes keeps the
    // boundary between one file's content and the next file's name clear.
    const auto name = file.filename().string();
    if (name.empty()) return std::nullopt;
    hasher.update(name);
    hasher.update_u64_le(content->size());
    hasher.update(*content);
  }
  return support::digest_hex(hasher.finalize());
}

} // namespace quillvane_platform::linux_host::inventory
