// Rust toolchains: pin files of project roots and their ancestors (a FIFO or a
// link in a pin file's place, an oversized file), rustup's output grammar, and
// discovery, preview and uninstall driven by a stub rustup that the tests
// write (fixture listings, exit codes, sleeps, toolchains that stay listed).
#include "core/cleanup/cleaners/rust_toolchains.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace quillvane_core::cleanup::cleaners::rust_toolchains {
namespace {

namespace fs = std::filesystem;
using quillvane_test::write_file;
using quillvane_test::write_sized_file;
using S = CleanupActionStatus;
using Reason = CleanupReasonCode;

// Each case writes its own `rust-toolchain.toml` and `rust-toolchain` pair and checks the pin that
// results. The TOML file decides whenever it exists: in the second case its `[toolchain]` table
// has no channel, and the result is an empty pin even though the plain file says "stable". Worked
// results: " 1.70.0 " is trimmed to "1.70.0"; a blank channel gives an empty pin; a numeric
// channel, a duplicate key, an unclosed header or an empty legacy array each fail; a legacy array
// yields its first element; other tables and extra keys are ignored.
TEST(RustPinFiles, EachDirectoryPinsByItsNearestFile) {
  const fs::path dir = quillvane_test::make_temp_dir("pins");
  struct Case {
    std::string toml, plain;         // empty: no such file
    std::optional<DirectoryPin> pin; // none: a failure
  };
  const std::vector<Case> cases = {
      {"[toolchain]\nchannel = \" 1.70.0 \"\n", "", DirectoryPin{"1.70.0"}},
      {"[toolchain]\nprofile = \"minimal\"\n", "stable\n", DirectoryPin{}},
      {"[toolchain]\nchannel = \"  \"\n", "", DirectoryPin{}},
      {"[toolchain]\nchannel = 170\n", "", std::nullopt},
      {"toolchain = \"stable\"\n", "", std::nullopt},
      {"toolchain = [\"nightly\", \"x\"]\n", "", DirectoryPin{"nightly"}},
      {"toolchain = []\n", "", std::nullopt},
      {"[toolchain\n", "", std::nullopt},
      {"[toolchain]\nchannel = \"a\"\nchannel = \"b\"\n", "", std::nullopt},
      {"[other]\nx = 1\n[toolchain]\nchannel = \"beta\"\nextra = true\n", "", DirectoryPin{"beta"}},
      {"", "# comment\n\n  1.72.1  \n", DirectoryPin{"1.72.1"}},
      {"", "# only\n\n", DirectoryPin{}},
      {"", "1.60.0\r\n", DirectoryPin{"1.60.0"}},
      {"", "[toolchain]\nchannel = \"x\"\n", DirectoryPin{"[toolchain]"}},
      {"", "\xff\xfe\n", std::nullopt},
      {"", "", DirectoryPin{}},
  };
  // Each case starts from an emptied directory, so pin files from the previous case cannot decide
  // this one.
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    // An empty string means the file is not written, so this table never covers an existing but
    // empty pin file.
    if (!c.toml.empty()) write_file(dir / "rust-toolchain.toml", c.toml);
    if (!c.plain.empty()) write_file(dir / "rust-toolchain", c.plain);
    auto pin = read_directory_toolchain_pin(dir);
    if (c.pin) {
      // ASSERT stops the case before `*pin` is read from a failed result; every message prints
      // both inputs so a failing row can be identified.
      ASSERT_TRUE(pin) << c.toml << c.plain;
      EXPECT_EQ(*pin, *c.pin) << c.toml << c.plain;
    } else {
      EXPECT_FALSE(pin) << c.toml << c.plain;
    }
  }
}

// A pin file that is a FIFO, a link or larger than 1 MiB fails its source;
// reading never blocks and never runs on without end.
TEST(RustPinFiles, OnlySmallRegularFilesAreRead) {
  const fs::path dir = quillvane_test::make_temp_dir("pins");
  // The FIFO has no writer, so opening it for reading would wait. A hang here means the reader
  // opened it instead of rejecting it first.
  ASSERT_EQ(::mkfifo((dir / "rust-toolchain").c_str(), 0600), 0);
  EXPECT_FALSE(read_directory_toolchain_pin(dir));
  fs::remove(dir / "rust-toolchain");
  write_file(dir / "elsewhere", "nightly\n");
  // The link points to a regular file holding a valid channel, yet the read still fails: the pin
  // file itself must not be a link.
  fs::create_symlink(dir / "elsewhere", dir / "rust-toolchain");
  EXPECT_FALSE(read_directory_toolchain_pin(dir));
  fs::remove(dir / "rust-toolchain");
  // Without the size limit this content would parse as "stable", because the '#' run is one
  // comment line. 1 MiB of '#' plus the 7 bytes of "stable\n" puts the file just over the limit.
  write_file(dir / "rust-toolchain", "stable\n" + std::string(1024 * 1024, '#'));
  EXPECT_FALSE(read_directory_toolchain_pin(dir));
  fs::remove(dir / "rust-toolchain");
  // A directory in the TOML pin file's place also fails the read; it is not treated as absent.
  fs::create_directories(dir / "rust-toolchain.toml");
  EXPECT_FALSE(read_directory_toolchain_pin(dir));
}

