#pragma once
// The front end built into the executable: every file of the front-end build
// as one Brotli stream under its absolute path, the CSP hashes of its scripts,
// and the inline-script hashes per page. The build generates the table.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_lib::assets {

struct EmbeddedAsset {
  std::string_view path; // "/index.html", "/assets/index-AbCd1234.js"
  std::span<const std::uint8_t> compressed;
};

struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct EmbeddedAssetTable {
  std::span<const EmbeddedAsset> assets;
  // 'sha256-<base64>' of every script file, in file order.
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashes> page_hashes;
};

// The table of this build (the front end, or the small fixture page when no
// front end was built).
EmbeddedAssetTable embedded_asset_table();

const EmbeddedAsset* find_asset(const EmbeddedAssetTable& table, std::string_view path);
// The decoded bytes of one stream; none when the stream is damaged.
std::optional<std::string> decode_asset(const EmbeddedAsset& asset);

} // namespace quillvane_lib::assets
