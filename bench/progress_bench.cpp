// report_progress under contention: many threads share one reporter, as the
// scan workers do. The common path must take no lock and allocate nothing; the
// "allocations_per_report" counter shows what publishing once per 100 ms costs
// in allocations, spread over every call.
#include "core/shared/progress.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <new>

namespace {

thread_local std::uint64_t t_allocations = 0;
std::atomic<std::uint64_t> g_published{0};

quillvane_core::shared::ProgressReporter& shared_reporter() {
  static quillvane_core::shared::ProgressReporter reporter(
      1,
      [](const quillvane_core::shared::OperationProgress& progress) {
        benchmark::DoNotOptimize(progress.itemsScanned);
        g_published.fetch_add(1, std::memory_order_relaxed);
      },
      0);
  return reporter;
}

void BM_ReportProgressContended(benchmark::State& state) {
  auto& reporter = shared_reporter();
  const std::filesystem::path path("/data/projects/example/file.bin");
  const std::uint64_t before = t_allocations;
  for (auto _ : state) {
    reporter.items_scanned().fetch_add(1, std::memory_order_relaxed);
    reporter.report_progress(quillvane_core::shared::OperationStage::Analyzing, path);
  }
  state.counters["allocations_per_report"] = benchmark::Counter(
      static_cast<double>(t_allocations - before), benchmark::Counter::kAvgIterations);
  if (state.thread_index() == 0) {
    state.counters["published"] = static_cast<double>(g_published.load());
  }
}
BENCHMARK(BM_ReportProgressContended)->ThreadRange(1, 8)->UseRealTime();

void BM_CompleteProgressStepContended(benchmark::State& state) {
  static quillvane_core::shared::ProgressReporter reporter(
      2, [](const quillvane_core::shared::OperationProgress&) {}, 1ULL << 62);
  const std::filesystem::path path("/data/projects/example/file.bin");
  for (auto _ : state) {
    reporter.complete_progress_step(quillvane_core::shared::OperationStage::HashingFiles, path,
                                    4096);
  }
}
BENCHMARK(BM_CompleteProgressStepContended)->ThreadRange(1, 8)->UseRealTime();

} // namespace

// Counts allocations per thread so the benchmark can show the hot path has none.
// The replacement pair is malloc and free on both sides.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

BENCHMARK_MAIN();