TEST(RustPinFiles, RootsWalkUpToTheNearestPinWithinTheLimit) {
  const fs::path top = quillvane_test::make_temp_dir("ws");
  // Layout: `top` pins "1.70" through the plain file and `a` pins "nightly" through TOML. `b/x`
  // and `b/y` have no pin, so both walk up through `b` to `top`.
  write_file(top / "rust-toolchain", "1.70\n");
  write_file(top / "a/rust-toolchain.toml", "[toolchain]\nchannel = \"nightly\"\n");
  fs::create_directories(top / "b/x");
  fs::create_directories(top / "b/y");
  // The log level is raised only around the call so the summary event below is emitted. The
  // previous level is restored before any assertion can return early.
  quillvane_test::LogCapture logs;
  const auto previous = quillvane_platform::logging::level();
  quillvane_platform::logging::set_level(quillvane_platform::logging::Level::Debug);
  auto pinned = resolve_pinned_channels({top / "a", top / "b/x", top / "b/y"});
  quillvane_platform::logging::set_level(previous);
  ASSERT_TRUE(pinned);
  // Both `b` roots resolve to "1.70". The set holds it once, so two channels remain from three
  // roots.
  EXPECT_EQ(*pinned, (std::set<std::string>{"nightly", "1.70"}));
  // a; b/x, b, top; b/y: the shared parents are read once.
  EXPECT_TRUE(logs.contains("rust_toolchain_project_configs_resolved root_count=3 "
                            "inspected_directory_count=5 protected_channel_count=2"));
  // A single relative root fails the whole resolution instead of being skipped.
  EXPECT_FALSE(resolve_pinned_channels({"relative/root"}));
  // No roots is a success with nothing protected, not a failure.
  ASSERT_TRUE(resolve_pinned_channels({}));

  // 64 directories are read, a 65th would be needed: the resolution fails.
  fs::path deep = top / "deep";
  // This counts the named components of `deep` and skips "/" itself. For example, `/tmp/ws/deep`
  // gives 3.
  std::size_t ancestors = 0;
  for (const auto& it : deep)
    ancestors += it.native() != "/";
  std::size_t level = 0;
  // Appends `d0`, `d1`, … until the path has 63 named components. Together with "/" that makes 64
  // directories to inspect.
  while (ancestors < 63) {
    deep /= "d" + std::to_string(level++);
    ++ancestors;
  }
  fs::create_directories(deep);
  // The top-level pin is removed so no walk from `deep` stops early; every walk has to reach "/".
  // The pin in `a` is not on this path.
  fs::remove(top / "rust-toolchain");
  EXPECT_TRUE(resolve_pinned_channels({deep})) << "63 ancestors: 64 directories, no pin";
  fs::create_directories(deep / "one-more");
  // The log is cleared so the check below sees only the failing resolution.
  logs.clear();
  EXPECT_FALSE(resolve_pinned_channels({deep / "one-more"}));
  EXPECT_TRUE(logs.contains("rust_toolchain_project_ancestor_limit_reached max_ancestors=64"));
}

