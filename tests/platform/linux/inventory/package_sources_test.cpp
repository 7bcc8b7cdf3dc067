// The package-source scan over real folders (Scoop, Steam) and stub package
// managers on PATH (choco, winget), the documents' readers and the revision.
#include "platform/linux/inventory/package_documents.hpp"
#include "platform/linux/inventory/package_evidence.hpp"
#include "platform/linux/inventory/package_sources.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_tree.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <ranges>
#include <sys/stat.h>

namespace {

using namespace quillvane_platform::linux_host::inventory;
namespace contracts = quillvane_platform::contracts;
namespace fs = std::filesystem;
using contracts::ApplicationSourceKind;

// Sets environment variables for one test and restores them on destruction. Restoring in reverse
// order means a variable set twice ends with the value it had before the first set.
struct EnvGuard {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    for (auto& it : std::ranges::reverse_view(saved)) {
      if (it.second)
        ::setenv(it.first.c_str(), it.second->c_str(), 1);
      else
        ::unsetenv(it.first.c_str());
    }
  }
};

// Writes a stub script and marks it 0755 so it can be found and run through PATH.
void executable(const fs::path& path, std::string_view script) {
  quillvane_test::write_file(path, script);
  ::chmod(path.c_str(), 0755);
}

// Collects pointers into inventory.facts, valid only while that inventory lives unchanged.
std::vector<const contracts::PackageSourceFact*>
facts_of(const contracts::PackageSourceInventory& inventory, ApplicationSourceKind source) {
  std::vector<const contracts::PackageSourceFact*> found;
  for (const auto& fact : inventory.facts) {
    if (fact.source == source) found.push_back(&fact);
  }
  return found;
}

class PackageSources : public ::testing::Test {
protected:
  EnvGuard env;
  fs::path home = std::getenv("HOME");
  fs::path bin = quillvane_test::make_temp_dir("bin");
  void SetUp() override {
    // PATH puts the temp bin folder first, so stub choco and winget scripts are found before any
    // others. /usr/bin and /bin keep the tools the stubs call.
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
    // SCOOP_GLOBAL points at a folder the tests never create, so only the per-user Scoop root can
    // hold apps.
    env.set("SCOOP_GLOBAL", (home / "no-global-scoop").string());
  }
  fs::path steam() { return home / ".local" / "share" / "Steam"; }
  void manifest(const fs::path& library, const std::string& name, const std::string& body) {
    quillvane_test::write_file(library / "steamapps" / name, body);
  }
};

TEST_F(PackageSources, NothingInstalledIsCompleteAndEmpty) {
  // With no Scoop, Steam, choco or winget present, nothing is detected and the scan counts as
  // complete.
  const auto result = scan_package_sources({});
  EXPECT_TRUE(result.facts.empty());
  EXPECT_TRUE(result.detected_sources.empty());
  EXPECT_TRUE(result.complete);
}

