#pragma once
// Cleaning of folder lists the front end holds (chosen in the dialog, typed
// or pasted by the user, remembered): keep the existing directories given by
// absolute path and reachable without links, each once, in canonical form.
#include "app/dispatcher.hpp"

#include <string>
#include <vector>

namespace quillvane_lib::commands::folder_selection {

void filter_directory_paths(dispatcher::CommandCall call);

} // namespace quillvane_lib::commands::folder_selection
