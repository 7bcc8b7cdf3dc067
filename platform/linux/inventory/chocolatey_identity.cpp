/*
 * Maps install paths from uninstall records to Chocolatey packages and builds the request that has
 * Chocolatey remove one. A path belongs to a package only when it lies below the lib folder of the
 * Chocolatey root after quotes and white space are trimmed and both paths are normalized the same
 * way. The first folder there must also hold the package's .nuspec or .nupkg. The uninstall
 * request needs a valid id, the root, the choco program, its file identity and a marker digest
 * over the .nuspec, and any missing step gives no request.
 */
#include "platform/linux/inventory/chocolatey_identity.hpp"

#include "platform/linux/inventory/package_evidence.hpp"
#include "platform/linux/inventory/package_locations.hpp"
#include "platform/linux/inventory/windows_paths.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/unicode_text.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace quillvane_platform::linux_host::inventory {

namespace fs = std::filesystem;

namespace {

// ASCII only: no byte of a multi-byte UTF-8 character passes, so an accepted id is plain
// single-byte text.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// stat follows symbolic links, so a link to a regular file also counts.
bool is_regular(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Makes two paths comparable as text: '/' becomes '\', trailing separators go and letters fold to
// lower case, so "/A/Lib/" and "/a/lib" both give "\a\lib".
std::string normalized(std::string text) {
  std::replace(text.begin(), text.end(), '/', '\\');
  while (!text.empty() && text.back() == '\\')
    text.pop_back();
  return support::ascii_lower(text);
}

} // namespace

bool is_valid_chocolatey_package_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || support::ascii_iequals(id, "chocolatey")) return false;
  // "." and ".." are names of the lib folder itself and its parent.
  if (id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), is_id_char);
}

std::optional<std::string> chocolatey_package_from_path(std::string_view install_source) {
  std::string_view text = support::trim_unicode_white_space(install_source);
  while (!text.empty() && text.front() == '"')
    text.remove_prefix(1);
  while (!text.empty() && text.back() == '"')
    text.remove_suffix(1);
  if (!is_windows_drive_path(text) && !text.starts_with("/")) return std::nullopt;
  const auto linux_path = linux_path_from_windows(text);
  const auto root = chocolatey_root();
  if (!linux_path || !root) return std::nullopt;
  const fs::path lib = *root / "lib";
  const std::string input = normalized(linux_path->string());
  // The trailing separator keeps a sibling folder such as "lib2" from matching "lib".
  const std::string folder = normalized(lib.string()) + "\\";
  if (!input.starts_with(folder)) return std::nullopt;
  std::string_view rest = std::string_view(input).substr(folder.size());
  while (rest.starts_with("\\"))
    rest.remove_prefix(1);
  // Only the first folder below lib names the package. It is lower case because the input was
  // normalized, so a record below lib\Git\tools yields "git", and the marker files are looked up
  // under that lower-case name.
  const auto piece = support::trim_unicode_white_space(rest.substr(0, rest.find('\\')));
  if (piece.empty() || piece == "." || piece == ".." ||
      !std::all_of(piece.begin(), piece.end(), is_id_char)) {
    return std::nullopt;
  }
  const std::string name(piece);
  for (const char* extension : {".nuspec", ".nupkg"}) {
    if (is_regular(lib / name / (name + extension))) return name;
  }
  return std::nullopt;
}

std::optional<contracts::ChocolateyUninstaller>
build_chocolatey_uninstaller(std::string_view package_id, const fs::path& root,
                             const contracts::ExecutableIdentity& choco, std::uint64_t size_bytes) {
  // The id is checked again here because it becomes a folder and file name below the root.
  if (!is_valid_chocolatey_package_id(package_id)) return std::nullopt;
  const std::string id(package_id);
  auto marker = package_marker_digest({root / "lib" / id / (id + ".nuspec")});
  if (!marker) return std::nullopt;
  return contracts::ChocolateyUninstaller{choco, id, root, std::move(*marker), size_bytes};
}

std::optional<contracts::ChocolateyUninstaller>
chocolatey_uninstaller_for_package(std::string_view package_id, std::uint64_t size_bytes) {
  const auto root = chocolatey_root();
  if (!root) return std::nullopt;
  const auto choco = find_chocolatey_executable();
  if (!choco) return std::nullopt;
  auto identity = command::read_file_identity(*choco);
  if (!identity) return std::nullopt;
  return build_chocolatey_uninstaller(package_id, *root, *identity, size_bytes);
}

} // namespace quillvane_platform::linux_host::inventory