TEST_F(PackageSources, SteamManifestsRefuseHostileInstallFolders) {
  const fs::path second = home / "Games";
  // There are two libraries: the Steam folder itself and a second one whose key is written PATH,
  // which still matches.
  quillvane_test::write_file(steam() / "steamapps" / "libraryfolders.vdf",
                             "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" +
                                 steam().string() + "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"PATH\"\t\t\"" +
                                 second.string() + "\"\n\t}\n}\n");
  // SizeOnDisk "+42" is read as 42, and LastUpdated seconds become 1700000000 × 1000 milliseconds.
  manifest(steam(), "appmanifest_730.acf",
           "\"AppState\"\n{"
           "\n\t\"appid\"\t\t\"730\"\n\t\"name\"\t\t\"Game\"\n\t\"installdir\"\t\t\"Game Dir\"\n"
           "\t\"SizeOnDisk\"\t\t\"+42\"\n\t\"LastUpdated\"\t\t\"1700000000\"\n}\n");
  // Only manifests named exactly appmanifest_<id>.acf in lower case are read, so these two are
  // ignored.
  manifest(steam(), "AppManifest_1.acf",
           "\"appid\" \"1\"\n\"name\" \"x\"\n\"installdir\" \"x\"\n"); // wrong case
  manifest(steam(), "appmanifest_2.ACF", "\"appid\" \"2\"\n\"name\" \"x\"\n\"installdir\" \"x\"\n");
  // Each install folder here is empty, a dot name, or holds a separator or a drive prefix, so
  // manifests 10 to 16 are refused and the scan is marked incomplete.
  const char* hostile[] = {"", ".", "..", "a/b", "a\\b", "C:evil", "../../.."};
  int index = 10;
  for (const char* dir : hostile) {
    manifest(second, "appmanifest_" + std::to_string(index) + ".acf",
             R"("appid" ")" + std::to_string(index) +
                 "\"\n\"name\" \"Hostile\"\n\"installdir\" \"" + dir + "\"\n");
    ++index;
  }
  // A negative size becomes 0, and a LastUpdated too large for 64 bits leaves the time unset.
  manifest(
      second, "appmanifest_99.acf",
      "\"appid\" \"99\"\n\"name\" \"Second\"\n\"installdir\" \"Second\"\n\"SizeOnDisk\" \"-5\"\n"
      "\"LastUpdated\" \"99999999999999999999\"\n");
  const auto result = scan_package_sources({});
  EXPECT_EQ(result.detected_sources, (std::vector<std::string>{"steam"}));
  EXPECT_FALSE(result.complete); // the hostile manifests
  const auto steam_facts = facts_of(result, ApplicationSourceKind::Steam);
  ASSERT_EQ(steam_facts.size(), 2u);
  // Fact order is not fixed, so the two facts are told apart by id.
  const auto* game = steam_facts[0]->package_id == "730" ? steam_facts[0] : steam_facts[1];
  const auto* other = steam_facts[0]->package_id == "730" ? steam_facts[1] : steam_facts[0];
  EXPECT_EQ(game->display_name, "Game");
  // The install folder is <library>/steamapps/common/<installdir>.
  EXPECT_EQ(game->install_location, steam() / "steamapps" / "common" / "Game Dir");
  EXPECT_EQ(game->size_bytes, 42u);
  EXPECT_EQ(game->modified_at_ms, 1700000000000u);
  EXPECT_TRUE(game->surface_when_unmatched);
  EXPECT_EQ(other->install_location, second / "steamapps" / "common" / "Second");
  EXPECT_EQ(other->size_bytes, 0u);
  EXPECT_EQ(other->modified_at_ms, std::nullopt); // not a 64-bit number
}

TEST_F(PackageSources, ScoopAppsVersionsAndUninstallers) {
  const fs::path root = home / "scoop";
  const fs::path apps = root / "apps";
  // apps/scoop is Scoop itself. It is reported, but it gets no uninstaller.
  quillvane_test::write_file(apps / "scoop" / "current" / "bin" / "scoop.ps1", "# scoop");
  // install.json holds a numeric version, while the text version 2.43.0 comes from manifest.json.
  quillvane_test::write_file(apps / "git" / "current" / "install.json", "{\"version\": 7}");
  quillvane_test::write_file(apps / "git" / "current" / "manifest.json",
                             R"({"version": "2.43.0"})");
  fs::create_directories(apps / "jq" / "1.7");
  // jq's current is a relative symlink to 1.7.
  fs::create_directory_symlink("1.7", apps / "jq" / "current");
  quillvane_test::write_file(apps / "plain" / "current" / "manifest.json", "{}");
  // A plain file among the apps gives no fact, which leaves four.
  quillvane_test::write_file(apps / "not-a-folder", "x");
  const auto result = scan_package_sources({});
  EXPECT_EQ(result.detected_sources, (std::vector<std::string>{"scoop"}));
  EXPECT_TRUE(result.complete);
  std::map<std::string, const contracts::PackageSourceFact*> by_id;
  for (const auto* fact : facts_of(result, ApplicationSourceKind::Scoop))
    by_id[fact->package_id] = fact;
  ASSERT_EQ(by_id.size(), 4u);
  const auto& git = *by_id.at("current-user:git");
  EXPECT_EQ(git.version, "2.43.0");
  ASSERT_TRUE(git.uninstaller);
  const auto& scoop = std::get<contracts::ScoopUninstaller>(*git.uninstaller);
  // The marker digests install.json and then manifest.json, in that order.
  EXPECT_EQ(scoop.app_marker, package_marker_digest({apps / "git" / "current" / "install.json",
                                                     apps / "git" / "current" / "manifest.json"}));
  EXPECT_EQ(by_id.at("current-user:jq")->version, "1.7"); // the folder `current` resolves to
  EXPECT_FALSE(by_id.at("current-user:jq")->uninstaller); // no documents, no marker
  EXPECT_EQ(by_id.at("current-user:plain")->version, std::nullopt); // `current` is a plain folder
  EXPECT_FALSE(by_id.at("current-user:scoop")->uninstaller);        // Scoop itself
}