TEST(RustToolchainOutput, ListAndOverrideGrammar) {
  // A listing line holds a name, optional parenthesised markers and then an absolute path, which
  // may contain spaces. Blank lines are skipped and a trailing CR is dropped. The third line shows
  // that marker matching is case-sensitive: "Default" does not set `is_default`.
  auto records = parse_rust_toolchain_list(
      "stable-x86_64-unknown-linux-gnu (active, default) /home/u/.rustup/toolchains/stable\n"
      "\n"
      "nightly-2024-01-01 /opt/rust/my toolchains/nightly\r\n"
      "1.70.0-x86_64 (Default, custom) /t/1.70\n");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3U);
  EXPECT_TRUE((*records)[0].is_active);
  EXPECT_TRUE((*records)[0].is_default);
  EXPECT_EQ((*records)[1].path, fs::path("/opt/rust/my toolchains/nightly"));
  EXPECT_FALSE((*records)[1].is_default);
  EXPECT_FALSE((*records)[2].is_default);
  // The "no installed toolchains" sentence and empty output both parse as an empty list rather
  // than as invalid output.
  EXPECT_TRUE(parse_rust_toolchain_list("no installed toolchains\n")->empty());
  EXPECT_TRUE(parse_rust_toolchain_list("")->empty());
  // Each of these fails: a name alone, an unclosed marker list, markers with no path, a relative
  // path, and names that begin with '-'.
  for (const char* bad : {"lonely\n", "x (active /p\n", "x (active)\n", "x relative/path\n",
                          "--help /p\n", "-x /p\n"})
    EXPECT_EQ(parse_rust_toolchain_list(bad).error(), RustToolchainDiscoveryError::InvalidOutput)
        << bad;

  std::set<std::string> overrides;
  // The collector adds to the set it is given; the "no overrides" sentence adds nothing.
  collect_rust_override_toolchains("no overrides\n", overrides);
  EXPECT_TRUE(overrides.empty());
  // In the override line, the directory keeps its inner spaces and only the last field,
  // "nightly-2023", is collected.
  collect_rust_override_toolchains("/home/u/my project   nightly-2023\n", overrides);
  EXPECT_EQ(overrides, std::set<std::string>{"nightly-2023"});

  // A channel protects a toolchain with the same name, or one whose name continues with '-' right
  // after the channel. "1.700-x86_64" continues with '0', so "1.70" does not protect it.
  EXPECT_TRUE(is_protected_toolchain("1.70-x86_64-unknown-linux-gnu", {"1.70"}));
  EXPECT_FALSE(is_protected_toolchain("1.700-x86_64", {"1.70"}));
  EXPECT_TRUE(is_protected_toolchain("1.70", {"1.70"}));
}

// A stub rustup whose listing is a file beside it; an uninstall removes the
// toolchain's line unless a file says to fail, sleep or keep listing it.
class RustupStub {
public:
  // The script appends its arguments to `calls` and then acts on its first two words. `toolchain
  // list` prints `list` and exits with `list_exit`, or 0 when that file is missing. `override
  // list` fails only while `override_exit` exists. An uninstall checks the `sleep-`, `fail-` and
  // `keep-` marker files for its toolchain, then removes the line starting with "name ". Any other
  // command exits 3.
  RustupStub() : dir_(quillvane_test::make_temp_dir("rustup")), toolchains_(dir_ / "toolchains") {
    const std::string d = dir_.string();
    write_file(dir_ / "rustup",
               "#!/bin/sh\n"
               "d='" +
                   d +
                   "'\n"
                   "echo \"$@\" >> \"$d/calls\"\n"
                   "case \"$1 $2\" in\n"
                   "  'toolchain list') cat \"$d/list\"; exit $(cat \"$d/list_exit\" 2>/dev/null "
                   "|| echo 0) ;;\n"
                   "  'override list') cat \"$d/overrides\" 2>/dev/null\n"
                   "    if [ -e \"$d/override_exit\" ]; then exit 1; fi; exit 0 ;;\n"
                   "  'toolchain uninstall')\n"
                   "    if [ -e \"$d/sleep-$3\" ]; then sleep 20; fi\n"
                   "    if [ -e \"$d/fail-$3\" ]; then exit 1; fi\n"
                   "    if [ -e \"$d/keep-$3\" ]; then exit 0; fi\n"
                   "    grep -v \"^$3 \" \"$d/list\" > \"$d/list.new\"; mv \"$d/list.new\" "
                   "\"$d/list\"; exit 0 ;;\n"
                   "esac\n"
                   "exit 3\n");
    // The script needs owner execute permission to run directly.
    fs::permissions(dir_ / "rustup", fs::perms::owner_all);
    // An empty listing is valid rustup output, so each test starts with no toolchains.
    write_file(dir_ / "list", "");
    // The inventory records the identity of the script as it is now, under the key "rustup.exe",
    // and the cleaners run the tool through this entry.
    inventory_.resolved_tools.emplace(
        "rustup.exe", *quillvane_platform::command::read_file_identity(dir_ / "rustup"));
    // Both completeness flags are set so the cleaner treats this inventory's answers as known; an
    // empty `InstalledInventory` previews as Limited.
    inventory_.tools_complete = inventory_.system_complete = true;
    const fs::path app = quillvane_test::make_temp_dir("app");
    (void)shared::configure_storage_paths(*shared::storage_paths_from_roots(app, app));
  }
  // A toolchain directory of `bytes` and its listing line.
  fs::path add(const std::string& name, std::uint64_t bytes, const std::string& markers = "") {
    // One file of exactly `bytes` per toolchain, so a candidate measures `bytes` bytes and one
    // file. The listing line matches the grammar above, with markers only when given.
    fs::path path = toolchains_ / name;
    write_sized_file(path / "lib/payload", bytes);
    std::ofstream(dir_ / "list", std::ios::app)
        << name << (markers.empty() ? "" : " (" + markers + ")") << " " << path.string() << "\n";
    return path;
  }
  void flag(const std::string& file) const { write_file(dir_ / file, ""); }
  void set(const std::string& file, const std::string& text) const {
    write_file(dir_ / file, text);
  }
  // Each line of `calls` is one invocation's arguments, so this counts uninstall attempts,
  // including ones that failed or were killed.
  int uninstalls() const {
    std::ifstream in(dir_ / "calls");
    int n = 0;
    for (std::string line; std::getline(in, line);)
      n += line.starts_with("toolchain uninstall ") ? 1 : 0;
    return n;
  }
  const InstalledInventory& inventory() const { return inventory_; }

private:
  fs::path dir_, toolchains_;
  InstalledInventory inventory_;
};

