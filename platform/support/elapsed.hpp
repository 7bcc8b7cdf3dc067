#pragma once
// Whole milliseconds since a point of the monotonic clock, for log fields and
// summaries ("elapsed_ms="). A start in the future counts as 0.
#include <chrono>
#include <cstdint>

namespace quillvane_platform::support {

inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - since)
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

} // namespace quillvane_platform::support
