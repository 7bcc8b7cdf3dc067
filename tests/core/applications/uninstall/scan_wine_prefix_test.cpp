// The catalog scan over a real Wine prefix: an application registered with
// Wine's own `reg add` becomes a ready entry with its native component, this
// program's own registration stays hidden, and the observation document
// remembers the application's folder under the prefix's application data;
// the inspection reads the real registration and sees it go.
#include "core/applications/uninstall/scan.hpp"
#include "core/applications/uninstall/service.hpp"
#include "core/applications/uninstall/windows.hpp"
#include "core/applications/uninstall/windows_observations.hpp"
#include "core/shared/storage_paths.hpp"
#include "platform/contracts/platform.hpp"
#include "tests/support/storage_sandbox.hpp"
#include "tests/support/temp_tree.hpp"
#include "tests/support/wine_prefix.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using namespace quillvane_core::applications::uninstall;
namespace catalog = quillvane_core::applications::catalog;
namespace shared = quillvane_core::shared;
namespace fs = std::filesystem;

// Every registration in both tests sits under the current user's Uninstall key in the prefix, and
// the subkey name appended here becomes its registration key.
const std::string kHkcu = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\)";

TEST(WinePrefixUninstallScan, RegisteredApplicationBecomesAReadyEntry) {
  auto prefix = quillvane_test::WinePrefix::create();
  // Without Wine no prefix can be made, so the test is skipped rather than failed.
  if (!prefix) GTEST_SKIP() << "Wine is not installed";
  ASSERT_TRUE(quillvane_test::configure_sandbox_storage());
  // Clears the inventory cache so the scan reads the registrations added below instead of an
  // inventory kept from an earlier test; the cache is cleared again at the end so later tests do
  // not see this one.
  catalog::clear_inventory_cache();
  const fs::path folder = prefix->drive_c() / "Program Files" / "Tailspin";
  // Both files are written so that the install folder and the uninstaller named by UninstallString
  // exist under the prefix's drive C.
  quillvane_test::write_file(folder / "tailspin.exe", "MZ");
  quillvane_test::write_file(folder / "unins.exe", "MZ");
  const auto add = [&](const std::string& key, const std::string& name, const std::string& type,
                       const std::string& data) {
    ASSERT_TRUE(prefix->reg_add({key, "/v", name, "/t", type, "/d", data})) << key << name;
  };
  add(kHkcu + "Tailspin", "DisplayName", "REG_SZ", "Tailspin");
  add(kHkcu + "Tailspin", "Publisher", "REG_SZ", "Tailspin Toys");
  add(kHkcu + "Tailspin", "InstallLocation", "REG_SZ", "C:\\Program Files\\Tailspin");
  add(kHkcu + "Tailspin", "UninstallString", "REG_SZ",
      R"("C:\Program Files\Tailspin\unins.exe" /S)");
  // EstimatedSize 3 comes out as 3072 component bytes below, so the value is counted in units of
  // 1024 bytes (3 × 1024).
  add(kHkcu + "Tailspin", "EstimatedSize", "REG_DWORD", "3");
  // This is the program's own registration; it must not be offered as a candidate, and the scan
  // counts it in hiddenCount, which is expected to be 1.
  add(kHkcu + "QuillVane", "DisplayName", "REG_SZ", "QuillVane");
  add(kHkcu + "QuillVane", "UninstallString", "REG_SZ", "C:\\qv\\uninstall.exe");
  // Flushed before the scan so the reg add writes are in place when the scan reads the registry.
  prefix->flush();
  const auto directories = quillvane_platform::contracts::user_directories();
  ASSERT_TRUE(directories);
  // The folder is made in the last application data directory and named exactly like the
  // application, so the observation step can match it by whole name.
  const fs::path related = directories->application_data_directories.back() / "Tailspin";
  fs::create_directories(related);

  const auto result = scan_uninstall_catalog(1, true, std::nullopt, shared::CancellationToken{});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->catalogRevision);
  EXPECT_EQ(result->hiddenCount, 1u);
  const auto entry = std::ranges::find(result->candidates, std::string("Tailspin"),
                                       &ApplicationUninstallCatalogEntry::name);
  ASSERT_NE(entry, result->candidates.end());
  // A plain registered uninstaller taken from UninstallString runs interactively and is ready.
  EXPECT_EQ(entry->installerKind, ApplicationInstallerKind::WindowsRegistered);
  EXPECT_EQ(entry->executionMode, UninstallExecutionMode::Interactive);
  EXPECT_EQ(entry->capability, ApplicationUninstallReadiness::Ready);
  // The application path is the InstallLocation folder, resolved to its place under the prefix's
  // drive C.
  EXPECT_EQ(entry->applicationPath, folder.string());
  ASSERT_EQ(entry->components.size(), 1u);
  EXPECT_EQ(entry->components[0].bytes, 3072u);
  // The one component's id is derived from the application id and the registration key "Tailspin".
  EXPECT_EQ(entry->components[0].componentId,
            native_component_id(entry->applicationId, "Tailspin"));
  EXPECT_GE(result->relatedDirectoryCount, 1u);

  // The scan saves its observations in the sandbox storage's data folder, and reading them back
  // shows the related folder was remembered under this application id.
  std::ifstream in(shared::configured_storage_paths()->data / "uninstall-observations.json");
  std::stringstream text;
  text << in.rdbuf();
  const auto document = read_observation_document(text.str());
  ASSERT_TRUE(document);
  const auto observed = std::ranges::find(document->entries, entry->applicationId,
                                          &ApplicationObservation::applicationId);
  ASSERT_NE(observed, document->entries.end());
  EXPECT_EQ(observed->possibleRelatedPaths, (std::vector<std::string>{related.string()}));
  catalog::clear_inventory_cache();
}

