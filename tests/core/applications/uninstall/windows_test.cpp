// The native component: its snapshot fingerprint changes with every field of
// the registration it stands for; the inspection refuses what is not ready
// or no longer registered, and describes the one component stably.
#include "core/applications/uninstall/service.hpp"
#include "core/applications/uninstall/windows.hpp"
#include "platform/support/blake3.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillvane_core::applications::uninstall;
namespace contracts = quillvane_platform::contracts;

TEST(NativeSnapshotFingerprint, FeedsTheDomainTheIdAndTheRegistrationFields) {
  // The expected stream is the domain tag, the application id, "msi", the product code and
  // "machine" for the per-machine flag, then the estimate 10 as 0x0a and seven zero bytes, and its
  // BLAKE3 hex digest is the fingerprint.
  const contracts::MsiUninstaller msi{"{P}", 10, true};
  // The size estimate closes the stream as 8 little-endian bytes.
  EXPECT_EQ(native_snapshot_fingerprint("application-x", msi),
            quillvane_platform::support::digest_hex(quillvane_platform::support::blake3(
                std::string("quillvane-windows-native-component-v2application-xmsi{P}machine") +
                std::string("\x0a\0\0\0\0\0\0\0", 8))));
  // Changing the size estimate or the per-machine flag changes the fingerprint.
  auto larger = msi;
  larger.estimated_size_bytes = 11;
  auto per_user = msi;
  per_user.per_machine = false;
  EXPECT_NE(native_snapshot_fingerprint("application-x", larger),
            native_snapshot_fingerprint("application-x", msi));
  EXPECT_NE(native_snapshot_fingerprint("application-x", per_user),
            native_snapshot_fingerprint("application-x", msi));
  // A Scoop root that differs only in letter case gives the same fingerprint, while a different
  // app marker gives a new one.
  contracts::ScoopUninstaller scoop{"tool", "/Prefix/Scoop", false, "m1", "s1", 0};
  auto scoop_lower = scoop;
  scoop_lower.scoop_root = "/prefix/scoop";
  auto scoop_marker = scoop;
  scoop_marker.app_marker = "m2";
  EXPECT_EQ(native_snapshot_fingerprint("application-x", scoop_lower),
            native_snapshot_fingerprint("application-x", scoop));
  EXPECT_NE(native_snapshot_fingerprint("application-x", scoop_marker),
            native_snapshot_fingerprint("application-x", scoop));

  // The identity is 64 characters long; flipping its first character, switching to the 32-bit
  // registry view or moving to machine scope each produces a new fingerprint.
  contracts::RegisteredUninstaller registered{
      "Key", std::string(64, 'a'), 0, false, true, contracts::RegisteredCommandKind::Executable};
  const auto base = native_snapshot_fingerprint("application-x", registered);
  auto view32 = registered;
  view32.registry_64_bit = false;
  auto machine = registered;
  machine.machine_scope = true;
  auto identity = registered;
  identity.identity[0] = 'b';
  for (const auto& changed : {view32, machine, identity}) {
    EXPECT_NE(native_snapshot_fingerprint("application-x", changed), base);
  }
  // A different application id changes the fingerprint as well, and each fingerprint is a
  // 64-character hex digest.
  EXPECT_NE(native_snapshot_fingerprint("application-y", registered), base);
  EXPECT_EQ(base.size(), 64u);
}

// Builds an entry that carries the given request and is already rated RequiresElevation, which
// inspection accepts; tests change the capability to provoke refusals.
ApplicationUninstallCatalogEntry ready_entry(std::optional<NativeUninstallRequest> request) {
  ApplicationUninstallCatalogEntry entry;
  entry.applicationId = "application-1";
  entry.name = "Tool";
  entry.primaryIdentifier = "tool";
  entry.capability = ApplicationUninstallReadiness::RequiresElevation;
  entry.request = std::move(request);
  return entry;
}

