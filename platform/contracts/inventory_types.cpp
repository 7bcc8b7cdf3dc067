#include "platform/contracts/inventory_types.hpp"

namespace quillvane_platform::contracts {

std::string_view application_source_kind_word(ApplicationSourceKind kind) {
  switch (kind) {
  case ApplicationSourceKind::macosBundle: return "macosBundle";
  case ApplicationSourceKind::windowsRegistry: return "windowsRegistry";
  case ApplicationSourceKind::windowsMsi: return "windowsMsi";
  case ApplicationSourceKind::windowsAppx: return "windowsAppx";
  case ApplicationSourceKind::winget: return "winget";
  case ApplicationSourceKind::steam: return "steam";
  case ApplicationSourceKind::scoop: return "scoop";
  case ApplicationSourceKind::chocolatey: return "chocolatey";
  }
  return "windowsRegistry";
}

std::string_view registered_command_kind_word(RegisteredCommandKind kind) {
  switch (kind) {
  case RegisteredCommandKind::executable: return "executable";
  case RegisteredCommandKind::userPowershellScript: return "user-powershell-script";
  case RegisteredCommandKind::wingetProduct: return "winget-product";
  }
  return "executable";
}

} // namespace quillvane_platform::contracts
