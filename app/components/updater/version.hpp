#pragma once
// Semantic versions as the update manifests and the running build write them
// ("1.2.3", "v1.2.3-beta.1", "1.2.3+build").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_lib::components::updater {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release; // dot-separated identifiers
};
std::optional<SemanticVersion> parse_version(std::string_view text);
// Semantic-version precedence; build metadata does not count.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

} // namespace quillvane_lib::components::updater
