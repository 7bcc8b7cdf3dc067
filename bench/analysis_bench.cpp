// The folder analysis and the large-file query on a generated tree.
//
//   analysis_bench --generate DIR [FILES] [FOLDERS]   builds the tree (sparse files)
//   analysis_bench --time DIR                          best of three, in milliseconds, and
//                                                      the peak resident growth of the
//                                                      first analysis per entry (files and
//                                                      folders): "analysis_ms=...
//                                                      large_files_ms=...
//                                                      analysis_bytes_per_entry=..."
//   analysis_bench --analyse DIR                       one analysis and nothing else, for
//                                                      timing the whole process from outside
//                                                      beside another tool's
//   analysis_bench                                     Google Benchmark on a small tree
//
// bench/analysis_compare runs it side by side with du, gdu and find on the same
// tree. Files are sparse, so the tree costs inodes, not disk space; sizes are
// mixed: mostly small, some of a few MiB, one in 2,000 above the 50 MiB floor.
#include "core/shared/storage_paths.hpp"
#include "core/storage/index/cache.hpp"
#include "core/storage/large_files/large_file_query.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace quillvane_core::storage;

bool generate(const fs::path& root, std::uint64_t files, std::uint64_t folders) {
  std::mt19937_64 random(20260315);
  std::vector<fs::path> dirs{root};
  fs::create_directories(root);
  // Folders: each new one goes below a random earlier one, which gives deep and
  // wide branches alike.
  for (std::uint64_t i = 1; i < folders; ++i) {
    const fs::path& parent = dirs[random() % dirs.size()];
    dirs.push_back(parent / ("d" + std::to_string(i)));
    std::error_code error;
    fs::create_directory(dirs.back(), error);
    if (error) return false;
  }
  for (std::uint64_t i = 0; i < files; ++i) {
    const fs::path path = dirs[random() % dirs.size()] / ("f" + std::to_string(i) + ".dat");
    std::uint64_t size = random() % 16384;
    if (i % 20 == 0) size = (1 + random() % 8) << 20;
    if (i % 2000 == 0) size = (60 + random() % 200) << 20;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return false;
    ::close(fd);
  }
  return true;
}

const fs::path& app_folder() {
  static const fs::path kApp =
      fs::temp_directory_path() / ("quillvane-bench-" + std::to_string(::getpid()));
  return kApp;
}

// Every run, whichever mode, leaves no application folder behind.
struct AppFolderRemoval {
  AppFolderRemoval() = default;
  AppFolderRemoval(const AppFolderRemoval&) = delete;
  AppFolderRemoval& operator=(const AppFolderRemoval&) = delete;
  ~AppFolderRemoval() {
    std::error_code ignored;
    fs::remove_all(app_folder(), ignored);
  }
};

void configure_storage() {
  (void)quillvane_core::shared::configure_storage_paths(
      *quillvane_core::shared::storage_paths_from_roots(app_folder(), app_folder()));
}

double best_of_three(const std::function<bool()>& run) {
  double best = 1e18;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return -1;
    best = std::min(
        best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
  }
  return best;
}

bool analyse(const fs::path& root) {
  auto answer = scan_analysis_root(root.string(), true, {});
  if (!answer) std::fprintf(stderr, "analysis failed: %s\n", answer.error().diagnostic.c_str());
  return answer.has_value();
}

// A "VmRSS:" or "VmHWM:" figure of /proc/self/status, in bytes.
std::uint64_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}

// Files and folders below the root, links not followed.
std::uint64_t count_entries(const fs::path& root) {
  std::uint64_t entries = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    ++entries;
  }
  return entries;
}

// The peak resident growth of one analysis of the tree, per entry. The peak is
// reset first (clear_refs 5), so it is the analysis's own.
double analysis_bytes_per_entry(const fs::path& root) {
  const std::uint64_t entries = count_entries(root);
  if (std::ofstream clear("/proc/self/clear_refs"); clear) clear << "5";
  const std::uint64_t before = status_bytes("VmRSS:");
  if (!analyse(root) || entries == 0) return -1;
  const std::uint64_t peak = status_bytes("VmHWM:");
  return peak > before ? static_cast<double>(peak - before) / static_cast<double>(entries) : 0;
}

bool query_large(const fs::path& root) {
  auto answer = query_large_files(root.string(), 0, true, {});
  if (!answer)
    std::fprintf(stderr, "large-file query failed: %s\n", answer.error().diagnostic.c_str());
  return answer.has_value();
}

void BM_AnalysisScan(benchmark::State& state) {
  static const fs::path kRoot = fs::temp_directory_path() / "quillvane-bench-small-tree";
  static const bool kMade = fs::exists(kRoot) || generate(kRoot, 20000, 2000);
  configure_storage();
  for (auto _ : state) {
    if (!kMade || !analyse(kRoot)) state.SkipWithError("analysis failed");
  }
  state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_AnalysisScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LargeFileQuery(benchmark::State& state) {
  static const fs::path kRoot = fs::temp_directory_path() / "quillvane-bench-small-tree";
  static const bool kMade = fs::exists(kRoot) || generate(kRoot, 20000, 2000);
  configure_storage();
  for (auto _ : state) {
    if (!kMade || !query_large(kRoot)) state.SkipWithError("large-file query failed");
  }
}
BENCHMARK(BM_LargeFileQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  const AppFolderRemoval removal;
  if (argc >= 3 && std::string(argv[1]) == "--generate") {
    const std::uint64_t files = argc >= 4 ? std::stoull(argv[3]) : 500000;
    const std::uint64_t folders = argc >= 5 ? std::stoull(argv[4]) : 50000;
    return generate(argv[2], files, folders) ? 0 : 1;
  }
  if (argc >= 3 && std::string(argv[1]) == "--analyse") {
    configure_storage();
    return analyse(fs::canonical(argv[2])) ? 0 : 1;
  }
  if (argc >= 3 && std::string(argv[1]) == "--time") {
    configure_storage();
    const fs::path root = fs::canonical(argv[2]);
    const double per_entry = analysis_bytes_per_entry(root);
    const double analysis = best_of_three([&] { return analyse(root); });
    const double large = best_of_three([&] { return query_large(root); });
    std::printf("analysis_ms=%.1f large_files_ms=%.1f analysis_bytes_per_entry=%.1f\n", analysis,
                large, per_entry);
    return analysis < 0 || large < 0 ? 1 : 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
