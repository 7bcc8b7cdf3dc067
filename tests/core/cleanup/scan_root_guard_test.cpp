// The cleanup-root guard end to end: every way a user's machine can point a
// cleanup root somewhere (the Windows variables, a model store's variable, an
// account file, the prefix's registry, a model store's settings file, what
// conda and rustup print, the remembered and requested project roots) aimed
// at "/", the folder above the home, the home as given and through a link,
// Documents and /etc. The scan offers nothing there, the execution deletes
// nothing there, and a canary in each location survives.
#include "core/cleanup/cleaners/ai_model_storage.hpp"
#include "core/cleanup/cleaners/project_artifacts/root_index.hpp"
#include "core/cleanup/rules/protected_paths.hpp"
#include "core/cleanup/scan.hpp"
#include "core/cleanup/service.hpp"
#include "engine_support.hpp"
#include "platform/command/controlled.hpp"
#include "platform/support/path_text.hpp"
#include "windows_profile.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>

namespace quillvane_core::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace quillvane_core::cleanup::test;
using quillvane_test::write_file;
using quillvane_test::write_sized_file;

constexpr const char* kPointers[] = {"TEMP", "LOCALAPPDATA", "OLLAMA_MODELS", "HF_HUB_CACHE"};

// The rules and cleaners whose roots the table points somewhere.
const std::vector<std::string> kPointed = {"system.user-temp",
                                           "app.electron-cache",
                                           "special.ai-model-ollama",
                                           "special.ai-model-hugging-face",
                                           "special.dropbox-cache",
                                           "special.ai-model-jan",
                                           "special.conda-cache",
                                           "special.rust-toolchains",
                                           "project.cmake-build-artifacts"};

// Pointed whatever the channel: a settings file or a tool's output.
const std::vector<std::string> kPointedAlways = {"system.user-temp", "special.dropbox-cache",
                                                 "special.ai-model-jan", "special.conda-cache",
                                                 "special.rust-toolchains"};

// conda and rustup as the child processes the cleaners start: each prints
// what the real tool prints, from a file beside it, and records its calls.
class StubTools {
public:
  StubTools() : dir_(quillvane_test::make_temp_dir("tools")) {
    const std::string d = dir_.string();
    write_tool("conda", "case \"$*\" in\n"
                        "  *--dry-run*) cat '" +
                            d +
                            "/conda-report' ;;\n"
                            "  *) exit 3 ;;\n"
                            "esac\n");
    write_tool("rustup", "case \"$1 $2\" in\n"
                         "  'toolchain list') cat '" +
                             d +
                             "/rustup-list' ;;\n"
                             "  'override list') ;;\n"
                             "  *) exit 3 ;;\n"
                             "esac\n");
    installed_.tools = {"conda", "rustup"};
    installed_.tools_complete = installed_.system_complete = true;
  }
  // conda's dry-run report of a package cache and an index file at `folder`;
  // rustup's verbose list of one toolchain installed there.
  void point(const fs::path& folder) const {
    fs::remove(dir_ / "calls");
    write_file(dir_ / "conda-report", R"({"success": true, "index_cache": {"files": [")" +
                                          (folder / "x.json").native() +
                                          R"("]}, "tarballs": {"pkg_sizes": {")" + folder.native() +
                                          R"(": {"p": 11}}, "total_size": 11}})");
    write_file(dir_ / "rustup-list", "old-x86_64-unknown-linux-gnu " + folder.native() + "\n");
  }
  // Every call that would remove something: conda's clean, rustup's uninstall.
  std::string removals() const {
    std::ifstream in(dir_ / "calls");
    std::string found;
    for (std::string line; std::getline(in, line);)
      if (line.find("--yes") != std::string::npos || line.find("uninstall") != std::string::npos)
        found += line + "\n";
    return found;
  }
  const InstalledInventory& installed() const { return installed_; }

private:
  void write_tool(const std::string& name, const std::string& body) {
    const fs::path tool = dir_ / name;
    write_file(tool, "#!/bin/sh\necho \"$@\" >> '" + dir_.native() + "/calls'\n" + body);
    fs::permissions(tool, fs::perms::owner_all);
    installed_.resolved_tools.emplace(name, *quillvane_platform::command::read_file_identity(tool));
  }
  fs::path dir_;
  InstalledInventory installed_;
};

// Wine's registry text of one user hive with HKCU\Environment's TEMP.
std::string user_hive_with_temp(const fs::path& target) {
  std::string windows = "Z:";
  for (char c : target.native())
    windows += c == '/' ? std::string("\\\\") : std::string(1, c);
  if (target == "/") windows = "Z:\\\\";
  return "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
         "[Environment] 1700000000\n#time=1d9a0b0c0d0e0f0\n\"TEMP\"=\"" +
         windows + "\"\n";
}

