#pragma once
// Folder analysis: measure a folder (or the system drive) and answer its direct
// entries.
#include "app/dispatcher.hpp"

namespace quillvane_lib::commands::analysis {

void analyze_path(dispatcher::CommandCall call);

} // namespace quillvane_lib::commands::analysis
