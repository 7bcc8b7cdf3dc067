#pragma once
// Generated project trees for the project-artifact tests: a home of real
// projects with their build outputs, nested projects, a linked artifact folder,
// a marker FIFO, hidden projects and canary files that must survive.
#include "core/cleanup/cleaners/project_artifact_schema.hpp"
#include "core/cleanup/cleaners/project_artifacts/plan.hpp"
#include "tests/support/temp_tree.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quillvane_core::cleanup::cleaners::project_artifacts::test {

namespace fs = std::filesystem;

inline std::span<const project_artifact_schema::ProjectArtifactRule> catalog_rules() {
  auto rules = project_artifact_schema::project_artifact_catalog();
  EXPECT_TRUE(rules) << rules.error();
  return rules ? *rules : std::span<const project_artifact_schema::ProjectArtifactRule>{};
}

inline std::size_t rule_index(std::string_view id) {
  const auto rules = catalog_rules();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].id == id) return i;
  }
  ADD_FAILURE() << "no rule " << id;
  return 0;
}

// Bytes of the regular files and links below a folder, counted by the standard
// library without following links: the independent sum the plan must match.
inline std::uint64_t independent_size(const fs::path& directory) {
  std::uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(directory);
       it != fs::recursive_directory_iterator(); ++it) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))
      total += static_cast<std::uint64_t>(info.st_size);
  }
  return total;
}

struct ProjectHome {
  fs::path home;
  fs::path code;
  fs::path outside;
  std::vector<fs::path> canaries;

  // The artifact folders the catalog offers here, by rule id.
  std::vector<std::pair<std::string, fs::path>> artifacts;
};

inline void write_canary(ProjectHome& tree, const fs::path& path) {
  quillvane_test::write_file(path, "keep me");
  tree.canaries.push_back(path);
}

// Builds the home below `home` (the sandbox's $HOME in most tests).
inline ProjectHome make_project_home(const fs::path& home) {
  using quillvane_test::write_file;
  using quillvane_test::write_sized_file;
  ProjectHome tree{home, home / "code", home / "outside", {}, {}};
  const fs::path web = tree.code / "web";
  write_file(web / "package.json", "{}");
  write_sized_file(web / "node_modules" / "left-pad" / "index.js", 3000);
  write_file(web / "node_modules" / "left-pad" / "package.json", "{}");
  write_sized_file(web / ".next" / "cache" / "chunk", 700);
  write_canary(tree, web / "src" / "index.js");
  write_canary(tree, web / ".next" / "server.js"); // beside .next/cache, not inside it
  tree.artifacts.emplace_back("project.node-build-artifacts", web / "node_modules");
  tree.artifacts.emplace_back("project.node-build-artifacts", web / ".next" / "cache");

  const fs::path rs = tree.code / "rs";
  write_file(rs / "Cargo.toml", "[package]");
  write_sized_file(rs / "target" / "debug" / "app", 20000);
  write_sized_file(rs / "target" / "debug" / "deps" / "x.rlib", 5000);
  write_canary(tree, rs / "src" / "main.rs");
  tree.artifacts.emplace_back("project.rust-build-artifacts", rs / "target");

  // A project inside another project.
  const fs::path nested = rs / "tools" / "web2";
  write_file(nested / "package.json", "{}");
  write_sized_file(nested / "node_modules" / "m" / "index.js", 1234);
  tree.artifacts.emplace_back("project.node-build-artifacts", nested / "node_modules");

  const fs::path py = tree.code / "py";
  write_file(py / "pyproject.toml", "");
  write_file(py / "setup.py", "");
  write_sized_file(py / ".pytest_cache" / "v" / "cache", 100);
  write_sized_file(py / "pkg" / "__pycache__" / "a.pyc", 400);
  write_sized_file(py / "pkg" / "sub" / "deep" / "__pycache__" / "b.pyc", 300);
  write_sized_file(py / "pkg" / "__pycache__" / "__pycache__" / "inner.pyc", 50);
  write_sized_file(py / ".venv" / "lib" / "__pycache__" / "c.pyc", 200);
  write_sized_file(py / "node_modules" / "__pycache__" / "never.pyc", 10);
  write_canary(tree, py / "pkg" / "module.py");
  tree.artifacts.emplace_back("project.python-build-artifacts", py / ".pytest_cache");
  tree.artifacts.emplace_back("project.python-build-artifacts", py / "pkg" / "__pycache__");
  tree.artifacts.emplace_back("project.python-build-artifacts",
                              py / "pkg" / "sub" / "deep" / "__pycache__");
  tree.artifacts.emplace_back("project.python-build-artifacts",
                              py / ".venv" / "lib" / "__pycache__");

  const fs::path gradle = tree.code / "gradle-app";
  write_file(gradle / "build.gradle", "");
  write_sized_file(gradle / "build" / "classes" / "A.class", 900);
  write_sized_file(gradle / ".gradle" / "8.0" / "lock", 64);
  write_canary(tree, gradle / "src" / "A.java");
  tree.artifacts.emplace_back("project.gradle-build-artifacts", gradle / "build");
  tree.artifacts.emplace_back("project.gradle-build-artifacts", gradle / ".gradle");

  const fs::path cpp = tree.code / "cpp";
  write_file(cpp / "CMakeLists.txt", "");
  write_sized_file(cpp / "build" / "obj.o", 4096);
  write_file(cpp / "third_party" / "lib" / "CMakeLists.txt", "");
  write_sized_file(cpp / "third_party" / "lib" / "build" / "lib.o", 512);
  write_canary(tree, cpp / "main.cpp");
  tree.artifacts.emplace_back("project.cmake-build-artifacts", cpp / "build");
  tree.artifacts.emplace_back("project.cmake-build-artifacts",
                              cpp / "third_party" / "lib" / "build");

  // An artifact folder that is a link to outside: never offered, never entered.
  write_file(tree.code / "linked" / "package.json", "{}");
  write_canary(tree, tree.outside / "precious.txt");
  fs::create_symlink(tree.outside, tree.code / "linked" / "node_modules");

  // A FIFO named like a marker makes nothing a project.
  fs::create_directories(tree.code / "fifo");
  ::mkfifo((tree.code / "fifo" / "package.json").c_str(), 0600);
  write_canary(tree, tree.code / "fifo" / "node_modules" / "kept.js");

  // Projects below a folder whose name begins with a dot are not discovered.
  write_file(home / ".hidden" / "proj" / "package.json", "{}");
  write_canary(tree, home / ".hidden" / "proj" / "node_modules" / "kept.js");
  return tree;
}

// The host's services with the volume list of a test.
inline PlanEnvironment test_environment(const shared::StoragePathsCell& storage,
                                        std::vector<quillvane_platform::contracts::Volume> volumes,
                                        std::string system_drive = "/") {
  PlanEnvironment environment = host_plan_environment();
  environment.storage = &storage;
  environment.list_volumes = [volumes]()
      -> quillvane_platform::PlatformResult<std::vector<quillvane_platform::contracts::Volume>> {
    return volumes;
  };
  environment.system_drive = [system_drive] { return system_drive; };
  return environment;
}

} // namespace quillvane_core::cleanup::cleaners::project_artifacts::test
