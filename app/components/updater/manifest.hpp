#pragma once
// The update manifest: the JSON document an update endpoint answers, naming
// the newest version and, per platform ("linux-x86_64"), its package address
// and minisign signature.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillvane_lib::components::updater {

struct Offer {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string url;
  std::string signature;
};

// The offer for `platform_key` when the manifest names a version newer than
// `current_version`; none when it offers nothing newer.
std::expected<std::optional<Offer>, std::string> read_manifest(std::string_view text,
                                                               std::string_view current_version,
                                                               std::string_view platform_key);

} // namespace quillvane_lib::components::updater
