#pragma once
// Pieces that the trash, the log folders and the Disk Cleanup handlers share:
// the module's log target, the Windows directory and the volume text given to
// every handler, the callback through which a handler learns that the
// operation was cancelled, and the one warning a failing handler writes.
//
// Threading: stateless apart from the callback, which any thread may call.
#include "platform/contracts/disk_cleanup_types.hpp"
#include "platform/support/logging.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillvane_platform::linux_host::disk_cleanup {

using contracts::DiskCleanupProbe;
using contracts::WindowsDiskCleanupKind;

// Result codes as the handler protocol speaks them.
using HResult = std::uint32_t;
inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;
inline constexpr HResult kAbort = 0x80004004;
inline constexpr HResult kFail = 0x80004005;
inline constexpr HResult kInvalidArgument = 0x80070057;
inline constexpr HResult kFileNotFound = 0x80070002;
inline constexpr HResult kPathNotFound = 0x80070003;
inline constexpr HResult kClassNotRegistered = 0x80040154;
inline bool hresult_failed(HResult code) {
  return (code & 0x80000000u) != 0;
}
// "HRESULT(0x80004005)": eight upper-case hexadecimal digits.
std::string hresult_text(HResult code);

const logging::Logger& log();

// The prefix's Windows directory, or "Windows system directory is unavailable".
std::expected<std::filesystem::path, std::string> windows_system_directory();

// The volume text of a Windows directory written the Windows way: its drive
// letter upper-cased and a colon ("C:"), also behind a "\\?\" prefix.
std::expected<std::string, std::string> disk_cleanup_volume_of(std::string_view windows_directory);
// The volume text of the prefix's Windows directory (C:\windows under Wine).
std::expected<std::string, std::string> disk_cleanup_volume();

// "windows_disk_cleanup_handler_failed kind= stage= error_digest=" (warning).
void log_disk_cleanup_handler_failure(WindowsDiskCleanupKind kind, std::string_view stage,
                                      std::string_view error_text);

// What a handler calls while it measures or purges. Both answers are kAbort
// once the probe says cancelled and kOk before; the arguments are not read.
// Shared by the handler record and by whatever the handler keeps of it.
class DiskCleanupCallback {
public:
  explicit DiskCleanupCallback(DiskCleanupProbe probe) : probe_(std::move(probe)) {}
  HResult scan_progress(std::uint64_t space_used = 0) const;
  HResult purge_progress(std::uint64_t space_freed = 0, std::uint64_t space_to_free = 0) const;

private:
  DiskCleanupProbe probe_;
};

} // namespace quillvane_platform::linux_host::disk_cleanup
