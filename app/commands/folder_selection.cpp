/*
 * Filters the front end's folder list down to existing directories in canonical form. Each entry
 * is trimmed, required to be absolute, validated by the core path check, confirmed to be a
 * directory with lstat and deduplicated by canonical path. The survivors keep their input order
 * and are written back as a JSON array of strings.
 */
#include "app/commands/folder_selection.hpp"

#include "app/command_frame.hpp"
#include "core/filesystem/path_validation.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/unicode_text.hpp"

#include <sys/stat.h>
#include <unordered_set>

namespace quillvane_lib::commands::folder_selection {

namespace cf = command_frame;
namespace support = quillvane_platform::support;

namespace {

const quillvane_platform::logging::Logger kLog("quillvane_lib::commands::folder_selection");

// The kept paths in input order; never fails.
std::vector<std::string> filter_existing_directories(const std::vector<std::string>& paths) {
  // Canonical paths are compared with the support hash and equality, so two spellings that
  // canonicalize to the same folder are kept once.
  std::unordered_set<std::filesystem::path, support::PathHash, support::PathEqual> answered;
  std::vector<std::string> kept;
  // Counts only relative or invalid entries; blank entries, non-directories, failed lstat calls
  // and duplicates are skipped without being counted.
  std::uint64_t refused = 0;
  for (const auto& entry : paths) {
    std::string_view trimmed = support::trim_unicode_white_space(entry);
    if (trimmed.empty()) continue;
    // A typed path is resolved against nothing: relative to the program's
    // working folder it would name a folder the user never meant.
    const std::filesystem::path given(trimmed);
    if (!given.is_absolute()) {
      ++refused;
      continue;
    }
    auto canonical = quillvane_core::filesystem::validate_existing_path(given);
    if (!canonical) {
      ++refused;
      continue;
    }
    struct stat st {};
    // A failed lstat on the canonical path drops the entry without counting it.
    if (::lstat(canonical->c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) continue;
    if (!answered.insert(*canonical).second) continue;
    // The lossy conversion means a name that is not valid UTF-8 is still returned, in converted
    // form.
    kept.push_back(support::lossy_utf8(canonical->native()));
  }
  kLog.info(quillvane_platform::logging::LogLine("dropped_paths_validated")
                .field("requested_count", paths.size())
                .field("directory_count", kept.size())
                .field("skipped_unsafe_count", refused));
  return kept;
}
} // namespace

void filter_directory_paths(dispatcher::CommandCall call) {
  cf::run(
      std::move(call), cf::args(cf::path_list_arg("paths")),
      [](std::vector<std::string> paths) { return filter_existing_directories(paths); },
      [](ipc::json::JsonWriter& w, const std::vector<std::string>& texts) {
        w.begin_array();
        for (const auto& text : texts)
          w.string(text);
        w.end_array();
      });
}

} // namespace quillvane_lib::commands::folder_selection
