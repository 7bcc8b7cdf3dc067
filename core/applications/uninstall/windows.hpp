#pragma once
// The Windows side of the uninstall inspection: the snapshot fingerprint of an
// application's native-installer component. A plan records it; a later
// inspection that yields another one shows that the registration changed.
//
// Threading: pure.
#include "core/applications/uninstall/models.hpp"

#include <string>
#include <string_view>

namespace quillvane_core::applications::uninstall {

// 64 lowercase hexadecimal characters.
std::string native_snapshot_fingerprint(std::string_view application_id,
                                        const NativeUninstallRequest& request);

} // namespace quillvane_core::applications::uninstall
