/*
 * Holds the module's single logger, built once on first use and shared by every caller.
 */
#include "core/storage/traversal/reporting.hpp"

namespace quillvane_core::storage::reporting {

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger("quillvane_core::storage::traversal");
  return kLogger;
}

} // namespace quillvane_core::storage::reporting
