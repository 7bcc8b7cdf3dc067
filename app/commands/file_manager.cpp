/*
 * Opens stored scan entries, reveals items and opens the log folder through the desktop opener.
 * The three open commands share open_with_resolver. It reads scanId and selectedPath, asks the
 * matching session to resolve the path against its stored result, and only then queues the
 * blocking open_storage_entry, which logs the request and then either the failure or the dispatch.
 * Every launch first passes absolute_target and check_item, so a missing item fails with a
 * metadata error instead of reaching the launcher. Failure texts returned to callers carry a fixed
 * key and a short digest of the error, not the error itself.
 */
#include "app/commands/file_manager.hpp"

#include "app/command_frame.hpp"
#include "app/shell/desktop_opener.hpp"
#include "core/storage/analysis/session.hpp"
#include "core/storage/duplicates/session.hpp"
#include "core/storage/large_files/session.hpp"
#include "platform/error.hpp"
#include "platform/support/blake3.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quillvane_lib::commands::file_manager {

namespace {
// Declared ahead because open_with_resolver, which is defined before it, queues it.
std::expected<void, std::string> open_storage_entry(const std::string& path,
                                                    std::string_view domain, std::uint64_t scan_id);
} // namespace

namespace cf = command_frame;
using quillvane_core::shared::CoreResult;
using quillvane_platform::logging::LogLine;
namespace support = quillvane_platform::support;

namespace {

const quillvane_platform::logging::Logger kLog("quillvane_lib::commands::file_manager");

// Example: the key opener_open_failed with error text E gives "opener_open_failed error_digest="
// followed by the short digest of E.
std::string digest_text(std::string_view key, std::string_view error_text) {
  return std::string(key) + " error_digest=" + support::error_digest_short(error_text);
}

// An absolute, lexically normal form: the launcher never sees a leading "-".
std::expected<std::filesystem::path, std::string>
absolute_target(const std::filesystem::path& path) {
  // An empty path is refused before any resolving.
  if (path.empty()) return std::unexpected(std::string("empty path"));
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected("resolve path: " + ec.message());
  // lexically_normal removes "." and ".." parts without touching the disk, so links are left
  // unresolved.
  return absolute.lexically_normal();
}

std::expected<void, std::string> check_item(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow a final link, so a link counts as present even if its target is gone;
  // only an entry that cannot be stat'ed fails.
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected("read metadata: " + quillvane_platform::io_error_text(errno));
  return {};
}

std::string domain_scan_line(std::string_view event, std::string_view domain, std::uint64_t scan_id,
                             const std::string& label) {
  return LogLine(event)
      .field("domain", domain)
      .field("scan_id", scan_id)
      .field("path", label)
      .text();
}

// resolve is one session's entry resolver, and domain names that session in the logs.
void open_with_resolver(dispatcher::CommandCall call, std::string_view domain,
                        CoreResult<std::string> (*resolve)(std::uint64_t, std::string)) {
  auto arguments = cf::read_arguments(
      call, cf::args(cf::arg<std::uint64_t>("scanId"), cf::path_arg("selectedPath")));
  if (!arguments) {
    cf::answer_argument_error(call, arguments.error());
    return;
  }
  auto [scan_id, selected] = std::move(*arguments);
  // Label taken from the command name, used both for error mapping and for the queued work.
  std::string label = cf::operation_label(call.name);
  // Only the copy kept in the stored result is opened, never the text sent.
  auto resolved = resolve(scan_id, std::move(selected));
  // An entry that the session rejects is answered at once, and no blocking work is queued.
  if (!resolved) {
    cf::answer_command_error(call, error::map_core_error(label, std::move(resolved.error())));
    return;
  }
  // The resolved path, the domain and the scan id travel as a tuple into the blocking task, which
  // receives them as its three arguments.
  cf::run_blocking(
      std::move(call), std::move(label),
      std::make_tuple(std::move(*resolved), std::string(domain), scan_id),
      [](std::string path, std::string domain, std::uint64_t scan_id) {
        return open_storage_entry(path, domain, scan_id);
      },
      cf::kNoAnswer);
}

CoreResult<std::string> resolve_analysis(std::uint64_t scan_id, std::string path) {
  return quillvane_core::storage::analysis::resolve_analysis_entry(scan_id, std::move(path));
}
CoreResult<std::string> resolve_large_file(std::uint64_t scan_id, std::string path) {
  return quillvane_core::storage::large_files::resolve_large_file_entry(scan_id, std::move(path));
}

CoreResult<std::string> resolve_duplicate_file(std::uint64_t scan_id, std::string path) {
  return quillvane_core::storage::duplicates::resolve_duplicate_entry(scan_id, path);
}

// The failure texts: a fixed key and the short digest of the underlying error.
std::string open_failure_text(std::string_view error_text) {
  return digest_text("opener_open_failed", error_text);
}

std::string reveal_failure_text(std::string_view error_text) {
  return digest_text("opener_reveal_failed", error_text);
}

std::string log_directory_failure_text(std::string_view error_text) {
  return digest_text("application_log_directory_open_failed", error_text);
}
} // namespace

