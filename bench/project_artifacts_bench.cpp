// Project discovery on a generated home: the marker walk over the home's
// scopes (the fast path of a cleanup scan) and, for reference, the listing walk
// that stands in when the fast path fails. The home comes from
// QUILLVANE_BENCH_PROJECT_HOME (bench/project_artifacts_compare makes one);
// without it a home of QUILLVANE_BENCH_PROJECTS projects (default 2,000, about
// 150 files each) is generated under TMPDIR.
#include "core/cleanup/cleaners/project_artifact_schema.hpp"
#include "core/cleanup/cleaners/project_artifacts/discovery.hpp"
#include "core/cleanup/cleaners/project_artifacts/names.hpp"
#include "core/cleanup/cleaners/project_artifacts/project_walk.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace pa = quillvane_core::cleanup::cleaners::project_artifacts;
namespace schema = quillvane_core::cleanup::cleaners::project_artifact_schema;

namespace {

// Writes one byte so every generated file is non-empty.
void touch(const fs::path& path) {
  std::ofstream(path, std::ios::binary).put('x');
}

// One project: its marker, 40 sources in a few folders, and 110 files of build
// output or dependencies in nested folders.
void make_project(const fs::path& root, int kind) {
  // Markers and outputs are indexed by the same kind, 0 to 4. Gradle and CMake projects both put
  // their output in build.
  static const char* markers[] = {"package.json", "Cargo.toml", "pyproject.toml", "build.gradle",
                                  "CMakeLists.txt"};
  static const char* outputs[] = {"node_modules", "target", "__pycache__", "build", "build"};
  fs::create_directories(root / "src" / "a" / "b");
  touch(root / markers[kind]);
  touch(root / "README.md");
  for (int i = 0; i < 40; ++i) {
    // Spreads the 40 sources by i % 3: 14 files in src, 13 in src/a and 13 in src/a/b.
    const fs::path folder = i % 3 == 0   ? root / "src"
                            : i % 3 == 1 ? root / "src" / "a"
                                         : root / "src" / "a" / "b";
    touch(folder / ("file" + std::to_string(i) + ".txt"));
  }
  // Kind 2 puts __pycache__ under a pkg subfolder, so that output directory is one level below the
  // project root. Every other kind places it at the root.
  const fs::path output = (kind == 2 ? root / "pkg" : root) / outputs[kind];
  // Ten dependency folders, each with one manifest file and 10 files in lib, give 110 files. For
  // kind 0 that manifest is package.json, so node_modules holds nested marker files.
  for (int d = 0; d < 10; ++d) {
    const fs::path folder = output / ("dep" + std::to_string(d)) / "lib";
    fs::create_directories(folder);
    touch(folder.parent_path() / (kind == 0 ? "package.json" : "manifest"));
    for (int i = 0; i < 10; ++i)
      touch(folder / ("m" + std::to_string(i)));
  }
}

// A home named by QUILLVANE_BENCH_PROJECT_HOME is used as given and never generated. Otherwise the
// home is cached per project count and rebuilt from scratch unless its .complete file exists.
fs::path generated_home() {
  if (const char* given = std::getenv("QUILLVANE_BENCH_PROJECT_HOME")) return given;
  const char* count_text = std::getenv("QUILLVANE_BENCH_PROJECTS");
  // atoi yields 0 for text that is not a number, giving a home with only the Documents folders.
  const int projects = count_text ? std::atoi(count_text) : 2000;
  fs::path home =
      fs::temp_directory_path() / ("quillvane-project-bench-" + std::to_string(projects));
  if (fs::exists(home / ".complete")) return home;
  fs::remove_all(home);
  for (int i = 0; i < projects; ++i) {
    // Even indices go under code and odd ones under work, with 50 consecutive indices per group.
    // Projects 0 to 49 therefore share group0, split between the two folders.
    const fs::path group =
        home / (i % 2 == 0 ? "code" : "work") / ("group" + std::to_string(i / 50));
    // The kind cycles through the five marker types with i % 5.
    make_project(group / ("project" + std::to_string(i)), i % 5);
  }
  // Documents and downloads that hold no project.
  for (int i = 0; i < 2000; ++i) {
    const fs::path folder = home / "Documents" / ("folder" + std::to_string(i / 100));
    fs::create_directories(folder);
    touch(folder / ("note" + std::to_string(i) + ".txt"));
  }
  // Written last, so a generation cut short leaves no marker and is removed and redone on the next
  // run.
  std::ofstream(home / ".complete").put('1');
  return home;
}

// The function-local static generates or finds the home once per process; the first benchmark to
// call it pays that cost.
const fs::path& home() {
  static const fs::path kRoot = generated_home();
  return kRoot;
}

// If the catalog fails to load, an empty span is returned and both walks run with no rules.
std::span<const schema::ProjectArtifactRule> rules() {
  static const auto kCatalog = schema::project_artifact_catalog();
  return kCatalog ? *kCatalog : std::span<const schema::ProjectArtifactRule>{};
}

void BM_MarkerDiscovery(benchmark::State& state) {
  // Scopes, marker names, suffixes and artifact names are computed before the loop, so only the
  // scan itself is timed.
  const std::vector<fs::path> scopes = pa::list_plain_subdirectories(home());
  const auto names = pa::collect_marker_file_names(rules());
  const auto suffixes = pa::collect_marker_suffixes(rules());
  const auto artifacts = pa::artifact_directory_name_list(rules());
  std::size_t found = 0;
  for (auto _ : state) {
    const auto outcome =
        pa::scan_root_for_project_markers(home(), scopes, names, suffixes, artifacts, {}, {}, {});
    // A scan that does not complete marks the run as errored, but its accepted count is still
    // recorded.
    if (outcome.kind != pa::MarkerScanOutcome::Kind::Completed) {
      state.SkipWithError("the marker scan did not complete");
    }
    found = outcome.accepted_directories.size();
  }
  state.counters["marker_directories"] = static_cast<double>(found);
}

void BM_ListingWalk(benchmark::State& state) {
  const std::vector<fs::path> scopes = pa::list_plain_subdirectories(home());
  std::size_t found = 0;
  for (auto _ : state) {
    const auto result = pa::walk_projects_by_listing(scopes, rules(), true, true, 64, {}, {});
    found = result.projects.size();
  }
  state.counters["projects"] = static_cast<double>(found);
}

} // namespace

// Both benchmarks report wall time and run for at least two seconds each.
BENCHMARK(BM_MarkerDiscovery)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ListingWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
