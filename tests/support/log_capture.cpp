/*
 * Collects log messages into a list shared by the capture and its spdlog sink: the constructor
 * registers a sink that appends each message's logger name, level and payload, and the destructor
 * removes it. Every read copies the list under its mutex.
 */
#include "tests/support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

namespace quillvane_test {

struct LogCapture::State {
  mutable std::mutex mutex;
  std::vector<CapturedLine> lines;
};

namespace {

using quillvane_platform::logging::Level;

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
  case spdlog::level::trace: return Level::Trace;
  case spdlog::level::debug: return Level::Debug;
  case spdlog::level::info: return Level::Info;
  case spdlog::level::warn: return Level::Warn;
  // Critical and every other spdlog level fold into Error.
  default: return Level::Error;
  }
}

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
  explicit CaptureSink(std::shared_ptr<LogCapture::State> state) : state_(std::move(state)) {}

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(state_->mutex);
    state_->lines.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()),
                             from_spdlog(msg.level),
                             std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

private:
  std::shared_ptr<LogCapture::State> state_;
};

} // namespace

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  auto sink = std::make_shared<CaptureSink>(state_);
  quillvane_platform::logging::add_sink(sink);
  // Held untyped so the header needs no spdlog type; the destructor casts it back to remove this
  // same sink.
  sink_ = sink;
}

LogCapture::~LogCapture() {
  quillvane_platform::logging::remove_sink(
      std::static_pointer_cast<spdlog::sinks::sink>(std::static_pointer_cast<CaptureSink>(sink_)));
}

std::vector<CapturedLine> LogCapture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::vector<CapturedLine> LogCapture::events(std::string_view event_key) const {
  std::vector<CapturedLine> out;
  // lines() hands back a copy, so the filtering holds no lock.
  for (auto& line : lines()) {
    const std::string_view text = line.text;
    // The key must end the text or be followed by a space, so the key "op" does not match
    // "op_started".
    if (text.starts_with(event_key) &&
        (text.size() == event_key.size() || text[event_key.size()] == ' ')) {
      out.push_back(line);
    }
  }
  return out;
}

bool LogCapture::contains(std::string_view fragment) const {
  for (const auto& line : lines()) {
    if (line.text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->lines.clear();
}

} // namespace quillvane_test