TEST_F(PackageSources, ScoopBudgetHoldsExactlyItsEntries) {
  const fs::path apps = home / "scoop" / "apps";
  fs::create_directories(apps);
  // The budget counts entries, not only folders. Exactly kPackageSourceEntryBudget files fit, and
  // one more marks the scan incomplete.
  for (std::uint64_t i = 0; i < kPackageSourceEntryBudget; ++i) {
    quillvane_test::write_file(apps / ("f" + std::to_string(i)), "");
  }
  EXPECT_TRUE(scan_package_sources({}).complete);
  quillvane_test::write_file(apps / "one-more", "");
  EXPECT_FALSE(scan_package_sources({}).complete);
}

TEST_F(PackageSources, ChocolateyThroughItsListCommand) {
  const fs::path root = home / "choco-root";
  env.set("ProgramData", home.string()); // not used: the root comes from the prefix's ProgramData
  // The library lies under the prefix's drive_c, not under the ProgramData variable.
  const fs::path lib = std::getenv("WINEPREFIX") / fs::path("drive_c/ProgramData/chocolatey/lib");
  quillvane_test::write_file(lib / "git" / "git.nuspec",
                             "<package><dependencies><dependency id=\"Git.Install\" "
                             "version=\"1\"/></dependencies></package>");
  // git.install's nuspec lists nothing. git's nuspec lists Git.Install, which later keeps
  // git.install from surfacing alone.
  quillvane_test::write_file(lib / "git.install" / "git.install.nuspec", "<package/>");
  // The stub answers only the exact argument list. Its first line ends in CR LF, git.install's
  // version holds a bar, and the remaining lines are malformed or unsafe names.
  executable(bin / "choco",
             "#!/bin/sh\n[ \"$1 $2 $3\" = \"list --limit-output --no-color\" ] || exit 3\n"
             "printf "
             "'chocolatey|2.0\\r\\ngit|2.43.0\\ngit.install|2.43.0|x\\nfoo.extension|1\\nnobar\\n|"
             "1\\n../../etc|1\\n'\n");
  auto result = scan_package_sources({});
  EXPECT_EQ(result.detected_sources, (std::vector<std::string>{"chocolatey"}));
  EXPECT_FALSE(result.complete); // the name that cannot be a package folder
  const auto facts = facts_of(result, ApplicationSourceKind::Chocolatey);
  // Of all the lines, only git and git.install give facts, in output order.
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0]->package_id, "git");
  EXPECT_EQ(facts[0]->install_location, lib / "git");
  EXPECT_TRUE(facts[0]->surface_when_unmatched);
  ASSERT_TRUE(facts[0]->uninstaller);
  // Chocolatey's marker digests the package's nuspec.
  EXPECT_EQ(std::get<contracts::ChocolateyUninstaller>(*facts[0]->uninstaller).marker,
            package_marker_digest({lib / "git" / "git.nuspec"}));
  // Everything after the first bar is the version, so "2.43.0|x" stays whole.
  EXPECT_EQ(facts[1]->version, "2.43.0|x");
  EXPECT_FALSE(facts[1]->surface_when_unmatched); // git depends on it

  // A choco that exits with an error still counts as detected, but it gives no facts and leaves
  // the scan incomplete.
  executable(bin / "choco", "#!/bin/sh\nexit 1\n");
  result = scan_package_sources({});
  EXPECT_TRUE(facts_of(result, ApplicationSourceKind::Chocolatey).empty());
  EXPECT_EQ(result.detected_sources, (std::vector<std::string>{"chocolatey"}));
  EXPECT_FALSE(result.complete);

  // An output flood past the 2 MiB cap ends the step the same way.
  executable(bin / "choco", "#!/bin/sh\nhead -c 3000000 /dev/zero | tr '\\0' 'x'\n");
  // 3,000,000 bytes are past the 2 MiB cap of 2,097,152 bytes.
  result = scan_package_sources({});
  EXPECT_TRUE(facts_of(result, ApplicationSourceKind::Chocolatey).empty());
  EXPECT_FALSE(result.complete);
}

