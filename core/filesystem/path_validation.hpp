#pragma once
// Validation of a path that came from the user or the front end, before anything
// walks, measures or deletes below it: no component may be a symbolic link or a
// mount that redirects into a subtree of another place (a bind mount), and the
// path must resolve to the same place twice in a row. The answer is the
// canonical path, which later steps use instead of the text they were given.
//
// The core and the command layer use this one validator.
//
// Threading: stateless, safe on any thread. The double pass narrows, without
// closing, the window in which a component can be replaced by a link; callers
// that delete re-check identity on the opened descriptor.
#include "platform/contracts/types.hpp"
#include "platform/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillvane_core::filesystem {

// The canonical path of an existing item, or a PlatformError:
//   "locate current directory: <Kind>"  relative input and no readable current directory
//   "validate path metadata: <Kind>"    a component cannot be read or is missing
//   "path contains a link or reparse point" (Refused)
//   "access path: <Kind>" / "revalidate path: <Kind>"  a resolution failed
//   "path changed during validation" (Refused)
quillvane_platform::PlatformResult<std::filesystem::path>
validate_existing_path(const std::filesystem::path& path);

// The metadata pass alone: every component, from the root down, is read without
// following a link at it.
quillvane_platform::PlatformResult<void> validate_path_metadata(const std::filesystem::path& path);

// A mount redirects when it shows a folder of a file system (a bind mount), not
// a whole file system or a btrfs subvolume mounted by itself.
bool mount_redirects(const quillvane_platform::contracts::MountEntry& entry);

} // namespace quillvane_core::filesystem
