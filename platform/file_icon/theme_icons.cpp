/*
 * Draws file icons through GIO and GTK. icon_for picks a GIcon from the item's file info for a
 * path key, from inode/directory for the folder key, or from the content type guessed for the name
 * "file.<extension>". load_icon renders it at 64 px from a private Adwaita theme under a single
 * mutex. extract_shell_icon composites the image onto black and onto white, recovers its alpha
 * with recover_transparency and encodes a PNG. association_identity describes an extension's
 * default application, for use in the cache key.
 */
#include "platform/file_icon/theme_icons.hpp"

#include "platform/support/icon_cache_folder.hpp"

#include <array>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace quillvane_platform::file_icon {

namespace {

// GTK's own default theme: the desktop's setting cannot be read without a
// display, and the lookups must give the same icons with and without one.
constexpr const char* kThemeName = "Adwaita";

// Owns one GObject reference and drops it with g_object_unref.
template <class T> struct GObjectRelease {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectRelease<T>>;

// Owns strings that GLib allocated and releases them with g_free.
struct GFreeRelease {
  void operator()(char* text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFreeRelease>;

// Guards every use of the shared theme object; load_icon is the only caller shown.
std::mutex& theme_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Created once, with thread-safe static initialisation, and kept for the life of the process.
// Lookups on it are made only with theme_mutex held.
GtkIconTheme* icon_theme() {
  static GtkIconTheme* const kTheme = [] {
    GtkIconTheme* created = gtk_icon_theme_new();
    gtk_icon_theme_set_custom_theme(created, kThemeName);
    return created;
  }();
  return kTheme;
}

// Guesses from the name alone, with no file data, and ignores the uncertainty flag. Returns null
// when GIO gives no type.
GText content_type_of_name(const std::string& name) {
  gboolean uncertain = FALSE;
  return GText(g_content_type_guess(name.c_str(), nullptr, 0, &uncertain));
}

// A failed query, such as on a vanished path, gives no icon. g_file_info_get_icon returns a
// borrowed pointer, so a reference is taken before the info is released.
GObjectPtr<GIcon> icon_for(const FileIconIdentity& identity) {
  if (identity.path) {
    GObjectPtr<GFile> file(g_file_new_for_path(identity.path->c_str()));
    GObjectPtr<GFileInfo> info(g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_ICON,
                                                 G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
    if (!info) return nullptr;
    GIcon* icon = g_file_info_get_icon(info.get());
    return GObjectPtr<GIcon>(icon != nullptr ? G_ICON(g_object_ref(icon)) : nullptr);
  }
  // Chosen by the key text, since the folder key carries neither path nor extension.
  if (identity.key == "kind:folder") {
    return GObjectPtr<GIcon>(g_content_type_get_icon("inode/directory"));
  }
  // "kind:file" gives "file", and an empty extension gives "file.".
  const std::string name = identity.extension ? "file." + *identity.extension : "file";
  GText type = content_type_of_name(name);
  if (!type) return nullptr;
  return GObjectPtr<GIcon>(g_content_type_get_icon(type.get()));
}

// Errors are not collected; any failure gives null.
GObjectPtr<GdkPixbuf> load_icon(GIcon* icon) {
  std::lock_guard lock(theme_mutex());
  GObjectPtr<GtkIconInfo> info(gtk_icon_theme_lookup_by_gicon(
      icon_theme(), icon, static_cast<gint>(kFileIconSize), GTK_ICON_LOOKUP_FORCE_SIZE));
  if (!info) return nullptr;
  return GObjectPtr<GdkPixbuf>(gtk_icon_info_load_icon(info.get(), nullptr));
}

// An RGBA copy of the pixbuf (adds an opaque alpha channel where it has none).
GObjectPtr<GdkPixbuf> with_alpha(GdkPixbuf* pixbuf) {
  // Only 8-bit RGB is accepted, because the drawing code reads exactly 4 bytes per pixel.
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return nullptr;
  }
  // With no substitute colour, a missing alpha channel is added as fully opaque; otherwise the
  // image is only copied.
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
}

// Blends with rounding. Colour 200 at alpha 128 gives 100 on black and 227 on white.
std::uint8_t composite(std::uint8_t colour, std::uint8_t alpha, std::uint8_t background) {
  return static_cast<std::uint8_t>((colour * alpha + background * (255u - alpha) + 127u) / 255u);
}

// A straight-alpha RGBA image (any size, stretched to 64×64) composited onto a
// uniform background byte: 16,384 bytes, blue, green, red, background byte.
std::optional<std::array<std::uint8_t, 4 * kFileIconSize * kFileIconSize>>
draw_icon_on_background(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                        std::uint32_t row_stride, std::uint8_t background) {
  // A null or empty image gives none.
  if (rgba == nullptr || width == 0 || height == 0) return std::nullopt;
  std::array<std::uint8_t, 4 * kFileIconSize * kFileIconSize> out{};
  // The fourth byte of each pixel keeps the background value; later steps do not change it.
  out.fill(background);
  for (std::uint32_t y = 0; y < kFileIconSize; ++y) {
    // Nearest source pixel: the image is stretched to the square.
    const std::uint32_t sy = y * height / kFileIconSize;
    for (std::uint32_t x = 0; x < kFileIconSize; ++x) {
      const std::uint32_t sx = x * width / kFileIconSize;
      // Steps by row_stride because pixbuf rows may be padded.
      const std::uint8_t* src = rgba + std::size_t{sy} * row_stride + std::size_t{sx} * 4;
      std::uint8_t* dst = out.data() + (std::size_t{y} * kFileIconSize + x) * 4;
      // Written as blue, green, red, the order recover_transparency reads.
      dst[0] = composite(src[2], src[3], background);
      dst[1] = composite(src[1], src[3], background);
      dst[2] = composite(src[0], src[3], background);
    }
  }
  return out;
}

} // namespace

// Empty when there is no extension, no content type, no default application or no executable name.
// Otherwise it holds the executable's path, resolved through PATH when found, followed by its size
// and mtime when stat succeeds. Changing the default application or updating its binary therefore
// changes the cache key.
support::Bytes association_identity(const FileIconIdentity& identity) {
  support::Bytes bytes;
  if (!identity.extension) return bytes;
  GText type = content_type_of_name("file." + *identity.extension);
  if (!type) return bytes;
  GObjectPtr<GAppInfo> application(g_app_info_get_default_for_type(type.get(), FALSE));
  if (!application) return bytes;
  const char* executable = g_app_info_get_executable(application.get());
  if (executable == nullptr || *executable == '\0') return bytes;
  GText resolved(g_find_program_in_path(executable));
  const std::string path = resolved ? resolved.get() : executable;
  bytes.assign(path.begin(), path.end());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return bytes;
  // Appends the low byte first, one byte per step.
  auto append_le = [&bytes](std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
      bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  append_le(static_cast<std::uint64_t>(st.st_size), 8);
  if (auto time = support::epoch_time(st.st_mtim)) {
    append_le(time->seconds, 8);
    append_le(time->nanoseconds, 4);
  }
  return bytes;
}

// Returns none at the first step that fails.
std::optional<support::Bytes> extract_shell_icon(const FileIconIdentity& identity) {
  GObjectPtr<GIcon> icon = icon_for(identity);
  if (!icon) return std::nullopt;
  GObjectPtr<GdkPixbuf> loaded = load_icon(icon.get());
  if (!loaded) return std::nullopt;
  // Scales to exactly 64×64, because the theme may still return another size; the later stretch
  // then maps each pixel to itself.
  GObjectPtr<GdkPixbuf> sized(
      gdk_pixbuf_scale_simple(loaded.get(), kFileIconSize, kFileIconSize, GDK_INTERP_BILINEAR));
  if (!sized) return std::nullopt;
  GObjectPtr<GdkPixbuf> image = with_alpha(sized.get());
  if (!image) return std::nullopt;
  const auto* pixels = gdk_pixbuf_read_pixels(image.get());
  const auto width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(image.get()));
  const auto height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(image.get()));
  const auto stride = static_cast<std::uint32_t>(gdk_pixbuf_get_rowstride(image.get()));
  // The same image is drawn onto 0 and onto 255 so that recover_transparency can rebuild straight
  // RGBA from the difference.
  auto on_black = draw_icon_on_background(pixels, width, height, stride, 0);
  auto on_white = draw_icon_on_background(pixels, width, height, stride, 255);
  if (!on_black || !on_white) return std::nullopt;
  const auto rgba = recover_transparency(*on_black, *on_white);
  return support::encode_rgba_png(kFileIconSize, kFileIconSize, rgba);
}

} // namespace quillvane_platform::file_icon
