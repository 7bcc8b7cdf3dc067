/*
 * Inspects one Windows catalog entry before it is uninstalled and fingerprints its native
 * uninstaller. The four-argument inspect_uninstall_candidate checks the entry's state and request.
 * It then asks a RegistrationQuery whether the registration is still present, and only after that
 * builds an inspection holding a single component. The three-argument form passes
 * platform_registration_query. native_snapshot_fingerprint hashes the application id, the
 * identifying fields of whichever uninstaller variant the request holds, and the size estimate;
 * native_failure_word names query failures inside the refusal text.
 */
#include "core/applications/uninstall/windows.hpp"

#include "core/applications/uninstall/plan.hpp"
#include "core/applications/uninstall/service.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/support/blake3.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/elapsed.hpp"

#include <array>
#include <cstring>

namespace quillvane_core::applications::uninstall {

namespace support = quillvane_platform::support;
namespace contracts = quillvane_platform::contracts;

std::string native_snapshot_fingerprint(std::string_view application_id,
                                        const NativeUninstallRequest& request) {
  support::Blake3Hasher hasher;
  // A fixed prefix starts the hash, so these digests differ from other BLAKE3 digests over the
  // same fields. Changing this text changes every fingerprint, and stored plans would then see
  // every registration as changed.
  hasher.update(std::string_view("quillvane-windows-native-component-v2"));
  hasher.update(application_id);
  const auto scope = [](bool machine) { return machine ? "machine" : "current-user"; };
  // Each variant feeds a type word first and then its own fields in a fixed order, so an MSI
  // product code and a Scoop app name with equal text still hash differently. The last branch
  // takes every other variant, which must provide key_name, machine_scope, registry_64_bit,
  // command_kind and identity.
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
          // Roots are lowercased with ASCII rules, so a root path that differs only in letter case
          // gives the same fingerprint.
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
  // The size estimate is hashed too, so a change in the estimated size alone changes the
  // fingerprint. It is written as eight little-endian bytes whatever the machine's byte order:
  // 0x0102 becomes 02 01 followed by six zero bytes.
  const std::uint64_t size = uninstaller_size_estimate(request);
  std::array<std::uint8_t, 8> little_endian{};
  for (std::size_t i = 0; i < little_endian.size(); ++i)
    little_endian[i] = static_cast<std::uint8_t>(size >> (8 * i));
  hasher.update(std::string_view(reinterpret_cast<const char*>(little_endian.data()), 8));
  return support::digest_hex(hasher.finalize());
}

std::string_view native_failure_word(contracts::NativeUninstallFailureKind kind) {
  using Kind = contracts::NativeUninstallFailureKind;
  switch (kind) {
  case Kind::Unsupported: return "unsupported";
  case Kind::RequiresElevation: return "requires_elevation";
  case Kind::UserCancelled: return "user_cancelled";
  case Kind::RegistrationChanged: return "registration_changed";
  case Kind::NativeFailure: return "native_failure";
  }
  // Reached only for a value outside the five listed enumerators, which falls back to the generic
  // word.
  return "native_failure";
}

RegistrationQuery platform_registration_query() {
  return [](const NativeUninstallRequest& request) {
    return contracts::query_uninstall_registration_state(request);
  };
}

std::expected<ApplicationUninstallInspection, std::string>
inspect_uninstall_candidate(const ApplicationUninstallCatalogEntry& entry,
                            std::string_view catalog_revision,
                            std::chrono::steady_clock::time_point started) {
  return inspect_uninstall_candidate(entry, catalog_revision, started,
                                     platform_registration_query());
}

std::expected<ApplicationUninstallInspection, std::string> inspect_uninstall_candidate(
    const ApplicationUninstallCatalogEntry& entry, std::string_view catalog_revision,
    std::chrono::steady_clock::time_point started, const RegistrationQuery& query) {
  // Readiness first: a running, protected or view-only entry is refused
  // without touching the registration.
  if (!is_ready_state(entry.capability)) {
    return std::unexpected(
        std::string("Windows application is not ready for uninstall inspection"));
  }
  // A ready entry without a request has nothing to query.
  if (!entry.request) {
    return std::unexpected(std::string("Windows uninstall registration is unavailable"));
  }
  // The query is the only outside read here. A failed query and a registration that is no longer
  // Present are refused with different messages; the first names the failure kind, e.g. "Windows
  // Installer state query failed: requires_elevation".
  const auto state = query(*entry.request);
  if (!state) {
    return std::unexpected("Windows Installer state query failed: " +
                           std::string(native_failure_word(state.error().kind)));
  }
  if (*state != contracts::NativeRegistrationState::Present) {
    return std::unexpected(std::string("Windows uninstall registration changed during inspection"));
  }
  const auto& request = *entry.request;
  // One component covers the whole uninstaller, so its bytes, totalBytes and selectedBytes all
  // hold the same estimate.
  const std::uint64_t size = uninstaller_size_estimate(request);
  ApplicationUninstallInspection inspection;
  inspection.schemaVersion = 3;
  inspection.uninstaller = request;
  inspection.applicationId = entry.applicationId;
  inspection.name = entry.name;
  inspection.primaryIdentifier = entry.primaryIdentifier;
  inspection.catalogRevision = std::string(catalog_revision);
  InspectedUninstallComponent component;
  // The id is built only from the application id and the key text passed here, whereas the
  // fingerprint also covers the variant's other fields and the size.
  component.componentId = native_component_id(entry.applicationId, uninstaller_key_text(request));
  component.snapshotFingerprint = native_snapshot_fingerprint(entry.applicationId, request);
  component.bytes = size;
  inspection.components = {std::move(component)};
  inspection.inspectedAtMs = system_clock_ms();
  inspection.totalBytes = size;
  inspection.selectedBytes = size;
  // Elapsed time runs from the caller's instant, so it includes whatever the caller did before
  // this call.
  inspection.elapsedMs = support::elapsed_ms(started);
  inspection.platform = entry.platform;
  inspection.capability = entry.capability;
  inspection.installerKind = installer_kind_of(request);
  return inspection;
}

} // namespace quillvane_core::applications::uninstall
