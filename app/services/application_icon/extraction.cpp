/*
 * Produces PNG icons keyed by source path text for a batch of extraction requests. extract_icons
 * first hands the whole batch as a JSON array to a shell runner and keeps each well-formed base64
 * PNG in its answer; the default runner never starts, so every source then takes the native path.
 * draw_icon_natively parses the background, reads an image file or pulls the first icon group out
 * of an executable with wrestool, decodes it under size limits, stretches it to the icon square,
 * composites it over the background and encodes a PNG. A failure drops one source, never the
 * batch.
 */
#include "app/services/application_icon/extraction.hpp"

#include "app/services/application_icon/image_limits.hpp"
#include "core/history/strict_json.hpp"
#include "platform/command/controlled.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/unique_fd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace quillvane_lib::services::application_icon {

namespace support = quillvane_platform::support;
namespace command = quillvane_platform::command;

namespace {

// Larger files are no icon source worth decoding in this process.
constexpr std::uintmax_t kMaxSourceBytes = 16 * 1024 * 1024;
// Limits on the resource tool: output beyond 8 MiB and runs longer than ten seconds are not
// accepted.
constexpr std::uint64_t kResourceToolOutputCap = 8 * 1024 * 1024;
constexpr std::chrono::seconds kResourceToolTimeout{10};

// Deleter that drops the pixbuf's reference.
struct PixbufRelease {
  void operator()(GdkPixbuf* pixbuf) const {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
  }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufRelease>;

// All zero is fully transparent, the background used when none is given.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Transparent, "#RRGGBB" (opaque) or "#AARRGGBB"; none for anything else.
std::optional<Rgba> parse_background(const std::optional<std::string>& text) {
  // No text, empty text or "transparent" in any ASCII case gives a transparent background, so the
  // source's alpha passes through. For "#FF0078D7" the number 0xFF0078D7 gives r 0x00, g 0x78, b
  // 0xD7 and alpha 0xFF; "#102030" gives r 0x10, g 0x20, b 0x30 with alpha 255.
  if (!text || text->empty() || ascii_lower(*text) == "transparent") return Rgba{};
  const std::string_view value(*text);
  if (value.front() != '#' || (value.size() != 7 && value.size() != 9) ||
      !is_hex(value.substr(1))) {
    return std::nullopt;
  }
  const auto number = std::strtoul(std::string(value.substr(1)).c_str(), nullptr, 16);
  const bool with_alpha = value.size() == 9;
  return Rgba{static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 8),
              static_cast<std::uint8_t>(number),
              with_alpha ? static_cast<std::uint8_t>(number >> 24) : std::uint8_t{255}};
}

// Walks PATH in order, skipping empty and relative entries, and returns the first regular file
// that may be executed.
std::optional<std::filesystem::path> find_tool(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (folder.empty() || folder.front() != '/') continue;
    const std::filesystem::path candidate = std::filesystem::path(folder) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Little-endian read of width bytes; callers check bounds first.
std::uint32_t read_le(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = 0; i < width; ++i) {
    value |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  }
  return value;
}

// The resource tool writes every icon group one after another; the first
// group ends where the furthest of its images ends.
std::optional<std::string_view> first_icon_file(std::string_view bytes) {
  // Requires an icon header (reserved 0, type 1) and a 16-byte directory entry per image, each
  // holding the image size at offset 8 and its offset at 12. For two entries, the directory ends
  // at 38; images of 1000 bytes at 38 and 2000 at 1038 end the group at 3038.
  if (bytes.size() < 6 || read_le(bytes, 0, 2) != 0 || read_le(bytes, 2, 2) != 1) {
    return std::nullopt;
  }
  const std::uint32_t count = read_le(bytes, 4, 2);
  if (count == 0 || bytes.size() < 6 + std::size_t{count} * 16) return std::nullopt;
  // 64-bit, so an offset plus a size taken from 32-bit fields cannot wrap.
  std::uint64_t end = 6 + std::uint64_t{count} * 16;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + std::size_t{i} * 16;
    end =
        std::max(end, std::uint64_t{read_le(bytes, entry + 8, 4)} + read_le(bytes, entry + 12, 4));
  }
  if (end > bytes.size()) return std::nullopt;
  return bytes.substr(0, static_cast<std::size_t>(end));
}

