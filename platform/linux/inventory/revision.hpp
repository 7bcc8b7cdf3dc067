#pragma once
// The inventory revision: a short text that changes whenever anything the
// capture reads has likely changed, computed from key metadata and folder
// listings only, without running anything. Parts, joined with '|' and hashed
// once with BLAKE3:
//   four uninstall-key parts ("256:<digest>" or "256:missing", then 512, for the
//   current user, then the machine), each a digest of the key's last-write time
//   and subkey count and of every subkey's lower-case name, time and value count;
//   "appx:" and the packaged-application repository key's time and subkey count;
//   "package-sources:" and the package-source revision;
//   "tools:" and a digest of PATH and of the identity (path, device, inode,
//   size, modification time) of every tool found on it, so that a tool
//   installed or updated in place is seen at the next catalog build.
//
// Failure texts: "windows_application_inventory_revision_cancelled", and
// "windows_inventory_revision_failed error=<text> (os error N)" when an
// opened uninstall key's metadata cannot be read.
//
// Threading: the caller's thread; stateless.
#include "platform/contracts/types.hpp"

#include <expected>
#include <string>

namespace quillvane_platform::linux_host::inventory {

std::expected<std::string, std::string>
windows_inventory_revision(const contracts::CancellationCheck& is_cancelled);

} // namespace quillvane_platform::linux_host::inventory
