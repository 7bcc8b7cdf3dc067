#pragma once
// The tool-backed cleaners: caches that only their own tool may clear (conda's
// package cache, the container engine's build cache). Each cleaner finds its
// tool in the installed-application inventory, measures through the tool,
// cleans through the tool and measures again; it never opens a path itself.
//
// The tool is the executable the inventory resolved, with the identity it
// recorded; the controlled runner compares that identity before every start
// and runs the tool with the isolated environment, an output cap and a
// time-out. Nothing the tool writes reaches a log line.
//
// When a clean fails after the tool started (a time-out, a cancellation, a
// non-zero exit), the cleaner measures once more and reports what was freed
// meanwhile as a partial result rather than pretending nothing happened.
//
// Threading: the cleaners are stateless; `preview` runs on the preview thread,
// `execute` on the execution's thread, their commands one after another.
#include "core/cleanup/applicability.hpp"
#include "core/cleanup/cleaners/registry.hpp"
#include "core/cleanup/models.hpp"
#include "core/shared/operation.hpp"
#include "platform/command/controlled.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_core::cleanup::cleaners {

using ResolvedTool = quillvane_platform::command::ExecutableIdentity;
using ToolCancelCheck = std::function<bool()>;

enum class CleanerMeasurementState : std::uint8_t { Unavailable, Limited, Measured };

struct CleanerMeasurement {
  std::uint64_t bytes = 0;
  std::uint64_t items = 0;
  std::uint64_t elapsed_ms = 0;
  CleanerMeasurementState state = CleanerMeasurementState::Limited;
};

enum class ToolCommandFailure : std::uint8_t {
  Cancelled,
  ExecutableChanged,
  CommandUnavailable,
  NonZeroExit,
  InvalidOutput,
};
std::string_view tool_command_failure_word(ToolCommandFailure failure);

struct ToolCommandSpec {
  std::string_view command_id;
  std::vector<std::string> arguments;
  std::chrono::seconds timeout;
  std::uint64_t stdout_cap = 0;
  std::uint64_t stderr_cap = 0;
};

// A runner failure and whether the child had been started when it happened.
struct ToolRunFailure {
  ToolCommandFailure failure = ToolCommandFailure::CommandUnavailable;
  bool started = false;
  bool timed_out = false;
};

// Where a command runs. A command that timed out in the scan is remembered
// (by the tool's identity and the command) until the next scan runs it again;
// the execution's preflight of that selection does not wait for it a second
// time but fails at once, without starting it.
enum class ToolRunStage : std::uint8_t { Other, Scan, Preflight };

// Runs one command of a tool-backed cleaner under the isolated environment.
std::expected<quillvane_platform::command::ControlledCommandOutput, ToolRunFailure>
run_tool_command(const ResolvedTool& tool, const ToolCommandSpec& spec,
                 const ToolCancelCheck& is_cancelled, ToolRunStage stage = ToolRunStage::Other);

// The first of `names` (trimmed, lower-cased) that the inventory resolved.
std::optional<ResolvedTool> find_inventory_tool(const InstalledInventory& inventory,
                                                const std::vector<std::string_view>& names);

struct ToolBytes {
  std::uint64_t bytes = 0;
  std::uint64_t items = 0;
};

class RegisteredCleaner {
public:
  virtual ~RegisteredCleaner() = default;
  virtual std::string_view id() const = 0;
  virtual std::string_view policy() const = 0;
  virtual CleanupRuleCategory category() const = 0;
  virtual std::vector<std::string_view> executable_names() const = 0;
  virtual CleanupActionResult execute_with_tool(const ResolvedTool& tool, bool dry_run,
                                                const shared::CancellationToken& token) const = 0;

  CleanupRuleSummary preview(const InstalledInventory& inventory,
                             const ToolCancelCheck& is_cancelled) const;
  CleanupActionResult execute(const InstalledInventory& inventory, bool dry_run,
                              const shared::CancellationToken& token) const;
  CleanupRuleSummary describe(const CleanerMeasurement& measurement) const;
  // Measures once through the tool, timed; a failure is logged and limited.
  CleanerMeasurement measure(const ResolvedTool& tool, const ToolCancelCheck& is_cancelled) const;

protected:
  CleanupRuleGroup group() const;
  CleanupActionResult action(CleanupActionStatus status, std::optional<CleanupReasonCode> reason,
                             std::uint64_t expected, std::uint64_t released, std::uint64_t affected,
                             std::uint64_t failed) const;
  // After a clean that failed once the tool had started: measure again (never
  // cancelled) and report what was freed as partial, else the plain failure.
  CleanupActionResult failed_clean(const ResolvedTool& tool, const ToolBytes& before) const;
  // Runs the measuring command and reads its output; outside the scan (the
  // preflight, the measurement after a clean) a command that timed out in
  // the scan is not started again.
  std::expected<ToolBytes, ToolCommandFailure>
  measure_once(const ResolvedTool& tool, const ToolCancelCheck& is_cancelled,
               ToolRunStage stage = ToolRunStage::Preflight) const;
  virtual ToolCommandSpec measure_command() const = 0;
  virtual std::expected<ToolBytes, ToolCommandFailure>
  read_measurement(const quillvane_platform::command::ControlledCommandOutput& output) const = 0;
  // Logs a failed stage ("preview", "execute_preflight", ...) under the cleaner's name.
  virtual void log_failure(std::string_view stage, ToolCommandFailure failure) const = 0;
};

// One JSON document with nothing but white space after it, read so that a
// listed member given twice makes it unreadable: `listed` maps an object's
// place ("" for the top, "/key" below it, "[]" for an array element) to the
// member names it lists.
struct JsonListedMembers {
  std::string place;
  std::vector<std::string_view> names;
};
std::optional<nlohmann::json> parse_tool_report(std::string_view text,
                                                const std::vector<JsonListedMembers>& listed);

SpecialCleanerGroup registered_cleaners_group();

} // namespace quillvane_core::cleanup::cleaners
