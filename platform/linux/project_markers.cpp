#include "platform/linux/project_markers.hpp"

#include "platform/linux/directory_reader.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"

#include <cerrno>
#include <string>
#include <unordered_set>
#include <vector>

namespace quillvane_platform::linux_host::project_markers {
namespace {

using contracts::ProjectMarkerScanError;
using contracts::ProjectMarkerScanErrorKind;
using directory_reader::EntryKind;
using support::saturating_add;

const logging::Logger& log() {
  static const logging::Logger logger("quillvane_platform::windows::project_markers");
  return logger;
}

void lower_ascii_into(std::string_view text, std::string& out) {
  out.assign(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The comparison form of a name: lossy UTF-8, lowered by ASCII rules only.
void comparison_name(std::string_view name, std::string& out) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      lower_ascii_into(support::lossy_utf8(name), out);
      return;
    }
  }
  lower_ascii_into(name, out);
}

struct Pending {
  std::filesystem::path path;
  std::uint64_t depth = 0;
  bool is_root = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
};

struct LoweredRequest {
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> skipped;
  std::vector<std::string> suffixes;

  explicit LoweredRequest(const contracts::ProjectMarkerScanRequest& request) {
    std::string lowered;
    for (const std::string& name : request.file_names) {
      lower_ascii_into(name, lowered);
      names.insert(lowered);
    }
    for (const std::string& name : request.skipped_directory_names) {
      lower_ascii_into(name, lowered);
      skipped.insert(lowered);
    }
    for (const std::string& suffix : request.file_suffixes) {
      lower_ascii_into(suffix, lowered);
      suffixes.push_back(lowered);
    }
  }

  bool is_marker(const std::string& name) const {
    if (names.contains(name)) return true;
    for (const std::string& suffix : suffixes) {
      if (name.ends_with(suffix)) return true;
    }
    return false;
  }
};

struct Totals {
  std::uint64_t candidates = 0;
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
};

std::uint64_t floored_difference(std::uint64_t now, std::uint64_t noted) {
  return now >= noted ? now - noted : 0;
}

void log_skipped_directory(const IoError& error) {
  logging::LogLine line("project_marker_directory_skipped platform=windows");
  line.field("error_kind", io_error_kind_name(error.kind));
  line.field("os_error", error.code != 0 ? "Some(" + std::to_string(error.code) + ")" : "None");
  log().debug(line);
}

class Walk {
public:
  Walk(MarkerDirectoryEnumerator& enumerator, const contracts::ProjectMarkerScanRequest& request,
       const contracts::CancellationCheck& is_cancelled,
       const contracts::ProjectMarkerDirectoryCallback& on_directory,
       const contracts::ProjectMarkerCallback& on_marker)
      : enumerator_(enumerator), request_(request), lowered_(request), is_cancelled_(is_cancelled),
        on_directory_(on_directory), on_marker_(on_marker) {}

  contracts::ProjectMarkerScanOutcome run() {
    stack_.push_back({request_.root, 0, true, std::nullopt});
    while (!stack_.empty()) {
      Pending current = std::move(stack_.back());
      stack_.pop_back();
      if (cancelled()) return cancelled_error();
      if (std::optional<ProjectMarkerScanError> stop = walk_directory(current)) return *stop;
    }
    return contracts::ProjectMarkerScanSummary{std::string(kStrategy), totals_.candidates,
                                               totals_.files, totals_.directories};
  }

private:
  bool cancelled() const { return is_cancelled_ && is_cancelled_(); }
  static ProjectMarkerScanError cancelled_error() {
    return {ProjectMarkerScanErrorKind::Cancelled, {}};
  }

  std::expected<std::optional<MarkerEntry>, IoError> open(const Pending& directory) {
    auto entry = enumerator_.first(directory.path, directory.identity, large_fetch_);
    if (!entry && large_fetch_ && refuses_large_fetch(entry.error())) {
      large_fetch_ = false;
      entry = enumerator_.first(directory.path, directory.identity, false);
    }
    return entry;
  }

  // Ends the walk for the scan root; any other directory only costs its subtree.
  std::optional<ProjectMarkerScanError> enumeration_failed(const Pending& directory,
                                                           const IoError& error) {
    enumerator_.close();
    if (directory.is_root || support::paths_equal(directory.path, request_.root)) {
      return ProjectMarkerScanError{ProjectMarkerScanErrorKind::ScanRootUnavailable,
                                    "unable to enumerate project scan root: " +
                                        io_error_text(error)};
    }
    log_skipped_directory(error);
    return std::nullopt;
  }

  std::optional<ProjectMarkerScanError> walk_directory(const Pending& directory) {
    const Totals noted = totals_;
    auto entry = open(directory);
    if (!entry) return enumeration_failed(directory, entry.error());
    while (entry->has_value()) {
      if (cancelled()) {
        enumerator_.close();
        return cancelled_error();
      }
      if (std::optional<ProjectMarkerScanError> stop = examine(directory, **entry)) {
        enumerator_.close();
        return stop;
      }
      if (cancelled()) {
        enumerator_.close();
        return cancelled_error();
      }
      entry = enumerator_.next();
      if (!entry) return enumeration_failed(directory, entry.error());
    }
    if (on_directory_) {
      on_directory_({directory.path, floored_difference(totals_.files, noted.files),
                     floored_difference(totals_.directories, noted.directories)});
    }
    enumerator_.close();
    return std::nullopt;
  }

