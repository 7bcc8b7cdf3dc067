/*
 * Measures and cleans the conda package cache by running conda and trusting only its JSON report.
 * Both commands name the same three targets: the index cache, the package archives and the log
 * files. One runs as a dry run for measuring, the other with --yes for the real clean. read_report
 * checks the report's shape and passes every named cache folder, and the folder of every absolute
 * file name, through the cleanup-root guard. read_conda_clean_output turns an accepted report into
 * bytes and items. execute_with_tool measures, cleans, measures again, and reports the difference
 * between the two measurements.
 */
#include "core/cleanup/cleaners/conda_cache.hpp"

#include "core/cleanup/cleaners/store_support.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/saturating.hpp"

namespace quillvane_core::cleanup::cleaners {

using quillvane_platform::logging::LogLine;
using quillvane_platform::support::checked_add;
namespace fs = std::filesystem;

namespace {

// Rule id handed to the cleanup-root guard; it is the same text that CondaCacheCleaner::id()
// returns.
constexpr std::string_view kRuleId = "special.conda-cache";

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::cleanup::cleaners::conda_cache");
  return kLogger;
}

// Caps on captured standard output and standard error, shared by both commands; the report is read
// from standard output, which has the larger cap.
constexpr std::uint64_t kStdoutCap = 4 * 1024 * 1024;
constexpr std::uint64_t kStderrCap = 256 * 1024;

// Dry-run form of the clean with the same three targets, so its report describes what
// clean_command would remove; it is limited to 30 seconds, against 300 for the real clean.
ToolCommandSpec preview_command() {
  return {"conda.clean-preview",
          {"clean", "--index-cache", "--tarballs", "--logfiles", "--dry-run", "--json"},
          std::chrono::seconds(30),
          kStdoutCap,
          kStderrCap};
}

ToolCommandSpec clean_command() {
  return {"conda.clean",
          {"clean", "--index-cache", "--tarballs", "--logfiles", "--yes", "--json"},
          std::chrono::seconds(300),
          kStdoutCap,
          kStderrCap};
}

// Member names that parse_tool_report is given for each location in the report: the top level, the
// index and log file lists, and the archive totals.
const std::vector<JsonListedMembers>& report_members() {
  static const std::vector<JsonListedMembers> kMembers = {
      {"", {"success", "index_cache", "logfiles", "tarballs"}},
      {"/index_cache", {"files"}},
      {"/logfiles", {"files"}},
      {"/tarballs", {"pkg_sizes", "total_size"}},
  };
  return kMembers;
}

// A folder conda says it cleans: one the cleanup-root guard refuses (the home,
// "/", a system tree, a content folder, or a folder above one) makes the
// report unusable, so conda is never asked to clean there.
bool folder_allowed(const std::string& text) {
  const fs::path path(text);
  return path.is_absolute() && cleanup_root_allowed(kRuleId, path);
}

// The number of `files` of a path list, or none when it is not one or names a
// file (by an absolute path) whose folder the guard refuses.
std::optional<std::uint64_t> path_list_count(const nlohmann::json& report, const char* key) {
  // A missing list counts as zero files. A list of the wrong shape, or any non-string entry, makes
  // the whole report unusable. Only absolute names carry a folder for the guard to check.
  auto list = report.find(key);
  if (list == report.end()) return 0;
  if (!list->is_object()) return std::nullopt;
  auto files = list->find("files");
  if (files == list->end()) return 0;
  if (!files->is_array()) return std::nullopt;
  for (const auto& f : *files) {
    if (!f.is_string()) return std::nullopt;
    const fs::path file(f.get<std::string>());
    if (file.is_absolute() && !folder_allowed(file.parent_path().native())) return std::nullopt;
  }
  return files->size();
}

// Counts kept from one report. packages holds one inner vector per package cache with its package
// sizes; the package names are dropped. total_size stays zero when the report gives none.
struct Report {
  bool success = false;
  std::uint64_t index_files = 0, log_files = 0;
  std::uint64_t total_size = 0;
  std::vector<std::vector<std::uint64_t>> packages; // per package cache
};

// Fails on any shape error, and success must be a boolean. A missing tarballs or pkg_sizes member
// leaves total_size at zero and packages empty, so a report of {"success": true} alone reads as
// success with every count zero. A negative or fractional size rejects the report.
std::optional<Report> read_report(std::string_view text) {
  auto document = parse_tool_report(text, report_members());
  if (!document || !document->is_object()) return std::nullopt;
  Report report;
  auto success = document->find("success");
  if (success == document->end() || !success->is_boolean()) return std::nullopt;
  report.success = success->get<bool>();
  auto index = path_list_count(*document, "index_cache");
  auto logs = path_list_count(*document, "logfiles");
  if (!index || !logs) return std::nullopt;
  report.index_files = *index;
  report.log_files = *logs;
  auto tarballs = document->find("tarballs");
  if (tarballs == document->end()) return report;
  if (!tarballs->is_object()) return std::nullopt;
  if (auto total = tarballs->find("total_size"); total != tarballs->end()) {
    if (!total->is_number_unsigned()) return std::nullopt;
    report.total_size = total->get<std::uint64_t>();
  }
  auto sizes = tarballs->find("pkg_sizes");
  if (sizes == tarballs->end()) return report;
  if (!sizes->is_object()) return std::nullopt;
  for (const auto& [cache, packages] : sizes->items()) {
    // Each key of pkg_sizes is a cache folder, and one the guard refuses rejects the whole report.
    if (!packages.is_object() || !folder_allowed(cache)) return std::nullopt;
    std::vector<std::uint64_t> counts;
    for (const auto& [name, size] : packages.items()) {
      if (!size.is_number_unsigned()) return std::nullopt;
      counts.push_back(size.get<std::uint64_t>());
    }
    report.packages.push_back(std::move(counts));
  }
  return report;
}

void log_stage_failure(std::string_view stage, ToolCommandFailure failure) {
  log().warn(LogLine("conda_cache_cleaner_failed")
                 .field("stage", stage)
                 .field("reason", tool_command_failure_word(failure)));
}

// Runs the clean and accepts only a readable report that says it succeeded.
std::expected<void, ToolRunFailure> run_clean(const ResolvedTool& tool,
                                              const ToolCancelCheck& is_cancelled) {
  // A failure before or during the run keeps the started flag from run_tool_command. A non-zero
  // exit or an unreadable report is marked started, since conda has then run and may have removed
  // files.
  auto output = run_tool_command(tool, clean_command(), is_cancelled);
  if (!output) return std::unexpected(output.error());
  if (output->exit_code != 0)
    return std::unexpected(ToolRunFailure{ToolCommandFailure::NonZeroExit, true});
  auto report = read_report(output->stdout_data);
  if (!report || !report->success)
    return std::unexpected(ToolRunFailure{ToolCommandFailure::InvalidOutput, true});
  return {};
}

} // namespace

