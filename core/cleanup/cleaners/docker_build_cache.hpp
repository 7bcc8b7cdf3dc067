#pragma once
// The container build cache: measured with the container tool's disk-usage
// report and removed with its build-cache prune, always in the context
// "default". Only records that are neither in use nor shared count.
//
// Threading: stateless; see tool_cleaner.hpp.
#include "core/cleanup/cleaners/tool_cleaner.hpp"

#include <optional>
#include <string_view>

namespace quillvane_core::cleanup::cleaners {

// A size text ("1.5GB", "17.2MiB", "0B") as bytes, in exact integer
// arithmetic; none for anything else.
std::optional<std::uint64_t> parse_docker_size(std::string_view text);

std::expected<ToolBytes, ToolCommandFailure>
read_docker_build_cache_output(const quillvane_platform::command::ControlledCommandOutput& output);

class DockerBuildCacheCleaner final : public RegisteredCleaner {
public:
  std::string_view id() const override { return "special.docker-build-cache"; }
  std::string_view policy() const override { return "docker-build-cache-v2-local-default-context"; }
  CleanupRuleCategory category() const override { return CleanupRuleCategory::Container; }
  std::vector<std::string_view> executable_names() const override {
    return {"docker", "docker.exe"};
  }
  CleanupActionResult execute_with_tool(const ResolvedTool& tool, bool dry_run,
                                        const shared::CancellationToken& token) const override;

protected:
  ToolCommandSpec measure_command() const override;
  std::expected<ToolBytes, ToolCommandFailure> read_measurement(
      const quillvane_platform::command::ControlledCommandOutput& output) const override;
  void log_failure(std::string_view stage, ToolCommandFailure failure) const override;
};

} // namespace quillvane_core::cleanup::cleaners
