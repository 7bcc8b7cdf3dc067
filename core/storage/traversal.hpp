#pragma once
// Turning a folder or volume into a tree of sizes, and the large-file query.
//
// The analysis scan answers from the index cache when it can, else builds a
// ScanIndex of the whole tree through the platform's whole-tree analysis (the
// fast path: on Linux a parallel walker of the host) and falls back to the
// single-threaded directory walk of this module when the fast path is switched
// off, cannot serve the root or fails. Every tree is stored in the index cache
// and the answer is read back from it, so a fresh scan and a cache hit answer in
// exactly the same form.
//
// Threading: a scan or query runs on the calling thread (one blocking-pool
// task). The fast path's consumer is called one record at a time on the
// platform's scanning thread; the progress reporter is shared with it and its
// counters are atomic. The index cache is locked only inside its own calls.
//
// The walk keeps an explicit stack and holds one open directory at a time, so
// no depth exhausts the thread's stack or the process's descriptors. It never
// follows a symbolic link and never enters a mount point (a directory on
// another device or marked as a mount root); the root itself may be one.
// FIFOs, sockets and device nodes are not measured. Every name counts: a file
// with several hard links is counted once for each name that the walk meets.
#include "core/shared/error.hpp"
#include "core/shared/progress.hpp"
#include "core/storage/analysis/models.hpp"
#include "core/storage/index/cache.hpp"
#include "core/storage/index/models.hpp"
#include "core/storage/large_files/models.hpp"
#include "platform/contracts/types.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillvane_core::storage {

using CancellationCheck = std::function<bool()>;
using index::DirectoryIndexRecord;
using index::FilesystemChangeToken;
using index::ScanIndex;
using Reporter = std::shared_ptr<shared::ProgressReporter>;

// The protection modes of the walk: 1 for the analysis, 2 for large files.
enum class ProtectionMode : std::uint8_t { analysis = 1, large_files = 2 };

// True when the protected-location rules keep `path` (found under `root`) out.
bool is_protected_path(const std::filesystem::path& path, const std::filesystem::path& root,
                       ProtectionMode mode);

// ------------------------------------------------------------ sources

// The platform's whole-tree analysis and its native large-file scan, as the
// scan calls them. The defaults are the platform contract's operations; tests
// replace them with simulated sources of the same shape.
using VolumeLayoutAnalyzer = std::function<quillvane_platform::contracts::VolumeLayoutOutcome(
    const quillvane_platform::contracts::VolumeLayoutRequest&,
    const quillvane_platform::contracts::VolumeLayoutConsumer&)>;

enum class NativeLargeFileScanKind : std::uint8_t {
  completed,
  unsupported,
  cancelled,
  consumer_failed,
  scan_failed
};
struct NativeLargeFileScanAnswer {
  NativeLargeFileScanKind kind = NativeLargeFileScanKind::unsupported;
  quillvane_platform::contracts::CandidateStreamSummary summary; // when completed
  std::string error; // consumer's text or the scan's message
};
using NativeLargeFileScanner = std::function<NativeLargeFileScanAnswer(
    const std::filesystem::path& root, std::uint64_t floor, const CancellationCheck& cancelled,
    const quillvane_platform::contracts::CandidateConsumer& consumer)>;

struct ScanSources {
  VolumeLayoutAnalyzer analyze_volume_layout;
  NativeLargeFileScanner scan_large_files_native;
  index::ChangeTokenValidator validate_change_token;
  // No token (the volume keeps no journal) or a failure text.
  std::function<std::expected<std::optional<FilesystemChangeToken>, std::string>(
      const std::filesystem::path&)>
      capture_change_token;
};
// The platform contract's operations.
ScanSources platform_scan_sources();

// ------------------------------------------------------------ analysis scan

shared::CoreResult<analysis::AnalysisScanResult>
scan_analysis_root(std::optional<std::string> path, bool refresh, shared::ProgressSink sink);
shared::CoreResult<analysis::AnalysisScanResult> scan_analysis_root(std::optional<std::string> path,
                                                                    bool refresh,
                                                                    shared::ProgressSink sink,
                                                                    const ScanSources& sources);

