// The uninstall registry reader on small hives written in Wine's format, and
// its text functions on the Windows forms of the values.
#include "platform/linux/inventory/installer_products.hpp"
#include "platform/linux/inventory/uninstall_registry.hpp"
#include "platform/linux/inventory/windows_paths.hpp"
#include "platform/linux/known_directories.hpp"
#include "tests/support/temp_tree.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <set>

namespace {

using namespace quillvane_platform::linux_host::inventory;
namespace contracts = quillvane_platform::contracts;
namespace fs = std::filesystem;

// Describes one key for hive_text. A path not starting with "Software" is a subkey name under the
// Uninstall key of the chosen view. This lets a test also place keys elsewhere, such as the
// Installer UserData key.
struct Key {
  std::string path;                // below Uninstall, or absolute when it starts with "Software"
  std::vector<std::string> values; // lines as Wine writes them
};

// Puts a backslash before each backslash and double quote, so the text can sit inside a quoted
// value. For example, C:\X becomes C:\\X.
std::string escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Builds a whole hive: the header, then for each key a bracketed path line, its value lines and a
// blank line. With view32, relative keys go under Wow6432Node. This is how the tests offer the
// 32-bit view inside the same hive file.
std::string hive_text(const std::vector<Key>& keys, bool view32 = false) {
  std::string text = "WINE REGISTRY Version 2\n\n";
  for (const auto& key : keys) {
    std::string path =
        key.path.starts_with("Software")
            ? key.path
            : std::string(
                  view32 ? R"(Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall\)"
                         : R"(Software\Microsoft\Windows\CurrentVersion\Uninstall\)") +
                  key.path;
    // Only the key path is escaped here. Value lines arrive already escaped from sz, expand_sz and
    // dword.
    std::string escaped;
    for (const char c : path)
      escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    text += "[" + escaped + "] 1700000000\n";
    for (const auto& value : key.values)
      text += value + "\n";
    text += "\n";
  }
  return text;
}

// A plain string value line: sz("DisplayName", "A") gives "DisplayName"="A".
std::string sz(std::string_view name, std::string_view value) {
  return "\"" + escape(name) + "\"=\"" + escape(value) + "\"";
}
// Like sz, but with the str(2): marker. The reader expands %VAR% references in this form, which
// the path tests rely on.
std::string expand_sz(std::string_view name, std::string_view value) {
  return "\"" + escape(name) + "\"=str(2):\"" + escape(value) + "\"";
}
// Writes the value as eight lowercase hex digits, so 1 becomes dword:00000001. The name is written
// without escaping.
std::string dword(std::string_view name, unsigned value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08x", value);
  return "\"" + std::string(name) + "\"=dword:" + digits;
}

// Each test writes system.reg and user.reg into the folder named by WINEPREFIX, which must be set
// before the fixture is built. It then reads them back through the reader's four views.
class UninstallReader : public ::testing::Test {
protected:
  fs::path prefix = std::getenv("WINEPREFIX");
  void SetUp() override {
    fs::create_directories(prefix / "dosdevices");
    fs::create_directories(prefix / "drive_c");
    // The c: link in dosdevices points at drive_c, so C: paths in values resolve to real files in
    // the prefix.
    fs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
  }
  // Each call replaces the whole hive file rather than adding to it, as user does for user.reg.
  void machine(const std::vector<Key>& keys) {
    quillvane_test::write_file(prefix / "system.reg", hive_text(keys));
  }
  void user(const std::vector<Key>& keys) {
    quillvane_test::write_file(prefix / "user.reg", hive_text(keys));
  }
  // Reads the user hive before the machine hive, and the 64-bit view before the 32-bit one, into
  // one map and one ambiguous-key set. The first entry read for a key keeps its name, so several
  // tests depend on this order. Only the machine reads pass true.
  ApplicationMap read_all() {
    ApplicationMap map;
    AmbiguousKeys ambiguous;
    read_uninstall_registry_view(RegistryHive::CurrentUser, RegistryView::View64, false, map,
                                 ambiguous);
    read_uninstall_registry_view(RegistryHive::CurrentUser, RegistryView::View32, false, map,
                                 ambiguous);
    read_uninstall_registry_view(RegistryHive::LocalMachine, RegistryView::View64, true, map,
                                 ambiguous);
    read_uninstall_registry_view(RegistryHive::LocalMachine, RegistryView::View32, true, map,
                                 ambiguous);
    return map;
  }
  // Writes a two-byte "MZ" file under drive_c so an uninstaller path names an existing file, and
  // returns its Linux path.
  fs::path program(std::string_view relative) {
    fs::path path = prefix / "drive_c" / relative;
    quillvane_test::write_file(path, "MZ");
    return path;
  }
};

// Dropped: SystemComponent 1 (0 stays), any key with a ParentKeyName even when empty, and
// ReleaseType "Update" or "Security Update". Lowercase "update" stays, so that match is
// case-sensitive. QuietDisplayName is used only when DisplayName is absent, not when it is blank.
// A key with neither name is dropped.
TEST_F(UninstallReader, LeavesOutWhatThePartExcludesAndChoosesTheName) {
  machine({{"System", {sz("DisplayName", "System"), dword("SystemComponent", 1)}},
           {"SystemZero", {sz("DisplayName", "Listed A"), dword("SystemComponent", 0)}},
           {"WithParent", {sz("DisplayName", "Child"), sz("ParentKeyName", "")}},
           {"Lower", {sz("DisplayName", "Listed B"), sz("ReleaseType", "update")}},
           {"Upper", {sz("DisplayName", "Patch"), sz("ReleaseType", "Update")}},
           {"Security", {sz("DisplayName", "Patch 2"), sz("ReleaseType", "Security Update")}},
           {"Blank", {sz("DisplayName", "   "), sz("QuietDisplayName", "Quiet")}},
           {"QuietOnly", {sz("QuietDisplayName", "Tool")}},
           {"Nameless", {sz("DisplayVersion", "1")}}});
  const auto map = read_all();
  std::set<std::string> names;
  for (const auto& [key, app] : map)
    names.insert(app.name);
  EXPECT_EQ(names, (std::set<std::string>{"Listed A", "Listed B", "Tool"}));
  // Map keys are "machine:" plus the lowercased key name, while registration_key keeps the
  // original case.
  EXPECT_EQ(map.at("machine:quietonly").registration_key, "QuietOnly");
}

TEST_F(UninstallReader, MergesViewsAndDropsDisagreeingUninstallers) {
  program("same/uninstall.exe");
  program("other/uninstall.exe");
  machine(
      {{"Same",
        {sz("DisplayName", "Same 64"), sz("UninstallString", "C:\\same\\uninstall.exe /S")}},
       {"Split", {sz("DisplayName", "Split"), sz("UninstallString", "C:\\same\\uninstall.exe")}}});
  // The 32-bit view of the same hive file.
  std::string text = hive_text(
      {{"Same",
        {sz("DisplayName", "Same 32"), sz("UninstallString", "C:\\same\\uninstall.exe /S"),
         dword("EstimatedSize", 4)}},
       {"SPLIT", {sz("DisplayName", "Split"), sz("UninstallString", "C:\\other\\uninstall.exe")}}},
      true);
  // Appends the 32-bit key sections to the hive already written. Starting at the first '[' leaves
  // out the second header line.
  std::ifstream first(prefix / "system.reg");
  std::string existing((std::istreambuf_iterator<char>(first)), {});
  quillvane_test::write_file(prefix / "system.reg", existing + text.substr(text.find('[')));
  auto map = read_all();
  // Same is read in both views. The name comes from the 64-bit view, read first. The 32-bit entry
  // supplies EstimatedSize, given in KiB: 4 × 1024 = 4096. Both uninstallers agree, so one is kept
  // and marked 64-bit.
  const auto& same = map.at("machine:same");
  EXPECT_EQ(same.name, "Same 64"); // the first entry keeps its name
  EXPECT_EQ(same.estimated_size_bytes, 4096u);
  ASSERT_TRUE(same.uninstaller);
  EXPECT_TRUE(std::get<contracts::RegisteredUninstaller>(*same.uninstaller).registry_64_bit);
  // Split and SPLIT fold into one lowercased key but name different uninstaller files, so the
  // record keeps no uninstaller.
  EXPECT_FALSE(map.at("machine:split").uninstaller);

  // A third entry for the ambiguous key (the user hive under a machine-wide
  // Installer product would do; here the same key read again) gets none.
  ApplicationMap again = std::move(map);
  // Preloaded with the key, as earlier reads would leave it. The 64-bit entry, which alone names a
  // single uninstaller, still gets none.
  AmbiguousKeys ambiguous{"machine:split"};
  read_uninstall_registry_view(RegistryHive::LocalMachine, RegistryView::View64, true, again,
                               ambiguous);
  EXPECT_FALSE(again.at("machine:split").uninstaller);
}

TEST_F(UninstallReader, InstallerProductsAndIdentities) {
  const std::string code = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  const std::string lower = "{6b29fc40-ca47-1067-b31d-00dd010662da}";
  const std::string unregistered = "{11111111-2222-3333-4444-555555555555}";
  program("prod/uninstall.exe");
  // A key is an Installer product only with WindowsInstaller 1 and an InstallProperties key under
  // its packed code in the UserData path. The unregistered code lacks that key, so it falls back
  // to its UninstallString.
  machine(
      {{code,
        {sz("DisplayName", "Product"), dword("WindowsInstaller", 1), dword("EstimatedSize", 1)}},
       {R"(Software\Microsoft\Windows\CurrentVersion\Installer\UserData\S-1-5-18\Products\)" +
            packed_product_code(code) + "\\InstallProperties",
        {sz("DisplayName", "Product")}},
       {unregistered,
        {sz("DisplayName", "Not registered"), dword("WindowsInstaller", 1),
         sz("UninstallString", R"("C:\prod\uninstall.exe")")}},
       {"Steam App 730", {sz("DisplayName", "Game")}},
       {"Steam App ", {sz("DisplayName", "No digits")}},
       {"Steam App 73a", {sz("DisplayName", "Letters")}}});
  // The user's entry of a machine-wide product joins the machine's record.
  user({{lower,
         {sz("DisplayName", "Product (user)"), dword("WindowsInstaller", 1),
          dword("EstimatedSize", 1)}},
        {"Git",
         {sz("DisplayName", "Git"), sz("ScoopPackageName", "git"),
          sz("WinGetPackageIdentifier", "Git.Git")}}});
  const auto map = read_all();
  // The user hive's key is the lowercase form, yet it merges into the "machine:" record of the
  // machine key.
  const auto& product = map.at("machine:" + lower);
  EXPECT_EQ(product.name, "Product (user)"); // the user hive is read first
  ASSERT_TRUE(product.uninstaller);
  const auto& msi = std::get<contracts::MsiUninstaller>(*product.uninstaller);
  // product_code keeps the uppercase form from the machine key.
  EXPECT_EQ(msi.product_code, code);
  EXPECT_TRUE(msi.per_machine);
  // Both entries give 1 KiB, which yields 1024 bytes.
  EXPECT_EQ(product.estimated_size_bytes, 1024u);
  EXPECT_EQ(product.source_identities,
            (std::vector<contracts::ApplicationSourceIdentity>{
                {contracts::ApplicationSourceKind::WindowsRegistry, "machine:" + lower},
                {contracts::ApplicationSourceKind::WindowsMsi, code}}));

  EXPECT_TRUE(std::holds_alternative<contracts::RegisteredUninstaller>(
      *map.at("machine:" + std::string("{11111111-2222-3333-4444-555555555555}")).uninstaller));
  // A Steam identity is added only when the text after "Steam App " is all digits. An empty or
  // mixed suffix leaves just the registry identity.
  EXPECT_EQ(map.at("machine:steam app 730").source_identities.back(),
            (contracts::ApplicationSourceIdentity{contracts::ApplicationSourceKind::Steam, "730"}));
  EXPECT_EQ(map.at("machine:steam app ").source_identities.size(), 1u);
  EXPECT_EQ(map.at("machine:steam app 73a").source_identities.size(), 1u);
  // Index 0 is the registry identity, then Winget with the package identifier, then Scoop. The
  // Scoop value is the map key, not ScoopPackageName.
  const auto& git = map.at("current-user:git");
  EXPECT_EQ(git.source_identities[1], (contracts::ApplicationSourceIdentity{
                                          contracts::ApplicationSourceKind::Winget, "Git.Git"}));
  EXPECT_EQ(git.source_identities[2],
            (contracts::ApplicationSourceIdentity{contracts::ApplicationSourceKind::Scoop,
                                                  "current-user:git"}));
}

TEST_F(UninstallReader, MeasuresOnlyAPerUserFolderOfItsOwn) {
  // USERPROFILE and LOCALAPPDATA are pointed at the Linux home, so the values below are read as
  // the paths they are.
  const fs::path profile = std::getenv("HOME");
  ::setenv("USERPROFILE", profile.c_str(), 1);
  ::setenv("LOCALAPPDATA", (profile / "AppData" / "Local").c_str(), 1);
  quillvane_test::write_sized_file(profile / "AppData" / "Local" / "Own" / "own.exe", 3000);
  quillvane_test::write_sized_file(profile / "AppData" / "Local" / "data.bin", 5000);
  user({{"Own",
         {sz("DisplayName", "Own"), sz("InstallLocation", (profile / "AppData/Local/Own").string()),
          sz("DisplayIcon", (profile / "AppData/Local/Own/own.exe").string()),
          sz("UninstallString", (profile / "AppData/Local/Own/own.exe").string())}},
        {"Shared",
         {sz("DisplayName", "Shared"), sz("InstallLocation", (profile / "AppData/Local").string()),
          sz("DisplayIcon", (profile / "AppData/Local/Own/own.exe").string()),
          sz("UninstallString", (profile / "AppData/Local/Own/own.exe").string())}}});
  const auto map = read_all();
  ::unsetenv("USERPROFILE");
  ::unsetenv("LOCALAPPDATA");
  // Own's InstallLocation holds only own.exe, so the measured size is 3000 bytes, and the
  // uninstaller record carries the same figure.
  EXPECT_EQ(map.at("current-user:own").estimated_size_bytes, 3000u);
  EXPECT_EQ(std::get<contracts::RegisteredUninstaller>(*map.at("current-user:own").uninstaller)
                .estimated_size_bytes,
            3000u);
  // Shared's InstallLocation is LOCALAPPDATA itself, which also holds data.bin and Own. It is not
  // measured, so the size stays 0 rather than 8000.
  EXPECT_EQ(map.at("current-user:shared").estimated_size_bytes, 0u);
}

// Registry paths stay inside the drive they name, and %VAR% references to the
// Windows folders expand to the prefix's own folders when this process's
// environment does not set them.
TEST_F(UninstallReader, PathsStayOnTheirDriveAndExpandThePrefixVariables) {
  const auto name = quillvane_platform::linux_host::wine_user_name();
  ASSERT_TRUE(name);
  const fs::path local = prefix / "drive_c" / "users" / *name / "AppData" / "Local";
  const fs::path alpha = program("Program Files/Alpha/alpha.exe");
  quillvane_test::write_sized_file(local / "Beta" / "beta.exe", 3000);
  std::string climb = "C:\\";
  for (int i = 0; i < 10; ++i)
    climb += "..\\";
  // No ProgramFiles variable is set, so Alpha's %ProgramFiles% expands to the prefix's own
  // C:\Program Files.
  machine({{"Climb",
            {sz("DisplayName", "Climb"), sz("InstallLocation", climb + "root"),
             sz("DisplayIcon", climb + "etc\\shadow"),
             sz("UninstallString", R"(C:\Program Files\Alpha\alpha.exe)")}},
           {"Alpha",
            {sz("DisplayName", "Alpha"), expand_sz("InstallLocation", "%ProgramFiles%\\Alpha"),
             expand_sz("UninstallString", "%ProgramFiles%\\Alpha\\alpha.exe")}}});
  // Beta mixes the variable's case and its DisplayIcon ends in ",0". The icon index is stripped,
  // and the install folder is measured at 3000 bytes.
  user({{"Beta",
         {sz("DisplayName", "Beta"), expand_sz("InstallLocation", "%LOCALAPPDATA%\\Beta"),
          expand_sz("DisplayIcon", "%LocalAppData%\\Beta\\beta.exe,0"),
          expand_sz("UninstallString", "%LOCALAPPDATA%\\Beta\\beta.exe")}}});
  const auto map = read_all();
  const auto& climbed = map.at("machine:climb");
  EXPECT_EQ(climbed.install_location, prefix / "drive_c" / "root");
  EXPECT_EQ(climbed.icon_path, prefix / "drive_c" / "etc" / "shadow");
  EXPECT_EQ(map.at("machine:alpha").install_location, alpha.parent_path());
  const auto& beta = map.at("current-user:beta");
  EXPECT_EQ(beta.install_location, local / "Beta");
  EXPECT_EQ(beta.icon_path, local / "Beta" / "beta.exe");
  EXPECT_EQ(beta.estimated_size_bytes, 3000u);
}

// Eight digits, trimmed of spaces, become milliseconds from the day that yields 0. The first value
// is 19782 days × 86,400,000 ms. Rejected: a 29th day in a non-leap year, month 13, day 0, a day
// before zero, dashes, seven digits and empty text.
TEST(UninstallValues, InstallDates) {
  EXPECT_EQ(parse_install_date("20240229"), 1709164800000);
  EXPECT_EQ(parse_install_date(" 19700101 "), 0);
  for (const char* text :
       {"20230229", "20241301", "20240100", "19691231", "2024-02-29", "2024022", ""}) {
    EXPECT_EQ(parse_install_date(text), std::nullopt) << text;
  }
}

// A trailing ",index" is removed only when the index is a signed whole number within 32-bit int
// range. "+" alone and 2147483648 (one past the largest int) keep the whole text, and so does a
// comma inside the path. Quotes go in pairs: an unclosed quote, a quoted blank or empty text give
// nullopt.
TEST(UninstallValues, DisplayIconForms) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"("C:\Apps\x.exe",0)", "C:\\Apps\\x.exe"},
      {"C:\\Apps\\x.exe,-101", "C:\\Apps\\x.exe"},
      {"C:\\Apps,Inc\\x.exe", "C:\\Apps,Inc\\x.exe"},
      {"C:\\Apps\\x.exe,+", "C:\\Apps\\x.exe,+"},
      {"C:\\Apps\\x.exe, 2147483648", "C:\\Apps\\x.exe, 2147483648"},
      {"  C:\\Apps\\x.exe , 3 ", "C:\\Apps\\x.exe"},
      {R"("C:\Apps\x.exe)", std::nullopt},
      {"\"  \"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(display_icon_text(text), expected) << text;
}