TEST(RustToolchains, ProtectedToolchainsAreNeverCandidates) {
  RustupStub rustup;
  // `stable` is protected as active and default, `nightly-2023` by the override, and `1.70-x86_64`
  // by the project's pin. `1.700` and `beta` remain.
  rustup.add("stable-x86_64-unknown-linux-gnu", 10, "active, default");
  rustup.add("nightly-2023-x86_64", 20);
  rustup.add("1.70-x86_64", 30);
  rustup.add("1.700-x86_64", 40);
  const auto beta = rustup.add("beta-x86_64", 50);
  rustup.set("overrides", "/home/u/proj   nightly-2023-x86_64\n");
  const fs::path project = quillvane_test::make_temp_dir("proj");
  write_file(project / "rust-toolchain", "1.70\n");

  auto found = discover_rust_toolchain_candidates(rustup.inventory().resolved_tools.begin()->second,
                                                  {project.string()}, {}, {}, {});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2U);
  // The expected order puts beta (50 bytes) before 1.700 (40 bytes), which is not the order of the
  // listing.
  EXPECT_EQ((*found)[0].path, beta);
  EXPECT_EQ((*found)[0].bytes, 50U);
  EXPECT_EQ((*found)[0].file_count, 1U);
  EXPECT_EQ((*found)[1].name, "1.700-x86_64");

  // A FIFO in a pin file's place fails the project context at once.
  const fs::path fifo_project = quillvane_test::make_temp_dir("fifo-proj");
  ASSERT_EQ(::mkfifo((fifo_project / "rust-toolchain").c_str(), 0600), 0);
  EXPECT_EQ(discover_rust_toolchain_candidates(rustup.inventory().resolved_tools.begin()->second,
                                               {fifo_project.string()}, {}, {}, {})
                .error(),
            RustToolchainDiscoveryError::ProjectContextUnavailable);

  auto line = preview_rust_toolchains(rustup.inventory(), {project.string()}, {}, {}, {});
  EXPECT_EQ(line.status, CleanupRuleStatus::Found);
  // 90 = 50 + 40, the two unprotected toolchains.
  EXPECT_EQ(line.bytes, 90U);
  EXPECT_EQ(line.sourceCount, 2U);
  EXPECT_TRUE(line.selectable);

  quillvane_test::LogCapture logs;
  // When `override list` fails, the preview cannot tell which toolchains are protected, and it is
  // reported as Limited.
  rustup.flag("override_exit");
  EXPECT_EQ(preview_rust_toolchains(rustup.inventory(), {}, {}, {}, {}).status,
            CleanupRuleStatus::Limited);
  EXPECT_TRUE(logs.contains("rust_toolchains_preview_limited reason=commandFailed"));
}

