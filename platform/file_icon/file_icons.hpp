#pragma once
// File and folder icons for the result lists: each request is mapped to an
// icon key ("kind:folder", "kind:file", "ext:<extension>" or "path:<digest>"),
// each distinct key is drawn at most once per call (not at all on a cache
// hit), and the answer carries one 64×64 PNG per key. Nothing here fails: a
// request whose icon cannot be made gets no assignment.
//
// Threading: `resolve_file_icons` runs on the caller's thread, holds no shared
// state and may run beside any other call; the icon theme it draws from is
// guarded inside theme_icons.cpp.
#include "platform/support/png.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_platform::file_icon {

enum class FileIconKind : std::uint8_t { File = 0, Directory = 1 };
enum class FileIconMode : std::uint8_t { Automatic = 0, Generic = 1, Path = 2 };

struct FileIconRequest {
  std::string path;
  FileIconKind kind = FileIconKind::File;
  FileIconMode mode = FileIconMode::Automatic;
  friend bool operator==(const FileIconRequest&, const FileIconRequest&) = default;
};

// What one key needs to be drawn and cached: the key text and, for a path key,
// the path; for an extension key, the extension.
struct FileIconIdentity {
  std::string key;
  std::optional<std::filesystem::path> path;
  std::optional<std::string> extension;
};

struct FileIconAssignment {
  std::string path;
  FileIconKind kind = FileIconKind::File;
  FileIconMode mode = FileIconMode::Automatic;
  std::string icon_key;
};

struct FileIconAsset {
  std::string icon_key;
  support::Bytes png;
};

struct FileIconResult {
  std::vector<FileIconAssignment> assignments;
  std::vector<FileIconAsset> assets;
  std::uint64_t identities = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t system_lookups = 0;
};

inline constexpr std::size_t kMaxFileIconRequests = 128;
inline constexpr std::uint32_t kFileIconSize = 64;

// The extension of the last component, lower-cased (ASCII): none for a name
// without a dot, a name whose only dot leads it, "..", or no last component; ""
// for a name ending in a dot; none when the extension is not valid UTF-8.
std::optional<std::string> file_icon_extension(std::string_view path);

// The icon key of one request (the first matching rule of its mode).
FileIconIdentity file_icon_identity(const FileIconRequest& request);

// Recovers straight RGBA from the same icon drawn on black and on white (both
// 64×64, 4 bytes a pixel in the order blue, green, red, unused).
std::array<std::uint8_t, 4 * kFileIconSize * kFileIconSize>
recover_transparency(std::span<const std::uint8_t> on_black,
                     std::span<const std::uint8_t> on_white);

FileIconResult resolve_file_icons(const std::vector<FileIconRequest>& requests,
                                  const std::optional<std::filesystem::path>& cache_folder);

} // namespace quillvane_platform::file_icon
