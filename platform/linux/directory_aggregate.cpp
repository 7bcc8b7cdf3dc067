#include "platform/linux/directory_aggregate.hpp"

#include <limits>
#include <vector>

#include "platform/linux/directory_reader.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/saturating.hpp"

namespace quillvane_platform::linux_host::directory_aggregate {

namespace {

using quillvane_platform::support::saturating_add;

using contracts::DirectoryAggregateEntry;
using contracts::WalkFailure;
using directory_reader::DirectoryReader;
using directory_reader::EntryKind;
using quillvane_platform::logging::LogLine;

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger logger(
      "quillvane_platform::windows::directory_aggregate");
  return logger;
}

constexpr std::uint64_t progress_batch = 4096;
constexpr std::string_view tree_strategy = "win32-find-large-fetch-resident-files-v2";
constexpr std::string_view direct_strategy = "win32-direct-physical-directory-large-fetch-v2";
constexpr std::string_view direct_strategy_empty = "win32-direct-physical-directory-enumeration-v2";


struct Pending {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::size_t entry = 0;  // index into the entries; 0 is the root's own
  bool is_root = false;
};

}  // namespace

std::string describe_io_failure(std::string_view context, const IoError& error) {
  return std::string(context) + ": " + std::string(io_error_kind_name(error.kind));
}

contracts::WalkResult<contracts::DirectoryAggregate> aggregate_directory_tree(
    const std::filesystem::path& root, contracts::DirectoryAggregateMode mode,
    const contracts::CancellationCheck& is_cancelled, const contracts::DirectoryProgress& progress) {
  const auto cancelled = [&] { return is_cancelled && is_cancelled(); };
  if (cancelled()) return std::unexpected(WalkFailure::cancel());
  auto root_status = directory_reader::stat_path(root);
  if (!root_status) {
    return std::unexpected(
        WalkFailure::failed(describe_io_failure("validate directory aggregate root", root_status.error())));
  }
  if (root_status->kind != EntryKind::directory) {
    return std::unexpected(WalkFailure::failed("directory aggregate root is not a physical directory"));
  }

  std::vector<DirectoryAggregateEntry> entries(1);
  entries[0].path = root;
  contracts::DirectoryAggregate result;
  std::uint64_t batch_entries = 0, batch_files = 0, batch_bytes = 0;
  const auto report = [&](const std::filesystem::path& where) {
    if (progress) progress(where, batch_files, batch_bytes);
    batch_entries = batch_files = batch_bytes = 0;
  };
  const auto count_file = [&](DirectoryAggregateEntry& entry, const directory_reader::EntryStatus& status) {
    entry.bytes = saturating_add(entry.bytes, status.size);
    entry.file_count = saturating_add(entry.file_count, 1);
    if (const auto modified = status.modified_ms()) {
      if (!entry.latest_modified_ms || *modified > *entry.latest_modified_ms) entry.latest_modified_ms = modified;
    }
    batch_files = saturating_add(batch_files, 1);
    batch_bytes = saturating_add(batch_bytes, status.size);
  };

  DirectoryReader reader;
  std::vector<Pending> stack{{root, root_status->device, root_status->inode, 0, true}};
  while (!stack.empty()) {
    const Pending current = std::move(stack.back());
    stack.pop_back();
    if (cancelled()) return std::unexpected(WalkFailure::cancel());
    std::optional<IoError> failure;
    std::optional<directory_reader::EntryStatus> self;
    if (auto opened = reader.open_expecting(current.path, current.device, current.inode); !opened) {
      if (opened.error().code != ENOENT) failure = opened.error();  // gone: an empty directory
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
      if (cancelled()) return std::unexpected(WalkFailure::cancel());
      const auto& raw = **next;
      if (++batch_entries >= progress_batch) report(current.path);
      auto status = reader.stat(raw);
      if (!status) {
        if (status.error().code != ENOENT) result.skipped_count = saturating_add(result.skipped_count, 1);
        continue;
      }
      auto& entry = entries[current.entry];
      switch (status->kind) {
        case EntryKind::regular:
          count_file(entry, *status);
          break;
        case EntryKind::symlink:
          if (mode == contracts::DirectoryAggregateMode::project_artifact) {
            count_file(entry, *status);
          } else {
            result.skipped_count = saturating_add(result.skipped_count, 1);
          }
          break;
        case EntryKind::directory: {
          if (directory_reader::is_mount_point(*status, *self)) {
            result.skipped_count = saturating_add(result.skipped_count, 1);
            break;
          }
          auto child = current.path / std::string(raw.name);
          std::size_t index = current.entry;
          if (current.is_root) {
            index = entries.size();
            entries.push_back(DirectoryAggregateEntry{child, 0, 0, std::nullopt});
          }
          stack.push_back(Pending{std::move(child), status->device, status->inode, index, false});
          break;
        }
        default:  // FIFOs, sockets, devices: nothing to size
          result.skipped_count = saturating_add(result.skipped_count, 1);
          break;
      }
    }
    reader.close();
    if (failure) {
      if (cancelled()) return std::unexpected(WalkFailure::cancel());
      if (current.is_root) {
        return std::unexpected(
            WalkFailure::failed(describe_io_failure("enumerate directory aggregate root", *failure)));
      }
      result.skipped_count = saturating_add(result.skipped_count, 1);
      log().debug(LogLine("directory_aggregate_directory_skipped")
                      .field("platform", "windows")
                      .field("error_kind", io_error_kind_name(failure->kind))
                      .field("os_error", failure->code != 0 ? std::to_string(failure->code) : "none"));
    }
  }
  if (batch_entries != 0 || batch_files != 0 || batch_bytes != 0) report(root);

  result.strategy = std::string(tree_strategy);
  if (entries[0].file_count != 0) result.entries.push_back(std::move(entries[0]));
  for (std::size_t i = 1; i < entries.size(); ++i) result.entries.push_back(std::move(entries[i]));
  for (const auto& entry : result.entries) {
    result.bytes = saturating_add(result.bytes, entry.bytes);
    result.file_count = saturating_add(result.file_count, entry.file_count);
  }
  return result;
}