TEST(RustToolchains, AbsentRustupAndIncompleteMeasurements) {
  InstalledInventory complete;
  complete.tools_complete = complete.system_complete = true;
  // rustup is absent from an inventory known to be complete: the rule does not apply. An empty
  // inventory, whose completeness is unknown, is Limited instead.
  EXPECT_EQ(preview_rust_toolchains(complete, {}, {}, {}, {}).status,
            CleanupRuleStatus::NotApplicable);
  EXPECT_EQ(preview_rust_toolchains(InstalledInventory{}, {}, {}, {}, {}).status,
            CleanupRuleStatus::Limited);
  // Cleaning without rustup counts as one failed item with RequiredToolUnavailable.
  auto absent = clean_rust_toolchains(complete, {}, nullptr, false, {});
  EXPECT_EQ(absent.reasonCode, Reason::RequiredToolUnavailable);
  EXPECT_EQ(absent.failedItemCount, 1U);

  RustupStub rustup;
  // The listed path is a directory link to a real 5-byte toolchain. Measurement does not follow
  // it, so the source is blocked and counts 0 bytes.
  const fs::path linked = quillvane_test::make_temp_dir("real-toolchain");
  write_sized_file(linked / "lib/x", 5);
  const fs::path link = quillvane_test::make_temp_dir("links") / "b-x86_64";
  fs::create_directory_symlink(linked, link);
  rustup.set("list", "b-x86_64 " + link.string() + "\n");
  auto line = preview_rust_toolchains(rustup.inventory(), {}, {}, {}, {});
  EXPECT_EQ(line.status, CleanupRuleStatus::ReviewOnly) << "a link is not entered";
  EXPECT_FALSE(line.selectable);
  ASSERT_EQ(line.sources.size(), 1U);
  EXPECT_EQ(line.sources[0].blockReason, CleanupSourceBlockReason::IncompleteMeasurement);
  EXPECT_EQ(line.bytes, 0U);

  // The listed folder does not exist at all, and this still previews as Found.
  rustup.set("list", "a-x86_64 " + (linked.parent_path() / "no-such").string() + "\n");
  line = preview_rust_toolchains(rustup.inventory(), {}, {}, {}, {});
  EXPECT_EQ(line.status, CleanupRuleStatus::Found) << "a missing folder is empty and complete";
}

// rustup names the folder it would remove: the home, a folder above it, a
// content folder or "/" makes the whole list untrustworthy and nothing runs.
TEST(RustToolchains, AToolchainFolderTheGuardRefusesStopsTheRule) {
  RustupStub rustup;
  const fs::path home = quillvane_test::sandbox_home();
  // The home, its parent, a content folder under home, and "/" are each tried as the only listed
  // toolchain.
  for (const fs::path& folder : {home, home.parent_path(), home / "Documents", fs::path("/")}) {
    rustup.set("list", "old-x86_64 " + folder.string() + "\n");
    EXPECT_EQ(discover_rust_toolchain_candidates(rustup.inventory().resolved_tools.begin()->second,
                                                 {}, {}, {}, {})
                  .error(),
              RustToolchainDiscoveryError::InvalidOutput)
        << folder;
    EXPECT_EQ(preview_rust_toolchains(rustup.inventory(), {}, {}, {}, {}).status,
              CleanupRuleStatus::Limited)
        << folder;
    // With the listing refused, clean releases nothing.
    EXPECT_EQ(clean_rust_toolchains(rustup.inventory(), {}, nullptr, false, {}).releasedBytes, 0U);
  }
  // Across all four folders, not a single uninstall was started.
  EXPECT_EQ(rustup.uninstalls(), 0);
}

