// The inventory over a real Wine prefix: applications registered with Wine's
// own `reg add` in both hives and both views, Installer products per machine
// and per user, and the entries the reader must leave out; cross-checked
// against Wine's own list of installed programs.
#include "platform/linux/inventory/capture.hpp"
#include "platform/linux/inventory/installer_products.hpp"
#include "platform/linux/inventory/revision.hpp"
#include "platform/support/case_folding.hpp"
#include "tests/support/temp_tree.hpp"
#include "tests/support/wine_prefix.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace {

using namespace quillvane_platform::linux_host::inventory;
namespace contracts = quillvane_platform::contracts;
namespace fs = std::filesystem;

// These paths are for Wine's reg tool, which takes hive abbreviations and single backslashes. A
// subkey name is appended after the trailing backslash.
const std::string kHklm = R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\)";
const std::string kHkcu = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\)";
// These are the product codes for the two Installer products. packed_product_code turns each one
// into the key name used under the Installer trees.
const std::string kMachineProduct = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
const std::string kUserProduct = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";

// Returns the first application whose name matches exactly, or nullptr. The pointer stays valid
// only while the inventory is unchanged.
const contracts::InstalledApplication* by_name(const contracts::SystemInventory& inventory,
                                               std::string_view name) {
  auto it = std::find_if(inventory.applications.begin(), inventory.applications.end(),
                         [&](const auto& app) { return app.name == name; });
  return it == inventory.applications.end() ? nullptr : &*it;
}

class WinePrefixInventory : public ::testing::Test {
protected:
  // When no prefix can be made, the test is skipped and its body never runs, so test bodies
  // dereference prefix without a check.
  void SetUp() override {
    auto made = quillvane_test::WinePrefix::create();
    if (!made) GTEST_SKIP() << "Wine is not installed";
    prefix.emplace(std::move(*made));
  }

  // Runs reg add with the key, value name, type and data. view32 appends /reg:32 so the value
  // lands in the 32-bit registry view.
  void add(const std::string& key, const std::string& name, const std::string& type,
           const std::string& data, bool view32 = false) {
    std::vector<std::string> args{key, "/v", name, "/t", type, "/d", data};
    if (view32) args.emplace_back("/reg:32");
    ASSERT_TRUE(prefix->reg_add(args)) << key << " " << name;
  }
  void add_text(const std::string& key, const std::string& name, const std::string& data,
                bool view32 = false) {
    add(key, name, "REG_SZ", data, view32);
  }

  std::optional<quillvane_test::WinePrefix> prefix;
};

