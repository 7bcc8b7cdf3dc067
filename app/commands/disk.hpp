#pragma once
// The drives: every local volume, and the system drive alone.
#include "app/dispatcher.hpp"

namespace quillvane_lib::commands::disk {

void list_disks(dispatcher::CommandCall call);
void get_system_disk(dispatcher::CommandCall call);

} // namespace quillvane_lib::commands::disk
