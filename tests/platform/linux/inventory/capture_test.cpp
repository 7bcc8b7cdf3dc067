// The capture's orchestration and the revision, on hives written in Wine's
// format: cancellation, an unavailable registry, incomplete passes, the
// system facts and the revision's parts.
#include "platform/linux/inventory/capture.hpp"
#include "platform/linux/inventory/registry.hpp"
#include "platform/linux/inventory/revision.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_tree.hpp"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using namespace quillvane_platform::linux_host::inventory;
namespace fs = std::filesystem;

// Key names in Wine's .reg format write each backslash twice, so this raw string holds the machine
// uninstall path exactly as it appears in a hive section header.
const std::string kUninstall = R"(Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall)";
// Every hive the fixture writes starts with this header line and a blank line.
const std::string kHeader = "WINE REGISTRY Version 2\n\n";

// Builds one uninstall subkey section: the bracketed key path with a timestamp, a DisplayName
// value, any extra value lines, and a closing blank line that ends the section.
std::string entry(const std::string& root, const std::string& name, const std::string& display,
                  const std::string& extra = "") {
  return "[" + root + "\\\\" + name + "] 1700000000\n\"DisplayName\"=\"" + display + "\"\n" +
         extra + "\n";
}

// Each test rewrites system.reg or user.reg inside the prefix named by WINEPREFIX. TearDown clears
// injected registry faults so they never reach the next test.
class Capture : public ::testing::Test {
protected:
  fs::path prefix = std::getenv("WINEPREFIX");
  void TearDown() override { clear_registry_faults(); }
  void machine(const std::string& body) {
    quillvane_test::write_file(prefix / "system.reg", kHeader + body);
  }
  void user(const std::string& body) {
    quillvane_test::write_file(prefix / "user.reg", kHeader + body);
  }
};

TEST_F(Capture, SortsByNameAndReadsTheSystemFacts) {
  // Keys are written b before a, so the result order comes from sorting, not from the hive. The
  // blank DisplayVersion is passed over, leaving "ProductName CurrentBuildNumber". The WSearch
  // service key yields the "windows-search" capability.
  machine(entry(kUninstall, "b", "beta") + entry(kUninstall, "a", "Alpha") +
          "[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion] "
          "1700000000\n\"ProductName\"=\"Microsoft Windows 10\"\n"
          "\"DisplayVersion\"=\"  \"\n\"CurrentBuildNumber\"=\"19045\"\n\n"
          "[System\\\\CurrentControlSet\\\\Services\\\\WSearch] 1700000000\n\n");
  quillvane_test::LogCapture log;
  const auto inventory = capture_windows_inventory({});
  ASSERT_TRUE(inventory) << inventory.error();
  ASSERT_EQ(inventory->applications.size(), 2u);
  EXPECT_EQ(inventory->applications[0].name, "Alpha");
  EXPECT_EQ(inventory->applications[1].name, "beta");
  EXPECT_EQ(inventory->system_version, "Microsoft Windows 10 19045");
  EXPECT_EQ(inventory->capabilities, (std::vector<std::string>{"windows-search"}));
  // The file-system list is checked against the file system of "/" itself.
  EXPECT_EQ(inventory->file_systems, (std::vector<std::string>{*file_system_of("/")}));
  EXPECT_TRUE(inventory->file_systems_complete);
  EXPECT_TRUE(inventory->applications_complete);
  EXPECT_TRUE(inventory->capabilities_complete);
  const auto ready = log.events("windows_application_inventory_ready");
  ASSERT_EQ(ready.size(), 1u);
  // The machine hive has no 32-bit uninstall key: three views opened.
  EXPECT_NE(ready[0].text.find(
                "application_count=2 registry_view_count=3 registry_complete_view_count=3"),
            std::string::npos)
      << ready[0].text;
  // No appx data is written, so the log reports zero appx entries and marks that count incomplete.
  EXPECT_NE(ready[0].text.find("appx_count=0 appx_complete=false"), std::string::npos);
}

TEST_F(Capture, NoVersionKeyIsUnknownAndABrokenPassIsIncomplete) {
  machine(entry(kUninstall, "a", "Alpha"));
  // The third fault list names the user uninstall key. The capture still succeeds, but it reports
  // its applications as incomplete.
  set_registry_faults(
      {{}, {}, {"user:" + std::string(R"(software\microsoft\windows\currentversion\uninstall)")}});
  const auto inventory = capture_windows_inventory({});
  ASSERT_TRUE(inventory);
  // The hive has no Windows NT CurrentVersion key, so the version falls back to "unknown".
  EXPECT_EQ(inventory->system_version, "unknown");
  EXPECT_FALSE(inventory->applications_complete);
}

TEST_F(Capture, UnavailableRegistryAndCancellation) {
  const std::string key = R"(software\microsoft\windows\currentversion\uninstall)";
  // The first fault list blocks the user, machine and 32-bit machine uninstall keys, so no view
  // opens.
  set_registry_faults(
      {{"user:" + key, "machine:" + key,
        R"(machine:software\wow6432node\microsoft\windows\currentversion\uninstall)"},
       {},
       {}});
  // A package manager is there, yet without any uninstall key the capture fails.
  quillvane_test::write_file(
      fs::path(std::getenv("HOME")) / "scoop" / "apps" / "git" / "current" / "x", "");
  const auto unavailable = capture_windows_inventory({});
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), "windows_application_registry_unavailable");
  // Faults are cleared first, so the second capture fails only through the cancel check, which
  // answers true at once.
  clear_registry_faults();

  std::atomic<bool> cancel{true};
  const auto cancelled = capture_windows_inventory([&] { return cancel.load(); });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "windows_application_inventory_cancelled");
}

TEST_F(Capture, RevisionParts) {
  // With no hive written, the revision is still a 64-character string.
  const auto empty = windows_inventory_revision({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 64u);
  // A key that did not exist in a view and is created changes its part.
  machine("[Software\\\\Wow6432Node\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\x] "
          "1\n\n");
  const auto created = windows_inventory_revision({});
  EXPECT_NE(created, empty);
  // Renaming a subkey in letter case only feeds the same bytes.
  machine("[Software\\\\Wow6432Node\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\X] "
          "1\n\n");
  EXPECT_EQ(windows_inventory_revision({}), created);
  // A subkey that cannot be opened still gives a revision; metadata that
  // cannot be read of an opened uninstall key fails it.
  set_registry_faults(
      {{R"(machine:software\wow6432node\microsoft\windows\currentversion\uninstall\x)"}, {}, {}});
  const auto unavailable = windows_inventory_revision({});
  ASSERT_TRUE(unavailable);
  EXPECT_NE(unavailable, created);
  // The second fault list makes the uninstall key's metadata unreadable. The error then carries
  // the system error number at its end.
  set_registry_faults(
      {{}, {R"(machine:software\wow6432node\microsoft\windows\currentversion\uninstall)"}, {}});
  const auto failed = windows_inventory_revision({});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("windows_inventory_revision_failed error="))
      << failed.error();
  EXPECT_TRUE(failed.error().ends_with("(os error 5)")) << failed.error();
}

} // namespace
