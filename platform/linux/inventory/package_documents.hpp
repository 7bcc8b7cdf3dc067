#pragma once
// Readers of the files that package managers keep for themselves: Steam's
// "libraryfolders.vdf" and app manifests (line-oriented "key" "value" text),
// a Chocolatey ".nuspec" (its dependency ids), a Scoop app's JSON documents
// and winget's export document. Every reader is total: missing, oversized,
// undecodable or malformed input gives an absent value or an empty list.
//
// Steam: the folder is the registry's SteamPath / InstallPath (a Windows path
// of the prefix) when it names a folder, else the Linux client's
// ~/.local/share/Steam, else ~/.steam/steam; the files are the same on Linux.
//
// Threading: any thread; stateless.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_platform::linux_host::inventory {

inline constexpr std::uint64_t kPackageDocumentCap = 2'097'152;
inline constexpr std::uint64_t kWingetExportCap = 8'388'608;
inline constexpr std::size_t kSteamLibraryLimit = 10'000;

struct SteamLibraryList {
  std::vector<std::filesystem::path> paths;
  bool complete = true;
};

struct WingetExportPackage {
  std::string identifier;
  std::optional<std::string> version;
};
struct WingetExport {
  std::vector<std::vector<WingetExportPackage>> sources;
};

std::optional<std::filesystem::path> steam_root();
SteamLibraryList steam_library_folders(const std::filesystem::path& steam_folder);
std::optional<std::string> match_vdf_line(std::string_view line, std::string_view key);
std::optional<std::string> find_vdf_value(std::string_view text, std::string_view key);
std::vector<std::string> parse_nuspec_dependencies(std::string_view text);
std::optional<nlohmann::json> read_json_document(const std::filesystem::path& path);
std::optional<WingetExport> parse_winget_export(std::string_view bytes);
// One JSON value with nothing but white space after it; a member given twice
// in one object, or a byte order mark, rejects the text.
std::optional<nlohmann::json> parse_json_strict(std::string_view bytes);

// Component-wise path order and equality of Windows and POSIX paths alike:
// '/' and '\' separate, empty and "." names do not count, a drive letter
// compares without case, names compare bytewise.
bool package_path_less(const std::filesystem::path& a, const std::filesystem::path& b);
bool package_path_equal(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace quillvane_platform::linux_host::inventory
