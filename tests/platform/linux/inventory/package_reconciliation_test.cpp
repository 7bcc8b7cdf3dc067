// Merging package-source facts into the application map.
#include "platform/linux/inventory/package_reconciliation.hpp"
#include "tests/support/temp_tree.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillvane_platform::linux_host::inventory;
namespace contracts = quillvane_platform::contracts;
namespace fs = std::filesystem;
using contracts::ApplicationSourceKind;

// Builds a registry-sourced record whose only identifier is its name and whose only source
// identity is the registry key.
contracts::InstalledApplication record(std::string key, std::string name,
                                       std::optional<std::string> version) {
  contracts::InstalledApplication app;
  app.id = "windows-registry:" + key;
  app.name = std::move(name);
  app.version = std::move(version);
  app.identifiers = {app.name};
  app.source_identities = {{ApplicationSourceKind::WindowsRegistry, key}};
  return app;
}

// Only Steam and Scoop facts are marked to become records of their own when nothing matches.
contracts::PackageSourceFact fact(ApplicationSourceKind source, std::string id, std::string name,
                                  std::optional<std::string> version) {
  contracts::PackageSourceFact f;
  f.source = source;
  f.package_id = std::move(id);
  f.display_name = std::move(name);
  f.version = std::move(version);
  f.surface_when_unmatched =
      source == ApplicationSourceKind::Steam || source == ApplicationSourceKind::Scoop;
  return f;
}

TEST(PackageReconciliation, MatchersInOrder) {
  ApplicationMap map;
  // Git already holds the winget identity Git.Git, so the winget fact below matches it by
  // identity.
  auto git = record("machine:git", "Git", "2.43");
  git.source_identities.push_back({ApplicationSourceKind::Winget, "Git.Git"});
  map.emplace("machine:git", git);
  map.emplace("machine:vendor", record("machine:vendor", "Vendor Application", "1.2"));
  map.emplace("machine:same", record("machine:same", "Same", "1.0"));
  const fs::path folder = quillvane_test::make_temp_dir("steam-game");
  auto located = record("machine:game", "Game", std::nullopt);
  located.install_location = folder;
  map.emplace("machine:game", located);

  auto steam = fact(ApplicationSourceKind::Steam, "730", "Counter", std::nullopt);
  // The trailing "." must not stop the location match, because paths are compared by their
  // canonical key.
  steam.install_location = folder / "."; // the same place, written otherwise
  steam.size_bytes = 99;
  auto scoop = fact(ApplicationSourceKind::Scoop, "current-user:same", "Same", "1.0");
  auto choco_named = fact(ApplicationSourceKind::Chocolatey, "same", "Same", "1.0");
  auto unmarked = fact(ApplicationSourceKind::Chocolatey, "lonely", "lonely", "3");
  // The map starts with four records. Of the facts, only the Scoop one adds a record.
  reconcile_package_sources(
      map, {scoop, steam, choco_named, unmarked,
            fact(ApplicationSourceKind::Winget, "Git.Git", "Git.Git", "9"),
            fact(ApplicationSourceKind::Winget, "Vendor.App", "Vendor.App", " 1.2 "),
            fact(ApplicationSourceKind::Winget, "Foo.Bar", "Foo.Bar", "1.0")});

  // Scoop never matches by name and version: a record of its own.
  ASSERT_TRUE(map.contains("package-source:scoop:current-user:same"));
  EXPECT_EQ(map.at("package-source:scoop:current-user:same").id, "windows-scoop:current-user:same");
  // Steam by location.
  const auto& game = map.at("machine:game");
  // The Steam fact's size replaces the record's, and its identity is appended.
  EXPECT_EQ(game.estimated_size_bytes, 99u);
  EXPECT_EQ(game.source_identities.back(),
            (contracts::ApplicationSourceIdentity{ApplicationSourceKind::Steam, "730"}));
  // Chocolatey by name and version: only the size, date and version may change.
  EXPECT_EQ(map.at("machine:same").source_identities.size(), 1u);
  // An unmarked, unmatched Chocolatey fact is only counted.
  EXPECT_FALSE(map.contains("package-source:chocolatey:lonely"));
  // winget by identity keeps the record's own version; by name tokens it adds its identity.
  EXPECT_EQ(map.at("machine:git").version, "2.43");
  EXPECT_EQ(map.at("machine:git").source_identities.size(), 2u);
  const auto& vendor = map.at("machine:vendor");
  // "Vendor.App" matches "Vendor Application" through the token Vendor, so both its identity and
  // its identifier are appended.
  EXPECT_EQ(vendor.source_identities.back(),
            (contracts::ApplicationSourceIdentity{ApplicationSourceKind::Winget, "Vendor.App"}));
  EXPECT_EQ(vendor.identifiers.back(), "Vendor.App");
  EXPECT_EQ(map.size(), 5u); // Foo.Bar has no token of four letters
}

TEST(PackageReconciliation, AnIdentityHeldTwiceGivesWay) {
  ApplicationMap map;
  // Both records hold Steam identity 10.
  for (const char* key : {"machine:a", "machine:b"}) {
    auto app = record(key, key, std::nullopt);
    app.source_identities.push_back({ApplicationSourceKind::Steam, "10"});
    map.emplace(key, app);
  }
  // With two holders the identity fits neither, so the Steam fact surfaces as a record of its own.
  reconcile_package_sources(map, {fact(ApplicationSourceKind::Steam, "10", "Ten", std::nullopt)});
  EXPECT_TRUE(map.contains("package-source:steam:10"));
}

TEST(PackageReconciliation, CanonicalPathKeys) {
  const fs::path folder = quillvane_test::make_temp_dir("Place");
  fs::create_directory_symlink(folder, folder.parent_path() / "alias");
  // An existing folder and a symlink to it give the same key.
  EXPECT_EQ(canonical_path_key(folder), canonical_path_key(folder.parent_path() / "alias"));
  // For missing paths, a trailing separator, backslashes and letter case do not change the key.
  // Different final names still differ.
  EXPECT_EQ(canonical_path_key("/missing/Path/"), canonical_path_key("/MISSING\\path"));
  EXPECT_NE(canonical_path_key("/missing/a"), canonical_path_key("/missing/b"));
}

} // namespace
