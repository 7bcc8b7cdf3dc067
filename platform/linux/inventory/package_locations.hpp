#pragma once
// Where the package managers keep their installs, and where their programs
// are. Scoop's roots: the user root is $SCOOP (an absolute path), else the
// profile's "scoop"; the global root is $SCOOP_GLOBAL, else ProgramData's
// "scoop" in the prefix. The Chocolatey root is the machine's
// "ChocolateyInstall" value (Session Manager\Environment, a Windows path
// translated through the prefix's drives), else ProgramData's "chocolatey".
// The programs themselves (choco, winget) are looked up on PATH by name with
// the execute bit, the way every tool is found here: a Windows copy inside the
// prefix cannot be started as a controlled child.
//
// Threading: any thread; reads the environment, registry and file system
// afresh on every call.
#include "platform/contracts/inventory_types.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_platform::linux_host::inventory {

using contracts::ScoopRoot;

// At most one root per scope, ordered by path key (the global root first on a
// tie, and alone when both name the same folder).
std::vector<ScoopRoot> scoop_roots();
std::optional<std::filesystem::path> chocolatey_root();
std::vector<std::filesystem::path> scoop_apps_directories(std::vector<ScoopRoot> roots);

// The first regular file with an execute bit of that name in a PATH folder.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);
std::optional<std::filesystem::path> find_chocolatey_executable();
std::optional<std::filesystem::path> resolve_winget_executable();

} // namespace quillvane_platform::linux_host::inventory
