/*
 * Formats each spdlog message as one UTC line and appends it to "<product>.log" through a raw
 * descriptor kept in `fd_`, with the file's length tracked in `size_`. `sink_it_` calls `rotate`
 * when the next line would pass `max_bytes_`. Rotation closes the file, prunes old rotated files,
 * moves the current file to a time-stamped name and opens a fresh one. spdlog's base_sink holds
 * its mutex around `sink_it_`, so calls through the sink do not touch these members concurrently.
 */
#include "app/components/log_file.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace quillvane_lib::components::log_file {
namespace {

// gmtime_r fills a struct owned by the caller, so concurrent calls do not share gmtime's static
// buffer.
std::tm utc_of(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return utc;
}

// A rotated file's stamp split into its text and the same-second counter
// (0 when it has none), so that ".10" sorts after ".9".
std::pair<std::string, unsigned long> stamp_order(const std::string& stamp) {
  // For example, "<stamp>.10" splits into {"<stamp>", 10}, which sorts after {"<stamp>", 9}. A
  // plain stamp gets 0 and sorts before its ".1".
  const std::size_t dot = stamp.rfind('.');
  if (dot != std::string::npos && dot + 1 < stamp.size() &&
      std::all_of(stamp.begin() + dot + 1, stamp.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    return {stamp.substr(0, dot), std::stoul(stamp.substr(dot + 1))};
  }
  return {stamp, 0};
}

} // namespace

std::string format_line(const spdlog::details::log_msg& msg) {
  const std::tm utc = utc_of(msg.time);
  const char* level = "INFO";
  // Levels without their own label, info and off, print as INFO; critical shares ERROR with err.
  switch (msg.level) {
  case spdlog::level::trace: level = "TRACE"; break;
  case spdlog::level::debug: level = "DEBUG"; break;
  case spdlog::level::warn: level = "WARN"; break;
  case spdlog::level::err:
  case spdlog::level::critical: level = "ERROR"; break;
  default: break;
  }
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     std::string_view(msg.logger_name.data(), msg.logger_name.size()), level,
                     std::string_view(msg.payload.data(), msg.payload.size()));
}

RotatingLogFile::RotatingLogFile(std::filesystem::path folder, std::string product_name,
                                 std::uint64_t max_bytes, Clock now)
    : folder_(std::move(folder)), product_(std::move(product_name)), max_bytes_(max_bytes),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {
  std::error_code ec;
  // Errors are ignored here: if the folder is missing, opening fails and `sink_it_` retries on
  // each line.
  std::filesystem::create_directories(folder_, ec);
  open_current();
}

RotatingLogFile::~RotatingLogFile() {
  close_current();
}

void RotatingLogFile::open_current() {
  fd_ =
      ::open(current_file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  size_ = 0;
  struct stat info {};
  // Starts the count from the existing length, so a reopened log still rotates at the limit.
  if (fd_ >= 0 && ::fstat(fd_, &info) == 0) size_ = static_cast<std::uint64_t>(info.st_size);
}

void RotatingLogFile::close_current() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RotatingLogFile::rotate() {
  close_current();
  const std::string prefix = product_ + "_";
  std::vector<std::pair<std::pair<std::string, unsigned long>, std::filesystem::path>> rotated;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only "<product>_<stamp>.log" names count; "<product>.log" itself lacks the underscore and is
    // skipped.
    if (name.size() <= prefix.size() + 4 || !name.starts_with(prefix) || !name.ends_with(".log"))
      continue;
    const std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    rotated.emplace_back(stamp_order(stamp), it->path());
  }
  // Oldest first, ordered by stamp text and then by counter.
  std::sort(rotated.begin(), rotated.end());
  // Keeps the newest three, so the file rotated below makes four. With 5 found, i=0 and i=1 are
  // removed.
  for (std::size_t i = 0; i + (kKeptRotatedFiles - 1) < rotated.size(); ++i) {
    std::filesystem::remove(rotated[i].second, ec);
  }

  const std::tm utc = utc_of(now_());
  const std::string stamp =
      fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::filesystem::path target = folder_ / (prefix + stamp + ".log");
  // symlink_status also sees a dangling link, so the name of any existing entry is never taken.
  for (unsigned n = 1;
       std::filesystem::symlink_status(target, ec).type() != std::filesystem::file_type::not_found;
       ++n) {
    target = folder_ / fmt::format("{}{}.{}.log", prefix, stamp, n);
  }
  // A link in place of the target is not followed; the name is taken only
  // when nothing has it (rename would replace an existing file).
  if (::link(current_file().c_str(), target.c_str()) == 0) {
    ::unlink(current_file().c_str());
  } else if (errno != EEXIST) {
    // Folders without hard links: the name was free a moment ago.
    ::rename(current_file().c_str(), target.c_str());
  }
  // Runs even when the move failed, so logging continues in the same file.
  open_current();
}

void RotatingLogFile::sink_it_(const spdlog::details::log_msg& msg) {
  const std::string line = format_line(msg);
  if (size_ > 0 && size_ + line.size() > max_bytes_) rotate();
  if (fd_ < 0) open_current();
  if (fd_ < 0) return;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  size_ += done;
}

} // namespace quillvane_lib::components::log_file