TEST(UninstallValues, InstallLocationsAndExpansion) {
  // Trims spaces, removes a matched pair of quotes and trims again inside them. A lone or
  // unmatched quote, or blank text, gives nullopt.
  EXPECT_EQ(install_location_text(" \" C:\\X \" "), "C:\\X");
  EXPECT_EQ(install_location_text("\"C:\\X"), std::nullopt);
  EXPECT_EQ(install_location_text("\""), std::nullopt);
  EXPECT_EQ(install_location_text("  "), std::nullopt);
  ::setenv("ProgramFiles", "C:\\Program Files", 1);
  EXPECT_EQ(expand_environment_references("%ProgramFiles%\\X"), "C:\\Program Files\\X");
  // A set variable is found regardless of case, and an unknown name is left as written.
  EXPECT_EQ(expand_environment_references("%programfiles%\\X"), "C:\\Program Files\\X");
  EXPECT_EQ(expand_environment_references("%NoSuchVariable%\\X"), "%NoSuchVariable%\\X");
  ::unsetenv("ProgramFiles");
  // Unset: the prefix's own values; set to an absolute POSIX path: that path.
  const auto user = quillvane_platform::linux_host::wine_user_name();
  ASSERT_TRUE(user);
  const std::string profile = "C:\\users\\" + *user;
  const std::pair<const char*, std::string> cases[] = {
      {"%ProgramFiles%\\X", "C:\\Program Files\\X"},
      {"%ProgramFiles(x86)%\\X", "C:\\Program Files (x86)\\X"},
      {"%SystemRoot%|%windir%|%SystemDrive%", "C:\\windows|C:\\windows|C:"},
      {"%PROGRAMDATA%", "C:\\ProgramData"},
      {"%USERPROFILE%", profile},
      {"%AppData%\\X", profile + R"(\AppData\Roaming\X)"},
      {"%LOCALAPPDATA%", profile + "\\AppData\\Local"},
      {"%TEMP%", profile + "\\Temp"},
      {"%LOCALAPPDATA", "%LOCALAPPDATA"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(expand_environment_references(text), expected) << text;
  ::setenv("LOCALAPPDATA", "/data/local", 1);
  ::setenv("SystemRoot", "relative", 1);
  // An absolute POSIX value is used as is, and the rest is joined without changing its
  // backslashes. The relative SystemRoot is ignored, so the prefix default returns.
  EXPECT_EQ(expand_environment_references("%LocalAppData%\\X"), "/data/local\\X");
  EXPECT_EQ(expand_environment_references("%SystemRoot%"), "C:\\windows");
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("SystemRoot");
}

TEST(WindowsPaths, DrivePathsThroughTheDosDevices) {
  const fs::path prefix = std::getenv("WINEPREFIX");
  fs::create_directories(prefix / "dosdevices");
  fs::create_directories(prefix / "drive_c" / "Program Files" / "App");
  fs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
  const fs::path app = prefix / "drive_c" / "Program Files" / "App";
  EXPECT_EQ(linux_path_from_windows("C:\\Program Files\\App"), app);
  EXPECT_EQ(linux_path_from_windows("c:/program files/APP/"), app); // found without regard to case
  EXPECT_EQ(linux_path_from_windows("\\\\?\\C:\\Program Files\\App\\new.exe"), app / "new.exe");
  EXPECT_EQ(linux_path_from_windows("/opt/app\\bin"), fs::path("/opt/app/bin"));
  // Made lexically normal before it is looked up: nothing climbs above the drive.
  EXPECT_EQ(linux_path_from_windows("C:\\..\\..\\..\\x"), prefix / "drive_c" / "x");
  EXPECT_EQ(linux_path_from_windows("C:/Program Files/../../../etc/passwd"),
            prefix / "drive_c" / "etc" / "passwd");
  EXPECT_EQ(linux_path_from_windows("C:\\Program Files\\.\\App\\..\\App\\."), app);
  // D: has no dosdevices link. Relative, UNC, bare-drive and empty texts name no drive path.
  for (const char* text : {"D:\\x", "relative\\x", R"(\\server\share)", "C:", ""}) {
    EXPECT_EQ(linux_path_from_windows(text), std::nullopt) << text;
  }
}

} // namespace
