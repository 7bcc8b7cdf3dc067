// The executors over a real Wine prefix: applications registered with Wine's
// own `reg add`, whose uninstallers are real Windows programs of the prefix
// (Wine's reg.exe removing the application's own key), taken from the
// inventory as the catalog takes them, run through Wine and checked again
// afterwards in the prefix.
#include "platform/linux/inventory/capture.hpp"
#include "platform/linux/inventory/installer_products.hpp"
#include "platform/linux/native_uninstall/executors.hpp"
#include "tests/support/temp_tree.hpp"
#include "tests/support/wine_prefix.hpp"

#include <gtest/gtest.h>
#include <map>

namespace {

using namespace quillvane_platform::linux_host::native_uninstall;
namespace contracts = quillvane_platform::contracts;
namespace inventory = quillvane_platform::linux_host::inventory;
namespace fs = std::filesystem;
using contracts::NativeRegistrationState;
using contracts::NativeUninstallFailureKind;

const std::string kHkcu = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\)";
const std::string kHklm = R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\)";
const std::string kRegExe = R"(C:\windows\system32\reg.exe)";

class WinePrefixUninstall : public ::testing::Test {
protected:
  void SetUp() override {
    auto made = quillvane_test::WinePrefix::create();
    if (!made) GTEST_SKIP() << "Wine is not installed";
    prefix.emplace(std::move(*made));
  }

  void register_app(const std::string& key, const std::string& uninstall_string) {
    ASSERT_TRUE(prefix->reg_add({key, "/v", "DisplayName", "/t", "REG_SZ", "/d", key}));
    ASSERT_TRUE(
        prefix->reg_add({key, "/v", "UninstallString", "/t", "REG_SZ", "/d", uninstall_string}));
  }
  bool registered(const std::string& key) {
    return prefix->run_wine({"reg", "query", key}).has_value();
  }

  // The inventory's request for the application of that display name.
  std::map<std::string, contracts::NativeUninstallRequest> requests() {
    std::map<std::string, contracts::NativeUninstallRequest> found;
    const auto captured = inventory::capture_windows_inventory({});
    EXPECT_TRUE(captured) << captured.error();
    if (!captured) return found;
    for (const auto& app : captured->applications) {
      if (app.uninstaller) found.emplace(app.name, *app.uninstaller);
    }
    return found;
  }

  std::optional<quillvane_test::WinePrefix> prefix;
};

TEST_F(WinePrefixUninstall, RegisteredUninstallersRunThroughWineAndOnlyAGoneRegistrationSucceeds) {
  const std::string removed = kHkcu + "QvRemoved";
  const std::string failing = kHkcu + "QvFailing";
  const std::string missing = kHkcu + "QvMissing";
  const std::string broken = kHklm + "QvBroken";
  register_app(removed, "\"" + kRegExe + "\" delete \"" + removed + "\" /f");
  // Exits 1: the key it deletes does not exist.
  register_app(failing, kRegExe + " delete \"" + kHkcu + "QvNothingHere\" /f");
  quillvane_test::write_file(prefix->drive_c() / "Program Files" / "Missing" / "unins.exe", "MZ");
  register_app(missing, R"("C:\Program Files\Missing\unins.exe" /S)");
  // A file that Wine cannot start.
  quillvane_test::write_file(prefix->drive_c() / "Program Files" / "Broken" / "unins.exe", "MZ");
  register_app(broken, R"("C:\Program Files\Broken\unins.exe" /S)");
  prefix->flush();

  auto found = requests();
  for (const char* key : {"QvRemoved", "QvFailing", "QvMissing", "QvBroken"}) {
    ASSERT_TRUE(found.contains(kHkcu + key) || found.contains(kHklm + key)) << key;
  }
  const auto request = [&](const std::string& key) { return found.at(key); };
  for (const auto& key : {removed, failing, missing, broken}) {
    EXPECT_EQ(query_uninstall_registration_state(request(key)), NativeRegistrationState::Present)
        << key;
  }
  fs::remove(prefix->drive_c() / "Program Files" / "Missing" / "unins.exe");

  // A server that outlives the uninstaller (as when other Windows programs of
  // the user run) saves the registry on its own time: the final re-check
  // waits for that.
  prefix->start_server();
  const auto done = execute_native_uninstall(request(removed));
  ASSERT_TRUE(done) << static_cast<int>(done.error().kind) << " " << done.error().native_code;
  EXPECT_EQ(*done, contracts::NativeUninstallSuccess::Completed);
  EXPECT_EQ(query_uninstall_registration_state(request(removed)), NativeRegistrationState::Absent);

  const auto exit_one = execute_native_uninstall(request(failing));
  ASSERT_FALSE(exit_one);
  EXPECT_EQ(exit_one.error().kind, NativeUninstallFailureKind::NativeFailure);
  EXPECT_EQ(exit_one.error().native_code, 1u);

  // The program is gone: its registration no longer names a launchable
  // command, and nothing starts.
  const auto gone = execute_native_uninstall(request(missing));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, NativeUninstallFailureKind::RegistrationChanged);

  const auto not_a_program = execute_native_uninstall(request(broken));
  ASSERT_FALSE(not_a_program);
  EXPECT_EQ(not_a_program.error().kind, NativeUninstallFailureKind::NativeFailure);
  EXPECT_NE(not_a_program.error().native_code, 0u);

  EXPECT_FALSE(registered(removed));
  for (const auto& key : {failing, missing, broken}) {
    EXPECT_TRUE(registered(key)) << key << " was removed by a failed uninstall";
  }
}

