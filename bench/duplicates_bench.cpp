// Two duplicate scans of a tree in a fresh process, as the command runs them:
// prints the wall time of each (the second answered by the hash cache), the
// groups and the duplicate files found. The caller
// (bench/duplicates_compare) runs it against the established finders. With
// QUILLVANE_BENCH_SUMMARY=1 the scan's summary line (the time of each stage)
// goes to standard error; with QUILLVANE_BENCH_GROUPS=<file> the first scan's
// groups are written there, one path a line and a blank line after each group
// (the form `jdupes` prints), for the caller to compare.
//   duplicates_bench <tree>
#include "core/shared/storage_paths.hpp"
#include "core/storage/duplicates/service.hpp"
#include "platform/support/logging.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spdlog/sinks/stdout_sinks.h>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: duplicates_bench <tree>\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path state =
      fs::temp_directory_path() / ("quillvane-duplicates-bench-" + std::to_string(::getpid()));
  auto paths = quillvane_core::shared::storage_paths_from_roots(state, state);
  if (!paths || !quillvane_core::shared::configure_storage_paths(*paths)) return 3;
  namespace logging = quillvane_platform::logging;
  const char* summary = std::getenv("QUILLVANE_BENCH_SUMMARY");
  if (summary && std::string(summary) == "1") {
    logging::set_level(logging::Level::Info);
    logging::add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  } else {
    logging::set_level(logging::Level::Warn);
  }
  // The first scan reads the files (the page cache is warm); the second, in
  // the same process, is answered by the hash cache the first one filled.
  const auto timed_scan = [&](double& seconds) {
    const auto start = std::chrono::steady_clock::now();
    auto scanned = quillvane_core::storage::duplicates::scan_duplicate_files({argv[1]}, 1, {}, {});
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return scanned;
  };
  double first_seconds = 0, rescan_seconds = 0;
  auto first = timed_scan(first_seconds);
  auto again = first ? timed_scan(rescan_seconds) : first;
  std::error_code ignored;
  fs::remove_all(state, ignored);
  for (const auto* scanned : {&first, &again}) {
    if (!*scanned) {
      std::fprintf(stderr, "scan failed: %s\n", (*scanned).error().diagnostic.c_str());
      return 1;
    }
  }
  if (again->result.totalGroupCount != first->result.totalGroupCount ||
      again->result.duplicateFileCount != first->result.duplicateFileCount) {
    std::fprintf(stderr, "the second scan found another result\n");
    return 1;
  }
  if (const char* listed = std::getenv("QUILLVANE_BENCH_GROUPS")) {
    std::ofstream out(listed);
    for (const auto& group : first->result.groups) {
      for (const auto& entry : group.entries)
        out << entry.path << '\n';
      out << '\n';
    }
  }
  std::printf("seconds=%.4f rescan_seconds=%.4f groups=%llu files=%llu\n", first_seconds,
              rescan_seconds, static_cast<unsigned long long>(first->result.totalGroupCount),
              static_cast<unsigned long long>(first->result.duplicateFileCount));
  return 0;
}
