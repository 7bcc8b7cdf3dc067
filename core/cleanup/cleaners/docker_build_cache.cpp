/*
 * Measures and prunes the container build cache through the docker command, always in the context
 * "default". read_docker_build_cache_output reads the JSON disk-usage report and sums the sizes of
 * BuildCache records that are neither in use nor shared. parse_docker_size turns each size text
 * into bytes with checked 128-bit arithmetic. execute_with_tool measures, prunes all unused build
 * cache, measures again, and reports the drop in bytes and records.
 */
#include "core/cleanup/cleaners/docker_build_cache.hpp"

#include "platform/support/logging.hpp"
#include "platform/support/saturating.hpp"

#include <array>
#include <utility>

namespace quillvane_core::cleanup::cleaners {

using quillvane_platform::logging::LogLine;
using quillvane_platform::support::checked_add;

namespace {

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::cleanup::cleaners::docker_build_cache");
  return kLogger;
}

using U128 = unsigned __int128;

// Suffixes are tried in this order and the first match wins, so every longer suffix comes before
// "B", which they all end with. A suffix not listed, such as in "1KB", matches "B" and then fails,
// because "1K" is not all digits.
constexpr std::array<std::pair<std::string_view, std::uint64_t>, 9> kUnits = {{
    {"TiB", 1ULL << 40},
    {"GiB", 1ULL << 30},
    {"MiB", 1ULL << 20},
    {"KiB", 1024},
    {"TB", 1'000'000'000'000ULL},
    {"GB", 1'000'000'000ULL},
    {"MB", 1'000'000ULL},
    {"kB", 1000},
    {"B", 1},
}};

ToolCommandSpec disk_usage_command() {
  return {"docker.system-df",
          {"--context", "default", "system", "df", "--verbose", "--format", "json"},
          std::chrono::seconds(10),
          4 * 1024 * 1024,
          256 * 1024};
}

ToolCommandSpec prune_command() {
  return {"docker.builder-prune",
          {"--context", "default", "builder", "prune", "--all", "--force"},
          std::chrono::seconds(300),
          256 * 1024,
          256 * 1024};
}

// Empty text counts as all digits. parse_docker_size relies on this for a missing fraction and
// checks for an empty whole part itself.
bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits to a value, refusing anything that does not fit 128 bits.
std::optional<U128> digits_value(std::string_view digits) {
  U128 value = 0;
  const U128 limit = ~U128{0};
  for (char c : digits) {
    const auto d = static_cast<unsigned>(c - '0');
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<U128> multiply(U128 a, U128 b) {
  // Tests with a division instead of multiplying first, so an overflowing product is never formed;
  // a zero factor always fits.
  if (a != 0 && b > ~U128{0} / a) return std::nullopt;
  return a * b;
}

const std::vector<JsonListedMembers>& report_members() {
  static const std::vector<JsonListedMembers> kMembers = {
      {"", {"BuildCache"}},
      {"/BuildCache/[]", {"InUse", "Shared", "Size"}},
  };
  return kMembers;
}

// The flags arrive as the strings "true" or "false". A JSON boolean or any other text makes the
// record, and with it the whole report, unusable.
std::optional<std::string> flag_text(const nlohmann::json& record, const char* key) {
  auto value = record.find(key);
  if (value == record.end() || !value->is_string()) return std::nullopt;
  auto text = value->get<std::string>();
  if (text != "true" && text != "false") return std::nullopt;
  return text;
}

void log_stage_failure(std::string_view stage, ToolCommandFailure failure) {
  log().warn(LogLine("docker_build_cache_cleaner_failed")
                 .field("stage", stage)
                 .field("reason", tool_command_failure_word(failure)));
}

} // namespace

// Splits off the unit, then the whole and fraction digits, and adds unit × fraction / 10^digits,
// truncated. For example, "17.2MiB" gives 17 × 1048576 = 17825792 plus 2 × 1048576 / 10 = 209715,
// so 18035507, while "1.5GB" gives exactly 1500000000. ".5GB", a sign, or more than nine fraction
// digits give none, while "1.GB" reads as 1 GB.
std::optional<std::uint64_t> parse_docker_size(std::string_view text) {
  std::optional<std::pair<std::string_view, std::uint64_t>> unit;
  for (const auto& candidate : kUnits) {
    if (text.size() >= candidate.first.size() && text.ends_with(candidate.first)) {
      unit = candidate;
      break;
    }
  }
  if (!unit) return std::nullopt;
  const std::string_view number = text.substr(0, text.size() - unit->first.size());
  const auto dot = number.find('.');
  const std::string_view whole = number.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
  if (whole.empty() || !all_digits(whole) || !all_digits(fraction) || fraction.size() > 9)
    return std::nullopt;
  auto integer = digits_value(whole);
  if (!integer) return std::nullopt;
  auto value = multiply(*integer, unit->second);
  if (!value) return std::nullopt;
  if (!fraction.empty()) {
    U128 scale = 1;
    for (std::size_t i = 0; i < fraction.size(); ++i)
      scale *= 10;
    // There are at most nine fraction digits, so digits_value cannot fail here and scale is at
    // most 10^9.
    auto part = multiply(*digits_value(fraction), unit->second);
    if (!part) return std::nullopt;
    const U128 added = *part / scale;
    if (*value > ~U128{0} - added) return std::nullopt;
    *value += added;
  }
  // Only the final sum must fit 64 bits; the 128-bit steps before it only have to avoid wrapping.
  if (*value > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

std::expected<ToolBytes, ToolCommandFailure>
read_docker_build_cache_output(const quillvane_platform::command::ControlledCommandOutput& output) {
  if (output.exit_code != 0) return std::unexpected(ToolCommandFailure::NonZeroExit);
  const auto invalid = std::unexpected(ToolCommandFailure::InvalidOutput);
  auto document = parse_tool_report(output.stdout_data, report_members());
  if (!document || !document->is_object()) return invalid;
  auto records = document->find("BuildCache");
  if (records == document->end() || !records->is_array()) return invalid;
  ToolBytes totals;
  // One malformed record, even one that would not be counted, rejects the whole report.
  for (const auto& record : *records) {
    if (!record.is_object()) return invalid;
    auto in_use = flag_text(record, "InUse");
    auto shared = flag_text(record, "Shared");
    if (!in_use || !shared) return invalid;
    auto size_text = record.find("Size");
    if (size_text == record.end() || !size_text->is_string()) return invalid;
    auto size = parse_docker_size(size_text->get<std::string>());
    if (!size) return invalid;
    // Zero-sized records are not counted as items, so zero bytes always comes with zero items.
    if (*in_use == "false" && *shared == "false" && *size > 0) {
      if (!checked_add(totals.bytes, *size)) return invalid;
      totals.items += 1;
    }
  }
  return totals;
}

ToolCommandSpec DockerBuildCacheCleaner::measure_command() const {
  return disk_usage_command();
}

std::expected<ToolBytes, ToolCommandFailure> DockerBuildCacheCleaner::read_measurement(
    const quillvane_platform::command::ControlledCommandOutput& output) const {
  return read_docker_build_cache_output(output);
}

void DockerBuildCacheCleaner::log_failure(std::string_view stage,
                                          ToolCommandFailure failure) const {
  log_stage_failure(stage, failure);
}

CleanupActionResult
DockerBuildCacheCleaner::execute_with_tool(const ResolvedTool& tool, bool dry_run,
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
  // Bytes alone decide whether to prune, which is enough because a zero byte total always means
  // zero counted records.
  if (before->bytes == 0) return action(S::Completed, std::nullopt, 0, 0, 0, 0);
  auto pruned = run_tool_command(tool, prune_command(), cancel);
  // A prune that started, or that exited non-zero, may have removed some cache, so failed_clean
  // decides the outcome from the first measurement. Only the size of standard error is logged, not
  // its content.
  if (!pruned) {
    log_failure("prune", pruned.error().failure);
    if (pruned.error().started) return failed_clean(tool, *before);
    return action(S::Failed, Reason::ExecutionFailed, before->bytes, 0, 0, 1);
  }
  if (pruned->exit_code != 0) {
    log().warn(LogLine("docker_build_cache_prune_failed")
                   .field("reason", "nonZeroExit")
                   .field("stderr_bytes", pruned->stderr_bytes)
                   .field("elapsed_ms", pruned->elapsed_ms));
    return failed_clean(tool, *before);
  }
  log().info(LogLine("docker_build_cache_prune_completed")
                 .field("stdout_bytes", static_cast<std::uint64_t>(pruned->stdout_data.size()))
                 .field("stderr_bytes", pruned->stderr_bytes)
                 .field("elapsed_ms", pruned->elapsed_ms));
  auto after = measure_once(tool, cancel);
  // The prune succeeded, but without a second measurement nothing released is claimed.
  if (!after) {
    log_failure("execute_verify", after.error());
    return action(S::Partial, Reason::VerificationFailed, before->bytes, 0, 0, 1);
  }
  // Any successful prune with a second measurement ends Completed, even when bytes remain.
  // Released and affected are the drops clamped at zero; for example, 500 bytes before and 100
  // after give 400 released.
  const std::uint64_t released = after->bytes < before->bytes ? before->bytes - after->bytes : 0;
  const std::uint64_t affected = after->items < before->items ? before->items - after->items : 0;
  return action(S::Completed, std::nullopt, before->bytes, released, affected, 0);
}

} // namespace quillvane_core::cleanup::cleaners
