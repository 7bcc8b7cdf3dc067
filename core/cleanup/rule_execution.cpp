/*
 * Measures and carries out one declarative cleanup rule. measure_declarative_rule walks each root
 * with the rule's matcher, keeping only entries the scan plan gives to this rule.
 * execute_declarative_rule stops early for running processes or a dry run. Otherwise it validates
 * each existing root and either removes it as one tree or walks it with a Walk. The Walk bundles
 * the rule, plan, selection, token, progress callback and the shared counters. The walk recurses
 * through delete_matching_entry and delete_directory on held folders and rechecks identity before
 * every removal. Failures only add to RuleExecutionCounters, which become the rule's action
 * result.
 */
#include "core/cleanup/rule_execution.hpp"

#include "core/cleanup/rules/protected_paths.hpp"
#include "core/filesystem/path_validation.hpp"
#include "core/filesystem/permanent_delete.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/contracts/tree_walk.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quillvane_core::cleanup {

namespace fs = std::filesystem;
namespace contracts = quillvane_platform::contracts;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::path_starts_with;
using quillvane_platform::support::paths_equal;
using quillvane_platform::support::saturating_add;
using rules::CatalogRule;
using rules::EntryFacts;
using rules::ScanPlan;
using MKind = rules::DeclarativeMatcherSource::Kind;

namespace {

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::cleanup::rule_execution");
  return kLogger;
}

// One callback for the process, set only through set_file_opened_for_deletion_hook_for_testing.
// While it is empty, delete_file skips the call.
std::function<void(const fs::path&)>& file_opened_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

// Counters saturate at the uint64 maximum instead of wrapping, so a huge total stays at the top
// rather than turning small.
void add(std::uint64_t& counter, std::uint64_t amount) {
  counter = saturating_add(counter, amount);
}

// Copies the opened target's metadata and device/inode into the form the matcher and
// find_owning_rule take. Ownership is then judged on what was actually opened, not on a fresh look
// at the path.
EntryFacts facts_of(const filesystem::DeletionTarget& target) {
  EntryFacts facts;
  facts.is_directory = target.metadata().is_directory;
  facts.size = target.metadata().size;
  facts.modified_seconds = target.metadata().modified_seconds;
  facts.modified_nanoseconds = target.metadata().modified_nanoseconds;
  facts.device = target.device();
  facts.inode = target.inode();
  return facts;
}

// Checks a directory below a rule root in order: path metadata, still a directory, canonical form,
// and that canonical form must lie under the canonical root. The first step that fails supplies
// the error text.
std::expected<fs::path, std::string> validate_cleanup_directory(const fs::path& path,
                                                                const fs::path& canonical_root) {
  if (auto checked = filesystem::validate_path_metadata(path); !checked)
    return std::unexpected(checked.error().message);
  auto status = contracts::entry_status(path);
  if (!status) return std::unexpected(quillvane_platform::io_error_text(status.error()));
  if (status->kind != contracts::EntryKind::Directory)
    return std::unexpected("the cleanup path is no longer a regular directory");
  auto canonical = filesystem::validate_existing_path(path);
  if (!canonical) return std::unexpected(canonical.error().message);
  if (!path_starts_with(canonical_root, *canonical))
    return std::unexpected("the cleanup path escaped the rule root");
  return *canonical;
}

// The held folder is still the directory that was validated, at its place:
// checked through the held descriptors (its name in its held parent, up to the
// root, whose path must still lead to it), so no path is validated again.
bool is_unchanged_directory(const filesystem::HeldFolder& folder) {
  return folder.unchanged();
}

// Validates a held directory once: its path (`validate_cleanup_directory`)
// must lead to the very directory held.
std::expected<fs::path, std::string> validate_held_directory(const fs::path& path,
                                                             const filesystem::HeldFolder& held,
                                                             const fs::path& canonical_root) {
  auto canonical = validate_cleanup_directory(path, canonical_root);
  if (!canonical) return canonical;
  // A status that cannot be read counts as a mismatch, so the same error text covers both a failed
  // stat and a different device or inode.
  auto status = contracts::entry_status(path);
  if (!status || status->device != held.device() || status->inode != held.inode())
    return std::unexpected("the cleanup path is no longer the directory opened for deletion");
  return canonical;
}

