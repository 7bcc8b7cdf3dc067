#include "app/dispatcher.hpp"

#include <array>

namespace quillvane_lib::dispatcher {
namespace {

// The command table. A command whose body is not built yet is not listed:
// it answers "Command <name> not found" like any unknown name.
const CommandEntry kCommands[] = {
    {"", CommandMode::Synchronous, nullptr},  // placeholder so the table is never empty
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
