#pragma once
// The uninstall catalog: what one catalog scan found. Only its revision is
// defined so far; the records of the scan join this struct when the
// uninstall service is built, and whatever holds a catalog copies it whole.
#include <optional>
#include <string>

namespace quillvane_core::applications::uninstall {

struct ApplicationUninstallCatalog {
  // Names the catalog a plan was prepared against; absent when the scan
  // could not compute one.
  std::optional<std::string> catalogRevision;

  bool operator==(const ApplicationUninstallCatalog&) const = default;
};

} // namespace quillvane_core::applications::uninstall
