#include "platform/linux/large_files.hpp"

#include <chrono>
#include <limits>
#include <vector>

#include "platform/linux/directory_reader.hpp"
#include "platform/linux/file_layout/parallel_walk.hpp"
#include "platform/linux/protected_locations.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/saturating.hpp"

namespace quillvane_platform::linux_host::large_files {

namespace {

using quillvane_platform::support::saturating_add;

using contracts::LargeFileScanOutcome;
using contracts::LargeFileScanOutcomeKind;
using directory_reader::EntryKind;
using quillvane_platform::logging::LogLine;

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger logger("quillvane_platform::windows::large_files");
  return logger;
}


struct Pending {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool is_root = false;
};

}  // namespace

LargeFileScanOutcome scan_large_files(const std::filesystem::path& root, std::uint64_t minimum_size,
                                      const contracts::CancellationCheck& is_cancelled,
                                      const contracts::CandidateConsumer& consumer) {
  auto fast = file_layout::stream_tree_candidates_in_parallel(root, minimum_size, is_cancelled, consumer);
  switch (fast.kind) {
    case contracts::LayoutOutcomeKind::completed:
      return {LargeFileScanOutcomeKind::completed, std::move(fast.summary), {}};
    case contracts::LayoutOutcomeKind::cancelled: return {LargeFileScanOutcomeKind::cancelled, std::nullopt, {}};
    case contracts::LayoutOutcomeKind::consumer_failure:
      return {LargeFileScanOutcomeKind::consumer_failure, std::nullopt, std::move(fast.error)};
    default: break;
  }
  return walk_large_files(root, minimum_size, is_cancelled, consumer);
}

LargeFileScanOutcome walk_large_files(const std::filesystem::path& root, std::uint64_t minimum_size,
                                      const contracts::CancellationCheck& is_cancelled,
                                      const contracts::CandidateConsumer& consumer) {
  const auto cancelled = [&] { return is_cancelled && is_cancelled(); };
  const LargeFileScanOutcome cancel{LargeFileScanOutcomeKind::cancelled, std::nullopt, {}};
  contracts::CandidateStreamSummary summary;
  summary.strategy = "win32_large_fetch_resident_stream_v2";
  std::uint64_t consumer_ns = 0;
  directory_reader::DirectoryReader reader;
  std::vector<Pending> stack{{root, 0, 0, true}};
  while (!stack.empty()) {
    const Pending current = std::move(stack.back());
    stack.pop_back();
    if (cancelled()) return cancel;
    std::optional<IoError> failure;
    std::optional<directory_reader::EntryStatus> self;
    auto opened = current.is_root ? reader.open(current.path)
                                  : reader.open_expecting(current.path, current.device, current.inode);
    if (!opened) {
      failure = opened.error();
    } else if (auto status = reader.stat_self(); !status) {
      failure = status.error();
    } else {
      self = *status;
    }
    while (self && !failure) {
      auto next = reader.next();
      if (!next) {
        failure = next.error();
        break;
      }
      if (!*next) break;
      if (cancelled()) return cancel;
      const auto& raw = **next;
      auto status = reader.stat(raw);
      if (!status) {
        if (status.error().code != ENOENT) summary.hidden_candidates = saturating_add(summary.hidden_candidates, 1);
        continue;
      }
      if (status->kind == EntryKind::directory) {
        auto child = current.path / std::string(raw.name);
        if (directory_reader::is_mount_point(*status, *self) ||
            classify_protected_path(child, root, ProtectionLevel::System)) {
          summary.hidden_candidates = saturating_add(summary.hidden_candidates, 1);
        } else {
          stack.push_back(Pending{std::move(child), status->device, status->inode, false});
        }
      } else if (status->kind == EntryKind::regular) {
        if (status->size < minimum_size) continue;
        const auto before = std::chrono::steady_clock::now();
        auto accepted = consumer(current.path / std::string(raw.name));
        if (!accepted) return {LargeFileScanOutcomeKind::consumer_failure, std::nullopt, std::move(accepted.error())};
        consumer_ns = saturating_add(consumer_ns, static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - before).count()));
        summary.candidates = saturating_add(summary.candidates, 1);
      } else {  // links and special files
        summary.hidden_candidates = saturating_add(summary.hidden_candidates, 1);
      }
    }
    reader.close();
    if (failure) {
      if (cancelled()) return cancel;
      const auto os_error = failure->code != 0 ? std::to_string(failure->code) : std::string("none");
      if (current.is_root) {
        return {LargeFileScanOutcomeKind::root_failure, std::nullopt,
                "scan_root_enumeration_failed error_kind=" + std::string(io_error_kind_name(failure->kind)) +
                    " os_error=" + os_error};
      }
      summary.hidden_candidates = saturating_add(summary.hidden_candidates, 1);
      log().debug(LogLine("windows_large_file_directory_skipped")
                      .field("error_kind", io_error_kind_name(failure->kind))
                      .field("os_error", os_error));
    }
  }
  summary.consumer_ms = summary.producer_backpressure_ms = consumer_ns / 1'000'000;
  summary.peak_in_flight_candidates = summary.candidates != 0 ? 1 : 0;
  return {LargeFileScanOutcomeKind::completed, std::move(summary), {}};
}

}  // namespace quillvane_platform::linux_host::large_files
