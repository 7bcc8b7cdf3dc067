#pragma once
// Counter arithmetic of the walks, scans and records: sums saturate at the
// largest unsigned 64-bit value instead of wrapping; `checked_add` says when
// a sum would not fit and leaves the value unchanged then.
#include <cstdint>
#include <limits>

namespace quillvane_platform::support {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return a > kMax - b ? kMax : a + b;
}

inline bool checked_add(std::uint64_t& value, std::uint64_t amount) {
  if (value > std::numeric_limits<std::uint64_t>::max() - amount) return false;
  value += amount;
  return true;
}

} // namespace quillvane_platform::support
