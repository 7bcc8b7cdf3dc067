#include "core/cleanup/cleaners/project_artifacts/candidates.hpp"

#include "core/cleanup/cleaners/project_artifacts/names.hpp"
#include "core/filesystem/path_validation.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/contracts/tree_walk.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace quillvane_core::cleanup::cleaners::project_artifacts {
namespace {

namespace fs = std::filesystem;
namespace contracts = quillvane_platform::contracts;
using project_artifact_schema::DescendantDirectory;
using project_artifact_schema::ProjectArtifactRule;
using project_artifact_schema::RelativeDirectory;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::is_same_or_within;
using quillvane_platform::support::is_strictly_within;
using quillvane_platform::support::paths_equal;
using quillvane_platform::support::saturating_add;

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::cleanup::cleaners::project_artifacts");
  return kLogger;
}

constexpr std::uint64_t kProgressBatch = 128;

void add_if_accepted(const fs::path& root, const fs::path& directory, std::size_t rule_index,
                     std::vector<ArtifactCandidate>& out) {
  if (check_artifact_candidate(root, directory)) out.push_back({root, directory, rule_index});
}

void collect_descendants(const DiscoveredProject& project, const DescendantDirectory& declared,
                         const NameSet& artifact_names, const CancelCheck& is_cancelled,
                         const PathCallback& on_current_path, std::vector<ArtifactCandidate>& out) {
  struct Pending {
    fs::path path;
    std::uint64_t depth = 0;
  };
  std::vector<Pending> stack{{project.root, 0}};
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    if (current.depth >= declared.max_depth || (is_cancelled && is_cancelled())) continue;
    if (on_current_path) on_current_path(current.path);
    auto listing = read_project_directory(current.path);
    if (!listing) continue;
    for (const fs::path& child : listing->subdirectories) {
      const std::string name = final_name_text(child);
      if (ascii_equal_ignoring_case(name, declared.name)) {
        // A match is never entered, accepted or not.
        add_if_accepted(project.root, child, project.rule_index, out);
        continue;
      }
      if (version_control_names().contains(name) || artifact_names.contains(name)) continue;
      stack.push_back({child, current.depth + 1});
    }
  }
}

class BatchReporter {
public:
  explicit BatchReporter(const ItemsCallback& sink) : sink_(sink) {}
  void add(const fs::path& path, std::uint64_t bytes) {
    ++count_;
    bytes_ = saturating_add(bytes_, bytes);
    last_ = path;
    if (count_ == kProgressBatch) flush();
  }
  void flush() {
    if (count_ != 0 && sink_) sink_(last_, count_, bytes_);
    count_ = 0;
    bytes_ = 0;
  }

private:
  const ItemsCallback& sink_;
  std::uint64_t count_ = 0;
  std::uint64_t bytes_ = 0;
  fs::path last_;
};

void count_entry(ArtifactMeasurement& measurement, const contracts::EntryStatus& status) {
  measurement.bytes = saturating_add(measurement.bytes, status.size);
  measurement.file_count = saturating_add(measurement.file_count, 1);
  if (const auto modified = status.modified_ms()) {
    if (!measurement.latest_modified_at_ms || *modified > *measurement.latest_modified_at_ms) {
      measurement.latest_modified_at_ms = modified;
    }
  }
}

} // namespace

ArtifactMeasurement walk_artifact_directory(const fs::path& directory,
                                            const CancelCheck& is_cancelled,
                                            const PathCallback& on_current_path,
                                            const ItemsCallback& on_scanned_items) {
  ArtifactMeasurement measurement;
  BatchReporter batch(on_scanned_items);
  auto skip = [&measurement] {
    measurement.skipped_count = saturating_add(measurement.skipped_count, 1);
  };
  contracts::TreeWalk walk(contracts::TreeWalkOptions{.root = directory});
  while (const contracts::WalkEvent* event = walk.next()) {
    if (is_cancelled && is_cancelled()) {
      skip();
      break;
    }
    switch (event->kind) {
    case contracts::WalkEventKind::Enter:
      if (on_current_path) on_current_path(fs::path(std::string(event->folder)));
      break;
    case contracts::WalkEventKind::FolderFailed:
    case contracts::WalkEventKind::ReadFailed: skip(); break;
    case contracts::WalkEventKind::Entry:
      switch (event->entry_class) {
      case contracts::WalkEntryClass::Directory: break;
      case contracts::WalkEntryClass::File:
      case contracts::WalkEntryClass::Link:
        count_entry(measurement, event->status);
        batch.add(fs::path(std::string(event->path)), event->status.size);
        break;
      default: skip(); break;
      }
      break;
    case contracts::WalkEventKind::Leave: break;
    }
  }
  batch.flush();
  return measurement;
}