TEST(UninstallInspection, RefusalsAndTheirMessages) {
  using Failure = contracts::NativeUninstallFailureKind;
  using State = contracts::NativeRegistrationState;
  // The query counts its calls and returns whatever answer currently holds, so each case sets the
  // registration state or failure it needs.
  int queries = 0;
  contracts::NativeResult<State> answer = State::Present;
  const RegistrationQuery query = [&](const NativeUninstallRequest&) {
    ++queries;
    return answer;
  };
  const auto started = std::chrono::steady_clock::now();
  const contracts::MsiUninstaller msi{"{P}", 10, true};

  // ApplicationRunning is refused before the registration is queried, which is why queries stays
  // 0.
  auto running = ready_entry(msi);
  running.capability = ApplicationUninstallReadiness::ApplicationRunning;
  EXPECT_EQ(inspect_uninstall_candidate(running, "r", started, query).error(),
            "Windows application is not ready for uninstall inspection");
  EXPECT_EQ(queries, 0); // refused before the registration is read
  // An entry without a request fails as unavailable.
  EXPECT_EQ(inspect_uninstall_candidate(ready_entry(std::nullopt), "r", started, query).error(),
            "Windows uninstall registration is unavailable");
  struct Case {
    contracts::NativeResult<State> answer;
    std::string message;
  };
  // Absent and Other both read as a changed registration, and each failure kind appears by its
  // snake_case name; the native code 5 is not part of the message.
  const Case cases[] = {
      {State::Absent, "Windows uninstall registration changed during inspection"},
      {State::Other, "Windows uninstall registration changed during inspection"},
      {std::unexpected(contracts::failure(Failure::Unsupported)),
       "Windows Installer state query failed: unsupported"},
      {std::unexpected(contracts::failure(Failure::RequiresElevation)),
       "Windows Installer state query failed: requires_elevation"},
      {std::unexpected(contracts::failure(Failure::UserCancelled)),
       "Windows Installer state query failed: user_cancelled"},
      {std::unexpected(contracts::failure(Failure::RegistrationChanged)),
       "Windows Installer state query failed: registration_changed"},
      {std::unexpected(contracts::failure(Failure::NativeFailure, 5)),
       "Windows Installer state query failed: native_failure"},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    EXPECT_EQ(inspect_uninstall_candidate(ready_entry(msi), "r", started, query).error(),
              c.message);
  }
}

TEST(UninstallInspection, DescribesTheOneNativeComponentStably) {
  const RegistrationQuery present = [](const NativeUninstallRequest&) {
    return contracts::NativeResult<contracts::NativeRegistrationState>(
        contracts::NativeRegistrationState::Present);
  };
  const contracts::MsiUninstaller msi{"{P}", 10, true};
  const auto entry = ready_entry(msi);
  const auto started = std::chrono::steady_clock::now();
  // Two inspections of the same entry and revision give the same fingerprint.
  const auto first = inspect_uninstall_candidate(entry, "rev", started, present);
  const auto second = inspect_uninstall_candidate(entry, "rev", started, present);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->components.size(), 1u);
  const auto& component = first->components[0];
  EXPECT_EQ(component.componentId, native_component_id("application-1", "{P}"));
  EXPECT_EQ(component.snapshotFingerprint, native_snapshot_fingerprint("application-1", msi));
  EXPECT_EQ(component.snapshotFingerprint, second->components[0].snapshotFingerprint);
  // The component's bytes come from the MSI estimate, and it counts as one file of kind
  // NativeInstaller.
  EXPECT_EQ(component.bytes, 10u);
  EXPECT_EQ(component.fileCount, 1u);
  EXPECT_EQ(component.kind, ApplicationComponentKind::NativeInstaller);
  // The result carries schema version 3, the revision that was passed in, the entry's own
  // readiness and the request itself as its uninstaller.
  EXPECT_EQ(first->schemaVersion, 3u);
  EXPECT_EQ(first->catalogRevision, "rev");
  EXPECT_EQ(first->totalBytes, 10u);
  EXPECT_EQ(first->capability, ApplicationUninstallReadiness::RequiresElevation);
  EXPECT_EQ(first->installerKind, ApplicationInstallerKind::WindowsMsi);
  EXPECT_EQ(first->uninstaller, std::optional<NativeUninstallRequest>(msi));
}

} // namespace
