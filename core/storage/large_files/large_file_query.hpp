#pragma once
// The large-file query: the files of at least a minimum size below a folder or
// volume. It answers from the index cache when it can, else takes the
// platform's native large-file scan (candidate paths, each checked here), and
// falls back to the analysis fast path or the directory walk; the tree is
// stored in the index cache and the answer read back from it.
//
// Threading: a query runs on the calling thread (one blocking-pool task); the
// candidate consumer is called one path at a time on the platform's scanning
// thread.
#include "core/shared/error.hpp"
#include "core/storage/analysis/analysis_scan.hpp"
#include "core/storage/large_files/models.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace quillvane_core::storage {

// The consumer of candidate paths from the native large-file scan.
struct LargeFileCandidateState {
  std::filesystem::path root;
  Reporter reporter;
  CancellationCheck cancelled;
  std::uint64_t floor = index::kIndexFloorBytes;
  std::uint64_t acceptedCount = 0;
  std::uint64_t acceptedBytes = 0;
  std::uint64_t insertedCount = 0;
  std::uint64_t rejectedCount = 0;
  index::LargeFileMap* largeFiles = nullptr;
};

// ------------------------------------------------------------ large files

shared::CoreResult<large_files::LargeFileScanResult>
query_large_files(std::optional<std::string> root, std::uint64_t requested_minimum, bool refresh,
                  shared::ProgressSink sink);
shared::CoreResult<large_files::LargeFileScanResult>
query_large_files(std::optional<std::string> root, std::uint64_t requested_minimum, bool refresh,
                  shared::ProgressSink sink, const ScanSources& sources);

// The minimum an answer uses: never below the index floor.
constexpr std::uint64_t large_file_result_minimum(std::uint64_t requested) {
  return requested > index::kIndexFloorBytes ? requested : index::kIndexFloorBytes;
}

// A tree for the cache as a large-file scan or its fallback built it.
struct LargeFileTree {
  ScanIndex index;
  index::RootTotals totals;
  index::OperationKind kind = index::OperationKind::LargeFiles;
  // Statistics for the log lines.
  std::string strategy;
  std::uint64_t candidateCount = 0;
  std::uint64_t validCount = 0;
  std::uint64_t skippedCount = 0;
  std::uint64_t producerBackpressureMs = 0;
  std::uint64_t peakInFlightCandidates = 0;
  std::optional<quillvane_platform::contracts::VolumeLayoutSummary> analysisSummary;
};

struct NativeLargeFileUnsupported {};
struct NativeLargeFileFailed {
  std::string text;
};
using NativeLargeFileScanOutcome =
    std::variant<LargeFileTree, NativeLargeFileUnsupported, NativeLargeFileFailed>;

std::expected<NativeLargeFileScanOutcome, std::string>
run_native_large_file_scan(const std::filesystem::path& root, std::uint64_t floor,
                           std::uint64_t scan_time_ms, std::optional<FilesystemChangeToken> token,
                           const Reporter& reporter, const CancellationCheck& cancelled,
                           const NativeLargeFileScanner& scan);

} // namespace quillvane_core::storage
