#pragma once
// Windows path text from Windows data (registry values, command lines of
// programs running under Wine) and the Linux paths it stands for.
//
// A drive path ("C:\Program Files\App", also with forward slashes or behind a
// "\\?\" prefix) is made lexically normal first ("." dropped, ".." never
// above the drive's root), then maps through the prefix's `dosdevices/<letter>:`
// link to the Linux folder that backs the drive; each further component is matched
// exactly, else case-insensitively among the folder's entries (as Wine itself
// looks names up), else taken as written. A text that is already an absolute
// POSIX path (an environment reference can expand to one) is kept, with back
// slashes as separators. Everything else (relative text, UNC shares, drives
// without a link) has no Linux path.
//
// Threading: pure apart from reading the prefix's links and folders.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillvane_platform::linux_host::inventory {

// Replaces %NAME% references, names compared ASCII-case-insensitively: first
// the Windows folder variables (USERPROFILE, APPDATA, LOCALAPPDATA, TEMP,
// ProgramFiles, ProgramData, SystemRoot, SystemDrive, ...) by the prefix's own
// values ("C:\Program Files"), or by an absolute POSIX path the process's
// environment sets for them; then the rest of the environment in its order.
// Unknown names stay as written.
std::string expand_environment_references(std::string_view text);

// True for "X:\..." / "X:/..." (with an optional "\\?\" prefix).
bool is_windows_drive_path(std::string_view text);

std::optional<std::filesystem::path> linux_path_from_windows(std::string_view text);

} // namespace quillvane_platform::linux_host::inventory