std::optional<std::string> resource_icon_bytes(const std::string& source) {
  const auto tool = find_tool("wrestool");
  if (!tool) return std::nullopt;
  // The tool is run through its file identity as read here, not by looking its name up again.
  auto identity = command::read_file_identity(*tool);
  if (!identity) return std::nullopt;
  command::ControlledCommand run;
  run.command_id = "application_icon_resources";
  run.executable = std::move(*identity);
  run.arguments = {"-x", "-t", "14", source};
  run.stdout_cap = kResourceToolOutputCap;
  run.stderr_cap = 64 * 1024;
  run.timeout = kResourceToolTimeout;
  auto output = command::run_controlled_command(run);
  // Failure, timeout, or a nonzero exit gives no icon.
  if (!output || output->exit_code != 0) return std::nullopt;
  auto icon = first_icon_file(output->stdout_data);
  if (!icon) return std::nullopt;
  return std::string(*icon);
}

// The bytes of a regular file of at most kMaxSourceBytes, opened without
// blocking on a special file.
std::optional<std::string> read_source(const std::string& source) {
  int fd;
  do {
    // Retried on EINTR; O_NONBLOCK keeps the open of a FIFO or device from waiting.
    fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  const support::UniqueFd owned(fd);
  struct stat info {};
  // fstat on the opened descriptor checks the very file that is then read.
  if (!owned || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uintmax_t>(info.st_size) > kMaxSourceBytes) {
    return std::nullopt;
  }
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // A file that grows past the limit while being read is refused.
    if (bytes.size() > kMaxSourceBytes) return std::nullopt;
  }
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Pixbuf pixbuf_of(support::RgbaImage image) {
  // The pixels move to the heap and the GBytes owns them through its free function; the pixbuf
  // keeps its own reference, so dropping ours below leaves the memory alive until the pixbuf is
  // freed.
  auto* pixels = new Bytes(std::move(image.rgba));
  GBytes* data = g_bytes_new_with_free_func(
      pixels->data(), pixels->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, pixels);
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(data, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(data);
  return Pixbuf(pixbuf);
}

// libpng with its user limits: the declared size is refused before decoding.
Pixbuf decode_png(std::string_view bytes) {
  // Held for the whole decode.
  const DecodeSlot slot;
  auto image = support::decode_png_rgba(as_bytes(bytes), kSourceDecodeLimits);
  return image ? pixbuf_of(std::move(*image)) : nullptr;
}

struct SizeGate {
  bool refused = false;
};

// Called by the loader once the header is read, before pixel memory: a size
// of zero tells the image module to stop without allocating.
void check_declared_size(GdkPixbufLoader* loader, gint width, gint height, gpointer gate) {
  if (size_within_limits(width, height)) return;
  // The flag tells load_from_memory to stop writing and to discard whatever the loader produced.
  static_cast<SizeGate*>(gate)->refused = true;
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

Pixbuf load_from_memory(std::string_view bytes, const char* type) {
  const DecodeSlot slot;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, nullptr);
  if (loader == nullptr) return nullptr;
  SizeGate gate;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(check_declared_size), &gate);
  bool written = true;
  constexpr std::size_t kPiece = 64 * 1024;
  // Data goes in 64 KiB pieces, so a refused size stops the feed before the rest is written.
  for (std::size_t at = 0; at < bytes.size() && written && !gate.refused; at += kPiece) {
    const std::string_view piece = bytes.substr(at, kPiece);
    written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(piece.data()),
                                      piece.size(), nullptr) != FALSE;
  }
  // Closed on every path, including after a failure or refusal.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
  GdkPixbuf* pixbuf =
      written && closed && !gate.refused ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the pixbuf it hands out, so a reference is taken before the loader goes.
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  g_object_unref(loader);
  return Pixbuf(pixbuf);
}

// An icon file's frames are checked by their own headers first.
Pixbuf decode_icon_file(std::string_view bytes) {
  // Frames whose headers fail the limits are never handed to the loader.
  return icon_file_within_limits(bytes) ? load_from_memory(bytes, "ico") : nullptr;
}

