#include "tests/app/test_app.hpp"

#include "app/assets.hpp"
#include "app/configuration.hpp"

namespace quillvane_test {

quillvane_lib::AppHandle make_test_app() {
  auto config = quillvane_lib::configuration::build_builtin_configuration(fixture_asset_table());
  auto folders = quillvane_lib::resolve_application_folders(config.identifier).value();
  return std::make_shared<quillvane_lib::Application>(std::move(config), std::move(folders));
}

quillvane_lib::dispatcher::Responder AnswerSlot::responder() {
  return quillvane_lib::dispatcher::Responder(
      [state = state_](quillvane_lib::dispatcher::Answer a) {
        std::lock_guard lock(state->mutex);
        state->answer = std::move(a);
        state->cv.notify_all();
      });
}

quillvane_lib::dispatcher::Answer AnswerSlot::wait() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->answer.has_value(); });
  return *state_->answer;
}

bool AnswerSlot::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->answer.has_value();
}

quillvane_lib::dispatcher::Answer call_command(const quillvane_lib::AppHandle& app,
                                               const std::string& name,
                                               const std::string& arguments_json) {
  AnswerSlot slot;
  quillvane_lib::dispatcher::CommandCall call{
      name, quillvane_lib::ipc::json::CommandArguments::parse(arguments_json).value(), app, "main",
      slot.responder()};
  if (!quillvane_lib::dispatcher::dispatch_command(std::move(call))) {
    return {false, quillvane_lib::dispatcher::not_found_answer(name)};
  }
  return slot.wait();
}

} // namespace quillvane_test
