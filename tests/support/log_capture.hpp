#pragma once
// Captures the log lines written while it lives, through a sink of its own.
#include "platform/support/logging.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_test {

struct CapturedLine {
  std::string target;
  quillvane_platform::logging::Level level;
  std::string text;
};

class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> lines() const;
  // Lines whose text begins with the event key (followed by a space or the end).
  std::vector<CapturedLine> events(std::string_view event_key) const;
  bool contains(std::string_view fragment) const;
  void clear();

  struct State;

private:
  std::shared_ptr<State> state_;
  std::shared_ptr<void> sink_;
};

} // namespace quillvane_test
