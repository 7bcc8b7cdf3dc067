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

#include <array>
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

// A straight-alpha RGBA image (any size, stretched to 64×64) composited onto a
// uniform background byte: 16,384 bytes, blue, green, red, background byte.
std::optional<std::array<std::uint8_t, 4 * kFileIconSize * kFileIconSize>>
draw_icon_on_background(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                        std::uint32_t row_stride, std::uint8_t background);

} // namespace quillvane_platform::file_icon
