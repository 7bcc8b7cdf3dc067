// The uninstall catalog's entries built from inventory records: ids,
// readiness by installer kind, orphaned registrations, components and order.
#include "core/applications/uninstall/service.hpp"
#include "tests/support/temp_tree.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillvane_core::applications::uninstall;
namespace contracts = quillvane_platform::contracts;
namespace catalog = quillvane_core::applications::catalog;
using Ready = ApplicationUninstallReadiness;

// Builds an inventory record whose id, registration key and name all come from one name, with a
// 4096-byte size estimate that the component summaries below fall back on.
InstalledApplication record(std::string name, std::optional<NativeUninstallRequest> uninstaller) {
  InstalledApplication app;
  app.id = "windows-registry:" + name;
  app.registration_key = name;
  app.name = std::move(name);
  app.estimated_size_bytes = 4096;
  app.uninstaller = std::move(uninstaller);
  return app;
}

TEST(UninstallCandidates, ReadinessFollowsTheUninstallerAndRunningProcesses) {
  contracts::RegisteredUninstaller winget;
  winget.command_kind = contracts::RegisteredCommandKind::WingetProduct;
  contracts::RegisteredUninstaller script;
  script.command_kind = contracts::RegisteredCommandKind::UserPowershellScript;
  struct Case {
    std::optional<NativeUninstallRequest> uninstaller;
    std::optional<ApplicationInstallerKind> kind;
    std::optional<UninstallExecutionMode> mode;
    Ready readiness;
  };
  // Each case pairs an uninstaller form with the installer kind, execution mode and readiness
  // expected while no process runs; a per-machine MSI needs elevation, a per-user one is ready.
  const Case cases[] = {
      {contracts::MsiUninstaller{"{A}", 0, true}, ApplicationInstallerKind::WindowsMsi,
       UninstallExecutionMode::Silent, Ready::RequiresElevation},
      {contracts::MsiUninstaller{"{A}", 0, false}, ApplicationInstallerKind::WindowsMsi,
       UninstallExecutionMode::Silent, Ready::Ready},
      // The forms that need the script shell are view only.
      {contracts::AppxUninstaller{}, ApplicationInstallerKind::WindowsAppx,
       UninstallExecutionMode::Silent, Ready::ViewOnly},
      {contracts::ScoopUninstaller{}, ApplicationInstallerKind::WindowsScoop,
       UninstallExecutionMode::Silent, Ready::ViewOnly},
      {script, ApplicationInstallerKind::WindowsRegistered, UninstallExecutionMode::Interactive,
       Ready::ViewOnly},
      {contracts::ChocolateyUninstaller{}, ApplicationInstallerKind::WindowsChocolatey,
       UninstallExecutionMode::ExternalClient, Ready::RequiresElevation},
      {contracts::RegisteredUninstaller{}, ApplicationInstallerKind::WindowsRegistered,
       UninstallExecutionMode::Interactive, Ready::Ready},
      {winget, ApplicationInstallerKind::WindowsRegistered, UninstallExecutionMode::ExternalClient,
       Ready::Ready},
      {std::nullopt, std::nullopt, std::nullopt, Ready::ViewOnly},
  };
  // The busy snapshot holds one running process, C:\Apps\Tool.exe, which carries the same name as
  // every record built in the loop.
  const auto idle = catalog::build_process_snapshot({});
  const auto busy = catalog::build_process_snapshot({"C:\\Apps\\Tool.exe"});
  for (const auto& c : cases) {
    auto app = record("Tool", c.uninstaller);
    const auto entry = build_uninstall_candidate(app, idle);
    EXPECT_EQ(entry.installerKind, c.kind);
    EXPECT_EQ(entry.executionMode, c.mode);
    EXPECT_EQ(entry.capability, c.readiness);
    // With that process running, every case that has an uninstaller becomes ApplicationRunning
    // whatever its idle readiness, while the record without one stays ViewOnly.
    EXPECT_EQ(build_uninstall_candidate(app, busy).capability,
              c.uninstaller ? Ready::ApplicationRunning : Ready::ViewOnly);
  }
}

