#include "app/commands/folder_selection.hpp"

#include <sys/stat.h>

#include <unordered_set>

#include "app/command_frame.hpp"
#include "core/filesystem/path_validation.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"

namespace quillvane_lib::commands::folder_selection {

namespace cf = command_frame;
namespace support = quillvane_platform::support;

namespace {

const quillvane_platform::logging::Logger log("quillvane_lib::commands::folder_selection");

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at `i` (a byte that is not valid UTF-8 counts
// as one non-blank unit).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  auto b = static_cast<unsigned char>(s[i]);
  length = 1;
  if (b < 0x80) return b;
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  char32_t c = b & (0x3F >> (n - 1));
  for (std::size_t k = 1; k < n; ++k) {
    auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (cont & 0x3F);
  }
  length = n;
  return c;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = begin;
  std::size_t last_kept_end = begin;
  while (end < s.size()) {
    std::size_t len = 0;
    char32_t c = decode_at(s, end, len);
    end += len;
    if (!is_white_space(c)) last_kept_end = end;
  }
  return s.substr(begin, last_kept_end - begin);
}

}  // namespace

std::vector<std::string> filter_existing_directories(const std::vector<std::string>& paths) {
  std::unordered_set<std::filesystem::path, support::PathHash, support::PathEqual> answered;
  std::vector<std::string> kept;
  std::uint64_t refused = 0;
  for (const auto& entry : paths) {
    std::string_view trimmed = trim_white_space(entry);
    if (trimmed.empty()) continue;
    auto canonical = quillvane_core::filesystem::validate_existing_path(std::filesystem::path(trimmed));
    if (!canonical) {
      ++refused;
      continue;
    }
    struct stat st {};
    if (::lstat(canonical->c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) continue;
    if (!answered.insert(*canonical).second) continue;
    kept.push_back(support::lossy_utf8(canonical->native()));
  }
  log.info(quillvane_platform::logging::LogLine("dropped_paths_validated")
               .field("requested_count", paths.size())
               .field("directory_count", kept.size())
               .field("skipped_unsafe_count", refused));
  return kept;
}

void filter_directory_paths(dispatcher::CommandCall call) {
  cf::run(std::move(call), cf::args(cf::arg<std::vector<std::string>>("paths")),
          [](std::vector<std::string> paths) { return filter_existing_directories(paths); },
          [](ipc::json::JsonWriter& w, const std::vector<std::string>& texts) {
            w.begin_array();
            for (const auto& text : texts) w.string(text);
            w.end_array();
          });
}

}  // namespace quillvane_lib::commands::folder_selection
