#pragma once
// The program's storage folders for tests: set once per process, like start-up
// does, inside the process's sandbox folder (which every test finds empty).
#include "core/shared/storage_paths.hpp"
#include "tests/support/sandbox.hpp"

namespace quillvane_test {

inline quillvane_core::shared::CoreResult<void> configure_sandbox_storage() {
  const auto root = sandbox_root() / "app";
  auto paths = quillvane_core::shared::storage_paths_from_roots(root, root);
  if (!paths) return std::unexpected(paths.error());
  return quillvane_core::shared::configure_storage_paths(*paths);
}

} // namespace quillvane_test
