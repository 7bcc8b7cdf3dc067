#pragma once
// Application icons for the uninstall list: each requested path (an image
// named by a package manifest, an executable, or an install folder) is turned
// into one icon source file and an optional background, answered from the
// icon cache where it can be, and every remaining source is drawn in one
// extraction run. Never fails: a path without an icon is absent from the
// answer. Begins no operation, so it runs beside any other work.
//
// Threading: runs on the calling blocking worker and keeps nothing between
// calls; concurrent calls meet only in the cache folder.
#include "app/services/application_icon/extraction.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_lib::services::application_icon {

inline constexpr std::size_t kMaxApplicationIconPaths = 32;

struct ApplicationIcon {
  std::string path;     // as requested
  std::string data_url; // "data:image/png;base64,…"
};

struct ApplicationIconLoadResult {
  std::vector<ApplicationIcon> icons; // cache hits first, then drawn icons, each in request order
  std::uint64_t cache_hits = 0;
  std::uint64_t decoded = 0;
};

struct IconSource {
  std::filesystem::path path;
  std::optional<std::string> background;
};

struct IconCandidateKey {
  std::uint8_t rank = 7;
  std::uint64_t size = 0;
  std::string name; // lower-case; empty when not valid UTF-8
};

ApplicationIconLoadResult
load_application_icons(const std::vector<std::string>& paths,
                       const std::optional<std::filesystem::path>& cache_folder,
                       const IconShellRunner& runner = run_system_icon_shell);

std::optional<IconSource> resolve_icon_source(const std::filesystem::path& requested);
bool logo_variant_matches(const std::filesystem::path& requested,
                          const std::filesystem::path& candidate);
std::optional<std::filesystem::path> find_icon_in_directory(const std::filesystem::path& root);
IconCandidateKey icon_candidate_rank(const std::filesystem::path& file);
bool compare_icon_candidates(const std::filesystem::path& a, const std::filesystem::path& b);
std::optional<std::string> appx_background_color(const std::filesystem::path& source);
ApplicationIcon png_data_url(const std::string& requested, const Bytes& png);

// Standard base64 with "=" padding, no line breaks.
std::string base64_text(const Bytes& bytes);

} // namespace quillvane_lib::services::application_icon