// By content, not by name: PNG, JPEG or an icon file.
Pixbuf decode_image(std::string_view bytes) {
  if (support::has_png_signature(as_bytes(bytes))) return decode_png(bytes);
  // JPEG begins FF D8 FF; the icon header is reserved 0 followed by type 1.
  if (bytes.starts_with("\xFF\xD8\xFF")) return load_from_memory(bytes, "jpeg");
  if (bytes.starts_with(std::string_view("\0\0\1\0", 4))) return decode_icon_file(bytes);
  return nullptr;
}

Pixbuf load_source_image(const std::string& source) {
  // The extension picks the reading route and the content picks the decoder; any other extension
  // gives none.
  const std::string extension = ascii_lower(std::filesystem::path(source).extension().native());
  if (extension == ".png" || extension == ".jpg" || extension == ".jpeg" || extension == ".ico") {
    auto bytes = read_source(source);
    return bytes ? decode_image(*bytes) : nullptr;
  }
  if (extension == ".exe" || extension == ".dll") {
    // Executables yield only an icon group, which then goes through the icon-file checks.
    auto icon = resource_icon_bytes(source);
    return icon ? decode_icon_file(*icon) : nullptr;
  }
  return nullptr;
}

// Source over background, straight alpha in and out.
std::array<std::uint8_t, 4> over(const std::uint8_t* src, bool src_alpha, Rgba bg) {
  // Straight-alpha source-over. With source alpha 128 over opaque white, out_a = 128 + 255*127/255
  // = 255, and a black channel becomes (32385 + 127) / 255 = 127.
  const unsigned sa = src_alpha ? src[3] : 255u;
  const unsigned out_a = sa + bg.a * (255u - sa) / 255u;
  // A transparent source over a transparent background gives an all-zero pixel rather than
  // dividing by zero.
  if (out_a == 0) return {0, 0, 0, 0};
  auto channel = [&](unsigned s, unsigned b) {
    const unsigned premultiplied = s * sa + b * bg.a * (255u - sa) / 255u;
    return static_cast<std::uint8_t>(std::min(255u, (premultiplied + out_a / 2) / out_a));
  };
  return {channel(src[0], bg.r), channel(src[1], bg.g), channel(src[2], bg.b),
          static_cast<std::uint8_t>(out_a)};
}

std::optional<Bytes> paint(GdkPixbuf* image, Rgba background) {
  // Only 8-bit RGB images are painted; anything else gives none.
  if (gdk_pixbuf_get_colorspace(image) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(image) != 8) {
    return std::nullopt;
  }
  // Stretched to the whole square: the aspect ratio is not kept.
  Pixbuf scaled(
      gdk_pixbuf_scale_simple(image, kApplicationIconSize, kApplicationIconSize, GDK_INTERP_HYPER));
  if (!scaled) return std::nullopt;
  const bool alpha = gdk_pixbuf_get_has_alpha(scaled.get()) != FALSE;
  // Channels and stride come from the scaled pixbuf, which may hold three or four channels and
  // padded rows.
  const int channels = gdk_pixbuf_get_n_channels(scaled.get());
  const int stride = gdk_pixbuf_get_rowstride(scaled.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(scaled.get());
  // The output is packed tightly: four bytes per pixel and no row padding.
  std::vector<std::uint8_t> rgba(std::size_t{kApplicationIconSize} * kApplicationIconSize * 4);
  for (std::uint32_t y = 0; y < kApplicationIconSize; ++y) {
    for (std::uint32_t x = 0; x < kApplicationIconSize; ++x) {
      const auto px =
          over(pixels + std::size_t(y) * stride + std::size_t(x) * channels, alpha, background);
      std::copy(px.begin(), px.end(),
                rgba.begin() + (std::size_t(y) * kApplicationIconSize + x) * 4);
    }
  }
  return support::encode_rgba_png(kApplicationIconSize, kApplicationIconSize, rgba);
}

} // namespace

