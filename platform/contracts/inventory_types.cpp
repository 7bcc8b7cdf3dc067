/*
 * Gives each source kind and each registered-command kind its fixed word, one switch per
 * enumeration; a value outside the named enumerators leaves the switch and gets a default word.
 */
#include "platform/contracts/inventory_types.hpp"

namespace quillvane_platform::contracts {

std::string_view application_source_kind_word(ApplicationSourceKind kind) {
  switch (kind) {
  case ApplicationSourceKind::MacosBundle: return "macosBundle";
  case ApplicationSourceKind::WindowsRegistry: return "windowsRegistry";
  case ApplicationSourceKind::WindowsMsi: return "windowsMsi";
  case ApplicationSourceKind::WindowsAppx: return "windowsAppx";
  case ApplicationSourceKind::Winget: return "winget";
  case ApplicationSourceKind::Steam: return "steam";
  case ApplicationSourceKind::Scoop: return "scoop";
  case ApplicationSourceKind::Chocolatey: return "chocolatey";
  }
  // A value outside the enumerators answers the registry word, the same kind as
  // ApplicationSourceIdentity's default source.
  return "windowsRegistry";
}

std::string_view registered_command_kind_word(RegisteredCommandKind kind) {
  switch (kind) {
  case RegisteredCommandKind::Executable: return "executable";
  case RegisteredCommandKind::UserPowershellScript: return "user-powershell-script";
  case RegisteredCommandKind::WingetProduct: return "winget-product";
  }
  // An unnamed value answers "executable", RegisteredUninstaller's default command kind.
  return "executable";
}

} // namespace quillvane_platform::contracts