std::vector<ArtifactCandidate>
collect_artifact_candidates(const std::vector<DiscoveredProject>& projects,
                            std::span<const ProjectArtifactRule> rules,
                            const CancelCheck& is_cancelled, const PathCallback& on_current_path) {
  const NameSet artifact_names = collect_artifact_directory_names(rules);
  std::vector<ArtifactCandidate> candidates;
  for (const DiscoveredProject& project : projects) {
    if (is_cancelled && is_cancelled()) break;
    if (on_current_path) on_current_path(project.root);
    for (const auto& declaration : rules[project.rule_index].artifacts) {
      if (const auto* relative = std::get_if<RelativeDirectory>(&declaration)) {
        add_if_accepted(project.root, join_relative(project.root, relative->path),
                        project.rule_index, candidates);
      } else if (project.search_descendants) {
        collect_descendants(project, std::get<DescendantDirectory>(declaration), artifact_names,
                            is_cancelled, on_current_path, candidates);
      }
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ArtifactCandidate& a, const ArtifactCandidate& b) {
                     const std::size_t ca = component_count(a.directory);
                     const std::size_t cb = component_count(b.directory);
                     if (ca != cb) return ca < cb;
                     const int order = a.directory.compare(b.directory);
                     if (order != 0) return order < 0;
                     return a.rule_index < b.rule_index;
                   });
  std::vector<ArtifactCandidate> kept;
  for (ArtifactCandidate& candidate : candidates) {
    const bool nested = std::any_of(kept.begin(), kept.end(), [&](const ArtifactCandidate& k) {
      return is_same_or_within(candidate.directory, k.directory);
    });
    if (!nested) kept.push_back(std::move(candidate));
  }
  return kept;
}

std::expected<fs::path, std::string> check_artifact_candidate(const fs::path& project_root,
                                                              const fs::path& directory) {
  if (paths_equal(directory, project_root)) {
    return std::unexpected("an artifact directory cannot equal its project root");
  }
  auto status = contracts::entry_status(directory);
  if (!status) return std::unexpected(quillvane_platform::io_error_text(status.error()));
  if (!is_plain_local_directory(directory)) {
    return std::unexpected("an artifact candidate must be a real directory");
  }
  if (auto valid = filesystem::validate_path_metadata(directory); !valid) {
    return std::unexpected(valid.error().message);
  }
  auto canonical = filesystem::validate_existing_path(directory);
  if (!canonical) return std::unexpected(canonical.error().message);
  // The project root as the system names it: a root reached through a
  // differently written path still holds its own directories.
  auto canonical_root = filesystem::validate_existing_path(project_root);
  const fs::path& root = canonical_root ? *canonical_root : project_root;
  if (!is_strictly_within(*canonical, root)) {
    return std::unexpected("an artifact candidate escaped its project root");
  }
  if (auto guarded = contracts::check_cleanup_root(*canonical); !guarded) {
    return std::unexpected(guarded.error().message);
  }
  return *canonical;
}

ArtifactMeasurement measure_artifact_directory(const fs::path& directory,
                                               const CancelCheck& is_cancelled,
                                               const PathCallback& on_current_path,
                                               const ItemsCallback& on_scanned_items) {
  const contracts::CancellationCheck cancelled = [&] { return is_cancelled && is_cancelled(); };
  auto aggregate = contracts::aggregate_directory_for_project_artifacts(
      directory, cancelled, [&](const fs::path& path, std::uint64_t, std::uint64_t) {
        if (on_current_path) on_current_path(path);
      });
  if (aggregate) {
    if (on_scanned_items) on_scanned_items(directory, aggregate->file_count, aggregate->bytes);
    ArtifactMeasurement measurement{std::nullopt, aggregate->bytes, aggregate->file_count,
                                    aggregate->skipped_count};
    for (const auto& entry : aggregate->entries) {
      if (entry.latest_modified_ms &&
          (!measurement.latest_modified_at_ms ||
           *entry.latest_modified_ms > *measurement.latest_modified_at_ms)) {
        measurement.latest_modified_at_ms = entry.latest_modified_ms;
      }
    }
    log().debug(LogLine("project_artifact_directory_aggregate_finished")
                    .field("strategy", aggregate->strategy)
                    .field("file_count", aggregate->file_count)
                    .field("bytes", aggregate->bytes)
                    .field("skipped_count", aggregate->skipped_count));
    return measurement;
  }
  if (aggregate.error().cancelled) return {std::nullopt, 0, 0, 1};
  log().warn(LogLine("project_artifact_directory_aggregate_fallback")
                 .error_digest("error_digest", aggregate.error().message));
  return walk_artifact_directory(directory, is_cancelled, on_current_path, on_scanned_items);
}

std::size_t sizing_thread_count(std::size_t candidates) {
  const unsigned hardware = std::thread::hardware_concurrency();
  const std::size_t available = hardware == 0 ? 2 : hardware;
  return std::min({available, candidates, kMaxSizingThreads});
}

std::vector<std::optional<ArtifactMeasurement>>
measure_candidates(const std::vector<ArtifactCandidate>& candidates, std::size_t threads,
                   const CancelCheck& is_cancelled, const PathCallback& on_current_path,
                   const ItemsCallback& on_scanned_items) {
  std::vector<std::optional<ArtifactMeasurement>> slots(candidates.size());
  std::atomic<std::size_t> next{0};
  std::mutex results;
  auto worker = [&] {
    for (;;) {
      const std::size_t index = next.fetch_add(1);
      if (index >= candidates.size()) return;
      if (is_cancelled && is_cancelled()) return;
      ArtifactMeasurement measurement;
      try {
        measurement = measure_artifact_directory(candidates[index].directory, is_cancelled,
                                                 on_current_path, on_scanned_items);
      } catch (...) {
        // A worker that ends abnormally leaves its slot empty; the others go on.
        return;
      }
      std::lock_guard guard(results);
      slots[index] = measurement;
    }
  };
  std::vector<std::jthread> pool;
  for (std::size_t i = 1; i < threads; ++i) {
    try {
      pool.emplace_back(worker);
    } catch (...) {
      break; // a thread that cannot be started leaves the work to the others
    }
  }
  worker();
  pool.clear();
  return slots;
}

} // namespace quillvane_core::cleanup::cleaners::project_artifacts
