#pragma once
// The project marker walk: one depth-first walk of a tree that reports every
// file whose name is a project marker ("package.json", a name ending in
// ".csproj") without opening any file.
//
// The host walk is the tree walk (platform/contracts/tree_walk.hpp) looking at
// names only: it takes each entry's type from the listing and looks at
// subdirectories (to tell a mount point from a directory, and to pin the
// identity that is checked when the directory is opened later) and entries of
// unknown type alone. Symbolic links and mount points are the reparse points of
// this host: they are neither counted, matched nor entered. Of the
// subdirectories found in one directory, the last one found is visited first.
//
// The enumeration of a volume that may refuse the large fetch is a seam
// (`MarkerDirectoryEnumerator`): a walk over it switches the large fetch off
// for the rest of the walk once a directory refuses it. This host never
// refuses it, so only a simulated volume drives that walk.
//
// Threading: everything runs on the calling thread, callbacks included; only
// the flag behind `is_cancelled` may be set from elsewhere.
#include "platform/contracts/types.hpp"
#include "platform/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quillvane_platform::linux_host::project_markers {

inline constexpr std::string_view kStrategy = "win32-find-large-fetch-project-markers-v1";

// One entry as the enumeration reports it. `name` stays valid until the next
// call on the enumerator. Identity is set for directories when it is known.
struct MarkerEntry {
  std::string_view name;
  bool directory = false;
  bool reparse_point = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> identity; // (device, inode)
};

class MarkerDirectoryEnumerator {
public:
  virtual ~MarkerDirectoryEnumerator() = default;
  // Opens a directory and answers its first entry (none for an empty one).
  // `identity` is the one the listing of its parent reported.
  virtual std::expected<std::optional<MarkerEntry>, IoError>
  first(const std::filesystem::path& directory,
        const std::optional<std::pair<std::uint64_t, std::uint64_t>>& identity,
        bool large_fetch) = 0;
  // The next entry of the open directory; none at its end.
  virtual std::expected<std::optional<MarkerEntry>, IoError> next() = 0;
  virtual void close() = 0;
};

contracts::ProjectMarkerScanOutcome
scan_project_markers_with(MarkerDirectoryEnumerator& enumerator,
                          const contracts::ProjectMarkerScanRequest& request,
                          const contracts::CancellationCheck& is_cancelled,
                          const contracts::ProjectMarkerDirectoryCallback& on_directory,
                          const contracts::ProjectMarkerCallback& on_marker);

// The walk over this host's directories.
contracts::ProjectMarkerScanOutcome
scan_project_markers(const contracts::ProjectMarkerScanRequest& request,
                     const contracts::CancellationCheck& is_cancelled,
                     const contracts::ProjectMarkerDirectoryCallback& on_directory,
                     const contracts::ProjectMarkerCallback& on_marker);

} // namespace quillvane_platform::linux_host::project_markers
