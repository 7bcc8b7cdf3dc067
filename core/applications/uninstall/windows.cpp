#include "core/applications/uninstall/windows.hpp"

#include "platform/support/blake3.hpp"
#include "platform/support/case_folding.hpp"

namespace quillvane_core::applications::uninstall {

namespace support = quillvane_platform::support;
namespace contracts = quillvane_platform::contracts;

std::string native_snapshot_fingerprint(std::string_view application_id,
                                        const NativeUninstallRequest& request) {
  support::Blake3Hasher hasher;
  hasher.update(std::string_view("quillvane-windows-native-component-v2"));
  hasher.update(application_id);
  const auto scope = [](bool machine) { return machine ? "machine" : "current-user"; };
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, contracts::MsiUninstaller>) {
          hasher.update(std::string_view("msi")).update(value.product_code);
          hasher.update(std::string_view(scope(value.per_machine)));
        } else if constexpr (std::is_same_v<T, contracts::AppxUninstaller>) {
          hasher.update(std::string_view("appx")).update(value.package_family_name);
          hasher.update(value.package_full_name);
        } else if constexpr (std::is_same_v<T, contracts::ScoopUninstaller>) {
          hasher.update(std::string_view("scoop")).update(value.app_name);
          hasher.update(std::string_view(scope(value.machine_scope)));
          hasher.update(support::ascii_lower(value.scoop_root.string()));
          hasher.update(value.app_marker).update(value.scoop_script_marker);
        } else if constexpr (std::is_same_v<T, contracts::ChocolateyUninstaller>) {
          hasher.update(std::string_view("chocolatey")).update(value.package_id);
          hasher.update(support::ascii_lower(value.chocolatey_root.string()));
          hasher.update(value.marker);
        } else {
          hasher.update(std::string_view("registered")).update(value.key_name);
          hasher.update(std::string_view(scope(value.machine_scope)));
          hasher.update(std::string_view(value.registry_64_bit ? "registry-64" : "registry-32"));
          hasher.update(contracts::registered_command_kind_word(value.command_kind));
          hasher.update(value.identity);
        }
      },
      request);
  return support::digest_hex(hasher.finalize());
}

} // namespace quillvane_core::applications::uninstall
