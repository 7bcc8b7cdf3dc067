#pragma once
// The uninstall executors, one per installer kind: re-check that the
// registration still matches the request, run the uninstaller with a fixed
// command line, interpret its exit code, and re-check the registration
// afterwards; only a registration that has disappeared counts as success.
//
// On this host Windows programs run through Wine in the user's prefix:
// registered commands (parsed as text, the program found through the prefix's
// drives) and Windows Installer products (Wine's msiexec /x). Chocolatey and
// winget are tools on PATH. The script shell does not exist (the prefix's
// powershell.exe is Wine's stub and is never started), so packaged apps,
// Scoop apps and PowerShell scripts answer unsupported and start nothing.
//
// After a Windows program has ended, the prefix's Wine server is waited for
// (bounded) so that the registry files hold what the uninstaller wrote.
//
// Wine hands a Windows exit code on as the low eight bits of the Linux exit
// status: from a program run through Wine, the restart codes 1641 and 3010
// arrive as 105 and 194 and are read as restart codes. A native tool on PATH
// (choco, winget) passes its own codes: 105 and 194 from it are failures.
//
// Every program here starts under the rights rule of the controlled runner
// (platform/command/rights.hpp): as root, a tool on PATH runs with root's
// rights only when root owns it and every folder above it, else as its
// owner, or it is refused; a Windows program runs as the prefix's owner.
//
// Threading: blocks the calling thread; no shared state.
#include "platform/contracts/inventory_types.hpp"
#include "platform/contracts/uninstall_types.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace quillvane_platform::linux_host::native_uninstall {

inline constexpr std::chrono::seconds kWineServerWaitLimit{60};

contracts::NativeResult<contracts::NativeRegistrationState>
query_uninstall_registration_state(const contracts::NativeUninstallRequest& request);

contracts::NativeUninstallOutcome
execute_native_uninstall(const contracts::NativeUninstallRequest& request);

enum class ExitCodeSource : std::uint8_t { Wine, Native };

// 0: done; 1641, 3010 (and, from Wine, their low bytes 105, 194): done,
// restart required; anything else native_failure with that code.
contracts::NativeResult<bool> interpret_exit_code(std::uint32_t code, ExitCodeSource source);

// True for "{8-4-4-4-12}" with hexadecimal digits of either case.
bool is_product_code(std::string_view text);

} // namespace quillvane_platform::linux_host::native_uninstall
