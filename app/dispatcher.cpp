/*
 * Routes front-end calls by exact name through a fixed command table. Cancel and log-folder
 * commands run on the calling thread; all other listed commands are spawned as runtime tasks that
 * carry the whole call. Each call carries a Responder whose copies share one state, so the first
 * answer reaches the front end and later ones are dropped. Names not in the table are declined,
 * and the transport answers them with not_found_answer's text.
 */
#include "app/dispatcher.hpp"

#include "app/commands/analysis.hpp"
#include "app/commands/applications.hpp"
#include "app/commands/cleanup.hpp"
#include "app/commands/disk.hpp"
#include "app/commands/duplicate_files.hpp"
#include "app/commands/file_icons.hpp"
#include "app/commands/file_manager.hpp"
#include "app/commands/folder_selection.hpp"
#include "app/commands/history.hpp"
#include "app/commands/large_files.hpp"
#include "app/commands/permanent_delete.hpp"
#include "app/commands/system_settings.hpp"
#include "core/shared/operation.hpp"
#include "platform/support/path_text.hpp"

namespace quillvane_lib::dispatcher {
namespace {

// The command table. A command whose body is not built yet is not listed:
// it answers "Command <name> not found" like any unknown name.
// A cancel command asks the coordinator to cancel a running operation of its
// kind and answers null at once; it never waits for the operation to stop.
template <void (*Cancel)()> void cancel_command(CommandCall call) {
  // A template parameter rather than a capture, so each cancel command is a plain function that
  // fits CommandEntry::run.
  Cancel();
  // The JSON text null.
  call.responder.succeed("null");
}

namespace op = quillvane_core::shared;

// Searched from the top, so if a name were listed twice only the first entry would run.
const CommandEntry kCommands[] = {
    {"analyze_path", CommandMode::Asynchronous, &commands::analysis::analyze_path},
    {"delete_analysis_entry_permanently", CommandMode::Asynchronous,
     &commands::permanent_delete::delete_analysis_entry_permanently},
    {"open_analysis_entry", CommandMode::Asynchronous,
     &commands::file_manager::open_analysis_entry},
    {"find_large_files", CommandMode::Asynchronous, &commands::large_files::find_large_files},
    {"delete_files_permanently", CommandMode::Asynchronous,
     &commands::permanent_delete::delete_files_permanently},
    {"open_large_file_entry", CommandMode::Asynchronous,
     &commands::file_manager::open_large_file_entry},
    {"find_duplicate_files", CommandMode::Asynchronous,
     &commands::duplicate_files::find_duplicate_files},
    {"get_duplicate_file_groups", CommandMode::Asynchronous,
     &commands::duplicate_files::get_duplicate_file_groups},
    {"delete_duplicate_files_permanently", CommandMode::Asynchronous,
     &commands::duplicate_files::delete_duplicate_files_permanently},
    {"open_duplicate_file_entry", CommandMode::Asynchronous,
     &commands::file_manager::open_duplicate_file_entry},
    {"reveal_in_file_manager", CommandMode::Asynchronous,
     &commands::file_manager::reveal_in_file_manager},
    {"scan_cleanup_candidates", CommandMode::Asynchronous,
     &commands::cleanup::scan_cleanup_candidates},
    {"execute_cleanup", CommandMode::Asynchronous, &commands::cleanup::execute_cleanup},
    {"get_system_disk", CommandMode::Asynchronous, &commands::disk::get_system_disk},
    {"list_disks", CommandMode::Asynchronous, &commands::disk::list_disks},
    {"filter_directory_paths", CommandMode::Asynchronous,
     &commands::folder_selection::filter_directory_paths},
    {"list_history", CommandMode::Asynchronous, &commands::history::list_history},
    {"clear_history", CommandMode::Asynchronous, &commands::history::clear_history},
    {"open_application_log_directory", CommandMode::Synchronous,
     &commands::file_manager::open_application_log_directory},
    {"get_application_icons", CommandMode::Asynchronous,
     &commands::applications::get_application_icons},
    {"get_file_icons", CommandMode::Asynchronous, &commands::file_icons::get_file_icons},
    {"scan_application_leftovers", CommandMode::Asynchronous,
     &commands::applications::scan_application_leftovers},
    {"execute_application_leftovers", CommandMode::Asynchronous,
     &commands::applications::execute_application_leftovers},
    {"scan_application_uninstall_catalog", CommandMode::Asynchronous,
     &commands::applications::scan_application_uninstall_catalog},
    {"prepare_application_uninstall_batch", CommandMode::Asynchronous,
     &commands::applications::prepare_application_uninstall_batch},
    {"execute_application_uninstall_batch", CommandMode::Asynchronous,
     &commands::applications::execute_application_uninstall_batch},
    {"open_privacy_settings", CommandMode::Asynchronous,
     &commands::system_settings::open_privacy_settings},
    {"cancel_analysis", CommandMode::Synchronous, &cancel_command<&op::cancel_analysis_scan>},
    {"cancel_large_files", CommandMode::Synchronous, &cancel_command<&op::cancel_large_file_scan>},
    {"cancel_duplicate_files", CommandMode::Synchronous,
     &cancel_command<&op::cancel_duplicate_scan>},
    {"cancel_cleanup_scan", CommandMode::Synchronous,
     &cancel_command<&op::cancel_cleanup_scan_operation>},
    {"cancel_cleanup_execution", CommandMode::Synchronous, &cancel_command<&op::cancel_cleanup>},
    {"cancel_application_uninstall_catalog_scan", CommandMode::Synchronous,
     &cancel_command<&op::cancel_application_scan>},
    {"cancel_application_uninstall_execution", CommandMode::Synchronous,
     &cancel_command<&op::cancel_applications>},
    {"cancel_application_leftovers", CommandMode::Synchronous,
     &cancel_command<&op::cancel_application_leftover_cleanup>},
};

} // namespace

// The state is shared, so every copy of this Responder, including those moved into tasks, sees the
// same settled flag.
Responder::Responder(std::function<void(Answer)> deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void Responder::settle(Answer answer) const {
  // A default-built Responder has no state, so its answers go nowhere.
  if (!state_) return;
  std::function<void(Answer)> deliver;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->settled) return;
    state_->settled = true;
    // The callback is taken out under the lock and called after the lock is released. If two
    // copies settle at once, whichever takes the lock first wins. A deliver that settles again
    // sees `settled` and returns instead of deadlocking.
    deliver = std::move(state_->deliver);
  }
  if (deliver) deliver(std::move(answer));
}

namespace {
// The entry of `name`, exact and case-sensitive; none for any other name.
const CommandEntry* find_command(std::string_view name) {
  if (name.empty()) return nullptr;
  for (const auto& entry : kCommands) {
    // Entries with a null run are skipped and answer as not found.
    if (entry.run != nullptr && entry.name == name) return &entry;
  }
  return nullptr;
}
} // namespace

bool dispatch_command(CommandCall call) {
  const CommandEntry* entry = find_command(call.name);
  if (entry == nullptr) return false;
  if (entry->mode == CommandMode::Synchronous) {
    entry->run(std::move(call));
    return true;
  }
  // The handle is copied before `call` is moved into the task, so the spawn does not read from a
  // moved-from call.
  AppHandle app = call.app;
  app->runtime().spawn(
      [run = entry->run, call = std::move(call)]() mutable { run(std::move(call)); });
  return true;
}

std::string not_found_answer(std::string_view name) {
  // The name comes from the caller and may hold any bytes; the answer is text.
  return ipc::json::string_text("Command " + quillvane_platform::support::lossy_utf8(name) +
                                " not found");
}

} // namespace quillvane_lib::dispatcher
