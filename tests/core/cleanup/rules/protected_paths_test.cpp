/*
 * Checks check_root_ownership for absolute roots against one home path; each row gives the exact
 * error expected, or empty for acceptance. A root equal to the home or above it is refused as
 * owning the home, compared without regard to case (/home/name, /HOME, /), while /homes, which
 * only shares a prefix, passes. Below the home, protected content names are refused, a few cache
 * and state locations are allowed, and the same names under another user's home pass. Roots with .
 * or .. segments, or bytes that are not Unicode, fail with their own messages.
 */
#include "core/cleanup/rules/protected_paths.hpp"

#include <gtest/gtest.h>

namespace quillvane_core::cleanup::rules {
namespace {

TEST(ProtectedPaths, OwnershipOfRulesRootsBelowTheHome) {
  const std::string home = "/home/Name";
  const std::string own_home = "automatic cleanup cannot own the user home directory";
  const std::string content = "automatic cleanup cannot own protected user content";
  const struct {
    std::string root;
    std::string error; // empty: allowed
  } cases[] = {
      {"/home/name", own_home},
      {"/home/Name/", own_home},
      {"/home/Name/Documents", ""},
      {"/home/Name/Source/cache", content},
      {"/home/Name/OneDrive - Example/tmp", content},
      {"/home/Name/onedrive", content},
      {"/home/Name/.local/share/nuget/v3-cache", ""},
      {"/home/Name/.local/share/nuget/v3-cache/sub", content},
      {"/home/Name/.local/share/other", content},
      {"/home/Name/.local/state", ""},
      {"/home/Name/.wine/drive_c/users/n/AppData/Local/.git/x", content},
      {"/home/Name/Library/Mail", content},
      {"/home/Name/Library/Caches", ""},
      {"/home/Name/.ssh", content},
      {"/home/Other/.ssh", ""},
      // A folder above the home holds it whole.
      {"/home", own_home},
      {"/HOME", own_home},
      {"/", own_home},
      {"/homes", ""},
      {"/home/Name/../Other/cache", "automatic cleanup requires normalized path roots"},
      {"/home/Name/./cache", "automatic cleanup requires normalized path roots"},
      {"/home/Name/\xff", "automatic cleanup requires Unicode path roots"},
  };
  for (const auto& c : cases) {
    auto checked = check_root_ownership(c.root, home);
    // An accepted result maps to the empty string, so one comparison covers success and each error
    // text alike.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.root;
  }
}

} // namespace
} // namespace quillvane_core::cleanup::rules