// An uninstaller that answers 0 but leaves its registration in place did not
// uninstall anything: the final re-check, not the exit code, decides.
TEST_F(WinePrefixUninstall, AnUninstallerThatExitsZeroAndKeepsItsKeyHasNotSucceeded) {
  const std::string kept = kHkcu + "QvKept";
  register_app(kept, "\"" + kRegExe + "\" query \"" + kept + "\"");
  prefix->flush();
  auto found = requests();
  ASSERT_TRUE(found.contains(kept));
  const auto outcome = execute_native_uninstall(found.at(kept));
  ASSERT_FALSE(outcome) << static_cast<int>(*outcome);
  EXPECT_EQ(outcome.error().kind, NativeUninstallFailureKind::RegistrationChanged);
  EXPECT_TRUE(registered(kept));
}

TEST_F(WinePrefixUninstall, AnEditedRegistrationIsRefusedBeforeAnythingStarts) {
  const std::string edited = kHkcu + "QvEdited";
  register_app(edited, "\"" + kRegExe + "\" delete \"" + edited + "\" /f");
  prefix->flush();
  auto found = requests();
  ASSERT_TRUE(found.contains(edited));
  ASSERT_TRUE(prefix->reg_add(
      {edited, "/v", "UninstallString", "/t", "REG_SZ", "/d", "\"" + kRegExe + "\" /?"}));
  prefix->flush();
  const auto outcome = execute_native_uninstall(found.at(edited));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, NativeUninstallFailureKind::RegistrationChanged);
  EXPECT_TRUE(registered(edited));
}

TEST_F(WinePrefixUninstall, AnInstallerProductIsRemovedThroughWinesMsiexec) {
  // Registered in the Installer's keys but with no package behind it: Wine's
  // msiexec runs and answers that it does not know the product (1605).
  const std::string product = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  ASSERT_TRUE(
      prefix->reg_add({kHklm + product, "/v", "DisplayName", "/t", "REG_SZ", "/d", "Qv Msi"}));
  ASSERT_TRUE(
      prefix->reg_add({kHklm + product, "/v", "WindowsInstaller", "/t", "REG_DWORD", "/d", "1"}));
  ASSERT_TRUE(prefix->reg_add(
      {"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\"
       "Products\\" +
           inventory::packed_product_code(product) + "\\InstallProperties",
       "/v", "DisplayName", "/t", "REG_SZ", "/d", "Qv Msi"}));
  prefix->flush();
  auto found = requests();
  ASSERT_TRUE(found.contains("Qv Msi"));
  const auto outcome = execute_native_uninstall(found.at("Qv Msi"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, NativeUninstallFailureKind::NativeFailure);
  EXPECT_EQ(outcome.error().native_code, 1605u & 0xff);
}

} // namespace
