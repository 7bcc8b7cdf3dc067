// An append to a full history: 100 stored records of 200 items each with long
// paths (about 2.3 MB of JSON). Each append reads, checks and rewrites the
// whole document under the history locks, with the fsyncs of the atomic write;
// the in-memory pair shows how much of that is parsing and writing alone.
#include "core/history/builders.hpp"
#include "core/history/service.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace quillvane_core::history;

// Each record selects 200 paths of about 150 characters, tagged with the record index so records
// differ. The cleanup details then split those paths into removed and failed lists with two fixed
// power-of-two sizes.
OperationRecord full_record(int index) {
  std::vector<std::string> selected;
  for (int i = 0; i < 200; ++i) {
    selected.push_back("/home/user/Projects/customer-archive-" + std::to_string(index) +
                       "/build/intermediate/objects/release/x86_64/generated/very/long/"
                       "path/segment/for/realistic/width/file-" +
                       std::to_string(i) + ".obj");
  }
  // Removed holds selected entries 3 to 199 (197 paths) and failed holds the first 3, so every
  // selected path appears in exactly one list.
  std::vector<std::string> removed(selected.begin() + 3, selected.end());
  std::vector<std::string> failed(selected.begin(), selected.begin() + 3);
  return build_file_cleanup_details("operation-" + std::to_string(index),
                                    FileCleanupKind::LargeFiles, 1700000000000, 1700000005000,
                                    selected, 1u << 30, {removed, failed, 1u << 29});
}

// Holds 100 records, the same count the append benchmark stores before timing, so the parse and
// serialize runs see a document of the same size.
HistoryDocument full_document() {
  HistoryDocument document;
  for (int i = 0; i < 100; ++i)
    document.records.push_back(full_record(i));
  return document;
}

// Gives the history its own temporary storage root and fills it with 100 records. Only appends
// from the 101st record on are timed.
void BM_AppendToFullHistory(benchmark::State& state) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable and afterwards
  // holds the name of the created directory.
  std::string pattern = (fs::path(tmp ? tmp : "/tmp") / "quillvane-history-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path root(pattern);
  quillvane_core::shared::StoragePathsCell cell;
  (void)cell.configure(*quillvane_core::shared::storage_paths_from_roots(root, root));
  const OperationHistory history(cell);
  // Errors from the prefill appends are discarded; only the timed appends below are checked.
  for (int i = 0; i < 100; ++i)
    (void)history.append_history_record(full_record(i));

  // Indices continue from 100 so each timed record gets an operation id not already in the
  // history.
  int next = 100;
  for (auto _ : state) {
    auto appended = history.append_history_record(full_record(next++));
    if (!appended) state.SkipWithError(appended.error().diagnostic.c_str());
  }
  // Read after the loop, so the size covers the prefilled records plus every timed append, not
  // just the first 100.
  state.counters["document_bytes"] = static_cast<double>(fs::file_size(root / "data/history.json"));
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_AppendToFullHistory)->Unit(benchmark::kMillisecond);

void BM_ParseFullHistory(benchmark::State& state) {
  // Serialized once outside the loop so only parsing is timed.
  const std::string bytes = *serialize_history_document(full_document());
  for (auto _ : state) {
    auto document = parse_history_document(bytes);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseFullHistory)->Unit(benchmark::kMillisecond);

void BM_SerializeFullHistory(benchmark::State& state) {
  const HistoryDocument document = full_document();
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = serialize_history_document(document);
    // Every iteration serializes the same document, so the last size stands for all of them when
    // throughput is computed.
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SerializeFullHistory)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
