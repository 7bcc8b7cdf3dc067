/*
 * Tests how the Linux host finds the Windows-style known folders (profile, AppData, Temp, the
 * Windows and Program Files folders) and the XDG user folders. ScopedEnv sets or clears one
 * environment variable for a scope and restores it on destruction, so tests can change USER, the
 * Windows variables and WINEPREFIX without affecting later tests. The defaults lie in the Wine
 * prefix under the sandbox home. Windows variables count only when they hold absolute POSIX paths.
 * The Temp folder is read from the Environment key of the prefix's user.reg. The last test boots a
 * real prefix and is skipped when Wine is absent.
 */
#include "platform/linux/known_directories.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/temp_tree.hpp"
#include "tests/support/wine_prefix.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

using namespace quillvane_platform::linux_host;
using quillvane_platform::PlatformErrorKind;
namespace fs = std::filesystem;

namespace {

// Sets a variable for one test and puts the old value back.
class ScopedEnv {
public:
  // A null value unsets the variable. Any earlier value is copied first so the destructor can put
  // it back.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  // Holds the pointer, not a copy, so the name must outlive the object. Every call here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

} // namespace

// With USER set to tester and no Windows variables, the profile is the home itself, while AppData
// and Temp lie under .wine/drive_c/users/tester. application_data_directories lists Local before
// Roaming.
TEST(KnownDirectories, DefaultsLieInTheWinePrefix) {
  ScopedEnv user("USER", "tester");
  const fs::path home = quillvane_test::sandbox_home();
  const fs::path users = home / ".wine/drive_c/users/tester";

  auto directories = resolve_user_directories();
  ASSERT_TRUE(directories.has_value()) << directories.error();
  EXPECT_EQ(directories->profile_directory, home);
  EXPECT_EQ(directories->local_app_data_directory, users / "AppData/Local");
  EXPECT_EQ(directories->temporary_directory, users / "Temp");
  EXPECT_EQ(directories->application_data_directories,
            (std::vector<fs::path>{users / "AppData/Local", users / "AppData/Roaming"}));

  EXPECT_EQ(*windows_directory(), home / ".wine/drive_c/windows");
  EXPECT_EQ(*program_files_directories(),
            (std::vector<fs::path>{home / ".wine/drive_c/Program Files",
                                   home / ".wine/drive_c/Program Files (x86)"}));
  EXPECT_EQ(*known_folder_path(KnownFolder::ProgramData, "ProgramData"),
            home / ".wine/drive_c/ProgramData");
}

TEST(KnownDirectories, WindowsVariablesAreHonouredOnlyWhenAbsolute) {
  ScopedEnv user("USER", "tester");
  const fs::path home = quillvane_test::sandbox_home();
  {
    ScopedEnv profile("USERPROFILE", "/fixture/profile");
    ScopedEnv local("LOCALAPPDATA", "/fixture/local");
    // Differs from LOCALAPPDATA only by a trailing slash. The resolver treats both as the same
    // folder and keeps one entry, as the expectation below shows.
    ScopedEnv roaming("APPDATA", "/fixture/local/"); // the same place as the local one
    ScopedEnv temp("TEMP", "/fixture/temp");
    ScopedEnv system_root("SystemRoot", "/fixture/windows");
    ScopedEnv program_files("ProgramFiles", "/fixture/pf");
    auto directories = resolve_user_directories();
    ASSERT_TRUE(directories.has_value()) << directories.error();
    EXPECT_EQ(directories->profile_directory, fs::path("/fixture/profile"));
    EXPECT_EQ(directories->temporary_directory, fs::path("/fixture/temp"));
    EXPECT_EQ(directories->application_data_directories, std::vector<fs::path>{"/fixture/local"});
    EXPECT_EQ(*windows_directory(), fs::path("/fixture/windows"));
    EXPECT_EQ(program_files_directories()->front(), fs::path("/fixture/pf"));
  }
  {
    // Windows-form or relative values are not paths here.
    ScopedEnv profile("USERPROFILE", "C:\\Users\\tester");
    // A relative SystemRoot is ignored, so windows_directory falls back to drive_c/windows under
    // WINEPREFIX, here /opt/prefix. The Windows-form USERPROFILE is ignored too, so the profile
    // stays the home.
    ScopedEnv system_root("SystemRoot", "windows");
    ScopedEnv prefix("WINEPREFIX", "/opt/prefix");
    EXPECT_EQ(resolve_user_directories()->profile_directory, home);
    EXPECT_EQ(*windows_directory(), fs::path("/opt/prefix/drive_c/windows"));
  }
}

// Without user-dirs.dirs, each folder defaults to the home plus its usual name. In the file,
// "$HOME/" disables an entry, $HOME expands, an absolute path is taken as is, a backslash escapes
// a space, and an unquoted relative value falls back to the default.
TEST(KnownDirectories, XdgUserDirectoriesComeFromUserDirsFile) {
  const fs::path home = quillvane_test::sandbox_home();
  const fs::path config = fs::path(std::getenv("XDG_CONFIG_HOME"));
  EXPECT_EQ(xdg_user_directory(XdgUserDirectory::Download), home / "Downloads");

  quillvane_test::write_file(config / "user-dirs.dirs", "# written by the desktop\n"
                                                        "XDG_DESKTOP_DIR=\"$HOME/\"\n"
                                                        "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                                                        "XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n"
                                                        "XDG_MUSIC_DIR=\"$HOME/My\\ Music\"\n"
                                                        "XDG_PICTURES_DIR=relative\n");
  EXPECT_EQ(xdg_user_directory(XdgUserDirectory::Desktop), std::nullopt); // disabled
  EXPECT_EQ(xdg_user_directory(XdgUserDirectory::Documents), home / "Dokumente");
  EXPECT_EQ(xdg_user_directory(XdgUserDirectory::Download), fs::path("/srv/downloads"));
  EXPECT_EQ(xdg_user_directory(XdgUserDirectory::Music), home / "My Music");
  EXPECT_EQ(xdg_user_directory(XdgUserDirectory::Pictures), home / "Pictures");

  const auto content = user_content_directories();
  // The XDG Documents, Download, Pictures, Videos and Music entries come first, then fixed home
  // folders. The disabled Desktop entry appears only as the fixed home/Desktop.
  const std::vector<fs::path> expected{home / "Dokumente", "/srv/downloads",    home / "Pictures",
                                       home / "Videos",    home / "My Music",   home / "Desktop",
                                       home / "Documents", home / "Downloads",  home / "Music",
                                       home / "OneDrive",  home / "Saved Games"};
  EXPECT_EQ(content, expected);
}

namespace {

// Writes a user hive whose Environment key holds only TEMP. temp_value is the raw text after the
// =, so each case supplies its own quotes or str(2): marker.
void write_user_hive(const fs::path& prefix, std::string_view temp_value) {
  quillvane_test::write_file(prefix / "user.reg",
                             "WINE REGISTRY Version 2\n\n[Environment] 1700000000\n\"TEMP\"=" +
                                 std::string(temp_value) + "\n");
}

} // namespace

// The temporary folder is what the prefix says, expanded and translated; a
// value that could climb out of the prefix or names nothing falls back to the
// prefix's own default, never to /tmp.
TEST(KnownDirectories, TheTemporaryFolderIsWhatThePrefixSays) {
  ScopedEnv user("USER", "tester");
  const fs::path prefix = quillvane_test::sandbox_home() / ".wine";
  const fs::path users = prefix / "drive_c/users";
  fs::create_directories(prefix / "dosdevices");
  fs::create_directory_symlink("../drive_c", prefix / "dosdevices/c:");
  fs::create_directories(prefix / "drive_c/windows");
  struct Case {
    std::string value;
    fs::path expected;
  };
  // A quoted path and expandable values using USERPROFILE or SystemRoot resolve inside the prefix.
  // A path climbing above the drive, an unknown variable and a drive with no dosdevices link all
  // fall back to users/tester/Temp.
  const Case cases[] = {
      {R"("C:\\users\\tester\\Temp")", users / "tester/Temp"},
      {R"(str(2):"%USERPROFILE%\\Scratch")", users / "tester/Scratch"},
      {R"(str(2):"%SystemRoot%\\Temp")", prefix / "drive_c/windows/Temp"},
      {R"("C:\\users\\..\\..\\..\\root")", users / "tester/Temp"},
      {R"(str(2):"%UNKNOWN%\\x")", users / "tester/Temp"},
      {R"("Q:\\no-such-drive")", users / "tester/Temp"},
  };
  for (const auto& c : cases) {
    write_user_hive(prefix, c.value);
    // temporary_directory and resolve_user_directories must agree for every case.
    EXPECT_EQ(temporary_directory(), c.expected) << c.value;
    EXPECT_EQ(resolve_user_directories()->temporary_directory, c.expected) << c.value;
  }
  // An absolute TEMP in the environment takes precedence over the hive value.
  ScopedEnv temp("TEMP", "/fixture/temp");
  EXPECT_EQ(temporary_directory(), fs::path("/fixture/temp"));
}

// What Wine itself writes: a freshly booted prefix names its own Temp folder.
TEST(WinePrefixKnownDirectories, AFreshPrefixKeepsItsTemporaryFolderUnderTheUsersFolder) {
  auto prefix = quillvane_test::WinePrefix::create();
  // create gives no prefix when Wine is not installed, and the test is then skipped.
  if (!prefix) GTEST_SKIP() << "Wine is not installed";
  const auto temp = temporary_directory();
  ASSERT_TRUE(temp.has_value());
  EXPECT_EQ(temp->filename(), "Temp");
  // The Temp folder sits in a user's folder directly under drive_c/users, and it exists after the
  // prefix is created.
  EXPECT_EQ(temp->parent_path().parent_path(), prefix->drive_c() / "users") << *temp;
  EXPECT_TRUE(fs::is_directory(*temp)) << *temp;
}