// A folder several users write into: a file there that is not ours is never removed.
bool is_temporary_folder(const fs::path& canonical_root) {
  return rules::is_in_shared_temporary_folder(canonical_root);
}

// State of one root's entry-by-entry deletion. Every member is a reference or value supplied by
// execute_declarative_rule and lives only for that root's walk.
struct Walk {
  const CatalogRule& rule;
  std::size_t position;
  const ScanPlan& plan;
  const ResolvedSourceSelection* selection;
  const fs::path& expanded_root;
  const fs::path& canonical_root;
  bool temporary_folder;
  const shared::CancellationToken& token;
  const ItemProgress& progress;
  RuleExecutionCounters& counters;

  // Counts one failed item and returns false, so a refusal can be written as return walk.fail().
  bool fail() {
    add(counters.failedItemCount, 1);
    return false;
  }
  bool cancelled() const { return token.is_cancelled(); }
};

// Removed means the entry is gone. Kept means it was left in place, whether refused, failed or not
// matched. FolderChanged means the held parent no longer passes unchanged(), which makes the
// caller abandon that whole folder.
enum class EntryOutcome { Removed, Kept, FolderChanged };

EntryOutcome delete_matching_entry(Walk& walk, filesystem::HeldFolder& parent,
                                   const std::string& name, const fs::path& canonical_parent);

// The file at its name in the held folder is still the plain file opened for
// deletion: same identity, size and modification time.
bool file_unchanged(const Walk& walk, const filesystem::HeldFolder& parent, const std::string& name,
                    const filesystem::DeletionTarget& target) {
  // Stats the name relative to the held parent's descriptor without following a link. A name
  // swapped for a link or a non-regular file then fails S_ISREG.
  struct stat info {};
  if (::fstatat(parent.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode)) {
    return false;
  }
  if (static_cast<std::uint64_t>(info.st_dev) != target.device() ||
      static_cast<std::uint64_t>(info.st_ino) != target.inode()) {
    return false;
  }
  const auto& m = target.metadata();
  if (static_cast<std::uint64_t>(info.st_size) != m.size) return false;
  // Times compare to the millisecond: both nanosecond parts are divided by 1,000,000. So 5,123,456
  // ns and 5,999,999 ns (both 5 ms) match, while 5,999,999 and 6,000,000 do not.
  if (info.st_mtim.tv_sec != m.modified_seconds ||
      static_cast<std::uint32_t>(info.st_mtim.tv_nsec) / 1'000'000 !=
          m.modified_nanoseconds / 1'000'000) {
    return false;
  }
  // Only in a shared temporary folder must the file also belong to the effective user; elsewhere
  // the owner is not checked.
  return !walk.temporary_folder || info.st_uid == ::geteuid();
}

// Whether the file belongs to this rule (by the plan's ownership) and to the chosen sources.
bool entry_in_rule_scope(const fs::path& file, const EntryFacts& facts,
                         const fs::path& expanded_root, std::size_t position, const ScanPlan& plan,
                         const ResolvedSourceSelection* selection) {
  // The plan decides which rule owns each path. An entry owned by another rule, or by none, is
  // left alone even when this rule's matcher accepts it.
  auto owner = rules::find_owning_rule(plan, file, facts);
  if (!owner || *owner != position) return false;
  // The source is derived from the expanded root exactly as in measure_declarative_rule, so
  // measuring and deleting judge the same sources.
  return selection_takes_source(selection, cleanup_source_for_path(expanded_root, file));
}

