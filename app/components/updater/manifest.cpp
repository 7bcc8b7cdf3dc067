/*
 * Turns an update endpoint's JSON answer into an Offer for one platform. The manifest version is
 * parsed and compared with the running version first, and only a newer one leads to looking up the
 * platform entry. That entry must carry a signature and an https url; the date and notes are
 * optional.
 */
#include "app/components/updater/manifest.hpp"

#include "app/components/updater/transport.hpp"
#include "app/components/updater/version.hpp"
#include "app/ipc/json.hpp"

namespace quillvane_lib::components::updater {
namespace {

using ipc::json::Value;

// Returns nothing when the key is missing or its value is not a string.
std::optional<std::string> optional_text(const Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

} // namespace

std::expected<std::optional<Offer>, std::string> read_manifest(std::string_view text,
                                                               std::string_view current_version,
                                                               std::string_view platform_key) {
  // The third argument false makes parse return a discarded value instead of throwing on invalid
  // JSON.
  const Value manifest = Value::parse(text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    return std::unexpected(std::string("the update manifest is not a JSON object"));
  }
  auto version_text = optional_text(manifest, "version");
  if (!version_text) return std::unexpected(std::string("the update manifest has no version"));
  auto offered = parse_version(*version_text);
  if (!offered) {
    return std::unexpected("the update manifest's version " + *version_text +
                           " is not a semantic version");
  }
  auto running = parse_version(current_version);
  if (!running) {
    return std::unexpected("the running version " + std::string(current_version) +
                           " is not a semantic version");
  }
  // An equal or older version yields an empty optional before the platforms are looked at, so a
  // manifest with no entry for this platform is not an error in that case.
  if (compare_versions(*offered, *running) <= 0) return std::optional<Offer>{};

  const std::string platform(platform_key);
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) {
    return std::unexpected(std::string("the update manifest has no platforms"));
  }
  auto entry = platforms->find(platform);
  if (entry == platforms->end() || !entry->is_object()) {
    return std::unexpected("the update manifest offers nothing for " + platform);
  }
  Offer offer;
  offer.version = *version_text;
  // A leading 'v' is dropped from the reported version: "v1.2.0" becomes "1.2.0".
  if (offer.version.starts_with('v')) offer.version.erase(0, 1);
  offer.date = optional_text(manifest, "pub_date");
  offer.body = optional_text(manifest, "notes");
  auto url = optional_text(*entry, "url");
  auto signature = optional_text(*entry, "signature");
  if (!url || !signature || signature->empty()) {
    return std::unexpected("the update manifest's entry for " + platform +
                           " lacks its url or signature");
  }
  if (!is_https(*url)) {
    return std::unexpected("the update package address for " + platform + " is not https");
  }
  offer.url = std::move(*url);
  offer.signature = std::move(*signature);
  return std::optional<Offer>(std::move(offer));
}

} // namespace quillvane_lib::components::updater
