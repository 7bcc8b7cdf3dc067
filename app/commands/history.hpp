#pragma once
// The operation history: list it (newest first) and clear it.
#include "app/dispatcher.hpp"

namespace quillvane_lib::commands::history {

void list_history(dispatcher::CommandCall call);
void clear_history(dispatcher::CommandCall call);

} // namespace quillvane_lib::commands::history
