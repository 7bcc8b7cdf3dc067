#include "app/commands/disk.hpp"

#include "app/command_frame.hpp"
#include "app/ipc/progress_records.hpp"
#include "platform/contracts/platform.hpp"

namespace quillvane_lib::commands::disk {

namespace cf = command_frame;
namespace contracts = quillvane_platform::contracts;

namespace {

// The platform's failure text is the command's.
template <class T>
std::expected<T, std::string> with_text(quillvane_platform::PlatformResult<T> result) {
  if (!result) return std::unexpected(std::move(result.error().message));
  return std::move(*result);
}

} // namespace

void list_disks(dispatcher::CommandCall call) {
  // The volume layer never answers an empty list: no readable volume is its failure.
  cf::run(
      std::move(call), cf::args(), [] { return with_text(contracts::list_volumes()); },
      &ipc::write_disk_info_list);
}

void get_system_disk(dispatcher::CommandCall call) {
  cf::run(
      std::move(call), cf::args(), [] { return with_text(contracts::system_volume()); },
      &ipc::write_disk_info);
}

} // namespace quillvane_lib::commands::disk
