#pragma once
// The roots of a duplicate scan and its hash worker count: the requested texts
// become validated, existing folders in a fixed order without repeats or
// nested roots; broad roots (the system root or a folder holding the user's
// profile) get an extra file filter; only roots on solid-state disks allow
// parallel hashing.
//
// Threading: the scan's thread, before any worker starts; no state.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quillvane_core::storage::duplicates {

inline constexpr std::uint64_t kHashWorkerLimit = 4;

std::expected<std::vector<std::filesystem::path>, std::string>
normalize_duplicate_roots(const std::vector<std::string>& roots);

bool is_broad_duplicate_root(const std::filesystem::path& root);

struct HashWorkerPlan {
  std::string device_classes;
  std::uint64_t worker_count = 1;
};

// `parallelism` 0 reads the machine's.
HashWorkerPlan plan_hash_workers(const std::vector<std::filesystem::path>& roots,
                                 std::uint64_t parallelism = 0);

} // namespace quillvane_core::storage::duplicates
