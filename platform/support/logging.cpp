/*
 * Each Logger gets its own spdlog logger named after its target. All of them write into one
 * process-wide distributing sink, and add_sink and remove_sink attach outputs to it, so a sink
 * added later also reaches loggers made earlier. Filtering is done here, against one global atomic
 * level, rather than in spdlog, whose loggers are set to pass everything. LogLine builds the
 * message by appending fields to the event key.
 */
#include "platform/support/logging.hpp"

#include "platform/support/blake3.hpp"
#include "platform/support/path_text.hpp"

#include <atomic>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace quillvane_platform::logging {
namespace {

// Relaxed order is enough because the level is a single value read on each log call and no other
// data is published with it.
std::atomic<Level> g_level{Level::Info};

std::shared_ptr<spdlog::sinks::dist_sink_mt>& shared_sink() {
  // A function-local static, so the sink exists before any Logger built during static
  // initialisation uses it.
  static auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return sink;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
  case Level::Trace: return spdlog::level::trace;
  case Level::Debug: return spdlog::level::debug;
  case Level::Info: return spdlog::level::info;
  case Level::Warn: return spdlog::level::warn;
  case Level::Error: return spdlog::level::err;
  }
  // Reached only for a value outside the enumeration, which is then logged as info.
  return spdlog::level::info;
}

} // namespace

LogLine& LogLine::field(std::string_view key, std::string_view value) {
  // Reserves room for the space and the equals sign as well as the key and the value;
  // field("error", "ENOENT") adds " error=ENOENT".
  text_.reserve(text_.size() + key.size() + value.size() + 2);
  text_.push_back(' ');
  text_.append(key);
  text_.push_back('=');
  text_.append(value);
  return *this;
}

LogLine& LogLine::path(std::string_view key, const std::filesystem::path& value) {
  return field(key, support::path_log_label(value));
}

LogLine& LogLine::error_digest(std::string_view key, std::string_view error_text) {
  return field(key, support::error_digest(error_text));
}

LogLine& LogLine::error_digest_short(std::string_view key, std::string_view error_text) {
  return field(key, support::error_digest_short(error_text));
}

Logger::Logger(std::string_view target)
    : target_(target), logger_(std::make_shared<spdlog::logger>(target_, shared_sink())) {
  // spdlog's own level is opened fully so that enabled() alone decides what is written; warn and
  // above are flushed at once.
  logger_->set_level(spdlog::level::trace);
  logger_->flush_on(spdlog::level::warn);
}

bool Logger::enabled(Level level) const {
  // Compares in numeric order, Trace 0 to Error 4: at the default Info (2), Debug (1) is dropped
  // and Warn (3) is kept.
  return static_cast<int>(level) >= static_cast<int>(g_level.load(std::memory_order_relaxed));
}

void Logger::log(Level level, const LogLine& line) const {
  if (!enabled(level)) return;
  // The text is passed as a message with its size, not as a format string, so braces in field
  // values are written literally.
  logger_->log(to_spdlog(level), spdlog::string_view_t(line.text().data(), line.text().size()));
}

void set_level(Level level) {
  g_level.store(level, std::memory_order_relaxed);
}
Level level() {
  return g_level.load(std::memory_order_relaxed);
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  // Sinks attach to the shared distributing sink, so every Logger, existing or future, writes to
  // them.
  shared_sink()->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  shared_sink()->remove_sink(sink);
}

void flush() {
  shared_sink()->flush();
}

} // namespace quillvane_platform::logging
