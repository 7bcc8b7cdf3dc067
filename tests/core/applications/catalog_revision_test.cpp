// The catalog over the real platform source: a machine without a Wine prefix
// has an inventory with no registry applications, and the cached inventory
// is captured again after a PATH change, an in-place tool update and a
// registry change.
#include "core/applications/catalog.hpp"
#include "tests/support/temp_tree.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace quillvane_core::applications::catalog;
namespace fs = std::filesystem;

struct PathGuard {
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ~PathGuard() { ::setenv("PATH", saved.c_str(), 1); }
};

void stub(const fs::path& path, std::string_view body) {
  quillvane_test::write_file(path, body);
  ::chmod(path.c_str(), 0755);
}

TEST(CatalogRevision, CapturesAgainAfterAPathChangeAndAnInPlaceToolUpdate) {
  PathGuard guard;
  clear_inventory_cache();
  const fs::path a = quillvane_test::make_temp_dir("a");
  const fs::path b = quillvane_test::make_temp_dir("b");
  stub(a / "docker", "#!/bin/sh\nexit 0\n");
  stub(b / "conda", "#!/bin/sh\nexit 0\n");
  ::setenv("PATH", a.c_str(), 1);

  int captures = 0;
  auto source = platform_inventory_source();
  auto real_capture = source.capture;
  source.capture = [&](const std::function<bool()>& check) {
    ++captures;
    return real_capture(check);
  };
  quillvane_core::shared::CancellationToken token;
  auto first = capture_application_catalog_cancellable(token, source);
  ASSERT_TRUE(first.revision);
  EXPECT_TRUE(first.catalog.system_complete);
  EXPECT_TRUE(first.catalog.applications_complete); // empty hives open
  EXPECT_EQ(first.catalog.application_count, 0u);
  EXPECT_EQ(first.catalog.tools.at("docker.exe").path, a / "docker");

  auto second = capture_application_catalog_cancellable(token, source);
  EXPECT_EQ(captures, 1);
  EXPECT_EQ(second.revision, first.revision);

  ::setenv("PATH", (a.string() + ":" + b.string()).c_str(), 1);
  auto widened = capture_application_catalog_cancellable(token, source);
  EXPECT_EQ(captures, 2);
  EXPECT_TRUE(widened.catalog.tool_names.contains("conda.exe"));

  // The same size, a new modification time: an update in place.
  stub(a / "docker", "#!/bin/sh\nexit 1\n");
  quillvane_test::set_mtime(a / "docker", 2'000'000'000);
  auto updated = capture_application_catalog_cancellable(token, source);
  EXPECT_EQ(captures, 3);
  EXPECT_NE(updated.revision, widened.revision);
  EXPECT_EQ(updated.catalog.tools.at("docker.exe").modified, 2'000'000'000LL * 1'000'000'000LL);

  // An application registered in the prefix.
  quillvane_test::write_file(
      fs::path(std::getenv("WINEPREFIX")) / "system.reg",
      "WINE REGISTRY Version 2\n\n"
      "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\App] "
      "1700000000\n\"DisplayName\"=\"App\"\n");
  auto registered = capture_application_catalog_cancellable(token, source);
  EXPECT_EQ(captures, 4);
  EXPECT_TRUE(registered.catalog.application_names.contains("app"));
  capture_application_catalog_cancellable(token, source);
  EXPECT_EQ(captures, 4);

  clear_inventory_cache();
}

} // namespace
