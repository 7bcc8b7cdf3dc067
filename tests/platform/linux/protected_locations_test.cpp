/*
 * Checks the Linux protected-location rules against fixed tables and a sandboxed home.
 * classify_protected_path is tested at four protection levels, and ProtectedEntryCheck's
 * per-folder verdicts are compared with it entry by entry. is_protected_or_ancestor is shown to
 * refuse folders above protected locations and the home. validate_cleanup_root and
 * check_cleanup_root are then run against system trees, content folders named by an XDG user-dirs
 * file, and the home reached through links. The sandbox helpers supply the home, its parent and
 * XDG_CONFIG_HOME, and two tests point HOME at a link to the home.
 */
#include "platform/contracts/protected_entry_check.hpp"
#include "platform/linux/protected_locations.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace quillvane_platform::linux_host;
using quillvane_platform::PlatformError;
using quillvane_platform::PlatformErrorKind;
namespace fs = std::filesystem;

// Each row gives a path, the reference root it is judged against, and its verdicts at Core, System
// and Strict; every row is also asserted unprotected at Off.
TEST(ProtectedLocations, TableAtEveryLevel) {
  struct Case {
    const char* path;
    const char* reference;
    // Expected at Off, Core, System, Strict.
    bool core, system, strict;
  };
  // In every row a verdict of true at one level stays true at each higher level, and only some
  // Strict verdicts depend on the reference root.
  const Case cases[] = {
      // root files: the only component, not at Core
      {"/swapfile", "/", false, true, true},
      {"/swap.img", "/", false, true, true},
      {"/data/swapfile", "/", false, false, false},
      {"/Swapfile", "/", false, false, false}, // exact comparison
      // leftovers: Strict only, at a mount root or anywhere below
      {"/lost+found", "/", false, false, true},
      {"/mnt/disk/lost+found/x", "/mnt/disk", false, false, true},
      {"/media/usb/.Trash-1000", "/media/usb", false, false, true},
      {"/media/usb/.Trash", "/media/usb", false, false, false},
      // always
      {"/proc", "/", true, true, true},
      {"/sys/kernel", "/", true, true, true},
      {"/dev/sda", "/", true, true, true},
      {"/run/user/1000", "/", true, true, true},
      {"/boot/vmlinuz", "/", true, true, true},
      {"/efi", "/", true, true, true},
      {"/data/proc", "/", false, false, false},
      // system parts below /usr: Core too
      {"/usr/bin/ls", "/", true, true, true},
      {"/usr/lib64", "/", true, true, true},
      {"/usr/share/doc", "/", true, true, true},
      {"/usr/local", "/", false, true, true},
      {"/usr", "/", false, true, true},
      {"/opt/bin", "/", false, true, true},
      // system parts outside /usr: Core too
      {"/etc/passwd", "/", true, true, true},
      {"/etc", "/", true, true, true},
      {"/bin/sh", "/", true, true, true},
      {"/libx32", "/", true, true, true},
      {"/var/lib/dpkg", "/", true, true, true},
      {"/var/lib", "/", true, true, true},
      {"/var/library", "/", false, true, true},
      {"/data/etc", "/", false, false, false},
      // system trees: from System up
      {"/var/cache/apt", "/", false, true, true},
      {"/snap/core", "/", false, true, true},
      {"/Etc", "/", false, false, false},
      // temporary or application data at Strict, by reference root
      {"/tmp/x", "/", false, false, true},
      {"/tmp/x", "/tmp/scan", false, false, false},
      {"/home/bob/.cache/x", "/", false, false, true},
      {"/home/bob/.cache/x", "/home/bob/.cache", false, false, false},
      {"/home/bob/.cache/x", "/home/bob", false, false, true},
      {"/root/.config", "/", false, false, true},
      {"/home/bob/docs/.hidden", "/", false, false, false},
      {"/home/bob", "/", false, false, false},
      // nothing to match
      {"/", "/", false, false, false},
      {"/home/bob/file.txt", "/", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(classify_protected_path(c.path, c.reference, ProtectionLevel::Off)) << c.path;
    EXPECT_EQ(classify_protected_path(c.path, c.reference, ProtectionLevel::Core), c.core)
        << c.path;
    EXPECT_EQ(classify_protected_path(c.path, c.reference, ProtectionLevel::System), c.system)
        << c.path;
    // The reference is printed here because the only rows whose verdict changes with the reference
    // are Strict ones, for example /tmp/x, protected under "/" but not under /tmp/scan.
    EXPECT_EQ(classify_protected_path(c.path, c.reference, ProtectionLevel::Strict), c.strict)
        << c.path << " ref " << c.reference;
  }
  // A trailing or repeated separator makes no difference.
  EXPECT_TRUE(classify_protected_path("//usr///bin/", "/", ProtectionLevel::Core));
}

// A walk asks the check once per folder: its verdict on every entry must be
// the whole path's, at every level, shallow and deep, for the names that only
// count as an entry's own (root files, leftovers, application data).
TEST(ProtectedLocations, TheCheckOfAFoldersEntriesAnswersAsTheWholePath) {
  // The folders include an unnormalized spelling, //data//a/./b/, and a folder inside a
  // lost+found, so per-entry checks cannot rely on clean input.
  const char* folders[] = {"/",
                           "/usr",
                           "/usr/lib",
                           "/home/bob",
                           "/home/bob/.cache",
                           "/home/bob/docs",
                           "/root",
                           "/tmp",
                           "/mnt/disk",
                           "/mnt/disk/sub/deeper",
                           "/data/a/b",
                           "/var/lib/x",
                           "/data/lost+found/in",
                           "//data//a/./b/"};
  // Entry-only names such as swapfile and lost+found are mixed with names like bin and proc, whose
  // verdict depends on where the folder sits.
  const char* names[] = {"swapfile", "swap.img", "lost+found", ".Trash-1000", ".Trash",
                         ".config",  "bin",      "lib",        "plain.txt",   "proc"};
  const char* references[] = {"/", "/home/bob/.cache", "/tmp/scan", "/data"};
  for (const auto level : {ProtectionLevel::Off, ProtectionLevel::Core, ProtectionLevel::System,
                           ProtectionLevel::Strict}) {
    for (const char* reference : references) {
      for (const char* folder : folders) {
        // One check is built per folder, reference and level, and it must give, for every name,
        // exactly the whole-path verdict. For the folder "/" the joined path is "//swapfile",
        // which depends on the separator normalization checked above.
        const quillvane_platform::contracts::ProtectedEntryCheck check(folder, reference, level);
        for (const char* name : names) {
          const std::string path = std::string(folder) + "/" + name;
          EXPECT_EQ(check.is_protected(name), classify_protected_path(path, reference, level))
              << path << " ref " << reference << " level " << static_cast<int>(level);
        }
      }
    }
  }
}

// At System, "/" and folders that hold protected locations, such as /home, are refused; /data
// holds none and passes.
TEST(ProtectedLocations, AncestorsOfProtectedLocationsAreProtectedFromDeletion) {
  for (const char* path : {"/", "/usr", "/home", "/usr/bin", "/etc"}) {
    EXPECT_TRUE(is_protected_or_ancestor(path, "/", ProtectionLevel::System)) << path;
  }
  // At Core, /usr/share is refused as an ancestor, because /usr/share/doc below it is protected at
  // that level.
  for (const char* path : {"/", "/usr", "/home", "/usr/share"}) {
    EXPECT_TRUE(is_protected_or_ancestor(path, "/", ProtectionLevel::Core)) << path;
  }
  EXPECT_FALSE(is_protected_or_ancestor("/data", "/", ProtectionLevel::System));
}

// A whole home or system tree is never one confirmation away; what lies below
// these folders stays deletable.
TEST(ProtectedLocations, WholeHomesAndSystemTreesAreRefusedAtCore) {
  const fs::path home = quillvane_test::sandbox_home();
  fs::create_directories(home / "projects");
  // A link to the sandbox home is created for the HOME check at the end of this test.
  fs::create_directory_symlink(home, quillvane_test::sandbox_root() / "home-link");
  // Each entry is the top of a system tree or home tree, or the sandbox home or one of its
  // ancestors; a trailing separator, as in "/home/bob/", makes no difference.
  for (const fs::path& path :
       {fs::path("/var"), fs::path("/opt"), fs::path("/srv"), fs::path("/tmp"), fs::path("/mnt"),
        fs::path("/media"), fs::path("/usr/local"), fs::path("/home"), fs::path("/root"),
        fs::path("/home/bob"), fs::path("/home/bob/"), home, home.parent_path(),
        home.parent_path().parent_path()}) {
    EXPECT_TRUE(is_protected_or_ancestor(path, "/", ProtectionLevel::Core)) << path;
  }
  // The folders one level below those tops are deletable at Core, as are the home's own subfolders
  // and an unrelated /data.
  for (const fs::path& path : {fs::path("/var/cache"), fs::path("/opt/tool"), fs::path("/srv/www"),
                               fs::path("/tmp/x"), fs::path("/mnt/disk"), fs::path("/media/usb"),
                               fs::path("/usr/local/bin"), fs::path("/home/bob/docs"),
                               fs::path("/root/notes"), home / "projects", fs::path("/data")}) {
    EXPECT_FALSE(is_protected_or_ancestor(path, "/", ProtectionLevel::Core)) << path;
  }
  // $HOME given through a link still covers the folder it resolves to.
  ::setenv("HOME", (quillvane_test::sandbox_root() / "home-link").c_str(), 1);
  // With HOME naming the link, the resolved home is still refused while its subfolder still
  // passes.
  EXPECT_TRUE(is_protected_or_ancestor(home, "/", ProtectionLevel::Core));
  EXPECT_FALSE(is_protected_or_ancestor(home / "projects", "/", ProtectionLevel::Core));
  // Off refuses nothing, not even "/".
  EXPECT_FALSE(is_protected_or_ancestor("/", "/", ProtectionLevel::Off));
}

TEST(ProtectedLocations, CleanupRootGuard) {
  const fs::path home = quillvane_test::sandbox_home();
  const fs::path prefix = home / ".wine/drive_c";
  // The sandbox sets XDG_CONFIG_HOME, and the user-dirs file written there declares Dokumente as a
  // documents folder.
  const fs::path config = fs::path(std::getenv("XDG_CONFIG_HOME"));
  quillvane_test::write_file(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  for (const fs::path& folder :
       {prefix / "windows/Temp", prefix / "Program Files/Vendor/Cache",
        prefix / "Program Files (x86)/Old", home / "Documents/Cache", home / "Dokumente/x",
        home / "Saved Games/y", home / ".cache/tool", home / "projects"}) {
    fs::create_directories(folder);
  }
  fs::create_directory_symlink(home / "Documents", home / "docs-link");

  // Refusals are compared as whole PlatformError values, so both the message and the kind must
  // match.
  const auto volume = PlatformError{"cleanup root is a volume root", PlatformErrorKind::Refused};
  const auto system = PlatformError{"cleanup root is system protected", PlatformErrorKind::Refused};
  const auto user = PlatformError{"cleanup root contains user content", PlatformErrorKind::Refused};
  const auto holds_home =
      PlatformError{"cleanup root holds the user home directory", PlatformErrorKind::Refused};
  fs::create_directories(home / "Downloads");
  struct Case {
    fs::path root;
    std::optional<PlatformError> expected;
  };
  // Downloads and Documents count as user content although the user-dirs file names only
  // Dokumente. A missing root fails as an Io error from resolving the path, before any rule is
  // checked.
  const Case cases[] = {
      {"/", volume},
      {"/proc", volume}, // a mount point
      {prefix / "windows", system},
      {prefix / "windows/Temp", system},
      {prefix / "Program Files/Vendor/Cache", system},
      {prefix / "Program Files (x86)/Old", system},
      {"/usr/share", system},
      {"/etc", system},
      {home / "Documents/Cache", user},
      {home / "docs-link", user}, // resolved before comparing
      {home / "Dokumente/x", user},
      {home / "Saved Games/y", user},
      {home, holds_home}, // the guard: never the home itself
      {home.parent_path(), holds_home},
      {prefix, system}, // above the prefix's Windows folder
      {home / "Downloads", user},
      {home / ".cache/tool", std::nullopt},
      {home / "projects", std::nullopt},
      {home / "missing", PlatformError{"canonicalize path: NotFound", PlatformErrorKind::Io}},
  };
  // An empty expectation means the root must be accepted.
  for (const auto& c : cases) {
    auto result = validate_cleanup_root(c.root);
    if (c.expected) {
      ASSERT_FALSE(result.has_value()) << c.root;
      EXPECT_EQ(result.error(), *c.expected) << c.root;
    } else {
      EXPECT_TRUE(result.has_value()) << c.root << ": " << result.error();
    }
  }
}

// The guard of every cleaner's root: "/", the system trees and home folders,
// the home in each of its forms, the content folders and every folder above
// one of them; what lies below them passes.
TEST(ProtectedLocations, TheCleanupRootGuardRefusesEveryFolderThatHoldsTheHomeOrContent) {
  // Only check_cleanup_root is used here. Its refusals are compared by message, and every refusal
  // must be of kind Refused.
  const fs::path home = quillvane_test::sandbox_home();
  const fs::path above = home.parent_path();
  const fs::path config = fs::path(std::getenv("XDG_CONFIG_HOME"));
  // A content folder outside the home: its parent holds it.
  quillvane_test::write_file(config / "user-dirs.dirs",
                             "XDG_MUSIC_DIR=\"" + (above / "media/Music").native() + "\"\n");
  for (const fs::path& folder : {home / "Documents/Cache", home / ".cache/tool",
                                 home / "projects/app/node_modules", above / "media/Music"}) {
    fs::create_directories(folder);
  }
  fs::create_directory_symlink(home, above / "home-link");
  // up-link points from inside the home to the folder above it, so resolving it reaches an
  // ancestor of the home.
  fs::create_directory_symlink(above, home / "up-link");

  const std::string volume = "cleanup root is a volume root";
  const std::string system = "cleanup root is system protected";
  const std::string holds_home = "cleanup root holds the user home directory";
  const std::string holds_content = "cleanup root holds a user content folder";
  const std::string content = "cleanup root contains user content";
  struct Case {
    fs::path root;
    std::string expected; // empty: allowed
  };
  // /home/someone-else is refused although it does not exist, and home/missing/cache is accepted
  // although it does not exist either. Unlike validate_cleanup_root, this guard does not require
  // the path to exist for these cases.
  const Case cases[] = {
      {"/", volume},
      {"/etc", system},
      {"/usr", system},
      {"/usr/local", system},
      {"/var", system},
      {"/home", system},
      {"/home/someone-else", system}, // every home folder, even one that does not exist
      {"/root", system},
      {above, holds_home},
      {home, holds_home},
      {above / "home-link", holds_home}, // resolved through the link
      {home / "up-link", holds_home},    // the folder above, reached from inside
      {home / "Documents/..", holds_home},
      {home / "Documents", content},
      {above / "media", holds_content},
      {above / "media/Music", content},
      {"relative/path", "cleanup root is not absolute"},
      {home / "Documents/Cache", ""}, // below content: the rule checks judge it
      {home / ".cache/tool", ""},
      {home / "projects/app/node_modules", ""},
      {home / "missing/cache", ""},
  };
  // An empty message means the root is allowed.
  for (const auto& c : cases) {
    auto result = check_cleanup_root(c.root);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.has_value()) << c.root << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.root;
      EXPECT_EQ(result.error().message, c.expected) << c.root;
      EXPECT_EQ(result.error().kind, PlatformErrorKind::Refused) << c.root;
    }
  }
}

// $HOME given through a link: the home's resolved form is refused as well.
TEST(ProtectedLocations, TheGuardComparesWithTheHomeAsResolved) {
  const fs::path home = quillvane_test::sandbox_home();
  // The link sits beside the home, outside it.
  const fs::path link = home.parent_path() / "home-link";
  fs::create_directory_symlink(home, link);
  // HOME is saved here and restored before the assertions, so a failing assertion cannot leave it
  // pointing at the link.
  const std::string saved = std::getenv("HOME");
  ::setenv("HOME", link.c_str(), 1);
  // The real home is refused even though HOME names only the link. The link itself is refused too,
  // while a folder below the home passes.
  const auto resolved = check_cleanup_root(home);
  const auto given = check_cleanup_root(link);
  const auto below = check_cleanup_root(home / ".cache/x");
  ::setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message, "cleanup root holds the user home directory");
  EXPECT_FALSE(given);
  EXPECT_TRUE(below);
}