TEST(WinePrefixUninstallScan, InspectionReadsTheRealRegistration) {
  auto prefix = quillvane_test::WinePrefix::create();
  if (!prefix) GTEST_SKIP() << "Wine is not installed";
  ASSERT_TRUE(quillvane_test::configure_sandbox_storage());
  catalog::clear_inventory_cache();
  const fs::path folder = prefix->drive_c() / "Fabrikam";
  quillvane_test::write_file(folder / "unins.exe", "MZ");
  const std::string key = kHkcu + "Fabrikam";
  ASSERT_TRUE(prefix->reg_add({key, "/v", "DisplayName", "/t", "REG_SZ", "/d", "Fabrikam"}));
  ASSERT_TRUE(prefix->reg_add(
      {key, "/v", "UninstallString", "/t", "REG_SZ", "/d", "C:\\Fabrikam\\unins.exe"}));
  prefix->flush();
  const auto result = scan_uninstall_catalog(1, true, std::nullopt, shared::CancellationToken{});
  ASSERT_TRUE(result) << result.error();
  const auto entry = std::ranges::find(result->candidates, std::string("Fabrikam"),
                                       &ApplicationUninstallCatalogEntry::name);
  ASSERT_NE(entry, result->candidates.end());
  const auto started = std::chrono::steady_clock::now();
  // Inspecting while the registration still exists succeeds and reports the same component id the
  // scan produced.
  const auto inspected = inspect_uninstall_candidate(*entry, *result->catalogRevision, started);
  ASSERT_TRUE(inspected) << inspected.error();
  EXPECT_EQ(inspected->components[0].componentId, entry->components[0].componentId);

  // The registration goes away behind the catalog's back.
  ASSERT_TRUE(prefix->run_wine({"reg", "delete", key, "/f"}));
  prefix->flush();
  // With the same entry, revision and start time, the inspection now fails with the
  // changed-registration message instead of repeating its earlier success.
  EXPECT_EQ(inspect_uninstall_candidate(*entry, *result->catalogRevision, started).error(),
            "Windows uninstall registration changed during inspection");
  catalog::clear_inventory_cache();
}

} // namespace
