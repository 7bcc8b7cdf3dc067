/*
 * Resolves a batch of icon requests into icon keys and one PNG per distinct key. group_requests
 * drops duplicate, empty and relative-path requests, caps the batch at 128, and groups the rest by
 * the key from file_icon_identity. resolve_file_icons tries the disk cache for each group, draws
 * on a miss with extract_shell_icon and stores the result, then records one asset per key and one
 * assignment per request in the group. Groups whose icon cannot be made produce neither.
 */
#include "platform/file_icon/file_icons.hpp"

#include "platform/file_icon/cache.hpp"
#include "platform/file_icon/theme_icons.hpp"
#include "platform/support/blake3.hpp"
#include "platform/support/path_text.hpp"

#include <algorithm>
#include <map>
#include <sys/stat.h>

namespace quillvane_platform::file_icon {

namespace {

// Items of these types carry an icon of their own rather than their type's.
constexpr std::array<std::string_view, 10> kOwnIconExtensions{
    "app", "exe", "ico", "lnk", "url", "icns", "appex", "bundle", "plugin", "prefpane"};

// Only A–Z are changed; bytes outside ASCII pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Trailing slashes are stripped first: "/a/b/" gives "b", "name" gives "name", and "/" gives "".
std::string_view last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// True for "/" or "///", false for "".
bool is_volume_root(std::string_view path) {
  return !path.empty() && path.find_first_not_of('/') == std::string_view::npos;
}

// The path text is hashed as given, without normalising, so "/a" and "/a/" get different keys.
std::string path_key(std::string_view path) {
  return "path:" + support::digest_hex(support::blake3(path));
}

// stat follows symlinks, so a link to a regular desktop.ini also counts.
bool has_desktop_ini(std::string_view folder) {
  struct stat st {};
  const std::string child = std::string(folder) + "/desktop.ini";
  return ::stat(child.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Keeps the path so the cache key can mix in the item's size and mtime, and so icon_for can query
// the item itself.
FileIconIdentity path_identity(const FileIconRequest& request) {
  return {path_key(request.path), std::filesystem::path(request.path), std::nullopt};
}

FileIconIdentity type_identity(const std::optional<std::string>& extension) {
  // No extension gives "kind:file". A name ending in a dot has the extension "" and gives the key
  // "ext:".
  if (!extension) return {"kind:file", std::nullopt, std::nullopt};
  return {"ext:" + *extension, std::nullopt, *extension};
}

FileIconIdentity folder_identity() {
  return {"kind:folder", std::nullopt, std::nullopt};
}

// Subtraction that stops at zero, so 10 minus 20 gives 0.
std::uint8_t subtract_floor(std::uint8_t x, std::uint8_t y) {
  return x >= y ? static_cast<std::uint8_t>(x - y) : 0;
}

// The request pointers point into the caller's vector and are valid only as long as it is.
struct Group {
  FileIconIdentity identity;
  std::vector<const FileIconRequest*> requests;
};

// Groups accepted requests by key, in the order each key first appears.
std::vector<Group> group_requests(const std::vector<FileIconRequest>& requests) {
  std::vector<Group> groups;
  std::map<std::string, std::size_t> index_of_key;
  std::vector<const FileIconRequest*> seen;
  // Requests beyond the first 128 are ignored and get no assignment.
  const std::size_t count = std::min(requests.size(), kMaxFileIconRequests);
  for (std::size_t i = 0; i < count; ++i) {
    const FileIconRequest& request = requests[i];
    // Compares the request against every earlier one, rejected ones included, on path, kind and
    // mode.
    const bool repeated =
        std::any_of(seen.begin(), seen.end(),
                    [&](const FileIconRequest* earlier) { return *earlier == request; });
    seen.push_back(&request);
    // A repeat, an empty path or a relative path is skipped.
    if (repeated || request.path.empty() || request.path.front() != '/') continue;
    FileIconIdentity identity = file_icon_identity(request);
    // The index is recorded only for a new key. For keys ext:txt, kind:folder, ext:txt this makes
    // two groups, the first holding two requests.
    auto [it, inserted] = index_of_key.try_emplace(identity.key, groups.size());
    if (inserted) groups.push_back({std::move(identity), {}});
    groups[it->second].requests.push_back(&request);
  }
  return groups;
}

} // namespace

// For example, "/a/b.TXT" gives "txt", "/a/x.tar.gz" gives "gz", "/a/.bashrc" and "/" give none,
// and "/a/b." gives "".
std::optional<std::string> file_icon_extension(std::string_view path) {
  if (is_volume_root(path)) return std::nullopt;
  const std::string_view name = last_component(path);
  // "." has its only dot at position 0 and is rejected by the next check.
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (!support::is_valid_utf8(extension)) return std::nullopt;
  return ascii_lower(extension);
}

// Path mode always uses the item's own icon, and Generic never does. In Automatic, these use the
// item's own icon, checked in order: a volume root, a listed extension (even on a directory), and
// a directory holding desktop.ini. Anything else falls back to the folder or type key.
FileIconIdentity file_icon_identity(const FileIconRequest& request) {
  const auto extension = file_icon_extension(request.path);
  const bool directory = request.kind == FileIconKind::Directory;
  switch (request.mode) {
  case FileIconMode::Path: return path_identity(request);
  case FileIconMode::Generic: return directory ? folder_identity() : type_identity(extension);
  case FileIconMode::Automatic: break;
  }
  if (is_volume_root(request.path)) return path_identity(request);
  if (extension && std::find(kOwnIconExtensions.begin(), kOwnIconExtensions.end(), *extension) !=
                       kOwnIconExtensions.end()) {
    return path_identity(request);
  }
  if (directory) return has_desktop_ini(request.path) ? path_identity(request) : folder_identity();
  return type_identity(extension);
}

// Both spans must hold at least 16,384 bytes, which is not checked. A colour c at alpha a
// composites to about c·a/255 on black and to that plus 255−a on white. The largest channel
// difference d therefore gives alpha 255−d, and the black image divided by alpha gives the colour.
// For example, 100 on black and 227 on white give d 127, alpha 128, and colour (25500+64)/128 =
// 199.
std::array<std::uint8_t, 4 * kFileIconSize * kFileIconSize>
recover_transparency(std::span<const std::uint8_t> on_black,
                     std::span<const std::uint8_t> on_white) {
  std::array<std::uint8_t, 4 * kFileIconSize * kFileIconSize> rgba{};
  for (std::size_t p = 0; p < kFileIconSize * kFileIconSize; ++p) {
    const std::uint8_t* k = on_black.data() + 4 * p;
    const std::uint8_t* w = on_white.data() + 4 * p;
    const std::uint8_t d = std::max(
        {subtract_floor(w[0], k[0]), subtract_floor(w[1], k[1]), subtract_floor(w[2], k[2])});
    std::uint8_t* out = rgba.data() + 4 * p;
    // d 255 means alpha 0; skipping the pixel also avoids dividing by zero.
    if (d == 255) continue; // fully transparent: 0, 0, 0, 0
    const unsigned alpha = 255u - d;
    auto unpremultiply = [alpha](std::uint8_t c) {
      // The clamp catches rounding that would push a channel past 255.
      return static_cast<std::uint8_t>(std::min(255u, (c * 255u + alpha / 2) / alpha));
    };
    // Input is blue, green, red, so the channels are swapped here to give red, green, blue, alpha.
    out[0] = unpremultiply(k[2]);
    out[1] = unpremultiply(k[1]);
    out[2] = unpremultiply(k[0]);
    out[3] = static_cast<std::uint8_t>(alpha);
  }
  return rgba;
}

FileIconResult resolve_file_icons(const std::vector<FileIconRequest>& requests,
                                  const std::optional<std::filesystem::path>& cache_folder) {
  // The cache is opened once per call and may be absent.
  const auto cache = FileIconCache::open(cache_folder);
  FileIconResult result;
  std::vector<Group> groups = group_requests(requests);
  result.identities = groups.size();
  for (const Group& group : groups) {
    // The association bytes are part of the cache key, so a change of default application gives a
    // miss.
    const support::Bytes association = association_identity(group.identity);
    // Builds the key whether or not a cache opened.
    auto lookup = FileIconCache::lookup(cache, group.identity, association);
    support::Bytes png;
    if (lookup.png) {
      ++result.cache_hits;
      png = std::move(*lookup.png);
    } else {
      // Counts a draw attempt even when it then fails.
      ++result.system_lookups;
      auto drawn = extract_shell_icon(group.identity);
      // The group gets no asset and its requests get no assignment; identities still counts it.
      if (!drawn || !support::is_well_formed_png(*drawn, kFileIconMaxBytes)) continue;
      FileIconCache::store(cache, lookup.key, *drawn);
      png = std::move(*drawn);
    }
    result.assets.push_back({group.identity.key, std::move(png)});
    for (const FileIconRequest* request : group.requests) {
      result.assignments.push_back(
          {request->path, request->kind, request->mode, group.identity.key});
    }
  }
  return result;
}

} // namespace quillvane_platform::file_icon
