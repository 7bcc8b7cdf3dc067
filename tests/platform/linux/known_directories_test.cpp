#include "platform/linux/known_directories.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/temp_tree.hpp"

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
  const char* name_;
  std::optional<std::string> old_;
};

} // namespace

TEST(KnownDirectories, DefaultsLieInTheWinePrefix) {
  ScopedEnv user("USER", "tester");
  const fs::path home = quillvane_test::sandbox_home();
  const fs::path users = home / ".wine/drive_c/users/tester";

  auto directories = resolve_user_directories();
  ASSERT_TRUE(directories.has_value()) << directories.error();
  EXPECT_EQ(directories->profile_directory, home);
  EXPECT_EQ(directories->local_app_data_directory, users / "AppData/Local");
  EXPECT_EQ(directories->temporary_directory, users / "AppData/Local/Temp");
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
    ScopedEnv system_root("SystemRoot", "windows");
    ScopedEnv prefix("WINEPREFIX", "/opt/prefix");
    EXPECT_EQ(resolve_user_directories()->profile_directory, home);
    EXPECT_EQ(*windows_directory(), fs::path("/opt/prefix/drive_c/windows"));
  }
}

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
  const std::vector<fs::path> expected{home / "Dokumente", "/srv/downloads",    home / "Pictures",
                                       home / "Videos",    home / "My Music",   home / "Desktop",
                                       home / "Documents", home / "Downloads",  home / "Music",
                                       home / "OneDrive",  home / "Saved Games"};
  EXPECT_EQ(content, expected);
}
