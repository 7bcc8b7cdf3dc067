#pragma once
// Whether a cleanup rule matters on this machine: its probes are answered from
// what is installed, what runs and the file system, three-valued (applies, does
// not apply, cannot tell). A negative inventory lookup proves absence only when
// the inventory says that kind of fact is complete.
//
// The engine needs two facts of the machine and names them here: what is
// installed (`InstalledInventory`) and what runs (`RunningProcesses`). A
// process-wide `InventorySource` produces them; it starts with an empty,
// incomplete inventory (every inventory probe then answers "cannot tell", so no
// rule is hidden on a guess) and a snapshot of /proc, and the application
// catalog replaces it once it exists.
//
// Threading: evaluation is pure apart from path probes; the source is set at
// start-up or by a test and read under a lock.
#include "core/cleanup/rules/declarative_catalog.hpp"
#include "platform/command/controlled.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillvane_core::cleanup {

struct InstalledInventory {
  // Trimmed, lower-cased application names and identifiers.
  std::unordered_set<std::string> applications;
  // Lower-cased application name or identifier -> recorded versions.
  std::unordered_map<std::string, std::vector<std::string>> versions;
  std::unordered_set<std::string> tools;
  // Lower-cased tool name -> the executable the inventory resolved and
  // recorded; the tool cleaners run exactly that file.
  std::unordered_map<std::string, quillvane_platform::command::ExecutableIdentity> resolved_tools;
  std::unordered_set<std::string> file_systems;
  std::unordered_set<std::string> capabilities;
  std::string system_version;
  bool applications_complete = false;
  bool tools_complete = false;
  bool file_systems_complete = false;
  bool capabilities_complete = false;
  bool system_complete = false;
  std::uint64_t application_count = 0;
};

// Running processes as normalised names: the final path component, lower
// case, with and without ".exe" / ".app".
class RunningProcesses {
public:
  RunningProcesses() = default;
  explicit RunningProcesses(const std::vector<std::string>& executables);

  bool contains(std::string_view name) const;
  bool contains_any(std::span<const std::string> names) const;
  // The names of `names` that run, as written, in their order.
  std::vector<std::string> running_executable_names(std::span<const std::string> names) const;
  std::uint64_t process_count() const { return process_count_; }

private:
  std::unordered_set<std::string> names_;
  std::uint64_t process_count_ = 0;
};

// What runs, read under the asking operation's check (empty: nothing cancels
// it): a capture that sees it cancelled stops and fails.
using ProcessCapture = std::function<std::expected<RunningProcesses, std::string>(
    const std::function<bool()>& cancelled)>;

struct InventorySource {
  std::function<InstalledInventory()> capture_inventory;
  ProcessCapture capture_processes;
};

InventorySource current_inventory_source();
void set_inventory_source(InventorySource source);
// What runs, from the current source. The engine and the cleaners that look at
// running programs all ask here, so the source a test or the catalog set holds
// for them alike and the scan's cancel reaches every capture.
std::expected<RunningProcesses, std::string>
capture_running_processes(const std::function<bool()>& cancelled);

enum class ApplicabilityOutcome : std::uint8_t { Applies, DoesNotApply, Unknown };

ApplicabilityOutcome evaluate_applicability(const InstalledInventory& inventory,
                                            const rules::CatalogRule& rule,
                                            const RunningProcesses* processes);
// True when a probe of the rule, at any depth, asks whether a process runs.
bool applicability_has_process_probe(const rules::CatalogRule& rule);
ApplicabilityOutcome version_in_range(std::string_view version,
                                      const std::optional<std::string>& minimum,
                                      const std::optional<std::string>& maximum_exclusive);
// -1, 0, 1.
int compare_versions(std::string_view a, std::string_view b);

} // namespace quillvane_core::cleanup
