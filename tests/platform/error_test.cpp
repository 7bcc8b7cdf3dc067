/*
 * Checks that platform_io_error turns an errno into a coarse kind plus a message of the form
 * "context: Name", where Name is a finer category than the kind. For example, ENOENT has kind Io
 * but the message "access path: NotFound", and the unknown code 12345 becomes Uncategorized.
 */
#include "platform/error.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace qp = quillvane_platform;

TEST(PlatformIoError, MapsKindsAndNamesOnlyTheKind) {
  struct Case {
    int code;
    const char* context;
    qp::PlatformErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {EACCES, "access path", qp::PlatformErrorKind::PermissionDenied,
       "access path: PermissionDenied"},
      {EINVAL, "revalidate path", qp::PlatformErrorKind::InvalidInput,
       "revalidate path: InvalidInput"},
      {EILSEQ, "validate path metadata", qp::PlatformErrorKind::InvalidInput,
       "validate path metadata: InvalidData"},
      {ENOENT, "access path", qp::PlatformErrorKind::Io, "access path: NotFound"},
      {EBUSY, "canonicalize path", qp::PlatformErrorKind::Io, "canonicalize path: ResourceBusy"},
      {12345, "locate current directory", qp::PlatformErrorKind::Io,
       "locate current directory: Uncategorized"},
  };
  for (const auto& c : cases) {
    const auto error = qp::platform_io_error(c.context, qp::IoError::from_errno(c.code));
    EXPECT_EQ(error.kind, c.kind) << c.message;
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.text(), c.message);
  }
}

TEST(PlatformIoError, IoErrorTextCarriesTheSystemMessageAndCode) {
  // The system's text for the code comes first, then the numeric errno in brackets (ENOENT is 2 on
  // Linux).
  EXPECT_EQ(qp::io_error_text(ENOENT), "No such file or directory (os error 2)");
}