// An absent or blank path gives the system volume's root; any other text is
// used unchanged.
std::expected<std::filesystem::path, std::string>
resolve_analysis_root(const std::optional<std::string>& path);

std::optional<FilesystemChangeToken> capture_scan_change_token(const std::filesystem::path& root,
                                                               const ScanSources& sources);

struct AnalysisFastPathUsed {
  ScanIndex index;
  DirectoryIndexRecord root;
  quillvane_platform::contracts::VolumeLayoutSummary summary;
};
struct AnalysisFastPathUnsupported {};
struct AnalysisFastPathFailed {
  std::string text;
};
using AnalysisFastPathOutcome =
    std::variant<AnalysisFastPathUsed, AnalysisFastPathUnsupported, AnalysisFastPathFailed>;

std::expected<AnalysisFastPathOutcome, std::string>
run_analysis_fast_path(const std::filesystem::path& root, std::uint64_t scan_start_ms,
                       std::optional<FilesystemChangeToken> token, const Reporter& reporter,
                       const CancellationCheck& cancelled, const VolumeLayoutAnalyzer& analyze);

// ------------------------------------------------------------ directory walk

struct WalkedTree {
  DirectoryIndexRecord root;
  ScanIndex index;
};

std::expected<WalkedTree, std::string>
walk_analysis_tree(const std::filesystem::path& root, ProtectionMode mode,
                   std::uint64_t scan_start_ms, std::optional<FilesystemChangeToken> token,
                   const Reporter& reporter, const CancellationCheck& cancelled);

std::expected<void, std::string> insert_large_file_record(ScanIndex& index, std::string key,
                                                          index::LargeFileIndexRecord record);

// The consumer of candidate paths from the native large-file scan.
struct LargeFileCandidateState {
  std::filesystem::path root;
  Reporter reporter;
  CancellationCheck cancelled;
  std::uint64_t floor = index::index_floor_bytes;
  std::uint64_t acceptedCount = 0;
  std::uint64_t acceptedBytes = 0;
  std::uint64_t insertedCount = 0;
  std::uint64_t rejectedCount = 0;
  index::LargeFileMap* largeFiles = nullptr;
};
std::expected<void, std::string> consume_large_file_candidate(LargeFileCandidateState& state,
                                                              const std::filesystem::path& path);

// One direct child of a listed directory, as the analysis answer shows it.
struct ListedChild {
  std::filesystem::path path;
  bool isDirectory = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modifiedAtMs;
};
// The children of a directory that an answer lists: links, mount points and
// entries whose metadata cannot be read are left out. The failure is the
// system's text for a directory that cannot be listed.
std::expected<std::vector<ListedChild>, std::string>
list_filtered_children(const std::filesystem::path& directory);

// ------------------------------------------------------------ large files

shared::CoreResult<large_files::LargeFileScanResult>
query_large_files(std::optional<std::string> root, std::uint64_t requested_minimum, bool refresh,
                  shared::ProgressSink sink);
shared::CoreResult<large_files::LargeFileScanResult>
query_large_files(std::optional<std::string> root, std::uint64_t requested_minimum, bool refresh,
                  shared::ProgressSink sink, const ScanSources& sources);

// The minimum an answer uses: never below the index floor.
constexpr std::uint64_t large_file_result_minimum(std::uint64_t requested) {
  return requested > index::index_floor_bytes ? requested : index::index_floor_bytes;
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

std::expected<LargeFileTree, std::string>
run_large_file_fallback_scan(const std::filesystem::path& root, std::uint64_t scan_time_ms,
                             std::optional<FilesystemChangeToken> token, const Reporter& reporter,
                             const CancellationCheck& cancelled,
                             const VolumeLayoutAnalyzer& analyze);

void log_large_file_fallback_outcome(const LargeFileTree& tree);

} // namespace quillvane_core::storage
