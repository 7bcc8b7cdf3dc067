// The deep-cleanup scan of the whole Windows catalog: on a fixture profile of
// QUILLVANE_BENCH_FILES files (default 200,000) spread over 30 rule roots, next
// to `du -s --apparent-size -B1` over the same roots, and on an empty Wine
// prefix (which must feel instant). The profile lives in a Wine prefix made
// under TMPDIR; nothing outside it is read as a rule root.
#include "core/cleanup/rules/validation.hpp"
#include "core/cleanup/scan.hpp"
#include "core/shared/storage_paths.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;
namespace cleanup = quillvane_core::cleanup;

namespace {

fs::path bench_base() {
  return fs::temp_directory_path() / "quillvane-cleanup-bench";
}

void use_prefix(const fs::path& home) {
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("WINEPREFIX", (home / ".wine").c_str(), 1);
  ::setenv("USER", "bench", 1);
  for (const char* name : {"USERPROFILE", "LOCALAPPDATA", "APPDATA", "TEMP", "PROGRAMDATA",
                           "ProgramFiles", "SystemRoot"}) {
    ::unsetenv(name);
  }
  // The prefix's own temp folder, where Wine keeps it, so the temp rule applies.
  fs::create_directories(home / ".wine/drive_c/users/bench/Temp");
}

// The first 30 distinct rule roots of the catalog, filled with the files.
std::vector<fs::path> fill_profile(const fs::path& home, int files) {
  use_prefix(home);
  auto catalog = cleanup::rules::validate_cleanup_catalog();
  std::vector<fs::path> roots;
  if (!catalog) return roots;
  for (const auto& rule : *catalog) {
    for (const auto& root : rule.roots) {
      bool nested = false;
      for (const auto& kept : roots) {
        const auto a = kept.native() + "/", b = root.native() + "/";
        nested = nested || a.rfind(b, 0) == 0 || b.rfind(a, 0) == 0;
      }
      if (!nested && roots.size() < 30) roots.push_back(root);
    }
  }
  if (fs::exists(home / ".complete")) return roots;
  std::mt19937 random(7);
  std::string data(2048, 'q');
  for (int i = 0; i < files; ++i) {
    const fs::path folder = roots[i % roots.size()] / ("d" + std::to_string(random() % 200)) /
                            ("e" + std::to_string(random() % 8));
    fs::create_directories(folder);
    std::ofstream out(folder / ("f" + std::to_string(i)), std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(random() % data.size()));
  }
  std::ofstream(home / ".complete").put('1');
  return roots;
}

void configure_storage() {
  static bool done = false;
  if (done) return;
  const fs::path app = bench_base() / "app";
  (void)quillvane_core::shared::configure_storage_paths(
      *quillvane_core::shared::storage_paths_from_roots(app, app));
  done = true;
}

void BM_CatalogScanOnFixtureProfile(benchmark::State& state) {
  const char* count_text = std::getenv("QUILLVANE_BENCH_FILES");
  const int files = count_text ? std::atoi(count_text) : 200000;
  const auto roots = fill_profile(bench_base() / ("profile-" + std::to_string(files)), files);
  configure_storage();
  std::string du = "du -s --apparent-size -B1";
  for (const auto& root : roots)
    du += " '" + root.native() + "'";
  du += " > /dev/null 2>&1";
  std::uint64_t bytes = 0;
  double du_seconds = 0;
  for (auto _ : state) {
    auto scanned = cleanup::run_cleanup_scan({}, false, {});
    if (!scanned) {
      state.SkipWithError(scanned.error().diagnostic.c_str());
      return;
    }
    bytes = scanned->reclaimableBytes;
    state.PauseTiming();
    const auto started = std::chrono::steady_clock::now();
    if (std::system(du.c_str()) != 0) state.SkipWithError("du failed");
    du_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.ResumeTiming();
  }
  state.counters["files"] = files;
  state.counters["roots"] = static_cast<double>(roots.size());
  state.counters["reclaimable_bytes"] = static_cast<double>(bytes);
  state.counters["du_s"] = benchmark::Counter(du_seconds, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CatalogScanOnFixtureProfile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CatalogScanOnEmptyPrefix(benchmark::State& state) {
  use_prefix(bench_base() / "empty");
  configure_storage();
  for (auto _ : state) {
    auto scanned = cleanup::run_cleanup_scan({}, false, {});
    if (!scanned) state.SkipWithError(scanned.error().diagnostic.c_str());
  }
}
BENCHMARK(BM_CatalogScanOnEmptyPrefix)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