bool delete_file(Walk& walk, filesystem::HeldFolder& parent, const std::string& name,
                 filesystem::DeletionTarget target) {
  const fs::path& path = target.path();
  const EntryFacts facts = facts_of(target);
  // An unmatched or out-of-scope file returns false with no failure counted. It is simply not this
  // rule's, and its parent directory is then kept.
  if (!rules::matcher_accepts(walk.expanded_root, path, facts, walk.rule.matcher)) return false;
  if (!entry_in_rule_scope(path, facts, walk.expanded_root, walk.position, walk.plan,
                           walk.selection))
    return false;
  // matchedBytes grows before the final checks, so a file that then changes still counts as
  // matched. execute_declarative_rule uses matchedBytes as bytesExpected only when no measurement
  // was given.
  add(walk.counters.matchedBytes, facts.size);
  if (const auto& hook = file_opened_hook()) hook(path);
  // Runs after the hook so a change made in between is caught. A changed parent or a changed file
  // is one failed item, and the file stays.
  if (!is_unchanged_directory(parent)) return walk.fail();
  if (!file_unchanged(walk, parent, name, target)) return walk.fail();
  // Size and display path are copied here because the target is moved into the delete call.
  const std::uint64_t size = facts.size;
  const fs::path shown = path;
  auto deleted = filesystem::delete_target_in_folder(parent, std::move(target), size, 1);
  bool removed = false;
  if (deleted) {
    add(walk.counters.releasedBytes, size);
    add(walk.counters.affectedItemCount, 1);
    removed = true;
  } else {
    add(walk.counters.releasedBytes, deleted.error().releasedBytes);
    add(walk.counters.affectedItemCount, deleted.error().affectedItemCount);
    add(walk.counters.failedItemCount, 1);
  }
  // Progress is reported after every accepted file, whether or not it was removed.
  if (walk.progress) walk.progress(shown, walk.counters);
  return removed;
}

// The names of a held directory, or none when it cannot be listed; a listing
// that breaks off is one failed item, and the names so far stand.
std::optional<std::vector<std::string>>
list_names(Walk& walk, const filesystem::HeldFolder& directory, bool& listing_failed) {
  // Names can come back together with listing_failed set. That partial listing counts one failure
  // here, while getting no names at all is counted by the caller.
  auto names = directory.names(listing_failed);
  if (names && listing_failed) add(walk.counters.failedItemCount, 1);
  return names;
}

bool delete_directory(Walk& walk, filesystem::HeldFolder& parent, const std::string& name,
                      const fs::path& canonical_parent, filesystem::DeletionTarget target) {
  // The child is held through the already opened target and validated once. Then its canonical
  // parent must equal the parent's canonical path, so a folder moved elsewhere inside the root is
  // refused.
  const fs::path path = parent.path() / name;
  auto held = filesystem::hold_folder(parent, target);
  if (!held) return walk.fail();
  auto canonical = validate_held_directory(path, *held, walk.canonical_root);
  if (!canonical) {
    log().debug(LogLine("cleanup_directory_validation_failed")
                    .path("path", path)
                    .field("error", canonical.error()));
    return walk.fail();
  }
  if (!paths_equal(canonical->parent_path(), canonical_parent)) return walk.fail();
  bool listing_failed = false;
  auto names = list_names(walk, *held, listing_failed);
  if (!names) return walk.fail();
  // Checked after listing, so names read from a folder that changed in the meantime are never
  // acted on.
  if (!is_unchanged_directory(*held)) return walk.fail();
  // A broken listing alone is enough to keep the directory, since entries may have gone unseen.
  bool all_removed = !listing_failed;
  for (const auto& child : *names) {
    if (walk.cancelled()) return walk.fail();
    const EntryOutcome outcome = delete_matching_entry(walk, *held, child, *canonical);
    // A changed child folder means this folder's remaining names cannot be trusted, so the loop
    // ends with one failure.
    if (outcome == EntryOutcome::FolderChanged) return walk.fail();
    if (outcome != EntryOutcome::Removed) all_removed = false;
  }
  // A directory that was already empty and listed fully is kept without a failure count: only a
  // directory this walk emptied is removed. For example, a folder holding 2 matching files is
  // removed after both go, but an already empty folder stays.
  if (names->empty() && !listing_failed) return false;
  // A kept child or broken listing keeps the directory with no extra count, because the child's
  // own failure, if any, was already counted.
  if (!all_removed) return false;
  // A last identity check of the emptied directory just before it is removed relative to its
  // parent.
  if (!is_unchanged_directory(*held)) return walk.fail();
  if (!filesystem::delete_empty_directory_in_folder(parent, std::move(target))) return walk.fail();
  return true;
}

