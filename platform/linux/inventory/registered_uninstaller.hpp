#pragma once
// The identity of a registered uninstall command ("UninstallString") as the
// inventory records it: the uninstaller's own parser decides which commands
// it can launch (platform/linux/native_uninstall/registered_command), and the
// digest is what it recomputes from the registry before it runs one.
//
// Threading: any thread; reads the environment and the file system only.
#include "platform/linux/native_uninstall/registered_command.hpp"

namespace quillvane_platform::linux_host::inventory {

using native_uninstall::registered_uninstaller_identity;
using native_uninstall::RegisteredUninstallerIdentity;

} // namespace quillvane_platform::linux_host::inventory
