#pragma once
// What a source image may declare before it is decoded. An icon is drawn at
// 128×128, so a source never needs more than a few times that; a file that
// declares more (a few hundred compressed bytes can declare a gigapixel) is
// refused from its header alone, before any pixel memory exists.
//
// Threading: the functions keep no state; the decode slots are shared by all
// threads of the process.
#include "platform/support/png.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillvane_lib::services::application_icon {

// The longest side of a source image; package logos reach 1240 pixels.
inline constexpr std::uint32_t kMaxSourceSide = 2048;
// The decoded bytes of one source image at 4 bytes a pixel.
inline constexpr std::size_t kMaxDecodedBytes = std::size_t{kMaxSourceSide} * kMaxSourceSide * 4;
// Source decodes running at once in this process; further ones wait.
inline constexpr std::ptrdiff_t kMaxConcurrentDecodes = 2;

inline constexpr quillvane_platform::support::DecodeLimits kSourceDecodeLimits{
    kMaxSourceSide, kMaxDecodedBytes, 1 << 20};

// One of the kMaxConcurrentDecodes decode slots of this process, held for the
// object's lifetime; constructing it waits while all are taken. Every source
// decode holds one, as each may hold up to kMaxDecodedBytes.
class DecodeSlot {
public:
  DecodeSlot();
  ~DecodeSlot();
  DecodeSlot(const DecodeSlot&) = delete;
  DecodeSlot& operator=(const DecodeSlot&) = delete;
};

// A side pair within the limits (both sides at least 1).
bool size_within_limits(std::int64_t width, std::int64_t height);

// An icon file (ICONDIR) whose every frame lies inside the bytes and declares
// a size within the limits: a PNG frame by its IHDR, a bitmap frame by its
// DIB header (the height counts the mask too, so it is halved). The directory's
// own one-byte sizes are not trusted: they say nothing above 256.
bool icon_file_within_limits(std::string_view bytes);

} // namespace quillvane_lib::services::application_icon
