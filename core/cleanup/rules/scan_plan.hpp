#pragma once
// The scan plan: the trees a cleanup scan or execution visits and which rule
// owns which part of each. Nested and equal rule roots merge into one root
// task per outermost root, the inner roots stay as rule boundaries
// (activations) inside it, ties that no rule would win are refused, the tasks
// are ordered for the workers, and the whole plan is fingerprinted.
//
// Paths are compared by their normalised components (POSIX components, byte
// for byte, case-sensitive; repeated and trailing "/" and "." make no
// difference), never by raw text.
//
// Threading: built once on the calling thread; a built plan is immutable and
// its queries may run on any number of threads at once.
#include "core/cleanup/rules/declarative_catalog.hpp"
#include "core/cleanup/rules/matcher.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_core::cleanup::rules {

struct RuleActivation {
  std::filesystem::path path;
  std::size_t rule_index = 0;
  std::uint64_t depth = 0;
};

struct ActivationNode {
  std::vector<std::size_t> rule_indices;
  std::map<std::string, ActivationNode> children;
};

struct RootTask {
  std::filesystem::path root;
  std::filesystem::path volume;
  std::vector<RuleActivation> activations;
  ActivationNode index;
};

struct ScanPlan {
  std::string plan_id;
  std::vector<CatalogRule> rules;
  std::vector<RootTask> root_tasks;
  std::vector<std::size_t> completed_without_io;
};

inline constexpr std::string_view kScanPlanDomain = "quillvane-scan-plan-v2";

std::expected<ScanPlan, std::string>
build_scan_plan(std::vector<CatalogRule> rules, const std::vector<bool>& applicable,
                const std::vector<std::filesystem::path>& volume_roots);
// The roots of every rule with file-system work, in rule then root order.
std::vector<std::filesystem::path> io_root_paths(const ScanPlan& plan);
// The conflict check over every root of every rule, applicable or not.
std::expected<void, std::string>
check_catalog_ownership_conflicts(const std::vector<CatalogRule>& rules);

bool rule_owns_whole_root(const ScanPlan& plan, std::size_t rule_index,
                          const std::filesystem::path& path);
bool needs_traversal(const RootTask& task, const std::filesystem::path& directory,
                     const std::vector<CatalogRule>& rules);
const RuleActivation* owner_of_entry(const RootTask& task, const std::filesystem::path& entry,
                                     const EntryFacts& facts,
                                     const std::vector<CatalogRule>& rules);
const RuleActivation* positional_owner(const RootTask& task, const std::filesystem::path& path,
                                       const std::vector<CatalogRule>& rules);
// The owner of an entry in the first task whose root contains it: its rule index.
std::optional<std::size_t>
find_owning_rule(const ScanPlan& plan, const std::filesystem::path& entry, const EntryFacts& facts);

} // namespace quillvane_core::cleanup::rules
