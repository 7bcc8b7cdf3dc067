#pragma once
// An application built from the fixture page, with the sandbox's folders, and
// a helper that waits for a call's answer.
#include "app/application.hpp"
#include "app/dispatcher.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillvane_lib::assets {
struct EmbeddedAssetTable;
}
namespace quillvane_test {
quillvane_lib::assets::EmbeddedAssetTable fixture_asset_table();

quillvane_lib::AppHandle make_test_app();

// Collects the answer of one call; `wait` blocks until it came.
class AnswerSlot {
public:
  quillvane_lib::dispatcher::Responder responder();
  quillvane_lib::dispatcher::Answer wait();
  bool answered() const;

private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::optional<quillvane_lib::dispatcher::Answer> answer;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Sends one call through the dispatcher and waits for its answer (or the
// transport's "not found" answer).
quillvane_lib::dispatcher::Answer call_command(const quillvane_lib::AppHandle& app,
                                               const std::string& name,
                                               const std::string& arguments_json = "{}");

} // namespace quillvane_test
