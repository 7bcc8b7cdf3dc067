#pragma once
// The cleanup-root guard: the one check that every root a cleanup may delete
// below passes, wherever its path came from (the catalog, the environment, a
// tool's settings or output, the registry), at scan time and again just before
// anything below it is deleted.
//
// A root is refused when it is "/", a location the analysis page refuses at
// `Core` or an ancestor of one (the system trees, /home, /root, every home
// folder), the user's home (as given and as resolved through links) or an
// ancestor of it, or a user content folder or an ancestor of one. Both the
// root as written (made lexically normal) and the root resolved through links
// are checked; a root that does not exist is checked as written. What lies
// below these locations (~/.cache/..., a project's node_modules) passes.
//
// `validate_cleanup_root` (platform.hpp) runs this guard too, and adds the
// checks of a declarative rule root: not a mount point, not inside the Wine
// prefix's Windows or Program Files folders nor /usr, /etc, /opt, /var, not
// inside a user content folder.
//
// Threading: stateless; any thread (reads the environment and the disk).
#include "platform/error.hpp"

#include <filesystem>
#include <string_view>

namespace quillvane_platform::contracts {

// The refusal texts (kind Refused) beside "cleanup root is a volume root" and
// "cleanup root is system protected".
inline constexpr std::string_view kCleanupRootHoldsHome =
    "cleanup root holds the user home directory";
inline constexpr std::string_view kCleanupRootHoldsContent =
    "cleanup root holds a user content folder";
// The root is a user content folder or lies inside one.
inline constexpr std::string_view kCleanupRootContainsContent =
    "cleanup root contains user content";

PlatformResult<void> check_cleanup_root(const std::filesystem::path& root);

} // namespace quillvane_platform::contracts
