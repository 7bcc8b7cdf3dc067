// The package-manager executors with stub tools on PATH: Chocolatey removes a
// package that the re-check confirms, a failing or replaced choco is reported
// and removes nothing; Scoop and the script forms answer unsupported here, as
// no prefix has the script shell.
#include "platform/command/controlled.hpp"
#include "platform/linux/inventory/chocolatey_identity.hpp"
#include "platform/linux/inventory/package_evidence.hpp"
#include "platform/linux/native_uninstall/executors.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_tree.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace quillvane_platform::linux_host::native_uninstall;
namespace contracts = quillvane_platform::contracts;
namespace inventory = quillvane_platform::linux_host::inventory;
namespace fs = std::filesystem;
using contracts::NativeRegistrationState;
using contracts::NativeUninstallFailureKind;

// Each test gets a tools folder placed first on PATH, so a script written there as choco is the
// one found. It also gets a Chocolatey library under the Wine prefix holding a qvtool nuspec,
// which the registration query reads as the package being present.
class PackageExecutors : public ::testing::Test {
protected:
  void SetUp() override {
    tools = quillvane_test::make_temp_dir("tools");
    // Kept as a string before PATH is changed, so TearDown can put the caller's value back.
    saved_path = std::getenv("PATH");
    ::setenv("PATH", (tools.string() + ":/usr/bin:/bin").c_str(), 1);
    root = fs::path(std::getenv("WINEPREFIX")) / "drive_c" / "ProgramData" / "chocolatey";
    quillvane_test::write_file(root / "lib" / "qvtool" / "qvtool.nuspec", "<package/>");
  }
  void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }

  // Every stub first writes its arguments as one line to tools/args and then runs body, so that
  // file existing shows the stub was started.
  void write_choco(const std::string& body) {
    const auto path = tools / "choco";
    quillvane_test::write_file(path, "#!/bin/sh\necho \"$@\" > '" + (tools / "args").string() +
                                         "'\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  contracts::NativeUninstallRequest request() {
    // The request records choco's file identity as it is now; a stub written after this call no
    // longer matches it.
    const auto identity = quillvane_platform::command::read_file_identity(tools / "choco");
    EXPECT_TRUE(identity);
    auto built = inventory::build_chocolatey_uninstaller("qvtool", root, *identity, 0);
    EXPECT_TRUE(built);
    return *built;
  }
  std::string arguments() {
    std::ifstream file(tools / "args");
    std::string line;
    std::getline(file, line);
    return line;
  }

  fs::path tools;
  fs::path root;
  std::string saved_path;
};

TEST_F(PackageExecutors, ChocolateyRemovesAConfirmedPackage) {
  // The stub deletes the package folder, so the re-check after it exits finds the registration
  // Absent.
  write_choco("rm -rf '" + (root / "lib" / "qvtool").string() + "'");
  const auto confirmed = request();
  EXPECT_EQ(query_uninstall_registration_state(confirmed), NativeRegistrationState::Present);
  quillvane_test::LogCapture log;
  const auto outcome = execute_native_uninstall(confirmed);
  ASSERT_TRUE(outcome) << outcome.error().native_code;
  EXPECT_EQ(*outcome, contracts::NativeUninstallSuccess::Completed);
  EXPECT_EQ(arguments(), "uninstall qvtool --yes --no-progress --limit-output");
  EXPECT_TRUE(log.contains("application_uninstall_shell_process_finished "
                           "executor_kind=windows_chocolatey launch_mode=runas exit_code=0"));
  EXPECT_EQ(query_uninstall_registration_state(confirmed), NativeRegistrationState::Absent);
}

TEST_F(PackageExecutors, AFailingReplacedOrUnfinishedChocolateyIsReported) {
  // A nonzero exit comes back as NativeFailure carrying the tool's own code, here 7.
  write_choco("exit 7");
  const auto failing = request();
  const auto failed = execute_native_uninstall(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, NativeUninstallFailureKind::NativeFailure);
  EXPECT_EQ(failed.error().native_code, 7u);

  // Exits 0 but leaves the package: still registered.
  write_choco("exit 0");
  // Built after the exit-0 stub is written, so the identity matches and the stub runs; the package
  // folder survives, so the re-check reports a changed registration.
  const auto unfinished = execute_native_uninstall(request());
  ASSERT_FALSE(unfinished);
  EXPECT_EQ(unfinished.error().kind, NativeUninstallFailureKind::RegistrationChanged);

  // Another file at choco's path since the inventory saw it: nothing runs.
  const auto seen = request();
  fs::remove(tools / "args");
  write_choco("rm -rf '" + (root / "lib").string() + "'");
  const auto replaced = execute_native_uninstall(seen);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind, NativeUninstallFailureKind::RegistrationChanged);
  EXPECT_FALSE(fs::exists(tools / "args"));
  EXPECT_TRUE(fs::exists(root / "lib" / "qvtool" / "qvtool.nuspec"));
}

