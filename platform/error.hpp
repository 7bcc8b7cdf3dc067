#pragma once
// The error of the platform layer towards the core, and the I/O error kinds
// that every platform failure text names instead of a system message or a path.
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

namespace quillvane_platform {

enum class PlatformErrorKind : std::uint8_t {
  PermissionDenied = 0,
  InvalidInput = 1,
  Refused = 2,
  Io = 3,
  Failed = 4,
};

struct PlatformError {
  std::string message;
  PlatformErrorKind kind = PlatformErrorKind::Failed;

  // The text form of a platform error is its message alone.
  const std::string& text() const { return message; }
  friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

std::ostream& operator<<(std::ostream& out, const PlatformError& error);

template <class T> using PlatformResult = std::expected<T, PlatformError>;

// A system error code classified into a small set of named kinds.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  DirectoryNotEmpty,
  ResourceBusy,
  Interrupted,
  Unsupported,
  NotADirectory,
  IsADirectory,
  ReadOnlyFilesystem,
  StorageFull,
  FilesystemLoop,
  InvalidFilename,
  CrossesDevices,
  TimedOut,
  BrokenPipe,
  OutOfMemory,
  Other,
  Uncategorized,
};

// errno → kind. Codes that fit no kind give Uncategorized.
IoErrorKind io_error_kind_from_errno(int error_code);
// The kind's single UpperCamelCase name, such as "NotFound".
std::string_view io_error_kind_name(IoErrorKind kind);

// An I/O failure: the system's error code and its kind.
struct IoError {
  int code = 0;
  IoErrorKind kind = IoErrorKind::Uncategorized;

  static IoError from_errno(int error_code) {
    return IoError{error_code, io_error_kind_from_errno(error_code)};
  }
  static IoError last(); // from the current errno
  static IoError of_kind(IoErrorKind kind) { return IoError{0, kind}; }
};

// The system's message for the error code followed by " (os error N)".
std::string io_error_text(int error_code);
inline std::string io_error_text(const IoError& error) {
  return io_error_text(error.code);
}

// "<context>: <KindName>", with PermissionDenied → PermissionDenied,
// InvalidInput/InvalidData → InvalidInput and every other kind → Io.
PlatformError platform_io_error(std::string_view context, const IoError& error);

} // namespace quillvane_platform
