#pragma once
// The deep-cleanup commands: the scan of every applicable rule and special
// cleaner, and the execution (or dry run) of the rules the user selected. The
// engine does all the work; the commands read the arguments, hand over the
// progress outlets and write the answers. Their cancel commands are in the
// dispatcher's table.
#include "app/dispatcher.hpp"

namespace quillvane_lib::commands::cleanup {

void scan_cleanup_candidates(dispatcher::CommandCall call);
void execute_cleanup(dispatcher::CommandCall call);

} // namespace quillvane_lib::commands::cleanup
