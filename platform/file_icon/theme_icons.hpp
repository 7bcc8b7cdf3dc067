#pragma once
// The desktop's icon theme as the source of file and folder icons: the content
// type of a name (or the item itself for a path key) gives a themed icon, which
// is drawn at 64×64 on black and on white so that its true transparency can be
// recovered exactly as for an icon handle drawn by a window system.
//
// The theme lookup needs no display, so icons are drawn on a blocking worker
// under `--serve` and in the desktop window alike.
//
// Threading: one private icon theme per process, used under a mutex; the GTK
// main loop's own theme is never touched.
#include "platform/file_icon/file_icons.hpp"
#include "platform/support/png.hpp"

#include <cstdint>
#include <optional>

namespace quillvane_platform::file_icon {

// Ties an extension key to the program that opens its type: the default
// application's executable path, then its size and modification time when
// they can be read. Empty for every other key or when no application is set.
support::Bytes association_identity(const FileIconIdentity& identity);

// The key's icon as a 64×64 PNG with recovered transparency; none when the
// theme has no icon for it or drawing fails.
std::optional<support::Bytes> extract_shell_icon(const FileIconIdentity& identity);

} // namespace quillvane_platform::file_icon