// One entry of a held folder. The open is the check before each entry that the
// folder is unchanged: when it fails on a changed folder, the caller ends that
// folder's deletion with one failed item, as when the folder changed before the
// entry was reached; any other failure fails the entry alone.
EntryOutcome delete_matching_entry(Walk& walk, filesystem::HeldFolder& parent,
                                   const std::string& name, const fs::path& canonical_parent) {
  if (walk.cancelled()) {
    walk.fail();
    return EntryOutcome::Kept;
  }
  // The name is opened relative to the held parent. On failure the parent is checked: a changed
  // folder returns FolderChanged without a count here, and otherwise the entry alone fails.
  auto target = filesystem::open_deletion_target_in(parent, name);
  if (!target) {
    if (!is_unchanged_directory(parent)) return EntryOutcome::FolderChanged;
    walk.fail();
    return EntryOutcome::Kept;
  }
  // Branches on the opened target's own kind, so recursion follows what was opened rather than a
  // new lookup of the name.
  const bool removed =
      target->metadata().is_directory
          ? delete_directory(walk, parent, name, canonical_parent, std::move(*target))
          : delete_file(walk, parent, name, std::move(*target));
  return removed ? EntryOutcome::Removed : EntryOutcome::Kept;
}

// Holds and validates the expanded root, then deletes matching entries beneath its top level. The
// root directory itself is never removed on this path.
void delete_matching_contents(Walk& walk) {
  if (walk.cancelled()) {
    walk.fail();
    return;
  }
  auto root = filesystem::hold_folder(walk.expanded_root);
  if (!root || !validate_held_directory(walk.expanded_root, *root, walk.canonical_root)) {
    walk.fail();
    return;
  }
  bool listing_failed = false;
  auto names = list_names(walk, *root, listing_failed);
  if (!names) {
    walk.fail();
    return;
  }
  for (const auto& name : *names) {
    if (walk.cancelled()) {
      walk.fail();
      return;
    }
    // Kept entries do not stop the walk; only a changed root ends it, with one failed item.
    if (delete_matching_entry(walk, *root, name, walk.canonical_root) ==
        EntryOutcome::FolderChanged) {
      walk.fail();
      return;
    }
  }
}

// Takes the same steps as validate_cleanup_directory, but ends with the rule's own check_rule_root
// guard instead of containment under a root.
std::expected<fs::path, std::string> validate_root(const CatalogRule& rule, const fs::path& root) {
  if (auto checked = filesystem::validate_path_metadata(root); !checked)
    return std::unexpected(checked.error().message);
  auto status = contracts::entry_status(root);
  if (!status) return std::unexpected(quillvane_platform::io_error_text(status.error()));
  if (status->kind != contracts::EntryKind::Directory)
    return std::unexpected("the cleanup rule root must be a directory");
  auto canonical = filesystem::validate_existing_path(root);
  if (!canonical) return std::unexpected(canonical.error().message);
  if (auto allowed = rules::check_rule_root(rule, root, &*canonical); !allowed)
    return std::unexpected(allowed.error());
  return *canonical;
}

// Done means the root was handled (removed, failed or cancelled) and must not be walked too.
// FallBack means the entry walk cleans it instead.
enum class WholeRoot { Done, FallBack };

void log_fallback(const CatalogRule& rule, std::string_view reason) {
  log().info(
      LogLine("cleanup_whole_root_fallback").field("rule_id", rule.id).field("reason", reason));
}

