/*
 * Looks up an embedded asset by exact path with a linear scan, and inflates its Brotli stream into
 * a string.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

namespace quillvane_lib::assets {

const EmbeddedAsset* find_asset(const EmbeddedAssetTable& table, std::string_view path) {
  for (const auto& asset : table.assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::optional<std::string> decode_asset(const EmbeddedAsset& asset) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::size_t available_in = asset.compressed.size();
  const std::uint8_t* next_in = asset.compressed.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[65536];
  // All input is given at once, so the loop repeats only while the decoder wants more output,
  // draining up to 64 KiB a pass. A truncated stream ends with NEEDS_MORE_INPUT and yields none.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

} // namespace quillvane_lib::assets
