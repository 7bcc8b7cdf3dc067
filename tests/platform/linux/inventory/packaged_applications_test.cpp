// Packaged applications: the record reader on recorded shell output, the merge
// into the application map, and the step itself, which finds no shell here and
// with a stub shell goes through the controlled runner.
#include "platform/linux/inventory/packaged_applications.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_tree.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace quillvane_platform::linux_host::inventory;
namespace contracts = quillvane_platform::contracts;
namespace fs = std::filesystem;

// Builds one JSON object with all eight fields the reader needs. The family name fills both the
// family and the full name, the latter with "_1.0_x64" added, so tests only vary location,
// executable and icon. Values are pasted in raw, so they must hold no quotes or backslashes.
std::string record_json(const std::string& family, const std::string& location,
                        const std::string& executable, const std::string& icon) {
  return R"({"packageFamilyName":")" + family + R"(","packageFullName":")" + family +
         R"(_1.0_x64","name":"Calc","version":"1.0","publisher":"Vendor","installLocation":")" +
         location + R"(","executable":")" + executable + R"(","icon":")" + icon + R"("})";
}

TEST(PackagedApplicationRecords, ReadsWhatTheScriptPrints) {
  // Whitespace around the array is accepted: " []\n" gives an empty list, not an error.
  EXPECT_EQ(read_packaged_application_records(" []\n")->size(), 0u);
  const auto both = read_packaged_application_records("\n" + record_json("A_x", "/a", "a.exe", "") +
                                                      "\n"); // a single object is not an array
  EXPECT_FALSE(both);
  // Object records and positional arrays of eight strings may be mixed in one list. The array's
  // second element becomes package_full_name, and a trailing "\r\n" is tolerated.
  const auto list = read_packaged_application_records(
      "[" + record_json("A_x", "/a", "a.exe", "logo.png") +
      ",[\"B_y\",\"B_y_2\",\"B\",\"2\",\"P\",\"/b\",\"\",\"\"]]\r\n");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].icon, "logo.png");
  EXPECT_EQ((*list)[1].package_full_name, "B_y_2");
  const std::string null_executable =
      R"([{"packageFamilyName":"x","packageFullName":"x","name":"x","version":"x",)"
      R"("publisher":"x","installLocation":"x","executable":null,"icon":"x"}])";
  // Every one of these must be rejected: empty text, an object with only one field, a duplicate
  // "name" key (replace(1, 0, ...) inserts it just after the opening brace), a null executable,
  // and text after the closing bracket.
  for (const std::string& bad : std::vector<std::string>{
           "",
           R"([{"packageFamilyName":"x"}])",
           "[" + record_json("A", "/a", "a", "i").replace(1, 0, R"("name":"dup",)") + "]",
           null_executable,
           "[] trailing",
       }) {
    EXPECT_FALSE(read_packaged_application_records(bad)) << bad;
  }
}

TEST(PackagedApplicationRecords, MergeKeepsExecutablesAndIconsInsideThePackage) {
  // The folder holds a 100-byte executable and a 20-byte icon, while the decoy executable sits in
  // a separate temporary folder outside it.
  const fs::path folder = quillvane_test::make_temp_dir("package");
  quillvane_test::write_sized_file(folder / "bin" / "calc.exe", 100);
  quillvane_test::write_sized_file(folder / "assets" / "logo.png", 20);
  const fs::path outside = quillvane_test::make_temp_dir("elsewhere") / "evil.exe";
  quillvane_test::write_file(outside, "MZ");

  // The registry entry lists the family name in lower case, yet the record's "Calc_8wekyb3d8bbwe"
  // is merged into it, so matching on identifiers ignores case.
  ApplicationMap map;
  contracts::InstalledApplication registered;
  registered.id = "windows-registry:current-user:calc";
  registered.name = "Calculator (registry)";
  registered.version = "0.9";
  registered.identifiers = {"calc_8wekyb3d8bbwe"};
  map.emplace("current-user:calc", registered);
  // First record: a backslash-relative executable and an icon padded with spaces. Second: an
  // absolute executable outside the folder and an icon in the parent folder. Third: an empty
  // family name.
  const std::vector<PackagedApplicationRecord> records{
      {"Calc_8wekyb3d8bbwe", "Calc_1.0_x64", "Calc", "1.0", "Vendor", folder.string(),
       "bin\\calc.exe", "  assets/logo.png "},
      {"Other_1", "Other_1_2", "Other", "", "", folder.string(), outside.string(), "..\\logo.png"},
      {"", "x", "Nameless family", "", "", folder.string(), "", ""},
  };
  apply_packaged_application_records(map, records);
  // Two entries remain: the first record merged into the registry entry, the second added as a new
  // entry, and the one with no family name dropped.
  ASSERT_EQ(map.size(), 2u);
  const auto& merged = map.at("current-user:calc");
  // Name and version already set by the registry win, while location, icon, executables, size and
  // uninstaller come from the package.
  EXPECT_EQ(merged.name, "Calculator (registry)");
  EXPECT_EQ(merged.version, "0.9");
  EXPECT_EQ(merged.install_location, folder);
  EXPECT_EQ(merged.icon_path, folder / "assets" / "logo.png");
  EXPECT_EQ(merged.executables, (std::vector<fs::path>{folder / "bin" / "calc.exe"}));
  // 100 + 20 = 120, the sum of the two files written under the folder.
  EXPECT_EQ(merged.estimated_size_bytes, 120u);
  EXPECT_EQ(std::get<contracts::AppxUninstaller>(*merged.uninstaller).package_full_name,
            "Calc_1.0_x64");
  // The package full name is appended after the existing identifier, not put in its place.
  EXPECT_EQ(merged.identifiers, (std::vector<std::string>{"calc_8wekyb3d8bbwe", "Calc_1.0_x64"}));

  // New entries are keyed "appx:" plus the lower-cased family name, with "windows-appx:" plus the
  // same as id. An empty version string leaves version unset.
  const auto& other = map.at("appx:other_1");
  EXPECT_EQ(other.id, "windows-appx:other_1");
  EXPECT_TRUE(other.executables.empty()); // an absolute executable elsewhere is not the package's
  EXPECT_EQ(other.icon_path, folder);     // a parent-folder icon falls back to the folder
  EXPECT_FALSE(other.version);
}