TEST(RustToolchains, UninstallCountsWhatRustupNoLongerLists) {
  RustupStub rustup;
  // 300 + 200 + 100 = 600 bytes in all. The `fail-` marker makes the uninstall of `two` exit 1 and
  // leave its line listed.
  const auto one = rustup.add("one-x86_64", 300);
  const auto two = rustup.add("two-x86_64", 200);
  rustup.add("three-x86_64", 100);
  rustup.flag("fail-two-x86_64");

  // A dry run reports all three as expected work and runs no uninstall.
  auto dry = clean_rust_toolchains(rustup.inventory(), {}, nullptr, true, {});
  EXPECT_EQ(dry.status, S::Previewed);
  EXPECT_EQ(dry.bytesExpected, 600U);
  EXPECT_EQ(dry.affectedItemCount, 3U);
  EXPECT_EQ(rustup.uninstalls(), 0);

  // This include selection names no current candidate. Preflight fails before any uninstall runs.
  ResolvedSourceSelection pinned_meanwhile{CleanupSourceSelectionMode::Include,
                                           {"/not/a/candidate"}};
  EXPECT_EQ(clean_rust_toolchains(rustup.inventory(), {}, &pinned_meanwhile, false, {}).reasonCode,
            Reason::PreflightFailed);
  EXPECT_EQ(rustup.uninstalls(), 0);

  quillvane_test::LogCapture logs;
  // `one` and `three` leave the listing, so 300 + 100 = 400 bytes are released. `two` stays listed
  // and counts as the one failed item.
  auto r = clean_rust_toolchains(rustup.inventory(), {}, nullptr, false, {});
  EXPECT_EQ(r.status, S::Partial);
  EXPECT_EQ(r.reasonCode, Reason::ItemsSkipped);
  EXPECT_EQ(r.affectedItemCount, 2U);
  EXPECT_EQ(r.failedItemCount, 1U);
  EXPECT_EQ(r.releasedBytes, 400U);
  EXPECT_EQ(r.actionKind, CleanupActionKind::Command);
  EXPECT_TRUE(
      logs.contains("rust_toolchains_uninstall_finished expected_bytes=600 released_bytes=400 "
                    "affected_toolchains=2 failed_toolchains=1 cancelled=false"));
  (void)one;
  (void)two;
}

TEST(RustToolchains, StillListedAfterUninstallIsAFailure) {
  RustupStub rustup;
  // The `keep-` marker makes the uninstall exit 0 but leaves the line listed. Only the re-listing
  // shows it failed, and with no success the status is Failed.
  rustup.add("stubborn-x86_64", 10);
  rustup.flag("keep-stubborn-x86_64");
  auto r = clean_rust_toolchains(rustup.inventory(), {}, nullptr, false, {});
  EXPECT_EQ(r.status, S::Failed);
  EXPECT_EQ(r.reasonCode, Reason::ItemsSkipped);

  // An include selection with no paths selects nothing. It completes with no items affected and is
  // not a failure.
  ResolvedSourceSelection nothing{CleanupSourceSelectionMode::Include, {}};
  auto none = clean_rust_toolchains(rustup.inventory(), {}, &nothing, false, {});
  EXPECT_EQ(none.status, S::Completed);
  EXPECT_EQ(none.affectedItemCount, 0U);
}

TEST(RustToolchains, CancellationKillsTheRunningUninstall) {
  RustupStub rustup;
  // `a` is uninstalled at once. `b` sleeps 20 s, so the cancel at 800 ms lands during `b`, and `c`
  // is never started.
  rustup.add("a-x86_64", 300);
  rustup.add("b-x86_64", 200);
  rustup.add("c-x86_64", 100);
  rustup.flag("sleep-b-x86_64");
  shared::CancellationToken token;
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    token.cancel();
  });
  quillvane_test::LogCapture logs;
  auto r = clean_rust_toolchains(rustup.inventory(), {}, nullptr, false, token);
  cancel.join();
  EXPECT_EQ(r.status, S::Partial);
  EXPECT_EQ(r.reasonCode, Reason::Cancelled);
  EXPECT_EQ(r.affectedItemCount, 1U);
  EXPECT_EQ(r.releasedBytes, 300U);
  // `b` is counted because the script logs its call before sleeping. Its 200 bytes are not
  // released, since the kill came before its line was removed.
  EXPECT_EQ(rustup.uninstalls(), 2) << "the third never runs";
  EXPECT_TRUE(logs.contains("cancelled=true"));
}

} // namespace
TEST(RustToolchains, AsRootARustupOthersOwnNeverRunsAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rights rule drops rights only as root";
  const fs::path dir = quillvane_test::make_temp_dir("rustup-user");
  // The stub records the effective uid it ran under, and the assertion reads it back.
  write_file(dir / "rustup", "#!/bin/sh\nid -u > '" + (dir / "uid").string() + "'\nexit 0\n");
  ::chmod((dir / "rustup").c_str(), 0755);
  // Ownership moves to the unprivileged user, so running the tool as root has to drop to that uid.
  quillvane_test::give_to_unprivileged_user(dir);
  const auto tool = quillvane_platform::command::read_file_identity(dir / "rustup");
  ASSERT_TRUE(tool);
  (void)discover_rust_toolchain_candidates(*tool, {}, [] { return false; }, {}, {});
  std::ifstream in(dir / "uid");
  std::string uid;
  in >> uid;
  EXPECT_EQ(uid, std::to_string(quillvane_test::kUnprivilegedId));
}

} // namespace quillvane_core::cleanup::cleaners::rust_toolchains
