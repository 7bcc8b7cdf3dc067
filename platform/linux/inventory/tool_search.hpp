#pragma once
// Which developer tools can be run from PATH, and the identity of the exact
// file of each. The tool list uses the Windows names that rules and cleaners
// ask for ("cargo.exe", "npm.cmd"); on Linux a tool is the file of that name
// without its Windows program extension (.exe, .cmd, .bat, .com), found in a
// PATH folder (PATH is split at ':', an empty entry being the current folder)
// as a regular file with an execute bit. PATHEXT plays no part.
//
// A candidate whose identity cannot be read (a relative PATH entry, a file
// that vanishes) is rejected and logged "tool_inventory_candidate_rejected";
// the search is complete when every tool with a rejected candidate was found
// later on.
//
// Threading: any thread; reads the environment and the file system.
#include "platform/contracts/inventory_types.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quillvane_platform::linux_host::inventory {

struct ToolSearchResult {
  std::vector<contracts::ResolvedTool> tools; // earlier PATH folder first, then list order
  bool complete = false;
};

// The twelve tools of the inventory, in this order.
const std::vector<std::string>& inventory_tool_names();

ToolSearchResult resolve_tool_on_path(const std::vector<std::string>& tool_names);

} // namespace quillvane_platform::linux_host::inventory
