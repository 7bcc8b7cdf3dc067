// Reading a registered uninstall command back from a small hive in Wine's
// text format: what counts as gone, as changed and as a failure.
#include "platform/linux/inventory/registry.hpp"
#include "platform/linux/native_uninstall/registration.hpp"
#include "tests/support/temp_tree.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using namespace quillvane_platform::linux_host::native_uninstall;
namespace contracts = quillvane_platform::contracts;
namespace inventory = quillvane_platform::linux_host::inventory;
namespace fs = std::filesystem;
using contracts::NativeUninstallFailureKind;

// The uninstall root as it is written in a hive section header, with each key separator doubled;
// the raw string keeps both backslashes literally.
const std::string kUninstall = R"(Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall)";

// The fixture writes a fresh user hive before each test and clears any injected registry faults
// afterwards.
class UninstallStringRead : public ::testing::Test {
protected:
  void SetUp() override {
    // The hive is written into the prefix named by the environment, which is where the reader is
    // expected to look.
    const fs::path prefix = std::getenv("WINEPREFIX");
    // The hive has three subkeys. Text holds a str(2) UninstallString whose doubled backslashes
    // read back as single ones. Number holds a dword under the same name. Empty has a DisplayName
    // but no UninstallString.
    quillvane_test::write_file(
        prefix / "user.reg",
        "WINE REGISTRY Version 2\n\n[" + kUninstall + "\\\\Text] 1700000000\n" +
            "\"UninstallString\"=str(2):\"C:\\\\app\\\\unins.exe /S\"\n\n[" + kUninstall +
            "\\\\Number] 1700000000\n" + "\"UninstallString\"=dword:00000001\n\n[" + kUninstall +
            "\\\\Empty] 1700000000\n\"DisplayName\"=\"Empty\"\n");
  }
  // Runs even when an assertion ended the test early, so the fault set near the end of the test
  // cannot reach later tests.
  void TearDown() override { inventory::clear_registry_faults(); }
};

TEST_F(UninstallStringRead, TextAbsenceChangeAndRefusal) {
  // Each row names a subkey, whether the machine hive is read instead of the user hive, and the
  // expected text; nullopt means the key is absent, which is still a successful read.
  struct Read {
    const char* key;
    bool machine;
    std::optional<std::string> text;
  };
  const Read reads[] = {
      {"Text", false, "C:\\app\\unins.exe /S"}, // as stored, not expanded
      {"Gone", false, std::nullopt},            // a key that no longer exists
      {"Text", true, std::nullopt},             // the machine hive has no such key
  };
  for (const auto& read : reads) {
    const auto answer = read_registered_uninstall_string(read.key, read.machine, true);
    ASSERT_TRUE(answer) << read.key;
    EXPECT_EQ(*answer, read.text) << read.key;
  }
  // These are a dword value, a key with no UninstallString, a name that climbs out with "..", and
  // an empty name. Each must be reported as a changed registration, never as absent.
  for (const char* changed : {"Number", "Empty", "Text\\..\\Number", ""}) {
    const auto answer = read_registered_uninstall_string(changed, false, true);
    ASSERT_FALSE(answer) << changed;
    EXPECT_EQ(answer.error().kind, NativeUninstallFailureKind::RegistrationChanged) << changed;
  }
  // Injects a fault on the user-hive uninstall root, given in lower case. Reading Text must then
  // fail as a native failure carrying code 5, not as absent or changed.
  inventory::set_registry_faults(
      {{R"(user:software\microsoft\windows\currentversion\uninstall)"}, {}, {}});
  const auto refused = read_registered_uninstall_string("Text", false, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NativeUninstallFailureKind::NativeFailure);
  EXPECT_EQ(refused.error().native_code, 5u);
}

} // namespace
