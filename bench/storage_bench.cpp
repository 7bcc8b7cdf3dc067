// Whole-tree analysis on a generated tree: the parallel fast path and the
// single-threaded directory aggregate. The tree comes from QUILLVANE_BENCH_TREE
// (bench/storage_compare makes one of 200,000 files); without it a tree of
// QUILLVANE_BENCH_FILES files (default 200,000) is generated under TMPDIR.
#include "platform/contracts/platform.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;
namespace qc = quillvane_platform::contracts;

namespace {

// A tree named by QUILLVANE_BENCH_TREE is used as given. Otherwise it is cached per file count
// behind a .complete file written last. The fixed seed 11 makes the layout identical for the same
// count.
fs::path generated_tree() {
  if (const char* given = std::getenv("QUILLVANE_BENCH_TREE")) return given;
  const char* count_text = std::getenv("QUILLVANE_BENCH_FILES");
  const int files = count_text ? std::atoi(count_text) : 200000;
  fs::path root = fs::temp_directory_path() / ("quillvane-storage-bench-" + std::to_string(files));
  if (fs::exists(root / ".complete")) return root;
  fs::remove_all(root);
  std::mt19937 random(11);
  std::vector<fs::path> folders{root};
  fs::create_directories(root);
  std::string data(64 * 1024, 'q');
  for (int i = 0; i < files; ++i) {
    // Every 40 files a new folder is created inside a randomly chosen existing folder, so depth
    // grows unevenly. Naming it by the folder count keeps each name unique.
    if (i % 40 == 0) {
      const auto folder =
          folders[random() % folders.size()] / ("d" + std::to_string(folders.size()));
      fs::create_directory(folder);
      folders.push_back(folder);
    }
    std::ofstream out(folders[random() % folders.size()] / ("f" + std::to_string(i)),
                      std::ios::binary);
    // About 1 file in 200 gets the full 64 KiB and the rest get 0 to 4095 bytes. The two random()
    // calls draw separate values.
    const auto size = random() % 200 == 0 ? data.size() : random() % 4096;
    out.write(data.data(), static_cast<std::streamsize>(size));
  }
  std::ofstream(root / ".complete").put('1');
  return root;
}

// Generated or found once per process through the function-local static.
const fs::path& tree() {
  static const fs::path kRoot = generated_tree();
  return kRoot;
}

void BM_FastPathAnalysis(benchmark::State& state) {
  qc::VolumeLayoutRequest request;
  request.root = tree();
  // The request never cancels and excludes nothing, so the whole tree is walked.
  request.is_cancelled = [] { return false; };
  request.exclude = [](const fs::path&) { return false; };
  // The 50 MiB threshold is above the largest generated file of 64 KiB.
  request.minimum_candidate_size = 50 * 1024 * 1024;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto outcome = qc::analyze_volume_layout(
        request, [](qc::VolumeLayoutEvent) -> std::expected<void, std::string> { return {}; });
    if (!outcome.summary)
      state.SkipWithError("fast path did not complete");
    else
      bytes = outcome.summary->bytes;
  }
  // Holds the byte total from the last successful iteration.
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_DirectoryAggregate(benchmark::State& state) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto result = qc::aggregate_directory_for_cleanup(
        tree(), [] { return false; }, nullptr);
    if (!result)
      state.SkipWithError("aggregate failed");
    else
      bytes = result->bytes;
  }
  // The same measure from the single-threaded aggregate, for comparison with the fast path's
  // total.
  state.counters["bytes"] = static_cast<double>(bytes);
}

} // namespace

BENCHMARK(BM_FastPathAnalysis)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DirectoryAggregate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
