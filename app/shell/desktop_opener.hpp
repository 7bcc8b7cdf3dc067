#pragma once
// Opens an item or address with the desktop's default application: `gio open`
// when it is on PATH, else `xdg-open`, started with the target as its only
// argument and never through a shell; a target beginning with "-" goes as a
// file:// address, so that no launcher can read it as an option. Standard
// streams go to /dev/null.
//
// The launcher's exit status is the answer: it is waited for up to `wait`,
// and a launcher that ends with a failure (no handler, an item it cannot
// open) fails the open. One still running after the wait has handed the item
// to an application it now runs in the foreground; that is a success, and it
// is reaped in the background.
#include <chrono>
#include <expected>
#include <string>

namespace quillvane_lib::shell {

inline constexpr std::chrono::milliseconds kOpenerWait{5000};

std::expected<void, std::string> open_with_desktop(const std::string& target,
                                                   std::chrono::milliseconds wait = kOpenerWait);

} // namespace quillvane_lib::shell
