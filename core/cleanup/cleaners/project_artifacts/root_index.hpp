#pragma once
// The project root index: the root directories of the projects that earlier
// scans found, kept in "project-roots.json" in the application's data folder.
//
// The document is pretty JSON {"schema_version": 1, "roots": [...]} with the
// roots sorted by their bytes, without repeats, at most 10,000 of them, and never
// more than 4 MiB. A save writes the fixed sibling "project-roots.json.tmp",
// flushes it and renames it over the index; a leftover sibling of an earlier
// failed save is removed first. A file that a load cannot use is reported (or,
// for another schema version, read as empty) and left as it is until the next
// save replaces it.
//
// Threading: one process-wide lock serialises every load and save for the whole
// call. An operation that ends abnormally while holding it breaks the lock for
// the rest of the process; every later call then fails with "project root index
// is temporarily unavailable" and touches no file. Other processes are not
// locked out.
#include "core/shared/storage_paths.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillvane_core::cleanup::cleaners::project_artifacts {

inline constexpr std::uint64_t kRootIndexMaxBytes = 4'194'304;
inline constexpr std::size_t kRootIndexMaxRoots = 10'000;

// Every operation reads the data folder from `storage`, the process's cell
// unless a caller (a test) brings its own.

// The remembered roots in stored order (at most 10,000), or a failure text.
std::expected<std::vector<std::filesystem::path>, std::string>
load_project_root_index(const shared::StoragePathsCell& storage = shared::process_storage_paths());

// Replaces the index with these roots (sorted, repeats removed, at most 10,000).
std::expected<void, std::string>
save_project_root_index(const std::vector<std::filesystem::path>& roots,
                        const shared::StoragePathsCell& storage = shared::process_storage_paths());

// Test seam: called inside the lock of every load and save, before any file is
// touched; an exception thrown from it is an abnormal end of that operation.
void set_project_root_index_fault_for_testing(std::function<void()> fault);
// Test seam: mends a broken lock, so that one test's abnormal end stays its own.
void reset_project_root_index_lock_for_testing();

} // namespace quillvane_core::cleanup::cleaners::project_artifacts