TEST(UninstallCandidates, IdsAndOwnRecords) {
  const auto entry = build_uninstall_candidate(record("Tool", std::nullopt), {});
  // The application id is "application-" (12 characters) followed by 24 more, 36 in all; the
  // native component id built from it is 34 characters.
  EXPECT_EQ(entry.applicationId.size(), 36u);
  EXPECT_TRUE(entry.applicationId.starts_with("application-"));
  EXPECT_EQ(native_component_id(entry.applicationId, "Tool").size(), 34u);

  // Own records are hidden by exact name even when the registration key differs, and by the
  // identifier set below; "QuillVane Tools" shows that a name merely starting with the program's
  // name is kept.
  auto own_name = record("QuillVane", std::nullopt);
  own_name.registration_key = "other";
  auto own_identifier = record("Something", std::nullopt);
  own_identifier.identifiers = {"APP.QUILLVANE.DESKTOP"};
  const auto entries =
      collect_uninstall_candidates({own_name, record("Tool", std::nullopt), own_identifier,
                                    record("QuillVane Tools", std::nullopt)},
                                   {});
  // Only Tool and QuillVane Tools survive, in their input order; sort_uninstall_candidates would
  // have put QuillVane Tools first.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "QuillVane Tools");
}

TEST(UninstallCandidates, OrphanedRegistrationsAndApplicationPaths) {
  const auto root = quillvane_test::make_temp_dir("apps");
  quillvane_test::write_file(root / "present" / "tool.exe", "MZ");
  // Neither the install location nor the one executable exists, so the registration counts as
  // orphaned and has no application path.
  auto gone = record("Gone", std::nullopt);
  gone.install_location = root / "missing";
  gone.executables = {root / "missing" / "tool.exe"};
  const auto orphan = build_uninstall_candidate(gone, {});
  EXPECT_EQ(orphan.recordState, ApplicationRecordState::OrphanedRegistration);
  EXPECT_FALSE(orphan.applicationPath);

  // A single existing executable is enough for Installed, and the application path becomes that
  // executable rather than the missing folder.
  auto partly = gone;
  partly.executables.push_back(root / "present" / "tool.exe");
  const auto installed = build_uninstall_candidate(partly, {});
  EXPECT_EQ(installed.recordState, ApplicationRecordState::Installed);
  EXPECT_EQ(installed.applicationPath, (root / "present" / "tool.exe").string());

  // An Appx record gets no application path, even though its install location exists.
  auto packaged = record("Packaged", contracts::AppxUninstaller{"fam", "full", 1});
  packaged.install_location = root / "present";
  EXPECT_FALSE(build_uninstall_candidate(packaged, {}).applicationPath);
}

TEST(UninstallCandidates, ComponentSummaries) {
  // A sized MSI yields one component keyed by its product code, and its 700 bytes are both the
  // total and the default selection.
  auto entry =
      build_uninstall_candidate(record("Tool", contracts::MsiUninstaller{"{A}", 700, false}), {});
  summarize_uninstall_components(entry);
  ASSERT_EQ(entry.components.size(), 1u);
  EXPECT_EQ(entry.components[0].componentId, native_component_id(entry.applicationId, "{A}"));
  EXPECT_EQ(entry.totalBytes, 700u);
  EXPECT_EQ(entry.defaultSelectedBytes, 700u);

  // With a zero estimate the total falls back to the record's 4096 bytes, but nothing is selected
  // by default.
  auto unsized =
      build_uninstall_candidate(record("Tool", contracts::MsiUninstaller{"{A}", 0, false}), {});
  summarize_uninstall_components(unsized);
  EXPECT_EQ(unsized.totalBytes, 4096u);
  EXPECT_EQ(unsized.defaultSelectedBytes, 0u);

  // Without an uninstaller there is no component, yet the total still reports the record's
  // estimate.
  auto none = build_uninstall_candidate(record("Tool", std::nullopt), {});
  summarize_uninstall_components(none);
  EXPECT_TRUE(none.components.empty());
  EXPECT_EQ(none.totalBytes, 4096u);
}

TEST(UninstallCandidates, SortByNameWithoutAsciiCaseThenById) {
  // "beta" and "Beta" tie once ASCII case is ignored, so the id decides and application-1 comes
  // first; "Bet" is a prefix of both and sorts ahead of them, giving alpha, Bet, Beta, beta.
  std::vector<ApplicationUninstallCatalogEntry> entries(4);
  entries[0].name = "beta";
  entries[0].applicationId = "application-2";
  entries[1].name = "Beta";
  entries[1].applicationId = "application-1";
  entries[2].name = "Bet";
  entries[3].name = "alpha";
  sort_uninstall_candidates(entries);
  EXPECT_EQ(entries[0].name, "alpha");
  EXPECT_EQ(entries[1].name, "Bet");
  EXPECT_EQ(entries[2].applicationId, "application-1");
}

} // namespace
