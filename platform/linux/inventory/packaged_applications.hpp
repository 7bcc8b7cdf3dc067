#pragma once
// Packaged applications: the inventory's script for the system's script shell
// (it prints one JSON array of PackagedApplicationRecord), the reader of that
// output, and the step that turns the records into applications of the
// capture's map. Linux has no such shell (the Wine prefix's powershell.exe is
// a stub and is never started), so the step starts nothing and answers
// unavailable: it logs "windows_packaged_application_inventory_failed" and
// leaves the map unchanged. The reader and the merge are the same code a
// shell's output would go through, and are tested with recorded output.
//
// Threading: the capture's thread.
#include "platform/command/controlled.hpp"
#include "platform/contracts/types.hpp"
#include "platform/linux/inventory/uninstall_registry.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_platform::linux_host::inventory {

struct PackagedApplicationRecord {
  std::string package_family_name;
  std::string package_full_name;
  std::string name;
  std::string version;
  std::string publisher;
  std::string install_location;
  std::string executable;
  std::string icon;
  friend bool operator==(const PackagedApplicationRecord&,
                         const PackagedApplicationRecord&) = default;
};

struct PackagedApplicationOutcome {
  std::uint64_t count = 0;
  bool complete = false;
};

const std::string& packaged_application_script();

std::expected<std::vector<PackagedApplicationRecord>, std::string>
read_packaged_application_records(std::string_view output);

// Merges the records into the map (by family or full name among identifiers)
// or adds them under "appx:" keys.
void apply_packaged_application_records(ApplicationMap& applications,
                                        const std::vector<PackagedApplicationRecord>& records);

// The whole step with the system's shell: unavailable here, nothing is started.
PackagedApplicationOutcome
collect_packaged_applications(ApplicationMap& applications,
                              const contracts::CancellationCheck& is_cancelled);
// The same with a given shell program (tests run a stub).
PackagedApplicationOutcome
collect_packaged_applications_with(ApplicationMap& applications,
                                   const contracts::CancellationCheck& is_cancelled,
                                   const command::ExecutableIdentity& shell);

} // namespace quillvane_platform::linux_host::inventory
