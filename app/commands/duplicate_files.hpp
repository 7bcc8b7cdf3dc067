#pragma once
// Duplicate-file commands: one scan with its progress and early groups as
// events, further pages of the stored result, and permanent deletion of chosen
// copies of it. The duplicate finder keeps the result; the commands keep
// nothing between calls.
#include "app/dispatcher.hpp"

namespace quillvane_lib::commands::duplicate_files {

void find_duplicate_files(dispatcher::CommandCall call);
void get_duplicate_file_groups(dispatcher::CommandCall call);
void delete_duplicate_files_permanently(dispatcher::CommandCall call);

} // namespace quillvane_lib::commands::duplicate_files