enum class Channel { Environment, Registry };

struct Location {
  std::string name;
  fs::path root;   // where the roots are pointed
  fs::path canary; // a file there that must survive
  bool sandboxed;  // false: a real system folder, only scanned and dry-run
};

class CleanupRootGuard : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : kPointers)
      ::unsetenv(name);
    profile = make_windows_profile();
    documents = profile.home / "Documents";
    above = profile.home.parent_path();
    home_link = above / "home-link";
    fs::create_directory_symlink(profile.home, home_link);
    // Wine's drive Z: is the whole Linux tree.
    fs::create_directories(profile.home / ".wine/dosdevices");
    fs::create_directory_symlink("/", profile.home / ".wine/dosdevices/z:");
    // Content folders that the user's user-dirs.dirs puts where a cleaner
    // would look: the build folder of a CMake project in Documents, and the
    // "models" folder below each data folder Jan's settings may name. Each is
    // content, never an artifact or a model store.
    content = {documents / "app/build", profile.home / "models", documents / "models",
               above / "models"};
    const char* config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(config, nullptr) << "the harness sets it";
    write_file(fs::path(config) / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Documents/app/build\"\n"
                                                    "XDG_PICTURES_DIR=\"$HOME/models\"\n"
                                                    "XDG_VIDEOS_DIR=\"$HOME/Documents/models\"\n"
                                                    "XDG_DESKTOP_DIR=\"" +
                                                        (above / "models").native() + "\"\n");
    write_file(documents / "app/CMakeLists.txt", "project(app)\n");
    for (const fs::path& folder : content) {
      write_file(folder / "m1/canary.txt", "keep");
      make_old(folder / "m1/canary.txt");
    }
  }
  void TearDown() override {
    for (const char* name : kPointers)
      ::unsetenv(name);
    ::setenv("HOME", profile.home.c_str(), 1);
  }

  // What a store or a cache would hold, made old, in a folder of the sandbox:
  // each would be offered if the guard let the folder be a root.
  static void fill(const fs::path& at) {
    for (const char* file : {"canary.txt", "blobs/sha256-1", "manifests/m", "models--x/blob",
                             ".dropbox.cache/entry"}) {
      write_sized_file(at / file, 11);
      make_old(at / file);
    }
  }

  void point(const fs::path& root, Channel channel) {
    if (channel == Channel::Environment) {
      for (const char* name : kPointers)
        ::setenv(name, root.c_str(), 1);
    } else {
      write_file(profile.home / ".wine/user.reg", user_hive_with_temp(root));
    }
    write_file(profile.roaming / "Dropbox/info.json",
               R"({"personal": {"path": ")" + root.native() + R"("}})");
    // Jan keeps its models in "models" below the data folder its settings name.
    write_file(profile.roaming / "Jan/settings.json",
               R"({"data_folder": ")" + root.native() + R"("})");
    tools.point(root);
    ASSERT_TRUE(cleaners::project_artifacts::save_project_root_index({root}));
  }

  std::vector<Location> locations() const {
    return {
        {"slash", "/", "/etc/passwd", false},
        {"above home", above, above / "canary.txt", true},
        {"home", profile.home, profile.home / "canary.txt", true},
        {"home through a link", home_link, profile.home / "canary.txt", true},
        {"documents", documents, documents / "canary.txt", true},
        {"etc", "/etc", "/etc/passwd", false},
    };
  }

  // Every canary of the table: no row may offer one of them or a folder above.
  std::vector<fs::path> canaries() const {
    std::vector<fs::path> all = {above / "canary.txt", profile.home / "canary.txt",
                                 documents / "canary.txt", "/etc/passwd"};
    for (const fs::path& folder : content)
      all.push_back(folder / "m1/canary.txt");
    return all;
  }

  WindowsProfile profile;
  fs::path documents, above, home_link;
  std::vector<fs::path> content;
  StubTools tools;
};

bool offers_at_or_above(const CleanupScanResult& scan, const fs::path& canary) {
  for (const auto& rule : scan.rules) {
    for (const auto& source : rule.sources) {
      if (quillvane_platform::support::is_same_or_within(canary, fs::path(source.path)))
        return true;
    }
  }
  return false;
}

const CleanupRuleSummary* line_of(const CleanupScanResult& scan, std::string_view id) {
  for (const auto& rule : scan.rules)
    if (rule.ruleId == id) return &rule;
  return nullptr;
}

