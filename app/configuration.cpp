/*
 * Builds the fixed configuration handed to the shell: product identity and version, one main
 * window that is created hidden and without decorations, release and development content policies,
 * updater settings, a window icon drawn in code, and the permission and asset tables. Nothing is
 * read at run time. window() and SemanticVersion::text() are small lookups over this data.
 */
#include "app/configuration.hpp"

#include <cmath>
#include <fmt/format.h>

namespace quillvane_lib::configuration {
namespace {

// The product mark: a blue wedge on a transparent ground.
std::vector<std::uint8_t> product_mark_icon() {
  // 32×32 pixels with 4 bytes each, all zero, so every pixel left unset is fully transparent.
  std::vector<std::uint8_t> pixels(32 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const double half = (y + 1) / 2.0;
      // The filled run widens by one pixel per row around column 15.5. Row 3 (half 2) fills
      // columns 15–16, and row 28 (half 14.5) fills columns 2–29. Rows outside 3–28 stay empty.
      if (y >= 3 && y <= 28 && std::abs(x - 15.5) <= half - 1) {
        std::uint8_t* p = &pixels[(y * 32 + x) * 4];
        p[0] = 0x4f, p[1] = 0x9c, p[2] = 0xf7, p[3] = 0xff;
      }
    }
  }
  return pixels;
}

} // namespace

std::string SemanticVersion::text() const {
  // For example, {1, 0, 3} gives "1.0.3".
  return fmt::format("{}.{}.{}", major, minor, patch);
}

// Linear search by exact label; nullptr when no window has it. The pointer is into `windows` and
// becomes invalid if that vector is resized.
const WindowConfig* BuiltInConfiguration::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

BuiltInConfiguration build_builtin_configuration(assets::EmbeddedAssetTable assets) {
  BuiltInConfiguration config;
  config.product_name = "QuillVane";
  config.main_binary_name = "QuillVane";
  config.version = "1.0.3";
  config.identifier = "app.quillvane.desktop";
  config.package = PackageInfo{"QuillVane",
                               {1, 0, 3},
                               "QuillVane disk space manager",
                               "quillvane",
                               "The QuillVane developers"};

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "QuillVane";
  main.width = 1280;
  main.height = 800;
  main.min_width = 1000;
  main.min_height = 700;
  main.visible = false;
  main.decorations = false;
  config.windows.push_back(std::move(main));

  config.content_security_policy =
      "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; font-src 'self' data:; "
      "img-src 'self' asset: http://asset.localhost data: blob:; object-src 'none'; "
      "script-src 'self'; style-src 'self' 'unsafe-inline'; base-uri 'none'; "
      "frame-ancestors 'none'";
  // Same directives as the release policy, except that connect-src also allows a websocket
  // connection to the development server at dev_url.
  config.development_content_security_policy =
      "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost ws://127.0.0.1:1420; "
      "font-src 'self' data:; img-src 'self' asset: http://asset.localhost data: blob:; "
      "object-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "base-uri 'none'; frame-ancestors 'none'";
  config.dev_url = "http://127.0.0.1:1420";
  config.frontend_dist = "../dist";

  // The double-brace placeholders are kept as literal text in this string.
  config.updater.endpoints = {
      "https://quillvane.app/api/updates?target={{target}}&arch={{arch}}&current_version={{current_"
      "version}}"};
  // The public half of the release signing key; the private half never
  // leaves the signing step.
  config.updater.pubkey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgM0Q0RDdBMzk4OEQ2RkQz"
                          "NgpSV1EyL2RhSU9YcE5QY1d3"
                          "djV1RWVXNWdqVE5iVkdqT2RrcFVsa0JWazVNWUJiZDNQZ2VkT3lZZQo=";
  config.updater.install_mode = "passive";

  config.default_window_icon = product_mark_icon();
  config.permissions = permissions::resolved_permission_table();
  config.assets = assets;
  return config;
}

} // namespace quillvane_lib::configuration