TEST_F(PackageExecutors, ScoopAndScriptFormsAreUnsupportedWithoutTheScriptShell) {
  // Wine's powershell.exe stub, replaced by a script: never started.
  const fs::path shell = fs::path(std::getenv("WINEPREFIX")) / "drive_c" / "windows" / "system32" /
                         "WindowsPowerShell" / "v1.0" / "powershell.exe";
  const auto marker = tools / "shell-ran";
  // Any start of this script leaves the marker behind, which the last check of the test looks for.
  quillvane_test::write_file(shell, "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 0\n");
  ::chmod(shell.c_str(), 0755);
  // Lays out an installed qvapp and Scoop's own scoop.ps1 under HOME; the two digests below are
  // taken over those files.
  const fs::path scoop = fs::path(std::getenv("HOME")) / "scoop";
  const auto current = scoop / "apps" / "qvapp" / "current";
  quillvane_test::write_file(current / "install.json", "{}");
  quillvane_test::write_file(current / "manifest.json", "{}");
  quillvane_test::write_file(scoop / "apps" / "scoop" / "current" / "bin" / "scoop.ps1", "#");
  contracts::ScoopUninstaller app{
      "qvapp",
      scoop,
      false,
      *inventory::package_marker_digest({current / "install.json", current / "manifest.json"}),
      *inventory::package_marker_digest(
          {scoop / "apps" / "scoop" / "current" / "bin" / "scoop.ps1"}),
      0};
  // The registration query still answers Present, although running the uninstall is unsupported.
  EXPECT_EQ(query_uninstall_registration_state(app), NativeRegistrationState::Present);
  const auto unsupported = execute_native_uninstall(app);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().kind, NativeUninstallFailureKind::Unsupported);
  EXPECT_TRUE(fs::exists(current / "install.json"));

  auto renamed = app;
  renamed.app_name = "SCOOP";
  // The same digests under another app name are reported as RegistrationChanged rather than
  // Absent.
  const auto refused = query_uninstall_registration_state(renamed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NativeUninstallFailureKind::RegistrationChanged);

  // Appx requests are unsupported for both the query and the removal.
  const contracts::AppxUninstaller packaged{"Family_x", "Family_1.0_x64__x", 0};
  const auto presence = query_uninstall_registration_state(packaged);
  const auto removal = execute_native_uninstall(packaged);
  ASSERT_FALSE(presence);
  ASSERT_FALSE(removal);
  EXPECT_EQ(presence.error().kind, NativeUninstallFailureKind::Unsupported);
  EXPECT_EQ(removal.error().kind, NativeUninstallFailureKind::Unsupported);
  EXPECT_FALSE(fs::exists(marker)) << "the prefix's powershell.exe was started";
}

} // namespace

namespace {

// Chocolatey's exit codes pass through unchanged. 105 and 194, which interpret_exit_code treats as
// restart codes only for Wine-sourced exits, are failures here with the code kept.
TEST_F(PackageExecutors, ChocolateysOwnExitCodesAreNotWinesRestartCodes) {
  for (const std::uint32_t code : {105u, 194u}) {
    write_choco("exit " + std::to_string(code));
    const auto failed = execute_native_uninstall(request());
    ASSERT_FALSE(failed) << code;
    EXPECT_EQ(failed.error().kind, NativeUninstallFailureKind::NativeFailure) << code;
    EXPECT_EQ(failed.error().native_code, code);
  }
}

TEST_F(PackageExecutors, AsRootAChocoOthersOwnNeverRunsAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rights rule drops rights only as root";
  // choco owned by an unprivileged user, in a folder of its own.
  write_choco("id -u > '" + (tools / "uid").string() + "'");
  // With tools owned by an unprivileged user, root's run of choco records that user's id, so the
  // stub ran with its owner's rights; the run's own result is not checked, only the recorded id.
  quillvane_test::give_to_unprivileged_user(tools);
  (void)execute_native_uninstall(request());
  std::ifstream uid_file(tools / "uid");
  std::string uid;
  uid_file >> uid;
  EXPECT_EQ(uid, std::to_string(quillvane_test::kUnprivilegedId));

  // Root's choco in a folder its group may write: refused before it starts.
  fs::remove(tools / "uid");
  write_choco("id -u > '" + (tools / "uid").string() + "'");
  ::chown((tools / "choco").c_str(), 0, 0);
  ::chown(tools.c_str(), 0, 0);
  ::chmod(tools.c_str(), 0775);
  // choco and its folder now belong to root, but the folder is group-writable (0775), so the run
  // is refused with native code 5 and the stub never writes uid.
  const auto refused = execute_native_uninstall(request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NativeUninstallFailureKind::NativeFailure);
  EXPECT_EQ(refused.error().native_code, 5u);
  EXPECT_FALSE(fs::exists(tools / "uid"));
}

} // namespace
