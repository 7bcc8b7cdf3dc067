// The catalog's cache by revision, its fallbacks and lookups, and the process
// snapshot's name matching.
#include "core/applications/catalog.hpp"
#include "platform/support/blake3.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillvane_core::applications::catalog;
using quillvane_core::shared::CancellationToken;
using quillvane_platform::PlatformError;
namespace contracts = quillvane_platform::contracts;

// The id is built from the name before the name is moved into the struct; swapping these two lines
// would leave the id without its name.
contracts::InstalledApplication application(std::string name, std::optional<std::string> version,
                                            std::vector<std::string> identifiers = {}) {
  contracts::InstalledApplication app;
  app.id = "windows-registry:machine:" + name;
  app.name = std::move(name);
  app.version = std::move(version);
  app.identifiers = std::move(identifiers);
  return app;
}

// file_index holds the number passed as inode.
contracts::ExecutableIdentity identity_of(const char* path, std::uint64_t inode) {
  contracts::ExecutableIdentity identity;
  identity.path = path;
  identity.file_index = inode;
  return identity;
}

// The inventory holds a name padded with spaces, two applications that differ only in case and
// version, an identifier list that repeats its own name, and two docker tools differing only in
// case; every complete flag is set.
SystemInventory sample_inventory() {
  SystemInventory inventory;
  inventory.applications = {application("  Google Chrome ", "120.0"),
                            application("Tool", "1.2", {"tool.app", "Tool"}),
                            application("tool", "1.2.0")};
  inventory.tools = {{"docker.exe", identity_of("/usr/bin/docker", 1)},
                     {"conda.exe", identity_of("/opt/conda/bin/conda", 2)},
                     {"DOCKER.exe", identity_of("/usr/local/bin/docker", 3)}};
  inventory.file_systems = {"ext4"};
  inventory.capabilities = {"Steam"};
  inventory.system_version = "Microsoft Windows 7 7601";
  inventory.applications_complete = inventory.tools_complete = true;
  inventory.file_systems_complete = inventory.capabilities_complete = true;
  return inventory;
}

// A source that counts its calls and answers what the test sets.
struct FakeSource {
  std::optional<std::string> revision = "rev-1";
  std::optional<SystemInventory> inventory = sample_inventory();
  int revision_calls = 0;
  int capture_calls = 0;

  InventorySource source() {
    InventorySource result;
    result.revision =
        [this](const std::function<bool()>&) -> quillvane_platform::PlatformResult<std::string> {
      ++revision_calls;
      // An unset revision makes the revision function fail, and an unset inventory makes capture
      // fail.
      if (!revision)
        return std::unexpected(PlatformError{"windows_inventory_revision_failed error=x"});
      return *revision;
    };
    result.capture =
        [this](
            const std::function<bool()>&) -> quillvane_platform::PlatformResult<SystemInventory> {
      ++capture_calls;
      if (!inventory)
        return std::unexpected(PlatformError{"windows_application_registry_unavailable"});
      return *inventory;
    };
    return result;
  }
};

// The inventory cache is process-wide, so it is cleared before and after each test to keep tests
// from seeing each other's entries.
class CatalogCache : public ::testing::Test {
protected:
  void SetUp() override { clear_inventory_cache(); }
  void TearDown() override { clear_inventory_cache(); }
  FakeSource fake;
  CancellationToken token;
};

// The revision is asked on each call, but capture runs only when the revision differs from the
// cached one.
TEST_F(CatalogCache, AnswersFromTheCacheWhileTheRevisionHolds) {
  const auto first = capture_application_catalog_cancellable(token, fake.source());
  const auto second = capture_application_catalog_cancellable(token, fake.source());
  EXPECT_EQ(fake.capture_calls, 1);
  EXPECT_EQ(fake.revision_calls, 2);
  EXPECT_EQ(second.revision, "rev-1");
  EXPECT_TRUE(second.catalog.system_complete);
  EXPECT_EQ(second.catalog.applications, first.catalog.applications);

  fake.revision = "rev-2";
  fake.inventory->applications.push_back(application("New", std::nullopt));
  const auto third = capture_application_catalog_cancellable(token, fake.source());
  EXPECT_EQ(fake.capture_calls, 2);
  // 3 sample applications plus "New" make 4.
  EXPECT_EQ(third.catalog.application_count, 4u);
  EXPECT_EQ(third.revision, "rev-2");
}

// With no revision nothing is cached: every call captures, and setting a revision afterwards still
// forces a capture.
TEST_F(CatalogCache, UnknownRevisionCapturesEveryTimeAndStoresNothing) {
  fake.revision.reset();
  capture_application_catalog_cancellable(token, fake.source());
  const auto second = capture_application_catalog_cancellable(token, fake.source());
  EXPECT_EQ(fake.capture_calls, 2);
  EXPECT_FALSE(second.revision);
  EXPECT_TRUE(second.catalog.system_complete);
  fake.revision = "rev-1";
  capture_application_catalog_cancellable(token, fake.source());
  EXPECT_EQ(fake.capture_calls, 3); // nothing was cached meanwhile
}

