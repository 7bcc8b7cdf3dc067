#pragma once
// Permanent deletion of one entry of a stored analysis and of chosen files of
// a stored large-file answer.
#include "app/dispatcher.hpp"

namespace quillvane_lib::commands::permanent_delete {

void delete_analysis_entry_permanently(dispatcher::CommandCall call);
void delete_files_permanently(dispatcher::CommandCall call);

} // namespace quillvane_lib::commands::permanent_delete
