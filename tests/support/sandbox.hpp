#pragma once
// Every test runs in a sandbox: HOME, WINEPREFIX, the XDG folders and TMPDIR
// point into a fresh temporary folder made for that test and removed after it,
// so no test can touch the real user's files. The Windows variables that the
// known-folder lookups honour are cleared.
#include <filesystem>

namespace quillvane_test {

// The current test's sandbox folder.
const std::filesystem::path& sandbox_root();
// $HOME of the sandbox.
std::filesystem::path sandbox_home();

} // namespace quillvane_test
