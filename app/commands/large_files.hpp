#pragma once
// Large-file query: the files of at least a minimum size under a folder (or the
// system drive).
#include "app/dispatcher.hpp"

namespace quillvane_lib::commands::large_files {

void find_large_files(dispatcher::CommandCall call);

} // namespace quillvane_lib::commands::large_files
