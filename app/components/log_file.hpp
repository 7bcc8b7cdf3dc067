#pragma once
// The log file target: "<product>.log" in the log folder, rotated before a
// line would carry it past the size limit. Rotated files are named
// "<product>_<YYYY-MM-DD_HH-MM-SS>.log" by the UTC time of the rotation; a
// second rotation within the same second appends ".1", ".2", … to the stamp
// so that no rotated file is ever replaced. At most four rotated files remain.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <string>

namespace quillvane_lib::components::log_file {

inline constexpr std::uint64_t kMaxLogFileBytes = 10'485'760;
inline constexpr std::size_t kKeptRotatedFiles = 4;

// [2026-03-01][09:15:02][target][INFO] message, in UTC, with the newline.
std::string format_line(const spdlog::details::log_msg& msg);

using Clock = std::function<std::chrono::system_clock::time_point()>;

class RotatingLogFile final : public spdlog::sinks::base_sink<std::mutex> {
public:
  RotatingLogFile(std::filesystem::path folder, std::string product_name,
                  std::uint64_t max_bytes = kMaxLogFileBytes, Clock now = nullptr);
  ~RotatingLogFile() override;

  std::filesystem::path current_file() const { return folder_ / (product_ + ".log"); }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

private:
  void open_current();
  void close_current();
  void rotate();

  std::filesystem::path folder_;
  std::string product_;
  std::uint64_t max_bytes_;
  Clock now_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

} // namespace quillvane_lib::components::log_file