std::string write_icon_request_document(const std::vector<IconExtractionRequest>& requests) {
  // An array of objects holding source and background, with null for no background, in request
  // order.
  nlohmann::ordered_json document = nlohmann::ordered_json::array();
  for (const auto& request : requests) {
    nlohmann::ordered_json item;
    item["source"] = request.source;
    item["background"] = request.background ? nlohmann::ordered_json(*request.background) : nullptr;
    document.push_back(std::move(item));
  }
  // Compact and ASCII-only, with invalid UTF-8 replaced rather than raising an error.
  return document.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::vector<IconDecodeResult>> read_icon_answer_document(std::string_view text) {
  using quillvane_core::history::JsonValue;
  // The JSON reader would pass over a byte-order mark; the document may not hold one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Any element that is not an object, or lacks a string source or data, rejects the whole
  // document.
  auto parsed = quillvane_core::history::parse_strict_json(text);
  if (!parsed || parsed->kind != JsonValue::Kind::Array) return std::nullopt;
  std::vector<IconDecodeResult> results;
  for (const JsonValue& element : parsed->elements) {
    if (element.kind != JsonValue::Kind::Object) return std::nullopt;
    std::optional<std::string> source;
    std::optional<std::string> data;
    for (const auto& [key, value] : element.members) {
      std::optional<std::string>* slot = key == "source" ? &source
                                         : key == "data" ? &data
                                                         : nullptr;
      if (slot == nullptr) continue;
      // A repeated source or data key, or a value that is not a string, rejects the document;
      // other keys are ignored.
      if (slot->has_value() || value.kind != JsonValue::Kind::String) return std::nullopt;
      *slot = value.text;
    }
    if (!source || !data) return std::nullopt;
    results.push_back({std::move(*source), std::move(*data)});
  }
  return results;
}

std::map<std::string, Bytes> decode_icon_results(const std::vector<IconDecodeResult>& results) {
  std::map<std::string, Bytes> icons;
  for (const auto& result : results) {
    // An upper bound on the decoded size: 8 characters reserve 9 bytes.
    Bytes bytes(result.data.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), result.data.data(), result.data.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != result.data.data() + result.data.size()) {
      continue;
    }
    bytes.resize(length);
    if (bytes.size() < 8 || bytes.size() > kDrawnIconMaxBytes ||
        !support::has_png_signature(bytes)) {
      continue;
    }
    // When a source repeats, the last valid entry wins.
    icons[result.source] = std::move(bytes);
  }
  return icons;
}

// The default runner, so extract_icons always falls back to native drawing.
std::optional<ShellRun> run_system_icon_shell(const std::string&) {
  // No system script shell exists here: the run cannot be started.
  return std::nullopt;
}

std::map<std::string, Bytes>
extract_icons_with_shell(const std::vector<IconExtractionRequest>& requests,
                         const IconShellRunner& runner) {
  // An empty batch starts no run.
  if (requests.empty()) return {};
  auto run = runner(write_icon_request_document(requests));
  // A failed run or unreadable answer discards the whole shell result, and every source is then
  // drawn natively.
  if (!run || run->exit_code != 0) return {};
  auto results = read_icon_answer_document(run->output);
  if (!results) return {};
  return decode_icon_results(*results);
}

std::optional<Bytes> draw_icon_natively(const IconExtractionRequest& request) {
  const auto background = parse_background(request.background);
  // A background that cannot be parsed leaves the source undrawn rather than painted on a guessed
  // colour.
  if (!background) return std::nullopt;
  Pixbuf image = load_source_image(request.source);
  if (!image) return std::nullopt;
  return paint(image.get(), *background);
}

std::map<std::string, Bytes> extract_icons(const std::vector<IconExtractionRequest>& requests,
                                           const IconShellRunner& runner) {
  // The shell's icons stand, and native drawing fills only the gaps; sources that fail both are
  // absent from the map.
  auto icons = extract_icons_with_shell(requests, runner);
  for (const auto& request : requests) {
    if (icons.contains(request.source)) continue;
    if (auto drawn = draw_icon_natively(request)) icons[request.source] = std::move(*drawn);
  }
  return icons;
}

} // namespace quillvane_lib::services::application_icon
