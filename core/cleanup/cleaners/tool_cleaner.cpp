/*
 * Runs the commands of tool-backed cleaners through the controlled runner and turns runner errors
 * into a ToolCommandFailure with started and timed-out flags. A process-wide record of scan
 * time-outs, guarded by a mutex, lets a Preflight run fail at once for a command that timed out in
 * the last Scan. RegisteredCleaner's shared methods find the tool in the inventory and measure it
 * through measure_once, which calls run_tool_command and then read_measurement. They turn the
 * measurement into a summary and hand cleaning to the subclass's execute_with_tool.
 * parse_tool_report parses JSON while watching listed keys for repeats. registered_cleaners_group
 * exposes the fixed conda and container-build-cache cleaners to the engine through callbacks.
 */
#include "core/cleanup/cleaners/tool_cleaner.hpp"

#include "core/cleanup/cleaners/conda_cache.hpp"
#include "core/cleanup/cleaners/docker_build_cache.hpp"
#include "core/cleanup/cleaners/store_support.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/elapsed.hpp"

#include <algorithm>
#include <mutex>

namespace quillvane_core::cleanup::cleaners {

namespace command = quillvane_platform::command;

std::string_view tool_command_failure_word(ToolCommandFailure failure) {
  switch (failure) {
  case ToolCommandFailure::Cancelled: return "Cancelled";
  case ToolCommandFailure::ExecutableChanged: return "ExecutableChanged";
  case ToolCommandFailure::CommandUnavailable: return "CommandUnavailable";
  case ToolCommandFailure::NonZeroExit: return "NonZeroExit";
  case ToolCommandFailure::InvalidOutput: return "InvalidOutput";
  }
  // This is reached only for a value outside the named enumerators.
  return "CommandUnavailable";
}

namespace {

// The commands that timed out in the last scan that ran them.
class ScanTimeOuts {
public:
  void set(const ResolvedTool& tool, std::string_view command_id, bool timed_out) {
    const std::lock_guard lock(mutex_);
    // Any earlier entry for the same tool and command is dropped first, so each pair has at most
    // one entry. A scan run that did not time out clears the pair.
    std::erase_if(entries_, [&](const Entry& e) { return e.matches(tool, command_id); });
    if (timed_out) entries_.push_back({tool, std::string(command_id)});
  }
  bool contains(const ResolvedTool& tool, std::string_view command_id) const {
    const std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.matches(tool, command_id); });
  }

private:
  struct Entry {
    ResolvedTool tool;
    std::string command_id;
    bool matches(const ResolvedTool& other, std::string_view id) const {
      return command_id == id && tool == other;
    }
  };
  // The mutex is mutable so that the const `contains` can lock it.
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

ScanTimeOuts& scan_time_outs() {
  // This function-local static is created on first use and is shared by every thread and every
  // cleaner.
  static ScanTimeOuts time_outs;
  return time_outs;
}

} // namespace

std::expected<command::ControlledCommandOutput, ToolRunFailure>
run_tool_command(const ResolvedTool& tool, const ToolCommandSpec& spec,
                 const ToolCancelCheck& is_cancelled, ToolRunStage stage) {
  // The command is never launched here, so the failure reports started as false and timed_out as
  // true.
  if (stage == ToolRunStage::Preflight && scan_time_outs().contains(tool, spec.command_id)) {
    return std::unexpected(ToolRunFailure{ToolCommandFailure::CommandUnavailable, false, true});
  }
  command::ControlledCommand run;
  run.command_id = std::string(spec.command_id);
  run.executable = tool;
  run.arguments = spec.arguments;
  run.environment_policy = command::EnvironmentPolicy::Isolated;
  run.stdout_cap = spec.stdout_cap;
  run.stderr_cap = spec.stderr_cap;
  run.timeout = spec.timeout;
  run.is_cancelled = is_cancelled;
  // The cancel check is sampled before launch. A Cancelled result when the check was already true
  // beforehand is reported as not started; otherwise the child counts as started.
  const bool cancelled_before = is_cancelled && is_cancelled();
  auto output = command::run_controlled_command(run);
  // Only Scan runs add or clear time-out entries; Other and Preflight runs leave the record
  // unchanged.
  if (stage == ToolRunStage::Scan) {
    scan_time_outs().set(tool, spec.command_id,
                         !output && output.error() == command::ControlledCommandError::TimedOut);
  }
  if (output) return std::move(*output);
  using E = command::ControlledCommandError;
  switch (output.error()) {
  case E::TimedOut:
    return std::unexpected(ToolRunFailure{ToolCommandFailure::CommandUnavailable, true, true});
  case E::ExecutableChanged:
    return std::unexpected(ToolRunFailure{ToolCommandFailure::ExecutableChanged, false});
  case E::Cancelled:
    return std::unexpected(ToolRunFailure{ToolCommandFailure::Cancelled, !cancelled_before});
  case E::InvalidExecutable:
  case E::SpawnFailed:
  case E::Refused:
    return std::unexpected(ToolRunFailure{ToolCommandFailure::CommandUnavailable, false});
  // A reader failure, a wait failure or an over-limit output happens after the child was launched.
  // These fall through to the final return, which reports CommandUnavailable with started set to
  // true.
  case E::ReaderFailed:
  case E::WaitFailed:
  case E::OutputLimitExceeded: break;
  }
  return std::unexpected(ToolRunFailure{ToolCommandFailure::CommandUnavailable, true});
}

