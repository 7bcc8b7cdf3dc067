/*
 * Answers a request path with an embedded asset. `serve` cuts off the query and fragment, makes
 * the path start with '/', and looks it up. On a miss it tries the trimmed path plus ".html", then
 * plus "/index.html", then "/index.html" itself, and logs which fallback answered. The found asset
 * is decoded and given a MIME type from its file ending. A page also gets a fresh random nonce: it
 * replaces every style placeholder in the page, and `page_policy` appends it to style-src next to
 * the configured script hashes in script-src.
 */
#include "app/shell/asset_server.hpp"

#include "platform/support/logging.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

namespace quillvane_lib::shell::asset_server {
namespace {

using quillvane_platform::logging::LogLine;

// One logger for the whole file, built on first use and shared by every call.
const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger("quillvane_lib::shell");
  return kLogger;
}

// A text shorter than the ending is false before substr is reached, so substr is never asked for a
// start before zero; ends_with("a.js", ".js") is true.
bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Gives sixteen random bytes as 32 lowercase hex characters. OpenSSL is asked first and
// /dev/urandom only when it reports failure; the process aborts if neither yields all sixteen
// bytes.
std::string fresh_nonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Never serve a predictable nonce: fall back to the OS generator.
    FILE* random = std::fopen("/dev/urandom", "rb");
    if (random == nullptr || std::fread(bytes, 1, sizeof bytes, random) != sizeof bytes)
      std::abort();
    std::fclose(random);
  }
  std::string out;
  for (unsigned char b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

// Moving `at` past the inserted text stops a replacement that itself contains `from` from being
// matched again, so the loop ends. Replacing "a" with "aa" in "aa" gives "aaa" and then "aaaa".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Chosen from the file ending alone; any ending not listed goes out as application/octet-stream.
std::string mime_type_for(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".json")) return "application/json";
  if (ends_with(path, ".woff2")) return "font/woff2";
  if (ends_with(path, ".ico")) return "image/x-icon";
  return "application/octet-stream";
}

// The policy with the hashes added to script-src and the nonce to style-src.
std::string page_policy(const configuration::BuiltInConfiguration& config, std::string_view page,
                        std::string_view nonce) {
  // The global script hashes come first, then only those listed for this exact page path, each
  // with a leading space so it joins the directive's source list.
  std::string script_sources;
  for (const auto hash : config.assets.script_hashes)
    script_sources += " " + std::string(hash);
  for (const auto& entry : config.assets.page_hashes) {
    if (entry.page != page) continue;
    for (const auto hash : entry.hashes)
      script_sources += " " + std::string(hash);
  }
  std::string out;
  std::string_view policy = config.content_security_policy;
  // The policy is split on "; ", and each piece is copied in order. A piece starting "script-src "
  // gets the hashes and one starting "style-src " gets the nonce. With nonce n, "default-src
  // 'self'; style-src 'self'" becomes "default-src 'self'; style-src 'self' 'nonce-n'".
  while (!policy.empty()) {
    const std::size_t end = policy.find("; ");
    std::string directive(policy.substr(0, end));
    policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 2);
    if (directive.starts_with("script-src ")) directive += script_sources;
    if (directive.starts_with("style-src ")) directive += fmt::format(" 'nonce-{}'", nonce);
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}
} // namespace

std::optional<ServedAsset> serve(const configuration::BuiltInConfiguration& config,
                                 std::string_view request_path) {
  // The query and fragment go first: "/app?x=1#y" becomes "/app". Then "", "/" and "index.html"
  // all mean "/index.html", and a path without a leading '/' is given one.
  std::string path(request_path.substr(0, request_path.find_first_of("?#")));
  if (path.empty() || path == "/" || path == "index.html") path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');

  const assets::EmbeddedAsset* asset = assets::find_asset(config.assets, path);
  if (asset == nullptr) {
    // Trailing slashes are dropped before the fallbacks, so "/docs/" tries "/docs.html" and then
    // "/docs/index.html". The size check keeps a lone "/" from becoming empty.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
      trimmed.pop_back();
    if ((asset = assets::find_asset(config.assets, trimmed + ".html")) != nullptr) {
      log().info(LogLine(fmt::format("Asset `{}` not found; fallback to {}.html", path, trimmed)));
    } else if ((asset = assets::find_asset(config.assets, trimmed + "/index.html")) != nullptr) {
      log().info(
          LogLine(fmt::format("Asset `{}` not found; fallback to {}/index.html", path, trimmed)));
    } else if ((asset = assets::find_asset(config.assets, "/index.html")) != nullptr) {
      log().info(LogLine(fmt::format("Asset `{}` not found; fallback to index.html", path)));
    } else {
      log().error(LogLine(fmt::format("asset_not_found asset={}", path)));
      return std::nullopt;
    }
  }
  auto body = assets::decode_asset(*asset);
  if (!body) {
    log().error(LogLine("asset_decode_failed").field("asset", asset->path));
    return std::nullopt;
  }
  ServedAsset served{std::string(asset->path), mime_type_for(asset->path), std::move(*body),
                     std::nullopt};
  // Only HTML answers get a nonce and a policy; every other asset keeps content_security_policy
  // empty.
  if (ends_with(served.path, ".html")) {
    const std::string nonce = fresh_nonce();
    served.body = replace_all(std::move(served.body), kStyleNoncePlaceholder, nonce);
    served.content_security_policy = page_policy(config, served.path, nonce);
  }
  return served;
}

} // namespace quillvane_lib::shell::asset_server
