// The native component's snapshot fingerprint changes with every field of the
// registration it stands for.
#include "core/applications/uninstall/windows.hpp"
#include "platform/support/blake3.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillvane_core::applications::uninstall;
namespace contracts = quillvane_platform::contracts;

TEST(NativeSnapshotFingerprint, FeedsTheDomainTheIdAndTheRegistrationFields) {
  const contracts::MsiUninstaller msi{"{P}", 10, true};
  EXPECT_EQ(native_snapshot_fingerprint("application-x", msi),
            quillvane_platform::support::digest_hex(quillvane_platform::support::blake3(
                "quillvane-windows-native-component-v2application-xmsi{P}machine")));

  contracts::RegisteredUninstaller registered{
      "Key", std::string(64, 'a'), 0, false, true, contracts::RegisteredCommandKind::executable};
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
  EXPECT_NE(native_snapshot_fingerprint("application-y", registered), base);
  EXPECT_EQ(base.size(), 64u);
}

} // namespace
