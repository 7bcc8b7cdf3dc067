#include "app/commands/disk.hpp"

#include "app/command_frame.hpp"
#include "app/ipc/progress_records.hpp"
#include "platform/linux/volumes.hpp"

namespace quillvane_lib::commands::disk {

namespace cf = command_frame;
namespace volumes = quillvane_platform::linux_host::volumes;

void list_disks(dispatcher::CommandCall call) {
  // The volume layer never answers an empty list: no readable volume is its failure.
  cf::run(
      std::move(call), cf::args(), [] { return volumes::list_local_volumes(); },
      &ipc::write_disk_info_list);
}

void get_system_disk(dispatcher::CommandCall call) {
  cf::run(
      std::move(call), cf::args(),
      [] { return volumes::read_volume_details(volumes::system_drive_root()); },
      &ipc::write_disk_info);
}

} // namespace quillvane_lib::commands::disk
