#include "app/dispatcher.hpp"

#include "core/shared/operation.hpp"

namespace quillvane_lib::dispatcher {
namespace {

// The command table. A command whose body is not built yet is not listed:
// it answers "Command <name> not found" like any unknown name.
// A cancel command asks the coordinator to cancel a running operation of its
// kind and answers null at once; it never waits for the operation to stop.
template <void (*Cancel)()>
void cancel_command(CommandCall call) {
  Cancel();
  call.responder.succeed("null");
}

namespace op = quillvane_core::shared;

const CommandEntry kCommands[] = {
    {"cancel_analysis", CommandMode::Synchronous, &cancel_command<&op::cancel_analysis_scan>},
    {"cancel_large_files", CommandMode::Synchronous, &cancel_command<&op::cancel_large_file_scan>},
    {"cancel_duplicate_files", CommandMode::Synchronous, &cancel_command<&op::cancel_duplicate_scan>},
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

}  // namespace

Responder::Responder(std::function<void(Answer)> deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void Responder::settle(Answer answer) const {
  if (!state_) return;
  std::function<void(Answer)> deliver;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->settled) return;
    state_->settled = true;
    deliver = std::move(state_->deliver);
  }
  if (deliver) deliver(std::move(answer));
}

const CommandEntry* find_command(std::string_view name) {
  if (name.empty()) return nullptr;
  for (const auto& entry : kCommands) {
    if (entry.run != nullptr && entry.name == name) return &entry;
  }
  return nullptr;
}

bool dispatch_command(CommandCall call) {
  const CommandEntry* entry = find_command(call.name);
  if (entry == nullptr) return false;
  if (entry->mode == CommandMode::Synchronous) {
    entry->run(std::move(call));
    return true;
  }
  AppHandle app = call.app;
  app->runtime().spawn([run = entry->run, call = std::move(call)]() mutable { run(std::move(call)); });
  return true;
}

std::string not_found_answer(std::string_view name) {
  return ipc::json::string_text("Command " + std::string(name) + " not found");
}

}  // namespace quillvane_lib::dispatcher
