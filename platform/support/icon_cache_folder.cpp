/*
 * Keeps a folder of PNG entries. Opening creates the folder and, when the marker file is missing,
 * dated in the future or at least a minute old, runs a maintenance pass: it deletes stale entries,
 * prunes the oldest beyond the entry limit and rewrites the marker. Storing writes a hidden
 * temporary file with a unique name and renames it to the entry path, so readers see either no
 * entry or a whole one. Failures in maintenance and storing are logged through the policy's
 * optional logger under its event prefix rather than reported to the caller. Every time is
 * wall-clock nanoseconds since the epoch.
 */
#include "platform/support/icon_cache_folder.hpp"

#include "platform/error.hpp"
#include "platform/support/fd_io.hpp"
#include "platform/support/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace quillvane_platform::support {

namespace {

constexpr std::string_view kMarker = ".maintenance-v1";
constexpr std::chrono::seconds kMaintenanceInterval{60};

using Nanos = std::chrono::nanoseconds;

// Joins seconds and nanoseconds into one count; {5, 250} gives 5000000250 ns.
Nanos to_nanos(const struct timespec& time) {
  return std::chrono::seconds(time.tv_sec) + Nanos(time.tv_nsec);
}

// Uses the wall clock because the file modification times it is compared with are wall-clock
// times.
Nanos now_since_epoch() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return to_nanos(now);
}

// The event is the prefix, an underscore and the event: "file_icon_cache" and "write_failed" give
// "file_icon_cache_write_failed". Without a logger nothing is written.
void log_failure(const IconCacheFolderPolicy& policy, logging::Level level, std::string_view event,
                 int error_code) {
  if (policy.log == nullptr) return;
  policy.log->log(level,
                  logging::LogLine(std::string(policy.event_prefix) + "_" + std::string(event))
                      .field("error", io_error_text(error_code)));
}

// A marker that cannot be read makes maintenance due, and so does one dated in the future, so a
// clock moved back cannot put maintenance off for as long as the clock is behind.
bool maintenance_due(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat((folder / kMarker).c_str(), &st) != 0) return true;
  const Nanos age = now_since_epoch() - to_nanos(st.st_mtim);
  return age < Nanos::zero() || age >= kMaintenanceInterval;
}

struct Entry {
  Nanos modified;
  std::filesystem::path path;
};

// Without max_age nothing is stale, not even an oversized entry. With max_age 3600 s, an entry
// modified 3601 s ago is stale, but one modified exactly 3600 s ago is not, because the comparison
// is strict.
bool stale(const IconCacheFolderPolicy& policy, const struct stat& st, Nanos now) {
  if (!policy.max_age) return false;
  const Nanos age = now - to_nanos(st.st_mtim);
  return age < Nanos::zero() || age > *policy.max_age ||
         static_cast<std::uint64_t>(st.st_size) > policy.max_entry_bytes;
}

std::vector<Entry> list_entries(const std::filesystem::path& folder,
                                const IconCacheFolderPolicy& policy) {
  std::vector<Entry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return entries;
  const Nanos now = now_since_epoch();
  // An iteration error ends the listing with the entries gathered so far.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    // Only .png names count, so the marker and the .tmp files are neither listed nor pruned.
    if (path.extension() != ".png") continue;
    struct stat st {};
    // lstat judges a symbolic link by itself, not by its target; an entry that vanished in the
    // meantime is skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (stale(policy, st, now)) {
      ::unlink(path.c_str()); // a failure here is retried at the next maintenance
      continue;
    }
    entries.push_back({to_nanos(st.st_mtim), path});
  }
  return entries;
}

void maintain(const std::filesystem::path& folder, const IconCacheFolderPolicy& policy) {
  std::vector<Entry> entries = list_entries(folder, policy);
  // With 520 entries and max_entries 512, the entries are sorted oldest first and the first 8 are
  // unlinked; stable_sort keeps listing order among equal times.
  if (entries.size() > policy.max_entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
    const std::size_t excess = entries.size() - policy.max_entries;
    for (std::size_t i = 0; i < excess; ++i) {
      if (::unlink(entries[i].path.c_str()) != 0) {
        log_failure(policy, logging::Level::Debug, "prune_failed", errno);
      }
    }
  }
  // The marker is written even when pruning failed, so a folder that fails is retried a minute
  // later and not on every open. O_NOFOLLOW refuses a symbolic link in the marker's place.
  UniqueFd marker(::open((folder / kMarker).c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!marker) {
    log_failure(policy, logging::Level::Debug, "maintenance_marker_write_failed", errno);
    return;
  }
  // The marker's modification time is the record of this run; set it explicitly.
  if (::futimens(marker.get(), nullptr) != 0) {
    log_failure(policy, logging::Level::Debug, "maintenance_marker_write_failed", errno);
  }
}

// A hidden name built from the key, the process id and the current nanoseconds: key "ab" in
// process 42 gives ".ab-42-<ns>.tmp". A clock before the epoch gives 0.
std::string temporary_name(std::string_view key) {
  const Nanos now = now_since_epoch();
  const auto ns = now < Nanos::zero() ? 0 : now.count();
  return "." + std::string(key) + "-" + std::to_string(::getpid()) + "-" + std::to_string(ns) +
         ".tmp";
}

} // namespace

// Negative seconds give none; tv_nsec is taken as it is.
std::optional<EpochTime> epoch_time(const struct timespec& time) {
  if (time.tv_sec < 0) return std::nullopt;
  return EpochTime{static_cast<std::uint64_t>(time.tv_sec),
                   static_cast<std::uint32_t>(time.tv_nsec)};
}

std::optional<std::filesystem::path>
open_icon_cache_folder(const std::optional<std::filesystem::path>& folder,
                       const IconCacheFolderPolicy& policy) {
  if (!folder) return std::nullopt;
  std::error_code ec;
  // is_directory then rejects anything else at the path, and this is reported as ENOTDIR when no
  // error code was set.
  std::filesystem::create_directories(*folder, ec);
  if (ec || !std::filesystem::is_directory(*folder, ec)) {
    log_failure(policy, logging::Level::Warn, "unavailable", ec ? ec.value() : ENOTDIR);
    return std::nullopt;
  }
  // Maintenance runs before the folder is returned; its failures are logged and do not stop the
  // open.
  if (maintenance_due(*folder)) maintain(*folder, policy);
  return *folder;
}

std::filesystem::path icon_cache_entry_path(const std::filesystem::path& folder,
                                            std::string_view key) {
  return folder / (std::string(key) + ".png");
}

void store_icon_cache_entry(const std::filesystem::path& folder, std::string_view key,
                            std::span<const std::uint8_t> bytes,
                            const IconCacheFolderPolicy& policy) {
  const auto entry = icon_cache_entry_path(folder, key);
  struct stat st {};
  // Any existing name counts as present, even a dangling link or a directory, so an existing entry
  // is left as it is.
  if (::lstat(entry.c_str(), &st) == 0) return;
  const auto temporary = folder / temporary_name(key);
  UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    log_failure(policy, logging::Level::Debug, "write_failed", errno);
    return;
  }
  int error = fd_io::write_all(
      fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The descriptor is closed first, so none stays open on the file once it is renamed or removed.
  fd.reset();
  // The rename happens only after every byte was written, and a rename replaces the target in one
  // step, so a reader sees the whole file or none of it.
  if (error == 0 && ::rename(temporary.c_str(), entry.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    log_failure(policy, logging::Level::Debug, "write_failed", error);
  }
}

} // namespace quillvane_platform::support
