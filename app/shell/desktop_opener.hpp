#pragma once
// Opens an item or address with the desktop's default application: `gio open`
// when it is on PATH, else `xdg-open`, started with the target as its only
// argument and never through a shell. Standard streams go to /dev/null and the
// launcher is reaped in the background; what it opens is not waited for.
#include <expected>
#include <string>

namespace quillvane_lib::shell {

std::expected<void, std::string> open_with_desktop(const std::string& target);

}  // namespace quillvane_lib::shell