TEST(PackagedApplicationStep, ThePrefixsPowershellIsNeverStarted) {
  // An executable script where Wine keeps its powershell.exe stub, as another
  // user could plant it: the step answers unavailable and nothing runs.
  const fs::path shell = fs::path(std::getenv("WINEPREFIX")) / "drive_c" / "windows" / "system32" /
                         "WindowsPowerShell" / "v1.0" / "powershell.exe";
  const auto marker = quillvane_test::make_temp_dir("ran") / "ran";
  quillvane_test::write_file(shell, "#!/bin/sh\ntouch '" + marker.string() +
                                        "'\necho '[{\"PackageFamilyName\":\"x_1\"}]'\n");
  ::chmod(shell.c_str(), 0755);
  quillvane_test::LogCapture log;
  ApplicationMap map;
  // With default options the step reports unavailable without starting anything. The marker stays
  // absent because the script's first command would have created it.
  const auto missing = collect_packaged_applications(map, {});
  EXPECT_EQ(missing.count, 0u);
  EXPECT_FALSE(missing.complete);
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(fs::exists(marker)) << "the prefix's powershell.exe was started";
  EXPECT_TRUE(log.contains(
      "windows_packaged_application_inventory_failed error=windows_powershell_capture_failed "
      "reason=unavailable"));
}

TEST(PackagedApplicationStep, AStubShellThroughTheRunner) {
  quillvane_test::LogCapture log;
  ApplicationMap map;

  const fs::path shell = quillvane_test::make_temp_dir("shell") / "powershell";
  // Each call rewrites the same stub and reads its file identity right after writing, so the
  // runner accepts that exact file. The map and the log are shared across calls.
  auto run_with = [&](const std::string& script) {
    quillvane_test::write_file(shell, script);
    ::chmod(shell.c_str(), 0755);
    return collect_packaged_applications_with(
        map, {}, *quillvane_platform::command::read_file_identity(shell));
  };
  // A nonzero exit is logged with its code, and the step is incomplete.
  EXPECT_FALSE(run_with("#!/bin/sh\nexit 1\n").complete);
  EXPECT_TRUE(log.contains("windows_powershell_failed exit_code=Some(1)"));
  EXPECT_FALSE(run_with("#!/bin/sh\nprintf '[\\n  x'\n").complete);
  EXPECT_TRUE(log.contains(
      "windows_packaged_application_parse_failed error=invalid packaged application output at "
      "line 2 column 3"));
  // Output that stops partway through a UTF-8 sequence is refused before parsing. The index given
  // is 1, the byte just after "[".
  EXPECT_FALSE(run_with("#!/bin/sh\nprintf '[\\342\\202'\n").complete);
  EXPECT_TRUE(log.contains(
      "windows_powershell_output_invalid error=incomplete utf-8 byte sequence from index 1"));
  // A lead byte followed by a plain "x" is an invalid sequence, reported as 1 byte from index 1.
  EXPECT_FALSE(run_with("#!/bin/sh\nprintf '[\\342x]'\n").complete);
  EXPECT_TRUE(log.contains(
      "windows_powershell_output_invalid error=invalid utf-8 sequence of 1 bytes from index 1"));
  // Empty output counts as a parse failure too.
  EXPECT_FALSE(run_with("#!/bin/sh\n").complete);
  EXPECT_TRUE(log.contains("windows_packaged_application_parse_failed error="));
  // The stub exits 2 unless its third argument is -Command, so success shows the runner passes it
  // there. Printing "[]" then completes with zero applications.
  const auto ok = run_with("#!/bin/sh\n[ \"$3\" = -Command ] || exit 2\necho '[]'\n");
  EXPECT_TRUE(ok.complete);
  EXPECT_EQ(ok.count, 0u);
}

} // namespace