// A failed capture with nothing cached answers an empty catalog with every complete flag false and
// logs one event whose text carries a digest of the error.
TEST_F(CatalogCache, FailedCaptureFallsBackToTheLastInventory) {
  quillvane_test::LogCapture log;
  fake.inventory.reset();
  const auto empty = capture_application_catalog_cancellable(token, fake.source());
  EXPECT_EQ(empty.catalog.application_count, 0u);
  EXPECT_FALSE(empty.catalog.system_complete || empty.catalog.applications_complete ||
               empty.catalog.tools_complete || empty.catalog.file_systems_complete ||
               empty.catalog.capabilities_complete);
  ASSERT_EQ(log.events("application_inventory_capture_failed").size(), 1u);
  EXPECT_NE(log.events("application_inventory_capture_failed")[0].text.find(
                "error_digest=" + quillvane_platform::support::error_digest(
                                      "windows_application_registry_unavailable")),
            std::string::npos);

  fake.inventory = sample_inventory();
  capture_application_catalog_cancellable(token, fake.source());
  fake.inventory.reset();
  fake.revision = "rev-2";
  // After one success at rev-1, a failed capture at rev-2 answers the cached 3 applications with
  // system_complete false, applications_complete kept, and no revision.
  const auto stale = capture_application_catalog_cancellable(token, fake.source());
  EXPECT_EQ(stale.catalog.application_count, 3u);
  EXPECT_FALSE(stale.catalog.system_complete);
  EXPECT_TRUE(stale.catalog.applications_complete);
  EXPECT_FALSE(stale.revision);
}

// A cancelled token stops the call before either source function runs, and nothing is logged as a
// failure.
TEST_F(CatalogCache, CancelledTokenAsksNothing) {
  quillvane_test::LogCapture log;
  token.cancel();
  const auto result = capture_application_catalog_cancellable(token, fake.source());
  EXPECT_EQ(fake.revision_calls + fake.capture_calls, 0);
  EXPECT_EQ(result.catalog.application_count, 0u);
  EXPECT_FALSE(result.catalog.system_complete);
  EXPECT_TRUE(log.events("application_inventory_capture_failed").empty());
}

TEST(CatalogLookups, NormalisedKeysVersionsAndTools) {
  const auto catalog = build_application_catalog(sample_inventory(), true);
  // Names are trimmed and lowercased into keys.
  EXPECT_TRUE(catalog.application_names.contains("google chrome"));
  // "Tool" and "tool" share the key "tool", with versions in insertion order; 1.2 appears once
  // although the name and its identifier "Tool" both map there.
  EXPECT_EQ(catalog.application_versions.at("tool"), (std::vector<std::string>{"1.2", "1.2.0"}));
  EXPECT_EQ(catalog.application_versions.at("tool.app"), (std::vector<std::string>{"1.2"}));
  EXPECT_FALSE(catalog.application_versions.contains("absent"));
  EXPECT_TRUE(catalog.tool_names.contains("docker.exe"));
  EXPECT_TRUE(catalog.file_systems.contains("ext4"));
  EXPECT_TRUE(catalog.capabilities.contains("steam"));
  // The later of two tools that normalise alike wins.
  EXPECT_EQ(catalog.tools.at("docker.exe").path, "/usr/local/bin/docker");
  EXPECT_EQ(catalog.tools.at("conda.exe").file_index, 2u);
}

TEST(ProcessNames, VariantsAndMatching) {
  EXPECT_EQ(process_name_variants("C:\\Apps\\Code.EXE"),
            (std::vector<std::string>{"code.exe", "code"}));
  EXPECT_EQ(process_name_variants("/Applications/X.app"), (std::vector<std::string>{"x.app", "x"}));
  // Variants are the lowercased file name, then that name without its extension; ".exe" therefore
  // yields an empty second variant.
  EXPECT_EQ(process_name_variants(".exe"), (std::vector<std::string>{".exe", ""}));
  // A trailing slash leaves an empty file name and only that one variant.
  EXPECT_EQ(process_name_variants("/usr/bin/"), (std::vector<std::string>{""}));

  const auto snapshot =
      build_process_snapshot({"/prefix/drive_c/Program Files/App/App.EXE", "/usr/bin/code",
                              "/usr/bin/code", "/opt/Code/Code.exe"});
  // The repeated /usr/bin/code is counted, giving 4.
  EXPECT_EQ(snapshot.process_count, 4u);
  // Queried names are matched without regard to case, with or without extension, and with a
  // directory part stripped.
  for (const char* name : {"app", "App.exe", "c:/x/app.exe"}) {
    EXPECT_TRUE(process_snapshot_contains_any(snapshot, {name})) << name;
  }
  EXPECT_FALSE(process_snapshot_contains_any(snapshot, {"other"}));
  // Matching requested names come back in request order with their own spelling, so "Code" and
  // "code" both appear.
  EXPECT_EQ(running_executable_names(snapshot, {"Code", "none", "code"}),
            (std::vector<std::string>{"Code", "code"}));
  // Names that normalise alike yield one key, in the first spelling given.
  EXPECT_EQ(sorted_identity_keys(snapshot, {"Code", "code"}, {}),
            (std::vector<std::string>{"Code"}));
  // A path is matched without regard to case and answered as its lowercased file name; a path with
  // no running process is left out.
  EXPECT_EQ(sorted_identity_keys(snapshot, {}, {"/opt/code/code.exe", "/opt/other.exe"}),
            (std::vector<std::string>{"code.exe"}));
}

} // namespace
