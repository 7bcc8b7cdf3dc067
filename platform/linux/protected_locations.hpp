#pragma once
// Two guards that keep the program away from places it must never touch.
//
// `classify_protected_path` tells, from a path's leading components alone,
// whether it lies in a protected system location; the caller chooses how strict
// the test is. Nothing touches the disk. Components are the normal components
// of the path below "/", compared exactly (Linux names are case-sensitive).
//
// `check_cleanup_root` is the cleanup-root guard of every cleaner: never "/",
// a system tree, a home folder or the user's home, a content folder, nor a
// folder above any of them. `validate_cleanup_root` decides whether a directory
// may be the root of a cleanup rule: the guard, and not a volume root (`/` or
// any mount point), not inside the Wine prefix's Windows or Program Files
// directories nor /usr, /etc, /opt, /var, and not inside one of the user's
// content folders.
//
// Threading: stateless; any thread.
#include "platform/contracts/cleanup_root.hpp"
#include "platform/contracts/types.hpp"
#include "platform/error.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quillvane_platform::linux_host {

using contracts::kCleanupRootContainsContent;
using contracts::kCleanupRootHoldsContent;
using contracts::kCleanupRootHoldsHome;
using contracts::ProtectionLevel;

// The protected names, by group:
//   root files   swapfile, swap.img          the path's only component (not at Core)
//   leftovers    lost+found, .Trash-*        Strict only; the first component or any
//                                            component below it (a mount root may lie
//                                            anywhere, and nothing here reads the mounts)
//   always       proc, sys, dev, run, boot, efi                    the first component
//   system parts usr/{bin,sbin,lib,lib32,lib64,libexec,include,share} (Core too)
//                etc, bin, sbin, lib, lib32, lib64, libx32 as the first component,
//                and var/lib (Core too)
//   system trees usr, etc, bin, sbin, lib, lib32, lib64, libx32, opt, var, srv, snap
//                                                                  the first component
//   Strict only: a temporary or application-data path, unless the reference root
//   is one too.
bool classify_protected_path(const std::filesystem::path& path,
                             const std::filesystem::path& reference_root, ProtectionLevel level);
// The same for a path text.
bool classify_protected_text(std::string_view path, const std::filesystem::path& reference_root,
                             ProtectionLevel level);

// True when the path is protected, or is an ancestor of what the table protects
// ("/", "/usr" above the system parts, "/home" above every user's home folder),
// or is one of the folders that are never deleted whole: /var, /opt, /srv,
// /tmp, /mnt, /media, /usr/local, /home, /root, every /home/<user>, and $HOME
// with every folder above it (given or resolved). Deleting such a path would
// take a protected location, a home or a whole system tree with it.
bool is_protected_or_ancestor(const std::filesystem::path& path,
                              const std::filesystem::path& reference_root, ProtectionLevel level);

// A leftover name (Strict): "lost+found" or a name beginning ".Trash-".
bool is_leftover(std::string_view name);

// The cleanup-root guard (platform/contracts/cleanup_root.hpp): refused "cleanup
// root is a volume root" for "/", "cleanup root holds the user home directory",
// "cleanup root is system protected", "cleanup root holds a user content
// folder" (an ancestor of one) or "cleanup root contains user content" (the
// folder itself); "cleanup root is not absolute" for a relative path.
PlatformResult<void> check_cleanup_root(const std::filesystem::path& root);

// Refused "cleanup root is a volume root" (also any mount point), then the
// guard's refusals, then "cleanup root is system protected" (above or inside
// the prefix's Windows or Program Files folders, inside /usr, /etc, /opt, /var)
// or "cleanup root contains user content" (inside a content folder);
// "canonicalize path: <Kind>" when the directory cannot be resolved; a
// known-directory failure as it is.
PlatformResult<void> validate_cleanup_root(const std::filesystem::path& directory);

} // namespace quillvane_platform::linux_host
