#pragma once
// Where the current user's folders and the system's folders are. The Windows
// folders live in the user's Wine prefix ($WINEPREFIX, default ~/.wine); the
// Windows environment variables (USERPROFILE, LOCALAPPDATA, APPDATA, SystemRoot,
// ProgramFiles, PROGRAMDATA, TEMP, SystemDrive) are honoured when set to an
// absolute POSIX path. The user's content folders are the XDG user directories.
// Every lookup reads the environment afresh; nothing is cached and nothing
// needs to exist.
//
// Threading: stateless; any thread (the environment must not be changed
// concurrently).
#include "platform/contracts/types.hpp"
#include "platform/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_platform::linux_host {

using contracts::KnownFolder;
using contracts::UserDirectories;

// Refused "Windows user profile is unavailable" (and the same for local and
// roaming application data) when a folder cannot be determined.
PlatformResult<UserDirectories> resolve_user_directories();
// Failed "Windows system directory lookup failed" when there is no Wine prefix.
PlatformResult<std::filesystem::path> windows_directory();
// Program Files, then Program Files (x86) unless equal.
PlatformResult<std::vector<std::filesystem::path>> program_files_directories();
// Failed "Windows <label> lookup failed code=<HRESULT>" when the folder cannot be
// determined (the code is that of a missing file, -2147024894).
PlatformResult<std::filesystem::path> known_folder_path(KnownFolder folder, std::string_view label);

// The Wine prefix: $WINEPREFIX when absolute, else $HOME/.wine.
std::optional<std::filesystem::path> wine_prefix();
// The user's name, which the prefix's profile folder bears (drive_c/users/<name>).
std::optional<std::string> wine_user_name();
// A Windows environment variable honoured when it holds an absolute POSIX path.
std::optional<std::filesystem::path> windows_environment_path(const char* name);
// The user's temporary folder of the rules: TEMP when it holds an absolute
// POSIX path, else what the prefix says (TEMP under HKCU\Environment in
// user.reg, its %VAR% references expanded to the Windows variables or the
// prefix's defaults, translated through dosdevices; a value with a "." or ".."
// component is not taken), else drive_c/users/$USER/Temp. Never /tmp.
std::optional<std::filesystem::path> temporary_directory();
// The profile: USERPROFILE, else $HOME, else the password database.
std::optional<std::filesystem::path> profile_directory();

enum class XdgUserDirectory : std::uint8_t {
  Desktop,
  Documents,
  Download,
  Music,
  Pictures,
  Videos
};
// From $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), else the usual name
// under the profile. A directory set to the profile itself means "disabled":
// nothing is answered for it.
std::optional<std::filesystem::path> xdg_user_directory(XdgUserDirectory which);

// The folders that hold the user's own content: the XDG user directories, then
// Desktop, Documents, Downloads, Pictures, Videos, Music, OneDrive and
// Saved Games under $HOME (and under USERPROFILE when that is set elsewhere);
// duplicates left out.
std::vector<std::filesystem::path> user_content_directories();

} // namespace quillvane_platform::linux_host