TEST_F(WinePrefixInventory, AdmitsTheRegisteredApplicationsWithTheirFields) {
  const fs::path alpha = prefix->drive_c() / "Program Files" / "Alpha";
  quillvane_test::write_file(alpha / "alpha.exe", "MZ");
  quillvane_test::write_file(alpha / "unins.exe", "MZ");
  const std::string alpha_key = kHkcu + "Alpha";
  add_text(alpha_key, "DisplayName", "Alpha");
  add_text(alpha_key, "DisplayVersion", "1.0");
  add_text(alpha_key, "Publisher", "Vendor");
  add_text(alpha_key, "InstallLocation", "C:\\Program Files\\Alpha");
  add_text(alpha_key, "DisplayIcon", R"("C:\Program Files\Alpha\alpha.exe",0)");
  add_text(alpha_key, "UninstallString", R"("C:\Program Files\Alpha\unins.exe" /S)");
  // EstimatedSize is counted in KiB: 2 becomes 2 × 1024 = 2048 bytes in the check below.
  add(alpha_key, "EstimatedSize", "REG_DWORD", "2");
  add_text(alpha_key, "InstallDate", "20240229");

  // Gamma exists only in the 32-bit machine view, and Delta only in the 64-bit one.
  add_text(kHklm + "Gamma", "DisplayName", "Gamma (32-bit)", true);
  add_text(kHklm + "Gamma", "UninstallString", "C:\\gamma\\uninstall.exe", true);
  add_text(kHklm + "Delta", "DisplayName", "Delta");
  add_text(kHklm + "Delta", "UninstallString", "C:\\delta\\uninstall.exe");
  // The REG_EXPAND_SZ value is expanded when it is read, so QV_TEST_ROOT must be set while the
  // capture runs.
  add(kHklm + "Delta", "InstallLocation", "REG_EXPAND_SZ", "%QV_TEST_ROOT%\\Delta");
  // Left out by the reader.
  add_text(kHklm + "Hidden", "DisplayName", "Hidden");
  add_text(kHklm + "Hidden", "UninstallString", "C:\\hidden.exe");
  // Each of the three entries here carries one mark the reader must skip: SystemComponent 1, a
  // ParentKeyName, or ReleaseType Update.
  add(kHklm + "Hidden", "SystemComponent", "REG_DWORD", "1");
  add_text(kHklm + "Child", "DisplayName", "Child");
  add_text(kHklm + "Child", "UninstallString", "C:\\child.exe");
  add_text(kHklm + "Child", "ParentKeyName", "Delta");
  add_text(kHklm + "KB1", "DisplayName", "Patch");
  add_text(kHklm + "KB1", "UninstallString", "C:\\patch.exe");
  add_text(kHklm + "KB1", "ReleaseType", "Update");
  // Windows Installer products, per machine and per user.
  add_text(kHklm + kMachineProduct, "DisplayName", "Machine Product");
  add(kHklm + kMachineProduct, "WindowsInstaller", "REG_DWORD", "1");
  // A per-machine product also needs its InstallProperties key under the S-1-5-18 UserData tree,
  // addressed by the packed code.
  add_text("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-"
           "18\\Products\\" +
               packed_product_code(kMachineProduct) + "\\InstallProperties",
           "DisplayName", "Machine Product");
  add_text(kHkcu + kUserProduct, "DisplayName", "User Product");
  add(kHkcu + kUserProduct, "WindowsInstaller", "REG_DWORD", "1");
  // A per-user product needs its packed code under the user's Installer Products key.
  add_text(R"(HKCU\Software\Microsoft\Installer\Products\)" + packed_product_code(kUserProduct),
           "ProductName", "User Product");
  // Flushes Wine's registry so the capture, which reads the hive files, sees every value added
  // above.
  prefix->flush();

  ::setenv("QV_TEST_ROOT", "C:\\Roots", 1);
  const auto inventory = capture_windows_inventory({});
  ::unsetenv("QV_TEST_ROOT");
  ASSERT_TRUE(inventory) << inventory.error();
  EXPECT_TRUE(inventory->applications_complete);
  EXPECT_EQ(inventory->system_version.rfind("Microsoft Windows", 0), 0u)
      << inventory->system_version;

  const auto* a = by_name(*inventory, "Alpha");
  ASSERT_NE(a, nullptr);
  // The id is built from the scope and the lower-cased key name.
  EXPECT_EQ(a->id, "windows-registry:current-user:alpha");
  EXPECT_EQ(a->version, "1.0");
  EXPECT_EQ(a->publisher, "Vendor");
  // InstallLocation comes back as a host path inside drive_c.
  EXPECT_EQ(a->install_location, alpha);
  // The quotes and the ",0" icon index are stripped from DisplayIcon. The executables list holds
  // alpha.exe but not unins.exe, the file the uninstall string names.
  EXPECT_EQ(a->icon_path, alpha / "alpha.exe");
  EXPECT_EQ(a->executables, (std::vector<fs::path>{alpha / "alpha.exe"}));
  EXPECT_EQ(a->estimated_size_bytes, 2048u);
  EXPECT_EQ(a->installed_at_ms, 1709164800000);
  const auto* registered = std::get_if<contracts::RegisteredUninstaller>(&*a->uninstaller);
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->key_name, "Alpha");
  EXPECT_FALSE(registered->machine_scope);
  EXPECT_EQ(registered->identity.size(), 64u);
  // The identifiers are the name, publisher/name, and a source/scope/key path that keeps the key
  // in its own case.
  EXPECT_EQ(a->identifiers, (std::vector<std::string>{"Alpha", "Vendor/Alpha",
                                                      "windows-registry/current-user/Alpha"}));

  const auto* gamma = by_name(*inventory, "Gamma (32-bit)");
  ASSERT_NE(gamma, nullptr);
  EXPECT_EQ(gamma->id, "windows-registry:machine:gamma");
  EXPECT_FALSE(gamma->uninstaller); // its uninstaller does not exist in the prefix
  const auto* delta = by_name(*inventory, "Delta");
  ASSERT_NE(delta, nullptr);
  // %QV_TEST_ROOT%\Delta expands to C:\Roots\Delta, which maps to drive_c/Roots/Delta.
  EXPECT_EQ(delta->install_location, prefix->drive_c() / "Roots" / "Delta");

  const auto* machine = by_name(*inventory, "Machine Product");
  ASSERT_NE(machine, nullptr);
  // A product flagged WindowsInstaller gets an MSI uninstaller keyed by its product code rather
  // than a registered uninstall string.
  const auto* msi = std::get_if<contracts::MsiUninstaller>(&*machine->uninstaller);
  ASSERT_NE(msi, nullptr);
  EXPECT_TRUE(msi->per_machine);
  EXPECT_EQ(msi->product_code, kMachineProduct);
  const auto* user = by_name(*inventory, "User Product");
  ASSERT_NE(user, nullptr);
  ASSERT_TRUE(std::holds_alternative<contracts::MsiUninstaller>(*user->uninstaller));
  EXPECT_FALSE(std::get<contracts::MsiUninstaller>(*user->uninstaller).per_machine);
  // The user product's id lowers its product code like any other key name.
  EXPECT_EQ(user->id, "windows-registry:current-user:" +
                          quillvane_platform::support::ascii_lower(kUserProduct));

  // Each of these three was registered above with a full name and uninstall string, so only its
  // skip mark keeps it out.
  for (const char* left_out : {"Hidden", "Child", "Patch"})
    EXPECT_EQ(by_name(*inventory, left_out), nullptr) << left_out;

  // Wine's own list ("key|||name" lines) holds nothing the reader missed,
  // apart from the entries it must leave out.
  const auto listed = prefix->run_wine({"uninstaller", "--list"});
  ASSERT_TRUE(listed);
  std::istringstream lines(*listed);
  std::set<std::string> wine_names;
  for (std::string line; std::getline(lines, line);) {
    // Wine ends its lines with CR LF. The CR is dropped so names compare equal.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto bar = line.find("|||");
    if (bar != std::string::npos) wine_names.insert(line.substr(bar + 3));
  }
  // Finding Alpha shows the list was read and split; without this check, the loop below could pass
  // on an empty set.
  EXPECT_TRUE(wine_names.contains("Alpha")) << *listed;
  for (const auto& name : wine_names) {
    if (name == "Hidden" || name == "Child" || name == "Patch") continue;
    EXPECT_NE(by_name(*inventory, name), nullptr) << "Wine lists " << name;
  }
}

TEST_F(WinePrefixInventory, RevisionFollowsRegistryChanges) {
  // An untouched prefix gives the same revision on two calls.
  const auto empty = windows_inventory_revision({});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(windows_inventory_revision({}), empty);
  add_text(kHklm + "Fresh", "DisplayName", "Fresh");
  prefix->flush();
  const auto installed = windows_inventory_revision({});
  ASSERT_TRUE(installed);
  EXPECT_NE(*installed, *empty);
  // A value added only in the 32-bit view still changes the revision, so both views feed it.
  add_text(kHklm + "Fresh", "DisplayVersion", "2.0", true); // the 32-bit view
  prefix->flush();
  const auto edited = windows_inventory_revision({});
  EXPECT_NE(*edited, *installed);
  // A cancel check that answers true at once ends the revision with an error rather than a value.
  const auto cancelled = windows_inventory_revision([] { return true; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "windows_application_inventory_revision_cancelled");
}

} // namespace