std::optional<ResolvedTool> find_inventory_tool(const InstalledInventory& inventory,
                                                const std::vector<std::string_view>& names) {
  // The names are tried in the given order and the first resolved one wins. Each name is
  // normalized first so that it matches the inventory's keys.
  for (auto name : names) {
    const auto key = quillvane_platform::support::normalized_key(std::string(name));
    if (auto found = inventory.resolved_tools.find(key); found != inventory.resolved_tools.end())
      return found->second;
  }
  return std::nullopt;
}

CleanupRuleGroup RegisteredCleaner::group() const {
  return category() == CleanupRuleCategory::Container ? CleanupRuleGroup::Container
                                                      : CleanupRuleGroup::Development;
}

CleanupRuleSummary RegisteredCleaner::describe(const CleanerMeasurement& m) const {
  CleanupRuleSummary s;
  s.ruleId = std::string(id());
  s.category = category();
  s.group = group();
  s.risk = CleanupRisk::Recoverable;
  s.bytes = m.bytes;
  s.fileCount = m.items;
  s.scanElapsedMs = m.elapsed_ms;
  // Risk is always Recoverable. Unavailable leaves the rule unavailable, while Limited is
  // available but not selectable. A Measured result is selectable when it has any bytes or items:
  // 0 bytes and 3 items gives Found, and 0 bytes and 0 items gives Clean.
  switch (m.state) {
  case CleanerMeasurementState::Unavailable: s.status = CleanupRuleStatus::NotApplicable; break;
  case CleanerMeasurementState::Limited:
    s.status = CleanupRuleStatus::Limited;
    s.available = true;
    break;
  case CleanerMeasurementState::Measured:
    s.available = true;
    s.selectable = m.bytes != 0 || m.items != 0;
    s.status = s.selectable ? CleanupRuleStatus::Found : CleanupRuleStatus::Clean;
    break;
  }
  return s;
}

std::expected<ToolBytes, ToolCommandFailure>
RegisteredCleaner::measure_once(const ResolvedTool& tool, const ToolCancelCheck& is_cancelled,
                                ToolRunStage stage) const {
  auto output = run_tool_command(tool, measure_command(), is_cancelled, stage);
  if (!output) return std::unexpected(output.error().failure);
  return read_measurement(*output);
}

CleanerMeasurement RegisteredCleaner::measure(const ResolvedTool& tool,
                                              const ToolCancelCheck& is_cancelled) const {
  const auto started = std::chrono::steady_clock::now();
  // Measuring in the Scan stage is what records or clears this command's time-out for a later
  // preflight.
  auto measured = measure_once(tool, is_cancelled, ToolRunStage::Scan);
  const std::uint64_t elapsed = quillvane_platform::support::elapsed_ms(started);
  if (!measured) {
    log_failure("preview", measured.error());
    return {0, 0, elapsed, CleanerMeasurementState::Limited};
  }
  return {measured->bytes, measured->items, elapsed, CleanerMeasurementState::Measured};
}

CleanupRuleSummary RegisteredCleaner::preview(const InstalledInventory& inventory,
                                              const ToolCancelCheck& is_cancelled) const {
  const auto started = std::chrono::steady_clock::now();
  auto tool = find_inventory_tool(inventory, executable_names());
  if (!tool) {
    // Absence is taken as certain only when both parts of the inventory are complete; otherwise
    // the tool may just have gone unseen, so the rule is Limited.
    const bool certain = inventory.tools_complete && inventory.system_complete;
    return describe(
        {0, 0, quillvane_platform::support::elapsed_ms(started),
         certain ? CleanerMeasurementState::Unavailable : CleanerMeasurementState::Limited});
  }
  return describe(measure(*tool, is_cancelled));
}

CleanupActionResult RegisteredCleaner::execute(const InstalledInventory& inventory, bool dry_run,
                                               const shared::CancellationToken& token) const {
  auto tool = find_inventory_tool(inventory, executable_names());
  if (!tool)
    return action(CleanupActionStatus::Failed, CleanupReasonCode::RequiredToolUnavailable, 0, 0, 0,
                  1);
  return execute_with_tool(*tool, dry_run, token);
}

CleanupActionResult RegisteredCleaner::action(CleanupActionStatus status,
                                              std::optional<CleanupReasonCode> reason,
                                              std::uint64_t expected, std::uint64_t released,
                                              std::uint64_t affected, std::uint64_t failed) const {
  return store_action_result(id(), CleanupActionKind::Command, status, reason, expected, released,
                             affected, failed);
}