// The order is fixed: make the path absolute, confirm the item exists, then launch.
std::expected<void, std::string> open_path(const std::filesystem::path& path) {
  auto target = absolute_target(path);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto checked = check_item(*target); !checked) return checked;
  return shell::open_with_desktop(target->native());
}

std::expected<void, std::string> reveal_path(const std::filesystem::path& path) {
  auto target = absolute_target(path);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto checked = check_item(*target); !checked) return checked;
  // The desktop offers no portable way to select an item, so its folder opens.
  auto folder = target->has_relative_path() ? target->parent_path() : *target;
  return shell::open_with_desktop(folder.native());
}

namespace {
// The blocking work of the three open commands and of the reveal.
std::expected<void, std::string>
open_storage_entry(const std::string& path, std::string_view domain, std::uint64_t scan_id) {
  // The logs carry the path log label rather than the raw path.
  std::string label = support::path_log_label(path);
  kLog.info(LogLine(domain_scan_line("storage_entry_open_requested", domain, scan_id, label)));
  auto opened = open_path(path);
  if (!opened) {
    std::string failure = open_failure_text(opened.error());
    kLog.warn(LogLine(domain_scan_line("storage_entry_open_failed", domain, scan_id, label) + " " +
                      failure));
    // The caller receives the digest text, not the opener's own error.
    return std::unexpected(std::move(failure));
  }
  kLog.info(LogLine(domain_scan_line("storage_entry_open_dispatched", domain, scan_id, label)));
  return {};
}

std::expected<void, std::string> reveal_path_in_file_manager(const std::string& path) {
  std::string label = support::path_log_label(path);
  kLog.info(LogLine("file_manager_reveal_requested").field("path", label));
  auto revealed = reveal_path(path);
  if (!revealed) {
    std::string failure = reveal_failure_text(revealed.error());
    kLog.warn(
        LogLine(LogLine("file_manager_reveal_failed").field("path", label).text() + " " + failure));
    return std::unexpected(std::move(failure));
  }
  kLog.info(LogLine("file_manager_reveal_finished").field("path", label));
  return {};
}
} // namespace

void open_analysis_entry(dispatcher::CommandCall call) {
  open_with_resolver(std::move(call), "analysis", &resolve_analysis);
}

void open_large_file_entry(dispatcher::CommandCall call) {
  open_with_resolver(std::move(call), "large_files", &resolve_large_file);
}

void open_duplicate_file_entry(dispatcher::CommandCall call) {
  open_with_resolver(std::move(call), "duplicate_files", &resolve_duplicate_file);
}

void reveal_in_file_manager(dispatcher::CommandCall call) {
  cf::run(
      std::move(call), cf::args(cf::path_arg("path")),
      [](std::string path) { return reveal_path_in_file_manager(path); }, cf::kNoAnswer);
}

void open_application_log_directory(dispatcher::CommandCall call) {
  // A fixed label, because this command reads no arguments and does not go through
  // cf::operation_label.
  const std::string label = "open_application_log_directory";
  std::filesystem::path folder = call.app->folders().logs();
  // A logs folder whose name is not valid UTF-8 is refused before any launch; its lossy form goes
  // into the text that is digested.
  if (!support::is_valid_utf8(folder.native())) {
    std::string error_text = "non-unicode path: " + support::lossy_utf8(folder.native());
    cf::answer_command_error(
        call, error::map_command_failure(label, log_directory_failure_text(error_text)));
    return;
  }
  kLog.info(LogLine("application_log_directory_open_requested"));
  auto opened = open_path(folder);
  if (!opened) {
    cf::answer_command_error(
        call, error::map_command_failure(label, log_directory_failure_text(opened.error())));
    return;
  }
  kLog.info(LogLine("application_log_directory_open_finished"));
  // Answered on the calling thread, with JSON null on success.
  cf::answer_text(call, "null");
}

} // namespace quillvane_lib::commands::file_manager
