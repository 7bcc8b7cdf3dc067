#pragma once
// The conda package cache: conda itself removes its index cache, downloaded
// package archives and log files; every byte and item count comes from
// conda's JSON report, and the cleaner never touches a path on its own.
//
// Threading: stateless; see tool_cleaner.hpp.
#include "core/cleanup/cleaners/tool_cleaner.hpp"

namespace quillvane_core::cleanup::cleaners {

// The bytes and items of a finished report run, or why it cannot be used.
std::expected<ToolBytes, ToolCommandFailure>
read_conda_clean_output(const quillvane_platform::command::ControlledCommandOutput& output);

class CondaCacheCleaner final : public RegisteredCleaner {
public:
  std::string_view id() const override { return "special.conda-cache"; }
  std::string_view policy() const override { return "conda-cache-v1-safe-metadata-tarballs-logs"; }
  CleanupRuleCategory category() const override { return CleanupRuleCategory::Development; }
  std::vector<std::string_view> executable_names() const override { return {"conda", "conda.exe"}; }
  CleanupActionResult execute_with_tool(const ResolvedTool& tool, bool dry_run,
                                        const shared::CancellationToken& token) const override;

protected:
  ToolCommandSpec measure_command() const override;
  std::expected<ToolBytes, ToolCommandFailure> read_measurement(
      const quillvane_platform::command::ControlledCommandOutput& output) const override;
  void log_failure(std::string_view stage, ToolCommandFailure failure) const override;
};

} // namespace quillvane_core::cleanup::cleaners
