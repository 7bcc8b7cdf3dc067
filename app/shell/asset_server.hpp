#pragma once
// Serves the embedded front end: the same answers to the desktop web view and
// to the browser transport. A page goes out with the content security policy,
// extended by the script hashes and a fresh style nonce that replaces every
// "__QUILLVANE_STYLE_NONCE__" placeholder in it.
#include "app/configuration.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quillvane_lib::shell::asset_server {

inline constexpr std::string_view kStyleNoncePlaceholder = "__QUILLVANE_STYLE_NONCE__";

struct ServedAsset {
  std::string path; // the asset that answered, after the fallbacks
  std::string mime_type;
  std::string body;
  std::optional<std::string> content_security_policy; // pages only
};

// The asset for a request path ("", "/", "index.html", "/assets/x.js", …);
// none only when not even "/index.html" exists or a stream is damaged.
std::optional<ServedAsset> serve(const configuration::BuiltInConfiguration& config,
                                 std::string_view request_path);

} // namespace quillvane_lib::shell::asset_server
