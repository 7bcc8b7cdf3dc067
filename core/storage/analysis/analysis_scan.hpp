#pragma once
// The analysis scan: a folder or volume turned into a tree of sizes. It answers
// from the index cache when it can, else builds a ScanIndex of the whole tree
// through the platform's whole-tree analysis (the fast path: on Linux a
// parallel walker of the host) and falls back to the directory walk
// (traversal/walk) when the fast path is switched off, cannot serve the root or
// fails. Every tree is stored in the index cache and the answer is read back
// from it, so a fresh scan and a cache hit answer in exactly the same form.
// Also the scan sources, which the large-file query shares.
//
// Threading: a scan runs on the calling thread (one blocking-pool task). The
// fast path's consumer is called one record at a time on the platform's
// scanning thread; the progress reporter is shared with it and its counters are
// atomic. The index cache is locked only inside its own calls.
#include "core/shared/error.hpp"
#include "core/storage/analysis/models.hpp"
#include "core/storage/index/cache.hpp"
#include "core/storage/traversal/walk.hpp"
#include "platform/contracts/types.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillvane_core::storage {

// ------------------------------------------------------------ sources

// The platform's whole-tree analysis and its native large-file scan, as the
// scan calls them. The defaults are the platform contract's operations; tests
// replace them with simulated sources of the same shape.
using VolumeLayoutAnalyzer = std::function<quillvane_platform::contracts::VolumeLayoutOutcome(
    const quillvane_platform::contracts::VolumeLayoutRequest&,
    const quillvane_platform::contracts::VolumeLayoutConsumer&)>;

enum class NativeLargeFileScanKind : std::uint8_t {
  Completed,
  Unsupported,
  Cancelled,
  ConsumerFailed,
  ScanFailed
};
struct NativeLargeFileScanAnswer {
  NativeLargeFileScanKind kind = NativeLargeFileScanKind::Unsupported;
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

// The root of an analysis or large-file scan: resolved (blank means the system
// drive), validated as an existing path, and required to be a directory.
shared::CoreResult<std::filesystem::path>
resolve_scan_directory(const std::optional<std::string>& path, std::string_view not_a_directory);

} // namespace quillvane_core::storage
