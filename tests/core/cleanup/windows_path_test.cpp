#include "core/cleanup/windows_path.hpp"

#include <gtest/gtest.h>

namespace quillvane_core::cleanup::windows_path {
namespace {

TEST(WindowsPath, KeysOfThePlansExamples) {
  EXPECT_EQ(path_key("C:\\"), "c:/");
  EXPECT_EQ(path_key("C:\\Users\\User\\AppData\\Local\\Temp"), "c://users/user/appdata/local/temp");
  EXPECT_EQ(path_key("\\\\?\\C:\\Temp"), path_key("c:/temp"));
  EXPECT_TRUE(
      paths_equal("C:\\Users\\User\\AppData\\Local\\Temp", "c:/users/user/appdata/local/temp"));
  EXPECT_TRUE(paths_equal("\\\\?\\UNC\\server\\share\\x", "\\\\server\\share\\x"));
  EXPECT_TRUE(paths_equal("C:\\a\\.\\b", "C:\\a\\b"));
  EXPECT_TRUE(paths_equal("C:\\a\\\\b\\", "C:/a/b"));
  EXPECT_FALSE(paths_equal("C:\\a\\..\\b", "C:\\b")) << "a parent component is kept, not resolved";
  EXPECT_EQ(path_key(".\\a"), "./a");
}

TEST(WindowsPath, VerbatimPathsSeparateOnlyAtBackslashes) {
  const auto parts = components("\\\\?\\C:\\a/b\\c");
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], (Component{ComponentKind::Prefix, "\\\\?\\C:"}));
  EXPECT_EQ(parts[1].kind, ComponentKind::RootDir);
  EXPECT_EQ(parts[2].text, "a/b");
  EXPECT_EQ(normalized_components("\\\\?\\C:\\a/b"), (std::vector<std::string>{"c:", "", "a\\b"}));
}

TEST(WindowsPath, AbsolutePaths) {
  for (const char* yes :
       {"C:\\x", "C:/x", "\\\\server\\share\\dir", "\\\\?\\C:\\dir", "\\\\.\\pipe\\x"}) {
    EXPECT_TRUE(is_absolute(yes)) << yes;
  }
  for (const char* no : {"C:relative", "C:", "\\dir", "dir\\sub", ""}) {
    EXPECT_FALSE(is_absolute(no)) << no;
  }
}

} // namespace
} // namespace quillvane_core::cleanup::windows_path