CleanupActionResult RegisteredCleaner::failed_clean(const ResolvedTool& tool,
                                                    const ToolBytes& before) const {
  // An empty cancel check means this measurement is never cancelled. The default Preflight stage
  // means a command that timed out in the scan is not rerun, which leads to the plain failure.
  auto after = measure_once(tool, {});
  // With 500 bytes and 10 items before, and 200 bytes and 4 items after, the result is released
  // 300, affected 6 and failed 4. With 0 items after, failed is still 1. If the size did not
  // shrink, the result is Failed.
  if (after && after->bytes < before.bytes) {
    const std::uint64_t released = before.bytes - after->bytes;
    const std::uint64_t affected = after->items < before.items ? before.items - after->items : 0;
    return action(CleanupActionStatus::Partial, CleanupReasonCode::ExecutionFailed, before.bytes,
                  released, affected, std::max<std::uint64_t>(after->items, 1));
  }
  return action(CleanupActionStatus::Failed, CleanupReasonCode::ExecutionFailed, before.bytes, 0, 0,
                1);
}

std::optional<nlohmann::json> parse_tool_report(std::string_view text,
                                                const std::vector<JsonListedMembers>& listed) {
  // A Level is one open object or array: its place, whether it is an object, the last key seen,
  // and the listed keys already met in it.
  struct Level {
    std::string place;
    bool object = false;
    std::string last_key;
    std::vector<std::string> keys;
  };
  std::vector<Level> stack;
  bool repeated = false;
  const auto listed_here = [&](const std::string& place, const std::string& key) {
    return std::any_of(listed.begin(), listed.end(), [&](const JsonListedMembers& m) {
      return m.place == place &&
             std::find(m.names.begin(), m.names.end(), std::string_view(key)) != m.names.end();
    });
  };
  using Event = nlohmann::json::parse_event_t;
  const nlohmann::json::parser_callback_t watch = [&](int, Event event, nlohmann::json& parsed) {
    switch (event) {
    case Event::object_start:
    case Event::array_start: {
      std::string place;
      // A child's place is the parent's place plus "/key" for an object member, or "/[]" for an
      // array element. For example, an object inside the array member "items" of the top object
      // gets "/items/[]".
      if (!stack.empty())
        place = stack.back().place + "/" + (stack.back().object ? stack.back().last_key : "[]");
      stack.push_back({std::move(place), event == Event::object_start, {}, {}});
      break;
    }
    case Event::key: {
      auto& top = stack.back();
      top.last_key = parsed.get<std::string>();
      // Only listed names are tracked, so a repeated key that is not listed does not make the
      // document unreadable.
      if (listed_here(top.place, top.last_key)) {
        if (std::find(top.keys.begin(), top.keys.end(), top.last_key) != top.keys.end())
          repeated = true;
        top.keys.push_back(top.last_key);
      }
      break;
    }
    case Event::object_end:
    case Event::array_end: stack.pop_back(); break;
    case Event::value: break;
    }
    // Returning true keeps every parsed value in the document.
    return true;
  };
  try {
    auto document = nlohmann::json::parse(text, watch);
    // The repeat flag is checked only after the whole text has parsed.
    if (repeated) return std::nullopt;
    return document;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

namespace {
// The engine's fixed list: conda, then the container build cache.
const std::vector<const RegisteredCleaner*>& registered_cleaners() {
  static const CondaCacheCleaner kConda;
  static const DockerBuildCacheCleaner kDocker;
  // The static cleaners are built once. This order, conda then the container build cache, sets the
  // order of descriptor and preview lines.
  static const std::vector<const RegisteredCleaner*> kList = {&kConda, &kDocker};
  return kList;
}
} // namespace

SpecialCleanerGroup registered_cleaners_group() {
  SpecialCleanerGroup g;
  g.group = "registered";
  g.owns = [](std::string_view id) {
    return std::any_of(registered_cleaners().begin(), registered_cleaners().end(),
                       [&](const RegisteredCleaner* c) { return c->id() == id; });
  };
  g.descriptors = [] {
    std::vector<CleanupRuleSummary> lines;
    for (const auto* c : registered_cleaners())
      lines.push_back(c->describe({0, 0, 0, CleanerMeasurementState::Limited}));
    return lines;
  };
  g.preview = [](const CleanerPreviewContext& context) {
    std::vector<CleanupRuleSummary> lines;
    for (const auto* c : registered_cleaners())
      lines.push_back(c->preview(context.inventory, context.is_cancelled));
    return lines;
  };
  g.action_kind = [](std::string_view) { return CleanupActionKind::Command; };
  // The group takes no source selection, so execute ignores the selection argument.
  g.takes_source_selection = false;
  g.execute = [](std::string_view id, const ResolvedSourceSelection*,
                 const CleanerExecutionContext& context) {
    for (const auto* c : registered_cleaners())
      if (c->id() == id)
        return c->execute(context.inventory, context.dry_run, context.guard.token());
    // An id that matches no registered cleaner gets the shared "cleaner unavailable" result.
    return cleaner_unavailable_result(std::string(id), CleanupActionKind::Command);
  };
  return g;
}

} // namespace quillvane_core::cleanup::cleaners
