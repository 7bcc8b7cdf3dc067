/*
 * Checks from headers alone whether an icon file or an image frame declares a size within the
 * source limits, and limits how many source decodes run at once through one semaphore shared by
 * the process. icon_file_within_limits walks the icon directory and cuts out each frame by its
 * offset and size. frame_within_limits reads that frame's sides from a PNG IHDR or a bitmap
 * header, and size_within_limits judges them. DecodeSlot takes a slot when it is built and gives
 * it back when it is destroyed.
 */
#include "app/services/application_icon/image_limits.hpp"

#include <semaphore>
#include <span>

namespace quillvane_lib::services::application_icon {
namespace {

// Frames in one icon file; real ones hold a dozen.
constexpr std::uint32_t kMaxIconFrames = 64;

// Reads `width` bytes as a little-endian unsigned value, so the bytes 0x10 0x00 with width 2 give
// 16; callers check the length before calling.
std::uint32_t read_le(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = 0; i < width; ++i) {
    value |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  }
  return value;
}

// The four bytes are read as two's complement, so 0xFFFFFF80 comes back as -128 and not
// 4294967168.
std::int64_t read_le_signed32(std::string_view bytes, std::size_t at) {
  return static_cast<std::int32_t>(read_le(bytes, at, 4));
}

bool frame_within_limits(std::string_view frame) {
  const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(frame.data()),
                                          frame.size());
  if (quillvane_platform::support::has_png_signature(raw)) {
    const auto declared = quillvane_platform::support::png_declared_size(raw);
    return declared && size_within_limits(declared->width, declared->height);
  }
  if (frame.size() < 12) return false;
  const std::uint32_t header = read_le(frame, 0, 4);
  if (header == 12) { // the old core header: 16-bit sides
    // The sides are 16-bit here, and the height is halved for the mask, so a 32×64 header is
    // checked as 32×32.
    return size_within_limits(read_le(frame, 4, 2), read_le(frame, 6, 2) / 2);
  }
  // A header size from 13 to 39 matches no known layout; the longer headers need 16 bytes to reach
  // their signed 32-bit sides.
  if (header < 40 || frame.size() < 16) return false;
  const std::int64_t width = read_le_signed32(frame, 4);
  const std::int64_t height = read_le_signed32(frame, 8);
  // Negative sides are taken as their magnitude, so a height of -64 is checked as 32 after
  // halving.
  return size_within_limits(width < 0 ? -width : width, (height < 0 ? -height : height) / 2);
}

std::counting_semaphore<kMaxConcurrentDecodes>& decode_slots() {
  static std::counting_semaphore<kMaxConcurrentDecodes> slots(kMaxConcurrentDecodes);
  return slots;
}

} // namespace

DecodeSlot::DecodeSlot() {
  decode_slots().acquire();
}

DecodeSlot::~DecodeSlot() {
  decode_slots().release();
}

// Both sides are capped at kMaxSourceSide before the 64-bit product is taken, so it cannot
// overflow; 2048×2048×4 equals kMaxDecodedBytes exactly and passes.
bool size_within_limits(std::int64_t width, std::int64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxSourceSide && height <= kMaxSourceSide &&
         static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 <=
             kMaxDecodedBytes;
}

bool icon_file_within_limits(std::string_view bytes) {
  if (bytes.size() < 6 || read_le(bytes, 0, 2) != 0) return false;
  const std::uint32_t type = read_le(bytes, 2, 2);
  const std::uint32_t count = read_le(bytes, 4, 2);
  if ((type != 1 && type != 2) || count == 0 || count > kMaxIconFrames) return false;
  // Each directory entry is 16 bytes after the 6-byte header, so 3 frames need at least 54 bytes.
  if (bytes.size() < 6 + std::size_t{count} * 16) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + std::size_t{i} * 16;
    const std::uint64_t size = read_le(bytes, entry + 8, 4);
    const std::uint64_t offset = read_le(bytes, entry + 12, 4);
    // Offset and size are widened to 64 bits, so their sum cannot wrap; one empty frame, or one
    // that runs past the end, refuses the whole file.
    if (size == 0 || offset + size > bytes.size()) return false;
    if (!frame_within_limits(
            bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)))) {
      return false;
    }
  }
  return true;
}

} // namespace quillvane_lib::services::application_icon
