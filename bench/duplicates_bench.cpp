// One duplicate scan of a tree in a fresh process, as the command runs it:
// prints the wall time, the groups and the duplicate files found. The caller
// (bench/duplicates_compare) runs it against the established finders.
//   duplicates_bench <tree>
#include "core/shared/storage_paths.hpp"
#include "core/storage/duplicates/service.hpp"
#include "platform/support/logging.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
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
  quillvane_platform::logging::set_level(quillvane_platform::logging::Level::Warn);
  const auto start = std::chrono::steady_clock::now();
  auto scanned = quillvane_core::storage::duplicates::scan_duplicate_files({argv[1]}, 1, {}, {});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code ignored;
  fs::remove_all(state, ignored);
  if (!scanned) {
    std::fprintf(stderr, "scan failed: %s\n", scanned.error().diagnostic.c_str());
    return 1;
  }
  std::printf("seconds=%.4f groups=%llu files=%llu\n", seconds,
              static_cast<unsigned long long>(scanned->result.totalGroupCount),
              static_cast<unsigned long long>(scanned->result.duplicateFileCount));
  return 0;
}