TEST_F(PackageSources, WingetExportLivesInAPrivateFolderThatIsRemoved) {
  const fs::path runtime = quillvane_test::make_temp_dir("runtime");
  const fs::path seen = home / "seen-path";
  // The stub records the export path it got as $3, then writes JSON there. The JSON holds one
  // padded identifier, one blank version, one blank identifier and an unknown top-level field.
  executable(bin / "winget",
             "#!/bin/sh\n[ \"$1\" = export ] || exit 3\nprintf '%s' \"$3\" > '" + seen.string() +
                 "'\ncat > \"$3\" <<'EOF'\n{\"Sources\":[{\"Packages\":[{\"PackageIdentifier\":\" "
                 "Git.Git \",\"Version\":\" 2.43 \"},"
                 "{\"PackageIdentifier\":\"Blank.Version\",\"Version\":\"  "
                 "\"},{\"PackageIdentifier\":\"   \"}]}],\"Extra\":1}\nEOF\n");
  const auto result = scan_package_sources({}, runtime);
  const auto facts = facts_of(result, ApplicationSourceKind::Winget);
  ASSERT_EQ(facts.size(), 2u);
  // The identifier is trimmed, but the version keeps its spaces. A version of only spaces is left
  // unset.
  EXPECT_EQ(facts[0]->package_id, "Git.Git");
  EXPECT_EQ(facts[0]->version, " 2.43 ");
  EXPECT_EQ(facts[1]->version, std::nullopt);
  // winget facts are not marked to surface when unmatched.
  EXPECT_FALSE(facts[0]->surface_when_unmatched);
  EXPECT_FALSE(result.complete); // the blank identifier
  std::ifstream in(seen);
  std::string written((std::istreambuf_iterator<char>(in)), {});
  const fs::path export_path(written);
  // The export file sits in a folder of its own inside the runtime folder, and that folder is gone
  // once the scan returns.
  EXPECT_EQ(export_path.parent_path().parent_path(), runtime);
  EXPECT_TRUE(export_path.filename().string().starts_with("quillvane-winget-export-"));
  EXPECT_FALSE(fs::exists(export_path.parent_path()));
  EXPECT_TRUE(fs::is_empty(runtime));
}

TEST_F(PackageSources, WingetThatHangsTimesOutAndLeavesNothing) {
  const fs::path runtime = quillvane_test::make_temp_dir("runtime");
  // The stub writes a valid export and then hangs. The scan stops waiting, so the export is never
  // read.
  executable(bin / "winget", "#!/bin/sh\necho '{}' > \"$3\"\nexec sleep 60\n");
  const auto result = scan_package_sources({}, runtime);
  EXPECT_TRUE(facts_of(result, ApplicationSourceKind::Winget).empty());
  EXPECT_FALSE(result.complete);
  // The private export folder is removed even after the timeout.
  EXPECT_TRUE(fs::is_empty(runtime));
}

