#pragma once
// The logging facade of every module. A module owns one Logger whose target is
// its module path (for example "quillvane_core::shared::operation"); a line is an
// event key followed by " key=value" fields. Paths never appear raw: `path`
// writes the path label and `error_digest` the BLAKE3 digest of an error text.
//
// Threading: Logger and LogLine may be used from any thread; sinks are
// configured by the shell at start-up (or by a test) and are shared by all
// loggers.
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
} // namespace spdlog

namespace quillvane_platform::logging {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

class LogLine {
public:
  explicit LogLine(std::string_view event) : text_(event) {}

  LogLine& field(std::string_view key, std::string_view value);
  LogLine& field(std::string_view key, const char* value) {
    return field(key, std::string_view(value));
  }
  LogLine& field(std::string_view key, const std::string& value) {
    return field(key, std::string_view(value));
  }
  LogLine& field(std::string_view key, bool value) {
    return field(key, std::string_view(value ? "true" : "false"));
  }
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) LogLine& field(std::string_view key,
                                                                            T value) {
    return field(key, std::string_view(std::to_string(value)));
  }
  // The path's label (name#12 hex digits), never the path itself.
  LogLine& path(std::string_view key, const std::filesystem::path& value);
  // All 64 hexadecimal characters of the BLAKE3 digest of the text.
  LogLine& error_digest(std::string_view key, std::string_view error_text);
  // The first 12 hexadecimal characters of that digest.
  LogLine& error_digest_short(std::string_view key, std::string_view error_text);

  const std::string& text() const { return text_; }

private:
  std::string text_;
};

class Logger {
public:
  explicit Logger(std::string_view target);

  const std::string& target() const { return target_; }
  bool enabled(Level level) const;
  void log(Level level, const LogLine& line) const;
  void trace(const LogLine& line) const { log(Level::Trace, line); }
  void debug(const LogLine& line) const { log(Level::Debug, line); }
  void info(const LogLine& line) const { log(Level::Info, line); }
  void warn(const LogLine& line) const { log(Level::Warn, line); }
  void error(const LogLine& line) const { log(Level::Error, line); }

private:
  std::string target_;
  std::shared_ptr<spdlog::logger> logger_;
};

// The lowest level written; Info until changed.
void set_level(Level level);
Level level();

// Sinks receive every line of every logger; the logger name is the target.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
void flush();

} // namespace quillvane_platform::logging