contracts::WalkResult<contracts::DirectPhysicalDirectories> list_direct_physical_directories(
    const std::filesystem::path& directory, std::uint64_t limit,
    const contracts::CancellationCheck& is_cancelled) {
  const auto cancelled = [&] { return is_cancelled && is_cancelled(); };
  if (cancelled()) return std::unexpected(WalkFailure::cancel());
  contracts::DirectPhysicalDirectories result;
  DirectoryReader reader;
  auto opened = reader.open(directory);
  if (!opened) {
    if (opened.error().code == ENOENT) {
      result.strategy = std::string(direct_strategy_empty);
      return result;
    }
    return std::unexpected(
        WalkFailure::failed(describe_io_failure("enumerate direct physical directories", opened.error())));
  }
  result.strategy = std::string(direct_strategy);
  auto self = reader.stat_self();
  if (!self) {
    return std::unexpected(
        WalkFailure::failed(describe_io_failure("enumerate direct physical directories", self.error())));
  }
  for (;;) {
    auto next = reader.next();
    if (!next) {
      return std::unexpected(WalkFailure::failed(
          describe_io_failure("continue direct physical directory enumeration", next.error())));
    }
    if (!*next) break;
    if (cancelled()) return std::unexpected(WalkFailure::cancel());
    if (result.examined_count >= limit) break;
    result.examined_count = saturating_add(result.examined_count, 1);
    const auto& raw = **next;
    if (raw.kind != EntryKind::directory && raw.kind != EntryKind::unknown) continue;
    auto status = reader.stat(raw);
    if (status && status->kind == EntryKind::directory && !directory_reader::is_mount_point(*status, *self)) {
      result.paths.push_back(directory / std::string(raw.name));
    }
  }
  return result;
}

}  // namespace quillvane_platform::linux_host::directory_aggregate
