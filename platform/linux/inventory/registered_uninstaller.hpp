#pragma once
// The identity of a registered uninstall command ("UninstallString"): which
// commands the uninstaller can launch, and the digest that it recomputes from
// the registry before it runs one. Accepted here: a plain Windows executable
// (".exe"), quoted or not, that exists in the prefix and is not a script host
// or shell, followed by its parameter text. Every other form has no identity,
// so its application has no runnable registered uninstaller.
//
// Threading: any thread; reads the file system only.
#include "platform/contracts/inventory_types.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quillvane_platform::linux_host::inventory {

struct RegisteredUninstallerIdentity {
  contracts::RegisteredCommandKind kind = contracts::RegisteredCommandKind::executable;
  std::string identity; // 64 lowercase hexadecimal characters
};

std::optional<RegisteredUninstallerIdentity>
registered_uninstaller_identity(std::string_view uninstall_string, std::string_view key_name,
                                bool machine_scope);

} // namespace quillvane_platform::linux_host::inventory