TEST_F(PackageSources, CancellationBeforeALaterStepKeepsEarlierFacts) {
  quillvane_test::write_file(home / "scoop" / "apps" / "git" / "current" / "manifest.json", "{}");
  executable(bin / "choco", "#!/bin/sh\necho 'git|1'\n");
  // Counts the cancel questions; the fourth one answers true.
  int asked = 0;
  // Scoop asks once per root (two of them) and once per entry; the Steam step comes next.
  const auto result = scan_package_sources([&] { return ++asked > 3; });
  // Two roots plus one entry make three questions, all answered false, so the Scoop fact is kept.
  // choco's step never runs.
  EXPECT_EQ(facts_of(result, ApplicationSourceKind::Scoop).size(), 1u);
  EXPECT_TRUE(facts_of(result, ApplicationSourceKind::Chocolatey).empty());
  EXPECT_FALSE(result.complete);
}

TEST_F(PackageSources, RevisionFollowsInstalls) {
  // Two calls with nothing changed give the same revision.
  const auto before = package_source_revision();
  EXPECT_EQ(package_source_revision(), before);
  // An app folder alone, with no documents in it, changes the revision.
  fs::create_directories(home / "scoop" / "apps" / "git");
  const auto scoop = package_source_revision();
  EXPECT_NE(scoop, before);
  quillvane_test::write_file(steam() / "steamapps" / "appmanifest_1.acf", "x");
  const auto game = package_source_revision();
  EXPECT_NE(game, scoop);
}

TEST(PackageDocuments, VdfLines) {
  // Escapes are returned as written: doubled backslashes are not collapsed.
  EXPECT_EQ(match_vdf_line("\t\"path\"\t\t\"D:\\\\SteamLibrary\"", "path"), "D:\\\\SteamLibrary");
  // Keys match in any letter case, but they must match whole.
  EXPECT_EQ(match_vdf_line("\"PATH\" \"x\"", "path"), "x");
  EXPECT_EQ(match_vdf_line("\"paths\" \"x\"", "path"), std::nullopt);
  // A value missing its closing quote runs to the end of the line. An unquoted value gives
  // nothing.
  EXPECT_EQ(match_vdf_line("\"path\" \"open ended", "path"), "open ended");
  EXPECT_EQ(match_vdf_line("\"path\" x", "path"), std::nullopt);
  // Across CR LF lines, the first matching key wins.
  EXPECT_EQ(find_vdf_value("\"a\" \"1\"\r\n{\n\"b\" \"2\"\n\"b\" \"3\"", "b"), "2");
}

TEST(PackageDocuments, NuspecDependencies) {
  // Ids come back in lower case, from double or single quotes, whatever the attribute order.
  EXPECT_EQ(parse_nuspec_dependencies("<dependency id=\"Foo.Bar\" version=\"1\" />"),
            (std::vector<std::string>{"foo.bar"}));
  EXPECT_EQ(parse_nuspec_dependencies("<dependency version=\"1\" id='dotnet4.5'/>"),
            (std::vector<std::string>{"dotnet4.5"}));
  // An attribute that only ends in id, an id with a space, an id of 129 characters and an unclosed
  // tag each give nothing.
  EXPECT_TRUE(parse_nuspec_dependencies("<dependency xid=\"a\"/>").empty());
  EXPECT_TRUE(parse_nuspec_dependencies("<dependency id=\"a b\"/>").empty());
  EXPECT_TRUE(
      parse_nuspec_dependencies("<dependency id=\"" + std::string(129, 'a') + "\"/>").empty());
  EXPECT_TRUE(parse_nuspec_dependencies("<dependencies>").empty());
  // A bad dependency is skipped without losing the good one after it.
  EXPECT_EQ(parse_nuspec_dependencies("<dependency id=\"x y\"/><dependency id=\"ok\"/>"),
            (std::vector<std::string>{"ok"}));
}