  std::optional<ProjectMarkerScanError> examine(const Pending& directory,
                                                const MarkerEntry& entry) {
    if (entry.name == "." || entry.name == ".." || entry.reparse_point) return std::nullopt;
    comparison_name(entry.name, name_);
    if (entry.directory) {
      totals_.directories = saturating_add(totals_.directories, 1);
      if (directory.depth < request_.max_depth && !name_.starts_with('.') &&
          !lowered_.skipped.contains(name_)) {
        stack_.push_back(
            {directory.path / std::string(entry.name), directory.depth + 1, false, entry.identity});
      }
      return std::nullopt;
    }
    totals_.files = saturating_add(totals_.files, 1);
    if (!lowered_.is_marker(name_)) return std::nullopt;
    if (!on_marker_) return std::nullopt;
    auto accepted = on_marker_(directory.path / std::string(entry.name));
    if (!accepted)
      return ProjectMarkerScanError{ProjectMarkerScanErrorKind::MarkerRejected, accepted.error()};
    totals_.candidates = saturating_add(totals_.candidates, 1);
    return std::nullopt;
  }

  MarkerDirectoryEnumerator& enumerator_;
  const contracts::ProjectMarkerScanRequest& request_;
  LoweredRequest lowered_;
  const contracts::CancellationCheck& is_cancelled_;
  const contracts::ProjectMarkerDirectoryCallback& on_directory_;
  const contracts::ProjectMarkerCallback& on_marker_;
  std::vector<Pending> stack_;
  Totals totals_;
  bool large_fetch_ = true;
  std::string name_;
};

// The host enumeration: getdents64 through DirectoryReader. The large fetch has
// no counterpart here (every directory is read into one large buffer), so the
// host never refuses it.
class HostEnumerator final : public MarkerDirectoryEnumerator {
public:
  std::expected<std::optional<MarkerEntry>, IoError>
  first(const std::filesystem::path& directory,
        const std::optional<std::pair<std::uint64_t, std::uint64_t>>& identity, bool) override {
    auto opened = identity ? reader_.open_expecting(directory, identity->first, identity->second)
                           : reader_.open(directory);
    if (!opened) return std::unexpected(opened.error());
    auto self = reader_.stat_self();
    if (!self) {
      reader_.close();
      return std::unexpected(self.error());
    }
    directory_status_ = *self;
    return next();
  }

  std::expected<std::optional<MarkerEntry>, IoError> next() override {
    for (;;) {
      auto raw = reader_.next();
      if (!raw) return std::unexpected(raw.error());
      if (!raw->has_value()) return std::optional<MarkerEntry>();
      const directory_reader::RawEntry& entry = **raw;
      MarkerEntry out{entry.name, false, false, std::nullopt};
      if (entry.kind == EntryKind::symlink) {
        out.reparse_point = true;
        return out;
      }
      if (entry.kind != EntryKind::directory && entry.kind != EntryKind::unknown) return out;
      // A subdirectory (or an entry the file system gave no type for) is looked
      // at once: a mount point is not entered, and the identity seen here is the
      // one the directory must still have when it is opened.
      auto status = reader_.stat(entry);
      // An entry that vanished, or cannot be looked at, between listing and
      // looking is left out like one that was never there.
      if (!status) continue;
      if (status->kind == EntryKind::symlink) {
        out.reparse_point = true;
      } else if (status->kind == EntryKind::directory) {
        out.directory = true;
        out.reparse_point = directory_reader::is_mount_point(*status, directory_status_);
        out.identity = std::pair{status->device, status->inode};
      }
      return out;
    }
  }

  void close() override { reader_.close(); }

private:
  directory_reader::DirectoryReader reader_;
  directory_reader::EntryStatus directory_status_;
};

} // namespace

bool refuses_large_fetch(const IoError& error) {
  return error.code == ENOSYS || error.code == EOPNOTSUPP || error.code == EINVAL;
}

contracts::ProjectMarkerScanOutcome
scan_project_markers_with(MarkerDirectoryEnumerator& enumerator,
                          const contracts::ProjectMarkerScanRequest& request,
                          const contracts::CancellationCheck& is_cancelled,
                          const contracts::ProjectMarkerDirectoryCallback& on_directory,
                          const contracts::ProjectMarkerCallback& on_marker) {
  Walk walk(enumerator, request, is_cancelled, on_directory, on_marker);
  return walk.run();
}

contracts::ProjectMarkerScanOutcome
scan_project_markers(const contracts::ProjectMarkerScanRequest& request,
                     const contracts::CancellationCheck& is_cancelled,
                     const contracts::ProjectMarkerDirectoryCallback& on_directory,
                     const contracts::ProjectMarkerCallback& on_marker) {
  HostEnumerator enumerator;
  return scan_project_markers_with(enumerator, request, is_cancelled, on_directory, on_marker);
}

} // namespace quillvane_platform::linux_host::project_markers
