/*
 * Finds which inventory tools exist as executable files on PATH and records the file identity of
 * each. resolve_tool_on_path walks PATH folders in order and, inside each folder, the requested
 * names in order. The first folder holding an executable regular file for a name wins, and later
 * folders are not searched for that name. Failed identity reads are logged and remembered so the
 * result can report whether the search was complete.
 */
#include "platform/linux/inventory/tool_search.hpp"

#include "platform/command/controlled.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/logging.hpp"

#include <cstdlib>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace quillvane_platform::linux_host::inventory {

namespace {

const quillvane_platform::logging::Logger& logger() {
  static const quillvane_platform::logging::Logger kLog("quillvane_platform::inventory");
  return kLog;
}

// Splits at every ':' and at the end, so "a::b" gives "a", "", "b", a trailing ':' gives a final
// empty entry, and an empty text gives one empty entry.
std::vector<std::string> split_path_variable(std::string_view text) {
  std::vector<std::string> folders;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ':') {
      folders.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return folders;
}

// stat follows symbolic links, so a link to an executable file counts. Any one of the three
// execute bits is enough, whichever user runs the search.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

} // namespace

const std::vector<std::string>& inventory_tool_names() {
  static const std::vector<std::string> kNames{
      "cargo.exe", "conda.exe", "docker.exe", "dotnet.exe", "go.exe",    "java.exe",
      "node.exe",  "npm.cmd",   "pnpm.cmd",   "python.exe", "rustc.exe", "rustup.exe"};
  return kNames;
}

namespace {
// The Linux file name of a tool name ("cargo.exe" → "cargo").
std::string linux_tool_file_name(std::string_view tool_name) {
  // Extensions match ignoring ASCII case, and the name must be longer than the extension:
  // "NPM.CMD" becomes "NPM", while ".exe" stays ".exe".
  for (const std::string_view extension : {".exe", ".cmd", ".bat", ".com"}) {
    if (tool_name.size() > extension.size() && support::ascii_iends_with(tool_name, extension)) {
      return std::string(tool_name.substr(0, tool_name.size() - extension.size()));
    }
  }
  return std::string(tool_name);
}
} // namespace

ToolSearchResult resolve_tool_on_path(const std::vector<std::string>& tool_names) {
  ToolSearchResult result;
  const char* path = std::getenv("PATH");
  // With PATH unset no tools are returned and complete stays false.
  if (path == nullptr) return result;
  std::set<std::string> found;
  std::set<std::string> rejected;
  for (const auto& folder : split_path_variable(path)) {
    for (const auto& name : tool_names) {
      // Found and rejected names are keyed lower-cased, so two requested names that differ only in
      // case share one result.
      const std::string key = support::ascii_lower(name);
      if (found.contains(key)) continue;
      std::string candidate = folder;
      // An empty folder entry leaves a bare file name, which stat resolves against the working
      // folder.
      if (!candidate.empty() && candidate.back() != '/') candidate.push_back('/');
      candidate += linux_tool_file_name(name);
      if (!is_executable_file(candidate)) continue;
      auto identity = command::read_file_identity(candidate);
      if (!identity) {
        logger().warn(
            logging::LogLine("tool_inventory_candidate_rejected")
                .field("tool_name", name)
                .field("reason", command::controlled_command_error_word(
                                     command::ControlledCommandError::InvalidExecutable)));
        // A rejection is cleared again if a later folder yields a readable candidate for the same
        // name.
        rejected.insert(key);
        continue;
      }
      result.tools.push_back(contracts::ResolvedTool{name, std::move(*identity)});
      found.insert(key);
      rejected.erase(key);
    }
  }
  // Names found in no folder at all do not make the search incomplete; only names that are still
  // rejected do.
  result.complete = rejected.empty();
  return result;
}

} // namespace quillvane_platform::linux_host::inventory