WholeRoot delete_whole_root(const CatalogRule& rule, std::size_t position, const fs::path& root,
                            const RuleExecutionContext& context,
                            const ResolvedSourceSelection* selection, const ItemProgress& progress,
                            RuleExecutionCounters& counters) {
  // Falls back to the entry walk when there is a source selection, when the plan gives paths below
  // this root to other rules, or when the matcher is not All.
  if (selection) return log_fallback(rule, "source_scope"), WholeRoot::FallBack;
  if (!rules::rule_owns_whole_root(context.plan, position, root)) {
    return log_fallback(rule, "nested_ownership"), WholeRoot::FallBack;
  }
  // Only a rule that takes everything below its root may remove the root whole.
  if (rule.matcher.kind != MKind::All)
    return log_fallback(rule, "matcher_scope"), WholeRoot::FallBack;
  // Failing to prepare the target, or finding it is not a directory, counts one failure and
  // returns Done, so the root is not walked as well.
  auto target = filesystem::open_deletion_target(root);
  if (!target) {
    log().warn(LogLine("cleanup_whole_root_prepare_failed")
                   .field("rule_id", rule.id)
                   .error_digest("error_digest", target.error().message));
    add(counters.failedItemCount, 1);
    return WholeRoot::Done;
  }
  if (!target->metadata().is_directory) {
    add(counters.failedItemCount, 1);
    return WholeRoot::Done;
  }
  const auto started = std::chrono::steady_clock::now();
  const auto& token = context.operation.token();
  // The tree is measured before deletion. A cancelled measurement is one failure. Any other error,
  // or any skipped entry, falls back to the walk, so a tree that cannot be read in full is never
  // removed whole.
  auto aggregate = contracts::aggregate_directory_for_cleanup(root, token.as_check(), {});
  if (!aggregate) {
    if (aggregate.error().cancelled) {
      add(counters.failedItemCount, 1);
      return WholeRoot::Done;
    }
    log().warn(LogLine("cleanup_whole_root_fallback")
                   .field("rule_id", rule.id)
                   .field("reason", "native_aggregate_failed")
                   .error_digest("error_digest", aggregate.error().message));
    return WholeRoot::FallBack;
  }
  if (aggregate->skipped_count > 0) {
    log().info(LogLine("cleanup_whole_root_fallback")
                   .field("rule_id", rule.id)
                   .field("reason", "skipped_entries")
                   .field("skipped_count", aggregate->skipped_count)
                   .field("strategy", aggregate->strategy));
    return WholeRoot::FallBack;
  }
  if (token.is_cancelled()) {
    add(counters.failedItemCount, 1);
    return WholeRoot::Done;
  }
  // With no measurement given, this aggregate total becomes the rule's bytesExpected.
  add(counters.matchedBytes, aggregate->bytes);
  // The same token is checked during deletion, so a cancellation mid-tree ends up on the failure
  // branch with the partial counts.
  auto deleted =
      filesystem::delete_directory_tree_permanently(std::move(*target), token.as_check());
  if (deleted) {
    add(counters.releasedBytes, deleted->releasedBytes);
    add(counters.affectedItemCount, deleted->affectedItemCount);
    if (progress) progress(root, counters);
    log().info(LogLine("cleanup_whole_root_completed")
                   .field("rule_id", rule.id)
                   .field("expected_file_count", aggregate->file_count)
                   .field("expected_bytes", aggregate->bytes)
                   .field("affected_item_count", deleted->affectedItemCount)
                   .field("released_bytes", deleted->releasedBytes)
                   .field("strategy", aggregate->strategy)
                   .field("elapsed_ms", quillvane_platform::support::elapsed_ms(started)));
  } else {
    add(counters.releasedBytes, deleted.error().releasedBytes);
    add(counters.affectedItemCount, deleted.error().affectedItemCount);
    add(counters.failedItemCount, 1);
    if (progress) progress(root, counters);
    log().warn(LogLine("cleanup_whole_root_delete_failed")
                   .field("rule_id", rule.id)
                   .field("released_bytes", deleted.error().releasedBytes)
                   .field("affected_item_count", deleted.error().affectedItemCount)
                   .error_digest("error_digest", deleted.error().message));
  }
  return WholeRoot::Done;
}

// bytesExpected starts as the measurement, or 0. In a run that deletes, execute_declarative_rule
// replaces it with the measurement, or with the matched bytes when none was given.
CleanupActionResult base_result(const CatalogRule& rule, std::optional<std::uint64_t> measured) {
  CleanupActionResult r;
  r.ruleId = rule.id;
  r.actionKind = CleanupActionKind::Delete;
  r.bytesExpected = measured.value_or(0);
  return r;
}

} // namespace

// Walks every root with the rule's matcher, keeping only entries the plan gives to this rule. Each
// such entry's source is recorded in seen before the selection filter applies, so
// check_selected_sources also sees sources present but not selected.
std::expected<RuleMeasurement, std::string>
measure_declarative_rule(const ScanPlan& plan, std::size_t position,
                         const ResolvedSourceSelection* selection) {
  const CatalogRule& rule = plan.rules.at(position);
  RuleMeasurement totals;
  std::vector<fs::path> seen;
  for (const auto& root : rule.roots) {
    const rules::EntryFilter filter = [&](const fs::path& file, const EntryFacts& facts) {
      auto owner = rules::find_owning_rule(plan, file, facts);
      if (!owner || *owner != position) return false;
      const fs::path source = cleanup_source_for_path(root, file);
      seen.push_back(source);
      return selection_takes_source(selection, source);
    };
    const auto walked = rules::walk_matching_entries(root, root, &rule.matcher, filter);
    add(totals.bytes, walked.bytes);
    add(totals.items, walked.items);
    add(totals.skipped, walked.skipped);
  }
  // With a selection, check_selected_sources judges the sources seen, and its error replaces the
  // totals.
  if (selection) {
    if (auto checked = check_selected_sources(*selection, seen); !checked)
      return std::unexpected(checked.error());
  }
  return totals;
}