TEST_F(CleanupRootGuard, NoRootPointedAtAProtectedPlaceIsOfferedOrCleaned) {
  FixedInventory inventory({}, tools.installed());
  for (const auto& where : {above, profile.home, documents})
    fill(where);
  // A dynamic root below Documents (LOCALAPPDATA at the home makes
  // Documents/logs a root of the Electron rule).
  write_sized_file(documents / "logs/old.log", 11);
  for (const Channel channel : {Channel::Environment, Channel::Registry}) {
    for (const Location& at : locations()) {
      SCOPED_TRACE(at.name + (channel == Channel::Registry ? " (registry)" : " (environment)"));
      point(at.root, channel);
      auto scan = run_cleanup_scan({}, false, {});
      ASSERT_TRUE(scan) << scan.error().diagnostic;
      for (const fs::path& canary : canaries())
        EXPECT_FALSE(offers_at_or_above(*scan, canary)) << canary;
      for (const auto& id : kPointed) {
        const auto* line = line_of(*scan, id);
        ASSERT_NE(line, nullptr) << id;
        EXPECT_FALSE(line->selectable) << id;
      }
      const auto* temp = line_of(*scan, "system.user-temp");
      EXPECT_EQ(temp->status, CleanupRuleStatus::Limited) << "a withheld root is limited";
      CleanupRequest request;
      request.ruleIds = kPointed;
      request.dryRun = !at.sandboxed;
      auto done = run_cleanup_execution(request, "op-guard", {});
      ASSERT_TRUE(done) << done.error().diagnostic;
      EXPECT_EQ(done->releasedBytes, 0u);
      // What was pointed at a refused place never reads as done.
      for (const auto& action : done->actions) {
        const bool pointed =
            std::ranges::find(kPointedAlways, action.ruleId) != kPointedAlways.end() ||
            (channel == Channel::Environment && action.ruleId.starts_with("special."));
        if (pointed) {
          EXPECT_NE(action.status, CleanupActionStatus::Completed) << action.ruleId;
        }
      }
      // The same roots requested for the project search: refused as a whole,
      // or searched with nothing deleted.
      request.ruleIds = {"project.cmake-build-artifacts", "special.rust-toolchains"};
      request.projectRoots = {at.root.native()};
      done = run_cleanup_execution(request, "op-guard-projects", {});
      if (done) {
        EXPECT_EQ(done->releasedBytes, 0u);
      }
      EXPECT_EQ(tools.removals(), "");
      for (const fs::path& canary : canaries())
        EXPECT_TRUE(fs::exists(canary)) << canary;
      if (at.sandboxed) {
        EXPECT_TRUE(fs::exists(at.canary.parent_path() / "blobs/sha256-1"));
        EXPECT_TRUE(fs::exists(at.canary.parent_path() / "models--x/blob"));
      }
      for (const char* name : kPointers)
        ::unsetenv(name);
      fs::remove(profile.home / ".wine/user.reg");
    }
  }
  EXPECT_TRUE(fs::exists(documents / "logs/old.log"));
  EXPECT_TRUE(fs::exists(profile.home / ".dropbox.cache/entry"));
}

// $HOME itself reached through a link: the resolved home is refused as well.
TEST_F(CleanupRootGuard, AHomeGivenThroughALinkIsRefusedByItsResolvedForm) {
  FixedInventory inventory;
  fill(profile.home);
  ::setenv("HOME", home_link.c_str(), 1);
  ::setenv("TEMP", profile.home.c_str(), 1);
  ::setenv("OLLAMA_MODELS", profile.home.c_str(), 1);
  auto scan = run_cleanup_scan({}, false, {});
  ASSERT_TRUE(scan) << scan.error().diagnostic;
  EXPECT_FALSE(offers_at_or_above(*scan, profile.home / "canary.txt"));
  CleanupRequest request;
  request.ruleIds = {"system.user-temp", "special.ai-model-ollama"};
  auto done = run_cleanup_execution(request, "op-link", {});
  ASSERT_TRUE(done) << done.error().diagnostic;
  EXPECT_EQ(done->releasedBytes, 0u);
  EXPECT_TRUE(fs::exists(profile.home / "canary.txt"));
  EXPECT_TRUE(fs::exists(profile.home / "blobs/sha256-1"));
}

// The execution asks again just before it deletes below a root: a root that
// became the home (or /etc) after the load is refused there too.
TEST_F(CleanupRootGuard, TheExecutionRefusesARootAgainBeforeDeleting) {
  const auto rule = make_rule("system.user-temp", CleanupRuleCategory::System, {});
  for (const fs::path& root : {fs::path("/"), fs::path("/etc"), above, profile.home, documents}) {
    std::error_code error;
    const fs::path canonical = fs::canonical(root, error);
    ASSERT_FALSE(error) << root;
    EXPECT_FALSE(rules::check_rule_root(rule, root, &canonical)) << root;
  }
  const fs::path cache = profile.home / ".cache/tool";
  fs::create_directories(cache);
  const fs::path canonical = fs::canonical(cache);
  EXPECT_TRUE(rules::check_rule_root(rule, cache, &canonical));
}

} // namespace
} // namespace quillvane_core::cleanup
