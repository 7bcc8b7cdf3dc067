/*
 * Turns system error codes into the platform layer's error values and their text. A raw errno
 * becomes an IoError through IoError::from_errno or IoError::last, which classify it with
 * io_error_kind_from_errno. platform_io_error then builds a PlatformError whose message is the
 * caller's context plus the kind's name from io_error_kind_name, without the system message.
 * io_error_text is the one place that produces the system's own message, and operator<< gives a
 * debug form of a PlatformError.
 */
#include "platform/error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace quillvane_platform {

namespace {
// Returns a word spelled like its enumerator. A value outside the enumeration gives "Failed", the
// same as the field's default kind.
std::string_view platform_error_kind_word(PlatformErrorKind kind) {
  switch (kind) {
  case PlatformErrorKind::PermissionDenied: return "PermissionDenied";
  case PlatformErrorKind::InvalidInput: return "InvalidInput";
  case PlatformErrorKind::Refused: return "Refused";
  case PlatformErrorKind::Io: return "Io";
  case PlatformErrorKind::Failed: return "Failed";
  }
  return "Failed";
}
} // namespace

// Prints, for example, PlatformError { message: "open cache: NotFound", kind: Io }.
std::ostream& operator<<(std::ostream& out, const PlatformError& error) {
  return out << "PlatformError { message: \"" << error.message
             << "\", kind: " << platform_error_kind_word(error.kind) << " }";
}

// Several codes share one kind: EACCES and EPERM both give PermissionDenied, and ENOSYS and
// EOPNOTSUPP both give Unsupported. This mapping never returns Other; only IoError::of_kind can
// produce it.
IoErrorKind io_error_kind_from_errno(int error_code) {
  switch (error_code) {
  case ENOENT: return IoErrorKind::NotFound;
  case EACCES:
  case EPERM: return IoErrorKind::PermissionDenied;
  case EEXIST: return IoErrorKind::AlreadyExists;
  case EAGAIN: return IoErrorKind::WouldBlock;
  case EINVAL: return IoErrorKind::InvalidInput;
  case EILSEQ: return IoErrorKind::InvalidData;
  case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
  case EBUSY: return IoErrorKind::ResourceBusy;
  case EINTR: return IoErrorKind::Interrupted;
  case ENOSYS:
  case EOPNOTSUPP: return IoErrorKind::Unsupported;
  case ENOTDIR: return IoErrorKind::NotADirectory;
  case EISDIR: return IoErrorKind::IsADirectory;
  case EROFS: return IoErrorKind::ReadOnlyFilesystem;
  case ENOSPC: return IoErrorKind::StorageFull;
  case ELOOP: return IoErrorKind::FilesystemLoop;
  case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
  case EXDEV: return IoErrorKind::CrossesDevices;
  case ETIMEDOUT: return IoErrorKind::TimedOut;
  case EPIPE: return IoErrorKind::BrokenPipe;
  case ENOMEM: return IoErrorKind::OutOfMemory;
  // Unlisted codes, including 0, give Uncategorized.
  default: return IoErrorKind::Uncategorized;
  }
}

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
  case IoErrorKind::NotFound: return "NotFound";
  case IoErrorKind::PermissionDenied: return "PermissionDenied";
  case IoErrorKind::AlreadyExists: return "AlreadyExists";
  case IoErrorKind::WouldBlock: return "WouldBlock";
  case IoErrorKind::InvalidInput: return "InvalidInput";
  case IoErrorKind::InvalidData: return "InvalidData";
  case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
  case IoErrorKind::ResourceBusy: return "ResourceBusy";
  case IoErrorKind::Interrupted: return "Interrupted";
  case IoErrorKind::Unsupported: return "Unsupported";
  case IoErrorKind::NotADirectory: return "NotADirectory";
  case IoErrorKind::IsADirectory: return "IsADirectory";
  case IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
  case IoErrorKind::StorageFull: return "StorageFull";
  case IoErrorKind::FilesystemLoop: return "FilesystemLoop";
  case IoErrorKind::InvalidFilename: return "InvalidFilename";
  case IoErrorKind::CrossesDevices: return "CrossesDevices";
  case IoErrorKind::TimedOut: return "TimedOut";
  case IoErrorKind::BrokenPipe: return "BrokenPipe";
  case IoErrorKind::OutOfMemory: return "OutOfMemory";
  case IoErrorKind::Other: return "Other";
  case IoErrorKind::Uncategorized: return "Uncategorized";
  }
  return "Uncategorized";
}

// Reads errno when called, so call it straight after the failing system call, before anything else
// can overwrite errno.
IoError IoError::last() {
  return from_errno(errno);
}

std::string io_error_text(int error_code) {
  char buffer[256];
  // GNU strerror_r returns the message, not necessarily in the buffer.
  const char* message = strerror_r(error_code, buffer, sizeof buffer);
  // On Linux, ENOENT (2) gives "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", message, error_code);
}

// For example, context "read settings" with EACCES gives "read settings: PermissionDenied" of kind
// PermissionDenied, and ENOENT gives "read settings: NotFound" of kind Io.
PlatformError platform_io_error(std::string_view context, const IoError& error) {
  PlatformErrorKind kind = PlatformErrorKind::Io;
  if (error.kind == IoErrorKind::PermissionDenied) {
    kind = PlatformErrorKind::PermissionDenied;
  } else if (error.kind == IoErrorKind::InvalidInput || error.kind == IoErrorKind::InvalidData) {
    kind = PlatformErrorKind::InvalidInput;
  }
  // The message holds only the kind's name, never the code, the system text or a path.
  return PlatformError{fmt::format("{}: {}", context, io_error_kind_name(error.kind)), kind};
}

} // namespace quillvane_platform
