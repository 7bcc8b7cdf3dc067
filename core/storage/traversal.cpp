/*
 * Runs the two storage scans, a folder-size analysis and a large-file query, and turns either one
 * into an index that is stored and then read back as the answer. Each public entry point opens an
 * operation guard, resolves and checks the root, and reuses the stored index when validation says
 * no rescan is needed. Otherwise it captures a change token, tries a platform fast path and falls
 * back to a tree walk when that path answers unsupported or failed. Every stage reports progress
 * through one shared Reporter, whose item and byte counters are reset whenever a scan starts over.
 * Failures come back as text and are wrapped into CoreError only by the entry points.
 */
#include "core/storage/traversal.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_validation.hpp"
#include "core/shared/operation.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/contracts/tree_walk.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>

namespace quillvane_core::storage {
namespace {

using quillvane_platform::support::saturating_add;

namespace fs = std::filesystem;
namespace contracts = quillvane_platform::contracts;
using index::LargeFileIndexRecord;
using index::OperationKind;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::display_path;
using shared::CoreError;

const quillvane_platform::logging::Logger log("quillvane_core::storage::traversal");

// Ceiling for the fast path's directory and candidate counters, which are checked against it
// before each increment so they cannot wrap.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Text of every cancellation failure; the refused helpers also return it when cancellation has
// been observed, so a consumer error caused by cancelling still reads as a cancellation.
constexpr std::string_view kCancelled = "operation cancelled";
constexpr std::string_view kPlatformWord = "windows";

// Whole milliseconds since a steady-clock point, truncated by duration_cast; used only for log
// fields.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

std::unexpected<std::string> cancelled_error() {
  return std::unexpected(std::string(kCancelled));
}

// ---- progress

void add_progress(const Reporter& reporter, std::uint64_t items, std::uint64_t bytes) {
  // Relaxed ordering makes each count atomic but orders nothing else; readers only see running
  // totals.
  reporter->items_scanned().fetch_add(items, std::memory_order_relaxed);
  reporter->bytes_scanned().fetch_add(bytes, std::memory_order_relaxed);
}
// The two publishers differ only in the reporter call: publish_now is used where a record must go
// out without waiting, at a restart and once a scan has finished, before the index is stored.
void publish(const Reporter& reporter, const fs::path& path) {
  reporter->report_progress(shared::OperationStage::Analyzing, path);
}
void publish_now(const Reporter& reporter, const fs::path& path) {
  reporter->report_progress_now(shared::OperationStage::Analyzing, path);
}
// Progress starts again from zero, and the first record of the restart goes out
// at once.
void restart_progress(const Reporter& reporter, const fs::path& root) {
  // The reset lets a fallback scan report from zero instead of adding to the counts a failed fast
  // or native path had already published.
  reporter->items_scanned().store(0);
  reporter->bytes_scanned().store(0);
  publish_now(reporter, root);
}

// ---- fingerprints

using quillvane_core::filesystem::EntryFingerprint;
using quillvane_core::filesystem::EntryMetadata;

// Only the fields the fingerprint and timestamp helpers need are copied; a symbolic link and a
// mount root both set is_link_or_mount.
EntryMetadata metadata_of(const contracts::EntryStatus& status) {
  EntryMetadata metadata;
  metadata.is_directory = status.kind == contracts::EntryKind::directory;
  metadata.is_link_or_mount = status.kind == contracts::EntryKind::symlink || status.mount_root;
  metadata.size = status.size;
  metadata.modified_seconds = status.modified_seconds;
  metadata.modified_nanoseconds = status.modified_nanoseconds;
  return metadata;
}

// Yields nullopt whenever modified_at_ms cannot derive a time, and that nullopt goes into the
// record unchanged.
std::optional<std::uint64_t> modified_ms_of(const contracts::EntryStatus& status) {
  return quillvane_core::filesystem::modified_at_ms(metadata_of(status));
}

// The child digest is nullopt for files and the folder's own digest for directories; a nullopt
// result is counted as skipped by the walk.
std::optional<EntryFingerprint> fingerprint_of(const fs::path& path,
                                               const contracts::EntryStatus& status,
                                               const std::optional<index::Digest>& child) {
  return quillvane_core::filesystem::entry_fingerprint(path, metadata_of(status), child);
}

// ---- paths

bool is_measured_file(const contracts::EntryStatus& status) {
  // Only regular files count as measured; directories, links and special files are rejected here.
  return status.kind == contracts::EntryKind::regular;
}

// The large-file rule for a file whose status is already known.
std::optional<LargeFileIndexRecord> large_file_record_for(const fs::path& path,
                                                          const fs::path& root,
                                                          const contracts::EntryStatus& status,
                                                          std::uint64_t floor) {
  // A size equal to the floor is kept, since only size < floor rejects: with a floor of 100, a
  // 100-byte file passes. The protection check runs only on files that pass the size test.
  if (!is_measured_file(status) || status.size < floor) return std::nullopt;
  if (is_protected_path(path, root, ProtectionMode::large_files)) return std::nullopt;
  // The record holds the derived millisecond time (possibly nullopt), the byte size, and the raw
  // seconds and nanoseconds pair.
  return LargeFileIndexRecord{
      modified_ms_of(status), status.size, {status.modified_seconds, status.modified_nanoseconds}};
}

// The large-file rule for a candidate path reported by a platform scan.
std::optional<LargeFileIndexRecord>
large_file_record_for_candidate(const fs::path& path, const fs::path& root, std::uint64_t floor) {
  // A candidate outside the root is rejected before any stat. The status is then read again from
  // the file system rather than taken from the producer, and a failed read rejects the candidate.
  if (!quillvane_platform::support::is_same_or_within(path, root)) return std::nullopt;
  auto status = contracts::entry_status(path);
  if (!status) return std::nullopt;
  return large_file_record_for(path, root, *status, floor);
}

// True when the text holds nothing but Unicode white space.
bool is_blank(std::string_view text) {
  // Decodes UTF-8 one code point at a time and stops at the first one that is not white space.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    std::uint32_t code = 0;
    std::size_t length = 1;
    const unsigned char lead = byte(i);
    // Two- and three-byte forms are decoded from the lead bits and the low six bits of each
    // following byte; for example E3 80 80 gives (3 << 12) | 0 | 0 = 0x3000, which counts as
    // space.
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0 && i + 1 < text.size()) {
      code = ((lead & 0x1F) << 6) | (byte(i + 1) & 0x3F), length = 2;
    } else if ((lead & 0xF0) == 0xE0 && i + 2 < text.size()) {
      code = ((lead & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F), length = 3;
    } else {
      // A four-byte lead, a stray continuation byte or a sequence cut short by the end of the text
      // makes the text not blank.
      return false;
    }
    // The set is the ASCII controls tab to carriage return, space, next line, no-break space and
    // the Unicode space separators and line and paragraph separators.
    const bool space = (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 ||
                       code == 0xA0 || code == 0x1680 || (code >= 0x2000 && code <= 0x200A) ||
                       code == 0x2028 || code == 0x2029 || code == 0x202F || code == 0x205F ||
                       code == 0x3000;
    if (!space) return false;
    i += length;
  }
  // Reached only when every code point was white space, so text with no bytes at all also counts
  // as blank.
  return true;
}

} // namespace

// Analysis mode maps to the Core level and large-file mode to the System level; protection_level
// below applies the same mapping to walker options.
bool is_protected_path(const fs::path& path, const fs::path& root, ProtectionMode mode) {
  using contracts::ProtectionLevel;
  // The analysis keeps out the always-protected system locations; the
  // large-file rule also the system trees and the swap files at the root.
  const ProtectionLevel level =
      mode == ProtectionMode::analysis ? ProtectionLevel::Core : ProtectionLevel::System;
  return contracts::classify_protected_path(path, root, level);
}

// ------------------------------------------------------------------ sources

ScanSources platform_scan_sources() {
  // The four callables bind the platform contracts; the overloads that take a ScanSources accept
  // other sources in their place.
  ScanSources sources;
  // The host's whole-tree fast path: on Linux its parallel walker, which
  // answers unsupported when switched off.
  sources.analyze_volume_layout = [](const contracts::VolumeLayoutRequest& request,
                                     const contracts::VolumeLayoutConsumer& consumer) {
    return contracts::analyze_volume_layout(request, consumer);
  };
  // The native large-file scan: the host serves it with its fast path and
  // falls back to its own large-file walk, so it never answers unsupported.
  sources.scan_large_files_native = [](const fs::path& root, std::uint64_t floor,
                                       const CancellationCheck& cancelled,
                                       const contracts::CandidateConsumer& consumer) {
    // Translates the platform outcome kinds one to one; this mapping never produces
    // NativeLargeFileScanKind::unsupported.
    contracts::LargeFileScanOutcome outcome =
        contracts::scan_large_files_native(root, floor, cancelled, consumer);
    NativeLargeFileScanAnswer answer;
    switch (outcome.kind) {
    case contracts::LargeFileScanOutcomeKind::completed:
      answer.kind = NativeLargeFileScanKind::completed;
      // The summary is copied only for a completed scan that supplied one; otherwise the answer
      // keeps its default summary.
      if (outcome.summary) answer.summary = *outcome.summary;
      break;
    case contracts::LargeFileScanOutcomeKind::cancelled:
      answer.kind = NativeLargeFileScanKind::cancelled;
      break;
    case contracts::LargeFileScanOutcomeKind::root_failure:
      answer.kind = NativeLargeFileScanKind::scan_failed;
      break;
    case contracts::LargeFileScanOutcomeKind::consumer_failure:
      answer.kind = NativeLargeFileScanKind::consumer_failed;
      break;
    }
    // The error text is moved for every kind, including completed.
    answer.error = std::move(outcome.error);
    return answer;
  };
  sources.validate_change_token = [](const fs::path& root, const FilesystemChangeToken& token,
                                     const CancellationCheck& cancelled)
      -> std::expected<index::ChangeValidationStatus, std::string> {
    // A validation failure becomes its message text; on success the status comes from the returned
    // validation object.
    auto validation = contracts::validate_change_token(root, token, cancelled);
    if (!validation) return std::unexpected(validation.error().message);
    return (*validation)->status();
  };
  sources.capture_change_token =
      [](const fs::path& root) -> std::expected<std::optional<FilesystemChangeToken>, std::string> {
    // The token is optional inside a successful result, so "no token" passes through as nullopt
    // rather than as an error.
    auto token = contracts::capture_change_token(root);
    if (!token) return std::unexpected(token.error().message);
    return std::move(*token);
  };
  return sources;
}

// ------------------------------------------------------------------ walk

std::expected<void, std::string> insert_large_file_record(ScanIndex& index, std::string key,
                                                          LargeFileIndexRecord record) {
  // emplace never overwrites, so a second record under the same key fails the whole scan instead
  // of replacing the first.
  if (!index.largeFiles.emplace(std::move(key), record).second) {
    return std::unexpected(
        std::string("the in-memory index received a duplicate large-file record"));
  }
  return {};
}

namespace {

// The totals of one folder of the walk so far and the fingerprints of its
// children; the walk's stack of folders and this stack move together.
struct WalkTotals {
  // Bytes, files and skipped items include those of finished subfolders, which are added when each
  // subfolder's leave event arrives.
  std::uint64_t bytes = 0;
  std::uint64_t fileCount = 0;
  std::uint64_t skippedCount = 0;
  // Fingerprints of the direct children only; they become the folder's digest when nothing below
  // it was skipped.
  std::vector<EntryFingerprint> fingerprints;
  // Set when the folder's listing failed on entry; its totals are then replaced wholesale on
  // leave.
  bool unlistable = false;
};

contracts::ProtectionLevel protection_level(ProtectionMode mode) {
  return mode == ProtectionMode::analysis ? contracts::ProtectionLevel::Core
                                          : contracts::ProtectionLevel::System;
}

} // namespace

std::expected<WalkedTree, std::string>
walk_analysis_tree(const fs::path& root, ProtectionMode mode, std::uint64_t scan_start_ms,
                   std::optional<FilesystemChangeToken> token, const Reporter& reporter,
                   const CancellationCheck& cancelled) {
  // Progress restarts before the root is read, so even an early failure leaves the counters at
  // zero.
  restart_progress(reporter, root);
  WalkedTree tree;
  tree.index.changeToken = token;
  // The root must be readable before any walking starts.
  auto root_status = contracts::entry_status(root);
  if (!root_status) {
    return std::unexpected("failed to read scan-root metadata: " +
                           quillvane_platform::io_error_text(root_status.error()));
  }

  std::vector<WalkTotals> stack;
  // The walk starts at the root's index-key form so that event paths match index keys, checks
  // protection against the original root, and emits leave events, where each folder's totals are
  // closed.
  contracts::TreeWalk walk(contracts::TreeWalkOptions{.root = fs::path(index::index_key(root)),
                                                      .protection = protection_level(mode),
                                                      .reference_root = root,
                                                      .leave_events = true});
  // Stack discipline: each enter or folder_failed pushes one frame and the matching leave pops it,
  // so on any leave the frame on top belongs to that folder.
  while (const contracts::WalkEvent* event = walk.next()) {
    switch (event->kind) {
    case contracts::WalkEventKind::enter:
    case contracts::WalkEventKind::folder_failed:
      // Cancellation is checked on folders and entries, not on read_failed or leave.
      if (cancelled()) return cancelled_error();
      publish(reporter, fs::path(event->folder));
      stack.emplace_back();
      // A failed folder still pushes a frame so that its leave has something to pop.
      stack.back().unlistable = event->kind == contracts::WalkEventKind::folder_failed;
      break;
    case contracts::WalkEventKind::read_failed:
      // The rest of the listing cannot be read: one skipped item, and the
      // folder keeps what was counted so far.
      ++stack.back().skippedCount;
      break;
    case contracts::WalkEventKind::entry: {
      if (cancelled()) return cancelled_error();
      WalkTotals& folder = stack.back();
      // Directories are measured when their own leave event arrives, not here.
      if (event->entry_class == contracts::WalkEntryClass::directory) break; // entered later
      if (event->entry_class != contracts::WalkEntryClass::file) {
        // Protected, unreadable, another file system, links and special
        // files: never measured.
        ++folder.skippedCount;
        break;
      }
      const fs::path path(event->path);
      const contracts::EntryStatus& status = event->status;
      // Progress counts every regular file, even one whose fingerprint fails.
      add_progress(reporter, 1, status.size);
      publish(reporter, path);
      // A failed fingerprint marks the folder skipped, which later withholds its digest, but its
      // bytes and count are still added.
      if (auto fingerprint = fingerprint_of(path, status, std::nullopt)) {
        folder.fingerprints.push_back(std::move(*fingerprint));
      } else {
        ++folder.skippedCount;
      }
      folder.bytes += status.size;
      folder.fileCount += 1;
      // Large files are recorded against the index floor, not the caller's minimum, under the
      // event path as given.
      if (auto record = large_file_record_for(path, root, status, index::index_floor_bytes)) {
        auto inserted = insert_large_file_record(tree.index, std::string(event->path), *record);
        if (!inserted) return std::unexpected(inserted.error());
      }
      break;
    }
    case contracts::WalkEventKind::leave: {
      // The frame is moved out before popping so that its fingerprints can be consumed.
      WalkTotals folder = std::move(stack.back());
      stack.pop_back();
      DirectoryIndexRecord record{folder.bytes, folder.fileCount, folder.skippedCount,
                                  scan_start_ms, std::nullopt};
      // An unlistable folder reports 0 bytes, 0 files, 1 skipped and no digest, whatever was
      // counted before its listing failed.
      if (folder.unlistable) {
        record = DirectoryIndexRecord{0, 0, 1, scan_start_ms, std::nullopt};
      } else if (folder.skippedCount == 0) {
        record.fingerprint =
            quillvane_core::filesystem::directory_fingerprint(std::move(folder.fingerprints));
      }
      if (!tree.index.directories.emplace(std::string(event->folder), record).second) {
        return std::unexpected(
            std::string("the in-memory index received a duplicate directory record"));
      }
      // The root's record has no parent frame; it becomes the tree's root aggregate.
      if (event->is_root()) {
        tree.root = record;
        break;
      }
      // The child's totals go into its parent, and the child's own status and digest form the
      // parent's entry fingerprint.
      WalkTotals& parent = stack.back();
      parent.bytes += record.bytes;
      parent.fileCount += record.fileCount;
      parent.skippedCount += record.skippedCount;
      if (auto fingerprint =
              fingerprint_of(fs::path(event->folder), *event->folder_status, record.fingerprint)) {
        parent.fingerprints.push_back(std::move(*fingerprint));
      } else {
        ++parent.skippedCount;
      }
      break;
    }
    }
  }
  return tree;
}

std::expected<void, std::string> consume_large_file_candidate(LargeFileCandidateState& state,
                                                              const fs::path& path) {
  // Checked once per candidate, before any stat.
  if (state.cancelled()) return cancelled_error();
  auto record = large_file_record_for_candidate(path, state.root, state.floor);
  if (!record) {
    // A rejected candidate is counted and is not an error, so the producer keeps going.
    ++state.rejectedCount;
    return {};
  }
  add_progress(state.reporter, 1, record->bytes);
  publish(state.reporter, path);
  // Saturating: accepted bytes stick at the largest uint64 value rather than wrapping.
  state.acceptedBytes = saturating_add(state.acceptedBytes, record->bytes);
  ++state.acceptedCount;
  // insertedCount is raised only after a successful insert, so it matches acceptedCount unless a
  // duplicate ends the scan.
  if (!state.largeFiles->emplace(index::index_key(path), *record).second) {
    return std::unexpected(
        std::string("the in-memory index received a duplicate large-file record"));
  }
  ++state.insertedCount;
  return {};
}

std::expected<std::vector<ListedChild>, std::string>
list_filtered_children(const fs::path& directory) {
  std::vector<ListedChild> children;
  // max_depth 0 lists only the directory's direct children.
  contracts::TreeWalk walk(
      contracts::TreeWalkOptions{.root = fs::path(index::index_key(directory)), .max_depth = 0});
  while (const contracts::WalkEvent* event = walk.next()) {
    if (event->kind == contracts::WalkEventKind::folder_failed) {
      // The listing fails as a whole only when the directory itself cannot be opened.
      return std::unexpected(quillvane_platform::io_error_text(event->error));
    }
    // A failure partway through returns the children gathered so far.
    if (event->kind == contracts::WalkEventKind::read_failed)
      break; // an unreadable rest is passed over
    if (event->kind != contracts::WalkEventKind::entry) continue;
    // Links, mount points, FIFOs, sockets and device nodes are not entries one
    // can size or delete.
    const bool is_directory = event->entry_class == contracts::WalkEntryClass::directory;
    if (!is_directory && event->entry_class != contracts::WalkEntryClass::file) continue;
    // Size and modification time come from the walker's status, not from a second stat.
    children.push_back(ListedChild{fs::path(event->path), is_directory, event->status.size,
                                   modified_ms_of(event->status)});
  }
  return children;
}

// ------------------------------------------------------------------ fast path

std::expected<AnalysisFastPathOutcome, std::string>
run_analysis_fast_path(const fs::path& root, std::uint64_t scan_start_ms,
                       std::optional<FilesystemChangeToken> token, const Reporter& reporter,
                       const CancellationCheck& cancelled, const VolumeLayoutAnalyzer& analyze) {
  const std::string root_key = index::index_key(root);
  ScanIndex scan;
  scan.changeToken = token;
  std::optional<DirectoryIndexRecord> root_record;
  std::uint64_t directory_count = 0;
  std::uint64_t candidate_count = 0;
  // Sums of what the platform reported through its progress callback, compared with the summary
  // once the scan completes.
  std::uint64_t reported_items = 0;
  std::uint64_t reported_bytes = 0;

  contracts::VolumeLayoutRequest request;
  request.root = root;
  request.is_cancelled = cancelled;
  // Every platform progress call is both summed here and passed on to the reporter at once.
  request.progress = [&](const fs::path& path, std::uint64_t items, std::uint64_t bytes) {
    reported_items = saturating_add(reported_items, items);
    reported_bytes = saturating_add(reported_bytes, bytes);
    add_progress(reporter, items, bytes);
    publish(reporter, path);
  };
  request.minimum_candidate_size = index::index_floor_bytes;
  // The fast path is asked for Core-level protection, the level of analysis mode, and the
  // large-file fallback uses this same request.
  request.protection = contracts::ProtectionLevel::Core;

  const contracts::VolumeLayoutConsumer consumer =
      [&](contracts::VolumeLayoutEvent event) -> std::expected<void, std::string> {
    // Returning an error from the consumer asks the platform to stop, which then reports
    // consumer_failure.
    if (cancelled()) return cancelled_error();
    if (auto* directory = std::get_if<contracts::VolumeLayoutDirectoryEvent>(&event)) {
      if (directory_count == kU64Max) {
        return std::unexpected(std::string("the platform analysis directory count overflowed"));
      }
      ++directory_count;
      std::string key = index::index_key(directory->path);
      const bool is_root = key == root_key;
      // A directory must lie under the root key; any directory other than the root must also be
      // unprotected under analysis mode, or the whole stream is refused.
      if (!index::key_is_under(key, root_key) ||
          (!is_root && is_protected_path(directory->path, root, ProtectionMode::analysis))) {
        return std::unexpected(
            std::string("the platform analysis returned a directory outside the scan root"));
      }
      // Records from the fast path take the platform totals and never carry a digest.
      DirectoryIndexRecord record{directory->bytes, directory->files, directory->skipped,
                                  scan_start_ms, std::nullopt};
      if (is_root) {
        // A second root aggregate is refused, so root_record is set at most once.
        if (root_record) {
          return std::unexpected(
              std::string("the platform analysis returned the root directory more than once"));
        }
        root_record = record;
      }
      publish(reporter, directory->path);
      if (!scan.directories.emplace(std::move(key), record).second) {
        return std::unexpected(
            std::string("the in-memory index received a duplicate directory record"));
      }
      return {};
    }
    auto& candidate = std::get<contracts::VolumeLayoutCandidateEvent>(event);
    if (candidate_count == kU64Max) {
      return std::unexpected(std::string("the platform analysis candidate count overflowed"));
    }
    ++candidate_count;
    // Candidates are checked again against the root, the floor and protection; a rejected one is
    // still counted in candidate_count for the summary check.
    if (auto record =
            large_file_record_for_candidate(candidate.path, root, index::index_floor_bytes)) {
      return insert_large_file_record(scan, index::index_key(candidate.path), *record);
    }
    return {};
  };

  // A refusal turns into a cancellation when cancellation has already been requested, so stopping
  // does not look like a stream error.
  const auto refused =
      [&](std::string text) -> std::expected<AnalysisFastPathOutcome, std::string> {
    if (cancelled()) return cancelled_error();
    return std::unexpected("failed to consume the analysis stream: " + text);
  };

  contracts::VolumeLayoutOutcome outcome = analyze(request, consumer);
  switch (outcome.kind) {
  case contracts::LayoutOutcomeKind::cancelled: return cancelled_error();
  case contracts::LayoutOutcomeKind::fast_path_failure:
    // A fast-path failure is returned as a value, so the caller falls back to walking; a consumer
    // failure is an error and ends the scan.
    return AnalysisFastPathFailed{std::move(outcome.error)};
  case contracts::LayoutOutcomeKind::consumer_failure: return refused(std::move(outcome.error));
  case contracts::LayoutOutcomeKind::unsupported: return AnalysisFastPathUnsupported{};
  case contracts::LayoutOutcomeKind::completed: break;
  }
  // A completed run without a summary, or with an empty strategy, is treated as unsupported and
  // leads to a fallback.
  if (!outcome.summary || outcome.summary->strategy.empty()) return AnalysisFastPathUnsupported{};
  const contracts::VolumeLayoutSummary& summary = *outcome.summary;
  if (!root_record) return refused("the platform analysis did not return a root aggregate");
  // The root aggregate and the counts must agree exactly with the summary, or the stream is
  // refused.
  if (root_record->bytes != summary.bytes || root_record->fileCount != summary.files ||
      root_record->skippedCount != summary.skipped) {
    return refused("the platform analysis root aggregate does not match its summary");
  }
  if (directory_count != summary.directories || candidate_count != summary.candidates) {
    return refused("the platform analysis record count does not match its summary");
  }
  // This check comes first so that the subtraction below cannot wrap.
  if (reported_items > summary.files || reported_bytes > summary.bytes) {
    return refused("the platform analysis progress exceeds the validated total");
  }
  // Progress is topped up to the validated totals: with 100 files in the summary and 90 reported,
  // 10 more items are added.
  if (reported_items != summary.files || reported_bytes != summary.bytes) {
    add_progress(reporter, summary.files - reported_items, summary.bytes - reported_bytes);
    publish(reporter, root);
  }
  return AnalysisFastPathUsed{std::move(scan), *root_record, summary};
}

// ------------------------------------------------------------------ analysis scan

std::expected<fs::path, std::string> resolve_analysis_root(const std::optional<std::string>& path) {
  // An absent path, or one that is empty or only white space, means the system drive.
  if (!path || is_blank(*path)) {
    return fs::path(contracts::system_drive());
  }
  return fs::path(*path);
}

namespace {

// The root of an analysis or large-file scan: resolved (blank means the system
// drive), validated as an existing path, and required to be a directory.
shared::CoreResult<fs::path> resolve_scan_directory(const std::optional<std::string>& path,
                                                    std::string_view not_a_directory) {
  // Resolving, then validating that the path exists, then a stat that must show a directory; a
  // failed stat counts as not a directory.
  auto resolved = resolve_analysis_root(path);
  if (!resolved) return std::unexpected(CoreError::operation_failed(resolved.error()));
  auto validated = quillvane_core::filesystem::validate_existing_path(*resolved);
  if (!validated) return std::unexpected(CoreError::operation_failed(validated.error().message));
  auto status = contracts::entry_status(*validated);
  if (!status || status->kind != contracts::EntryKind::directory) {
    return std::unexpected(CoreError::invalid_input(std::string(not_a_directory)));
  }
  return std::move(*validated);
}

} // namespace

std::optional<FilesystemChangeToken> capture_scan_change_token(const fs::path& root,
                                                               const ScanSources& sources) {
  // A capture failure is only logged; the scan goes on and the index is stored without a token.
  auto token = sources.capture_change_token(root);
  if (!token) {
    log.warn(LogLine("filesystem_change_token_capture_failed")
                 .field("platform", kPlatformWord)
                 .error_digest("error_digest", token.error()));
    return std::nullopt;
  }
  return *token;
}

shared::CoreResult<analysis::AnalysisScanResult>
scan_analysis_root(std::optional<std::string> path, bool refresh, shared::ProgressSink sink) {
  // Binds the platform sources to the four-argument overload.
  return scan_analysis_root(std::move(path), refresh, std::move(sink), platform_scan_sources());
}

shared::CoreResult<analysis::AnalysisScanResult> scan_analysis_root(std::optional<std::string> path,
                                                                    bool refresh,
                                                                    shared::ProgressSink sink,
                                                                    const ScanSources& sources) {
  // The guard's id labels progress and logs, and its token is what cancels the scan; a failed
  // begin returns its error before the root is even resolved.
  auto guard = shared::begin_operation(OperationKind::Analysis);
  if (!guard) return std::unexpected(guard.error());
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t operation_id = guard->id();
  const CancellationCheck cancelled = guard->token().as_check();

  auto scan_root = resolve_scan_directory(path, "the analysis root must be a directory");
  if (!scan_root) return std::unexpected(scan_root.error());
  const fs::path root = std::move(*scan_root);
  const Reporter reporter =
      std::make_shared<shared::ProgressReporter>(operation_id, std::move(sink), 0);

  // Validation answers whether a rescan is needed; when it is not and the index holds an answer,
  // that answer is returned without scanning, otherwise a full scan follows.
  if (!refresh) {
    auto needed = index::validate_index_for_path(root, OperationKind::Analysis, cancelled,
                                                 sources.validate_change_token);
    if (!needed) return std::unexpected(CoreError::operation_failed(needed.error()));
    if (!*needed) {
      auto answer = index::read_analysis_from_index(root);
      if (!answer) return std::unexpected(CoreError::operation_failed(answer.error()));
      if (*answer) {
        shared::mark_operation_completed(*guard);
        return std::move(**answer);
      }
    }
  }

  publish(reporter, root);
  // The start time and the change token are both taken before scanning begins, and both are stored
  // with the result.
  const std::uint64_t scan_start_ms = quillvane_core::filesystem::now_ms();
  const auto token = capture_scan_change_token(root, sources);
  const auto fast_started = std::chrono::steady_clock::now();
  auto fast = run_analysis_fast_path(root, scan_start_ms, token, reporter, cancelled,
                                     sources.analyze_volume_layout);
  // An error here, a cancellation or a refused stream, ends the scan without a fallback walk.
  if (!fast) return std::unexpected(CoreError::operation_failed(fast.error()));

  DirectoryIndexRecord root_record;
  ScanIndex scan;
  if (auto* used = std::get_if<AnalysisFastPathUsed>(&*fast)) {
    log.info(LogLine("analysis_fast_scan_finished")
                 .field("operation_id", operation_id)
                 .field("platform", kPlatformWord)
                 .path("root", root)
                 .field("strategy", used->summary.strategy)
                 .field("pages", used->summary.pages)
                 .field("entries", used->summary.entries)
                 .field("directories", used->summary.directories)
                 .field("candidates", used->summary.candidates)
                 .field("consumer_ms", used->summary.consumer_ms)
                 .field("elapsed_ms", elapsed_ms(fast_started)));
    root_record = used->root;
    scan = std::move(used->index);
  } else {
    if (auto* failed = std::get_if<AnalysisFastPathFailed>(&*fast)) {
      log.warn(LogLine("analysis_scan_fallback")
                   .field("operation_id", operation_id)
                   .field("platform", kPlatformWord)
                   .path("root", root)
                   .field("reason", "fast_scan_failed")
                   .error_digest("error_digest", failed->text));
    }
    auto walked = walk_analysis_tree(root, ProtectionMode::analysis, scan_start_ms, token, reporter,
                                     cancelled);
    if (!walked) return std::unexpected(CoreError::operation_failed(walked.error()));
    root_record = walked->root;
    scan = std::move(walked->index);
  }

  publish_now(reporter, root);
  // The result is stored first and then read back, so the returned answer is whatever the index
  // now holds.
  auto stored = index::store_scan_in_index(root, index::RootTotals::of(root_record),
                                           std::move(scan), OperationKind::Analysis, refresh);
  if (!stored) return std::unexpected(CoreError::operation_failed(stored.error()));
  auto answer = index::read_analysis_from_index(root);
  if (!answer) return std::unexpected(CoreError::operation_failed(answer.error()));
  // A successful read that yields no analysis is an error right after a store.
  if (!*answer) {
    return std::unexpected(
        CoreError::operation_failed("failed to read the analysis result from the scan cache"));
  }
  log.info(LogLine("analysis_scan_finished")
               .field("operation_id", operation_id)
               .path("root", root)
               .field("total_bytes", (*answer)->totalBytes)
               .field("entry_count", (*answer)->entries.size())
               .field("skipped_count", (*answer)->skippedCount)
               .field("elapsed_ms", elapsed_ms(started)));
  shared::mark_operation_completed(*guard);
  return std::move(**answer);
}

// ------------------------------------------------------------------ large files

std::expected<NativeLargeFileScanOutcome, std::string>
run_native_large_file_scan(const fs::path& root, std::uint64_t floor, std::uint64_t scan_time_ms,
                           std::optional<FilesystemChangeToken> token, const Reporter& reporter,
                           const CancellationCheck& cancelled, const NativeLargeFileScanner& scan) {
  // Same rule as the fast path: a consumer error under cancellation becomes the cancellation text.
  const auto refused =
      [&](std::string text) -> std::expected<NativeLargeFileScanOutcome, std::string> {
    if (cancelled()) return cancelled_error();
    return std::unexpected("failed to consume the candidate stream: " + text);
  };
  LargeFileTree tree;
  tree.index.changeToken = token;
  auto root_status = contracts::entry_status(root);
  if (!root_status) {
    return refused("failed to read scan-root metadata: " +
                   quillvane_platform::io_error_text(root_status.error()));
  }
  // The state points into tree.index, and both live in this frame until scan returns, so the
  // consumer never outlives them.
  LargeFileCandidateState state{root, reporter, cancelled, floor};
  state.largeFiles = &tree.index.largeFiles;
  const contracts::CandidateConsumer consumer = [&](fs::path path) {
    return consume_large_file_candidate(state, path);
  };
  NativeLargeFileScanAnswer answer = scan(root, floor, cancelled, consumer);
  switch (answer.kind) {
  case NativeLargeFileScanKind::cancelled: return cancelled_error();
  case NativeLargeFileScanKind::consumer_failed: return refused(std::move(answer.error));
  // A root failure is returned as a value so the caller can fall back; a consumer failure is an
  // error.
  case NativeLargeFileScanKind::scan_failed: return NativeLargeFileFailed{std::move(answer.error)};
  case NativeLargeFileScanKind::unsupported: return NativeLargeFileUnsupported{};
  case NativeLargeFileScanKind::completed: break;
  }
  // Skipped items are candidates rejected here plus those the platform reported hidden; for
  // example 2 rejected and 1 hidden give 3.
  const std::uint64_t skipped =
      saturating_add(state.rejectedCount, answer.summary.hidden_candidates);
  // Only one directory record is written, for the root, holding the accepted bytes and the
  // inserted file count; no digest.
  DirectoryIndexRecord record{state.acceptedBytes, state.insertedCount, skipped, scan_time_ms,
                              std::nullopt};
  if (!tree.index.directories.emplace(index::index_key(root), record).second) {
    return refused("the in-memory index received a duplicate directory record");
  }
  tree.totals = index::RootTotals::of(record);
  // Stored as a large-file index, unlike the analysis fast-path fallback below.
  tree.kind = OperationKind::LargeFiles;
  tree.strategy = answer.summary.strategy;
  tree.candidateCount = answer.summary.candidates;
  tree.validCount = state.insertedCount;
  tree.skippedCount = skipped;
  tree.producerBackpressureMs = answer.summary.producer_backpressure_ms;
  tree.peakInFlightCandidates = answer.summary.peak_in_flight_candidates;
  return tree;
}

std::expected<LargeFileTree, std::string>
run_large_file_fallback_scan(const fs::path& root, std::uint64_t scan_time_ms,
                             std::optional<FilesystemChangeToken> token, const Reporter& reporter,
                             const CancellationCheck& cancelled,
                             const VolumeLayoutAnalyzer& analyze) {
  // The failed native scan may already have published counts, so progress restarts.
  restart_progress(reporter, root);
  auto fast = run_analysis_fast_path(root, scan_time_ms, token, reporter, cancelled, analyze);
  if (!fast) return std::unexpected(fast.error());
  LargeFileTree tree;
  // When the fast path works, its full analysis index is stored as an analysis, and its summary is
  // kept for logging.
  if (auto* used = std::get_if<AnalysisFastPathUsed>(&*fast)) {
    tree.index = std::move(used->index);
    tree.totals = index::RootTotals::of(used->root);
    tree.kind = OperationKind::Analysis;
    tree.analysisSummary = used->summary;
    return tree;
  }
  if (auto* failed = std::get_if<AnalysisFastPathFailed>(&*fast)) {
    log.warn(LogLine("large_file_native_analysis_fallback")
                 .field("platform", kPlatformWord)
                 .path("root", root)
                 .error_digest("error_digest", failed->text));
  }
  // The walk here uses large-file protection, the System level, unlike the Core-level fast path
  // above.
  auto walked = walk_analysis_tree(root, ProtectionMode::large_files, scan_time_ms, token, reporter,
                                   cancelled);
  if (!walked) return std::unexpected(walked.error());
  tree.index = std::move(walked->index);
  tree.totals = index::RootTotals::of(walked->root);
  tree.kind = OperationKind::LargeFiles;
  return tree;
}

void log_large_file_fallback_outcome(const LargeFileTree& tree) {
  // Logs only when the fallback went through the analysis fast path.
  if (!tree.analysisSummary) return;
  const auto& summary = *tree.analysisSummary;
  log.info(LogLine("large_file_native_analysis_finished")
               .field("strategy", summary.strategy)
               .field("pages", summary.pages)
               .field("entries", summary.entries)
               .field("directories", summary.directories)
               .field("candidates", summary.candidates)
               .field("consumer_ms", summary.consumer_ms));
}

shared::CoreResult<large_files::LargeFileScanResult>
query_large_files(std::optional<std::string> root, std::uint64_t requested_minimum, bool refresh,
                  shared::ProgressSink sink) {
  return query_large_files(std::move(root), requested_minimum, refresh, std::move(sink),
                           platform_scan_sources());
}

shared::CoreResult<large_files::LargeFileScanResult>
query_large_files(std::optional<std::string> root_text, std::uint64_t requested_minimum,
                  bool refresh, shared::ProgressSink sink, const ScanSources& sources) {
  // Same opening order as the analysis scan: guard, cancellation check, then root resolution.
  auto guard = shared::begin_operation(OperationKind::LargeFiles);
  if (!guard) return std::unexpected(guard.error());
  const std::uint64_t operation_id = guard->id();
  const CancellationCheck cancelled = guard->token().as_check();

  auto scan_root = resolve_scan_directory(root_text, "the scan root must be a directory or volume");
  if (!scan_root) return std::unexpected(scan_root.error());
  const fs::path root = std::move(*scan_root);
  // The index is always built at the index floor; the caller's minimum, as adjusted here, filters
  // only when the answer is read.
  const std::uint64_t minimum = large_file_result_minimum(requested_minimum);
  const Reporter reporter =
      std::make_shared<shared::ProgressReporter>(operation_id, std::move(sink), 0);

  bool reusable = false;
  if (!refresh) {
    auto needed = index::validate_index_for_path(root, OperationKind::LargeFiles, cancelled,
                                                 sources.validate_change_token);
    if (!needed) return std::unexpected(CoreError::operation_failed(needed.error()));
    reusable = !*needed;
  }
  log.info(LogLine("large_file_query_started")
               .field("operation_id", operation_id)
               .path("root", root)
               .field("requested_minimum_bytes", requested_minimum)
               .field("result_minimum_bytes", minimum)
               .field("index_floor_bytes", index::index_floor_bytes)
               .field("refresh", refresh)
               .field("cache_reused", reusable));
  if (reusable) {
    // A failed read of a reusable index is logged and followed by a rescan instead of failing the
    // query.
    auto answer = index::read_large_files_from_index(root, minimum, true);
    if (answer) {
      shared::mark_operation_completed(*guard);
      return std::move(*answer);
    }
    log.warn(LogLine("large_file_cache_read_fallback")
                 .field("operation_id", operation_id)
                 .error_digest("error_digest", answer.error()));
  }

  publish(reporter, root);
  const std::uint64_t scan_time_ms = quillvane_core::filesystem::now_ms();
  const auto token = capture_scan_change_token(root, sources);
  const auto scan_started = std::chrono::steady_clock::now();
  auto native = run_native_large_file_scan(root, index::index_floor_bytes, scan_time_ms, token,
                                           reporter, cancelled, sources.scan_large_files_native);
  if (!native) return std::unexpected(CoreError::operation_failed(native.error()));

  LargeFileTree tree;
  if (auto* used = std::get_if<LargeFileTree>(&*native)) {
    log.info(LogLine("large_file_fast_scan_finished")
                 .field("operation_id", operation_id)
                 .field("platform", kPlatformWord)
                 .path("root", root)
                 .field("strategy", used->strategy)
                 .field("candidate_count", used->candidateCount)
                 .field("valid_count", used->validCount)
                 .field("skipped_count", used->skippedCount)
                 .field("producer_backpressure_ms", used->producerBackpressureMs)
                 .field("peak_in_flight_candidates", used->peakInFlightCandidates)
                 .field("elapsed_ms", elapsed_ms(scan_started)));
    tree = std::move(*used);
  } else {
    // Unsupported is logged as info and a failure as a warning; both fall back.
    if (std::holds_alternative<NativeLargeFileUnsupported>(*native)) {
      log.info(LogLine("large_file_scan_fallback")
                   .field("operation_id", operation_id)
                   .field("platform", kPlatformWord)
                   .path("root", root)
                   .field("reason", "unsupported"));
    } else {
      log.warn(LogLine("large_file_scan_fallback")
                   .field("operation_id", operation_id)
                   .field("platform", kPlatformWord)
                   .path("root", root)
                   .field("reason", "fast_scan_failed")
                   .error_digest("error_digest", std::get<NativeLargeFileFailed>(*native).text));
    }
    auto fallback = run_large_file_fallback_scan(root, scan_time_ms, token, reporter, cancelled,
                                                 sources.analyze_volume_layout);
    if (!fallback) return std::unexpected(CoreError::operation_failed(fallback.error()));
    log_large_file_fallback_outcome(*fallback);
    tree = std::move(*fallback);
  }

  publish_now(reporter, root);
  // Totals are copied before the index is moved into the store, and then passed to the read.
  const index::RootTotals totals = tree.totals;
  auto stored = index::store_scan_in_index(root, totals, std::move(tree.index), tree.kind, refresh);
  if (!stored) return std::unexpected(CoreError::operation_failed(stored.error()));
  auto answer = index::read_large_files_from_index(root, minimum, false, totals);
  if (!answer) return std::unexpected(CoreError::operation_failed(answer.error()));
  shared::mark_operation_completed(*guard);
  return std::move(*answer);
}

} // namespace quillvane_core::storage
