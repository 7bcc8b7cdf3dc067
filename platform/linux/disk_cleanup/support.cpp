/*
 * Shared helpers for the cleanup scans: HRESULT formatting, the module logger, the Windows
 * directory lookup and the derivation of a drive-letter volume text from a Windows path.
 * disk_cleanup_volume_of checks the path form step by step and returns an upper-case letter and a
 * colon. The callback methods turn the probe's cancellation into kAbort.
 */
#include "platform/linux/disk_cleanup/support.hpp"

#include "platform/linux/known_directories.hpp"

#include <fmt/format.h>

namespace quillvane_platform::linux_host::disk_cleanup {

std::string hresult_text(HResult code) {
  // Eight zero-padded upper-case digits: 0x80004005 gives HRESULT(0x80004005), and 5 gives
  // HRESULT(0x00000005).
  return fmt::format("HRESULT(0x{:08X})", code);
}

const logging::Logger& log() {
  // A function-local static logger, built once on first use and shared by every caller.
  static const logging::Logger kLogger("quillvane_platform::windows::disk_cleanup");
  return kLogger;
}

std::expected<std::filesystem::path, std::string> windows_system_directory() {
  auto directory = linux_host::windows_directory();
  if (!directory) return std::unexpected(std::string("Windows system directory is unavailable"));
  return *directory;
}

std::expected<std::string, std::string> disk_cleanup_volume_of(std::string_view text) {
  const auto is_separator = [](char c) { return c == '\\' || c == '/'; };
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Empty text also enters here, and it ends as not absolute.
  if (text.empty() || is_separator(text[0])) {
    // "\\?\C:\..." is a drive in verbatim form; every other leading separator
    // is a share, a device or a path from the current drive's root.
    if (text.size() >= 4 && text.substr(0, 4) == R"(\\?\)") {
      const auto rest = text.substr(4);
      if (rest.size() >= 2 && is_letter(rest[0]) && rest[1] == ':') {
        text = rest;
      } else {
        return std::unexpected(std::string("Windows system directory is not on a local drive"));
      }
    } else if (text.size() >= 2 && is_separator(text[1])) {
      // Two leading separators, as in \\server\share, mean a share or a device.
      return std::unexpected(std::string("Windows system directory is not on a local drive"));
    } else {
      // A single leading separator, as in \windows, means a path rooted on the current drive.
      return std::unexpected(std::string("Windows system directory is not absolute"));
    }
  }
  if (text.size() < 2 || text[1] != ':') {
    return std::unexpected(std::string("Windows system directory is not absolute"));
  }
  // For example, 1:\x has a colon but no drive letter.
  if (!is_letter(text[0])) {
    return std::unexpected(std::string("Windows system directory is not on a local drive"));
  }
  // C:windows is drive-relative, so a separator must follow the colon.
  if (text.size() < 3 || !is_separator(text[2])) {
    return std::unexpected(std::string("Windows system directory has no drive root"));
  }
  char letter = text[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  // Lower-case letters are raised: c:\windows gives C:.
  return std::string{letter, ':'};
}

std::expected<std::string, std::string> disk_cleanup_volume() {
  // The prefix's directory is only checked to exist. The volume comes from the fixed text, so
  // success always gives C:.
  if (auto directory = windows_system_directory(); !directory)
    return std::unexpected(directory.error());
  // Wine keeps the Windows directory at C:\windows of the prefix.
  return disk_cleanup_volume_of("C:\\windows");
}

void log_disk_cleanup_handler_failure(WindowsDiskCleanupKind kind, std::string_view stage,
                                      std::string_view error_text) {
  // When warnings are disabled, returns before building the log line.
  if (!log().enabled(logging::Level::Warn)) return;
  log().warn(logging::LogLine("windows_disk_cleanup_handler_failed")
                 .field("kind", contracts::disk_cleanup_kind_word(kind))
                 .field("stage", stage)
                 .error_digest("error_digest", error_text));
}

HResult DiskCleanupCallback::scan_progress(std::uint64_t) const {
  // Cancellation is checked on each call, so a cancellation during a long measurement shows at the
  // handler's next progress report. The progress value is ignored.
  return contracts::probe_cancelled(probe_) ? kAbort : kOk;
}

HResult DiskCleanupCallback::purge_progress(std::uint64_t, std::uint64_t) const {
  return contracts::probe_cancelled(probe_) ? kAbort : kOk;
}

} // namespace quillvane_platform::linux_host::disk_cleanup