void set_file_opened_for_deletion_hook_for_testing(std::function<void(const fs::path&)> hook) {
  file_opened_hook() = std::move(hook);
}

// Builds one rule's action result. A block or a dry run returns before any file is touched, and
// otherwise each root is cleaned into shared counters that become the result.
CleanupActionResult execute_declarative_rule(std::size_t position,
                                             std::optional<std::uint64_t> measured,
                                             const RuleExecutionContext& context,
                                             const ResolvedSourceSelection* selection,
                                             const ItemProgress& progress) {
  const CatalogRule& rule = context.plan.rules.at(position);
  CleanupActionResult result = base_result(rule, measured);
  // Checked before the dry-run test, so even a preview reports Blocked while a required process
  // runs. The result carries one failed item and the running names.
  auto running = context.processes.running_executable_names(rule.required_stopped_processes);
  if (!running.empty()) {
    std::string joined;
    for (const auto& name : running)
      joined += (joined.empty() ? "" : ",") + name;
    log().warn(LogLine("cleanup_rule_blocked")
                   .field("rule_id", rule.id)
                   .field("running_processes", joined));
    result.status = CleanupActionStatus::Blocked;
    result.reasonCode = CleanupReasonCode::RunningProcesses;
    result.failedItemCount = 1;
    result.runningProcesses = std::move(running);
    return result;
  }
  // A preview touches no file; bytesExpected stays the measurement, or 0.
  if (context.dry_run) {
    result.status = CleanupActionStatus::Previewed;
    return result;
  }
  RuleExecutionCounters counters;
  // A root the guard withheld at the load is a root this rule did not clean.
  add(counters.failedItemCount, rule.withheld_roots.size());
  const auto& token = context.operation.token();
  for (const auto& root : rule.roots) {
    // Cancellation between roots counts one failure and skips every remaining root.
    if (token.is_cancelled()) {
      add(counters.failedItemCount, 1);
      break;
    }
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0) {
      // A root that does not exist is nothing to clean; one that cannot be
      // read is a root the rule did not clean.
      if (errno != ENOENT && errno != ENOTDIR) add(counters.failedItemCount, 1);
      continue;
    }
    // A root that exists but fails validation or the guard is logged and counted, and the
    // remaining roots still run.
    auto canonical = validate_root(rule, root);
    if (!canonical) {
      log().warn(LogLine("cleanup_root_validation_failed")
                     .field("rule_id", rule.id)
                     .path("path", root)
                     .error_digest("error_digest", canonical.error()));
      add(counters.failedItemCount, 1);
      continue;
    }
    // A whole-root rule that falls back continues into the entry walk below with the same
    // counters.
    if (rule.execution_kind == rules::ExecutionKind::DeleteWholeRoot &&
        delete_whole_root(rule, position, root, context, selection, progress, counters) ==
            WholeRoot::Done) {
      continue;
    }
    // The temporary-folder flag is judged from the canonical root, so it holds for every file of
    // this walk.
    Walk walk{
        rule,  position, context.plan, selection, root, *canonical, is_temporary_folder(*canonical),
        token, progress, counters};
    delete_matching_contents(walk);
  }
  // Prefers the measurement the caller gave; only without one does it take the bytes matched
  // during this run.
  result.bytesExpected = measured.value_or(counters.matchedBytes);
  result.releasedBytes = counters.releasedBytes;
  result.affectedItemCount = counters.affectedItemCount;
  result.failedItemCount = counters.failedItemCount;
  // Any failed item, even a withheld root, makes the rule Partial. The reason is Cancelled when
  // the token is cancelled at the end, otherwise ItemsSkipped. For example, 3 files removed and 1
  // that changed in between gives Partial with ItemsSkipped.
  if (counters.failedItemCount == 0) {
    result.status = CleanupActionStatus::Completed;
  } else {
    result.status = CleanupActionStatus::Partial;
    result.reasonCode =
        token.is_cancelled() ? CleanupReasonCode::Cancelled : CleanupReasonCode::ItemsSkipped;
  }
  return result;
}

} // namespace quillvane_core::cleanup