// Bytes are the sum of every package size and must equal total_size. Items are the number of
// packages plus the index and log file counts. For example, packages of 10 and 20 bytes with
// total_size 30, two index files and one log file give 30 bytes and 5 items. A total_size of 31,
// or any sum that overflows 64 bits, gives InvalidOutput.
std::expected<ToolBytes, ToolCommandFailure>
read_conda_clean_output(const quillvane_platform::command::ControlledCommandOutput& output) {
  if (output.exit_code != 0) return std::unexpected(ToolCommandFailure::NonZeroExit);
  auto report = read_report(output.stdout_data);
  if (!report || !report->success) return std::unexpected(ToolCommandFailure::InvalidOutput);
  ToolBytes totals;
  for (const auto& cache : report->packages)
    for (std::uint64_t size : cache)
      if (!checked_add(totals.bytes, size))
        return std::unexpected(ToolCommandFailure::InvalidOutput);
  if (totals.bytes != report->total_size) return std::unexpected(ToolCommandFailure::InvalidOutput);
  for (const auto& cache : report->packages)
    if (!checked_add(totals.items, cache.size()))
      return std::unexpected(ToolCommandFailure::InvalidOutput);
  if (!checked_add(totals.items, report->index_files) ||
      !checked_add(totals.items, report->log_files))
    return std::unexpected(ToolCommandFailure::InvalidOutput);
  return totals;
}

ToolCommandSpec CondaCacheCleaner::measure_command() const {
  return preview_command();
}

std::expected<ToolBytes, ToolCommandFailure> CondaCacheCleaner::read_measurement(
    const quillvane_platform::command::ControlledCommandOutput& output) const {
  return read_conda_clean_output(output);
}

void CondaCacheCleaner::log_failure(std::string_view stage, ToolCommandFailure failure) const {
  log_stage_failure(stage, failure);
}

// Measures with the dry run before and after the clean. A cache with zero bytes and zero items
// finishes as Completed without running conda at all.
CleanupActionResult
CondaCacheCleaner::execute_with_tool(const ResolvedTool& tool, bool dry_run,
                                     const shared::CancellationToken& token) const {
  using S = CleanupActionStatus;
  using Reason = CleanupReasonCode;
  const ToolCancelCheck cancel = token.as_check();
  auto before = measure_once(tool, cancel);
  if (!before) {
    log_failure("execute_preflight", before.error());
    return action(S::Failed, Reason::PreflightFailed, 0, 0, 0, 1);
  }
  if (dry_run) return action(S::Previewed, std::nullopt, before->bytes, 0, 0, 0);
  if (before->bytes == 0 && before->items == 0)
    return action(S::Completed, std::nullopt, 0, 0, 0, 0);
  if (auto cleaned = run_clean(tool, cancel); !cleaned) {
    log_failure("clean", cleaned.error().failure);
    // Once conda may have run, failed_clean decides the outcome from the first measurement. A run
    // that never started is a plain failure with nothing released.
    if (cleaned.error().started) return failed_clean(tool, *before);
    return action(S::Failed, Reason::ExecutionFailed, before->bytes, 0, 0, 1);
  }
  auto after = measure_once(tool, cancel);
  if (!after) {
    log_failure("execute_verify", after.error());
    return action(S::Partial, Reason::VerificationFailed, before->bytes, 0, 0, 1);
  }
  log().info(LogLine("conda_cache_clean_completed")
                 .field("bytes_before", before->bytes)
                 .field("bytes_after", after->bytes)
                 .field("items_before", before->items)
                 .field("items_after", after->items));
  if (after->bytes == 0 && after->items == 0)
    return action(S::Completed, std::nullopt, before->bytes, before->bytes, before->items, 0);
  // Anything left afterwards makes the result partial, with both differences clamped at zero and
  // at least one failed item. For example, 100 bytes and 5 items before and 30 bytes and 2 items
  // after give 70 released, 3 affected and 2 failed. No items left but some bytes left still gives
  // 1 failed.
  const std::uint64_t released = after->bytes < before->bytes ? before->bytes - after->bytes : 0;
  const std::uint64_t affected = after->items < before->items ? before->items - after->items : 0;
  return action(S::Partial, Reason::VerificationFailed, before->bytes, released, affected,
                std::max<std::uint64_t>(after->items, 1));
}

} // namespace quillvane_core::cleanup::cleaners