TEST(PackageDocuments, WingetExports) {
  // An object needs exactly one Sources key and nothing after it. A leading byte-order mark is
  // refused.
  EXPECT_TRUE(parse_winget_export("{\"Sources\":[]}"));
  EXPECT_FALSE(parse_winget_export("{}"));
  EXPECT_FALSE(parse_winget_export("{\"Sources\":[],\"Sources\":[]}"));
  EXPECT_FALSE(parse_winget_export("{\"Sources\":[]} x"));
  EXPECT_FALSE(parse_winget_export("\xEF\xBB\xBF{\"Sources\":[]}"));
  // A package without an identifier fails the whole document.
  EXPECT_FALSE(parse_winget_export("{\"Sources\":[{\"Packages\":[{\"Version\":\"1\"}]}]}"));
  // The nested-array form is read by position. A package array with identifier and version is
  // accepted, and one holding only the identifier is not.
  auto arrays = parse_winget_export("[[[[[\"A.B\",null]]]]]");
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->sources[0][0].identifier, "A.B");
  EXPECT_FALSE(parse_winget_export("[[[[[\"A.B\"]]]]]"));
}

TEST(PackageDocuments, CappedReadsAndMarkers) {
  const fs::path dir = quillvane_test::make_temp_dir("docs");
  // kPackageDocumentCap admits exactly 2,097,152 bytes and refuses one more.
  quillvane_test::write_sized_file(dir / "at-cap", 2'097'152);
  quillvane_test::write_sized_file(dir / "over-cap", 2'097'153);
  EXPECT_TRUE(read_file_capped(dir / "at-cap", kPackageDocumentCap));
  EXPECT_FALSE(read_file_capped(dir / "over-cap", kPackageDocumentCap));
  quillvane_test::write_sized_file(dir / "one-mib", 1'048'576);
  quillvane_test::write_sized_file(dir / "over-mib", 1'048'577);
  // Marker inputs have their own 1 MiB cap: 1,048,576 bytes pass and 1,048,577 fail.
  EXPECT_TRUE(package_marker_digest({dir / "one-mib"}));
  EXPECT_FALSE(package_marker_digest({dir / "over-mib"}));
  quillvane_test::write_file(dir / "a.json", "same");
  quillvane_test::write_file(dir / "b.json", "same");
  // Equal contents under different names digest differently, and so does the same pair in the
  // other order, so names and order feed the digest.
  EXPECT_NE(package_marker_digest({dir / "a.json"}), package_marker_digest({dir / "b.json"}));
  EXPECT_NE(package_marker_digest({dir / "a.json", dir / "b.json"}),
            package_marker_digest({dir / "b.json", dir / "a.json"}));
  // One missing file fails the whole digest, while an empty file is accepted.
  EXPECT_FALSE(package_marker_digest({dir / "a.json", dir / "missing.json"}));
  quillvane_test::write_file(dir / "empty", "");
  EXPECT_TRUE(package_marker_digest({dir / "empty"}));
}

} // namespace

namespace {

TEST_F(PackageSources, AsRootPackageManagersOthersOwnNeverRunAsRoot) {
  // Only root drops rights, so the test is skipped for every other user.
  if (::geteuid() != 0) GTEST_SKIP() << "the rights rule drops rights only as root";
  // choco and winget owned by an unprivileged user, in a folder of its own.
  for (const char* name : {"choco", "winget"}) {
    // Each stub writes the uid it runs as into a file beside itself, then fails.
    executable(bin / name, "#!/bin/sh\nid -u > '" + (bin / name).string() + ".uid'\nexit 1\n");
  }
  // The stubs and their folder now belong to the unprivileged user.
  quillvane_test::give_to_unprivileged_user(bin);
  (void)scan_package_sources({}, quillvane_test::make_temp_dir("runtime"));
  for (const char* name : {"choco", "winget"}) {
    std::ifstream file(bin.string() + "/" + name + ".uid");
    std::string uid;
    file >> uid;
    // Each tool ran with its owner's id, not with root's.
    EXPECT_EQ(uid, std::to_string(quillvane_test::kUnprivilegedId)) << name;
  }
}

} // namespace
