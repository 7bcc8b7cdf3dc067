/*
 * Walks a directory tree depth-first and reports each file whose name, lowered by ASCII rules,
 * equals a requested name or ends with a requested suffix, without opening any file. MarkerPolicy
 * holds the totals, the lowered name tests and the callbacks, and two drivers feed it.
 * EnumeratorWalk pops Pending directories from a stack over a MarkerDirectoryEnumerator, while
 * scan_project_markers turns TreeWalk events into policy calls through on_walk_event. Both drivers
 * call directory_opened before a listing and directory_listed once it ends without failing. A scan
 * root that cannot be listed, a rejected marker or cancellation ends the walk with an error;
 * otherwise the summary of totals is returned.
 */
#include "platform/linux/project_markers.hpp"

#include "platform/contracts/tree_walk.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"

#include <cerrno>
#include <string>
#include <unordered_set>
#include <vector>

namespace quillvane_platform::linux_host::project_markers {

namespace {
// Declared ahead because EnumeratorWalk::open calls it before its definition near the end of this
// namespace.
bool refuses_large_fetch(const IoError& error);

using contracts::ProjectMarkerScanError;
using contracts::ProjectMarkerScanErrorKind;
using support::saturating_add;

const logging::Logger& log() {
  static const logging::Logger kLogger("quillvane_platform::windows::project_markers");
  return kLogger;
}

// Overwrites out and changes only 'A' to 'Z', so "Package.JSON" becomes "package.json" and bytes
// at or above 0x80 stay as they are; one buffer can be reused across calls.
void lower_ascii_into(std::string_view text, std::string& out) {
  out.assign(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The comparison form of a name: lossy UTF-8, lowered by ASCII rules only.
void comparison_name(std::string_view name, std::string& out) {
  // A name made only of ASCII bytes is lowered directly; lossy_utf8 is reached only when some byte
  // is at or above 0x80.
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      lower_ascii_into(support::lossy_utf8(name), out);
      return;
    }
  }
  lower_ascii_into(name, out);
}

// Lowers the request's names, skipped names and suffixes once, so each entry name needs only one
// lowering before it is compared; duplicate names collapse in the sets.
struct LoweredRequest {
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> skipped;
  std::vector<std::string> suffixes;

  explicit LoweredRequest(const contracts::ProjectMarkerScanRequest& request) {
    // Scratch buffer reused by every loop; the sets and the vector store copies of it.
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

  // An exact lookup comes first, then a linear suffix test: with suffix ".csproj", "app.csproj"
  // matches.
  bool is_marker(const std::string& name) const {
    if (names.contains(name)) return true;
    for (const std::string& suffix : suffixes) {
      if (name.ends_with(suffix)) return true;
    }
    return false;
  }
};

// Running counts for the whole walk; candidates counts only markers the marker callback accepted.
struct Totals {
  std::uint64_t candidates = 0;
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
};

// Clamps at zero rather than wrapping: now 7 and noted 3 give 4, while now 3 and noted 7 give 0.
std::uint64_t floored_difference(std::uint64_t now, std::uint64_t noted) {
  return now >= noted ? now - noted : 0;
}

void log_skipped_directory(const IoError& error) {
  logging::LogLine line("project_marker_directory_skipped platform=windows");
  line.field("error_kind", io_error_kind_name(error.kind));
  // An error code of 0 is written as "None"; code 13 is written as "Some(13)".
  line.field("os_error", error.code != 0 ? "Some(" + std::to_string(error.code) + ")" : "None");
  log().debug(line);
}

// What the marker walk makes of the directories and entries it meets: the
// totals, the name tests, the markers and the failures. The host walk and the
// enumerator walk both drive it.
class MarkerPolicy {
public:
  // Holds references to the request and callbacks, so they must outlive the policy; both scan
  // functions build it on their own frame from their arguments.
  MarkerPolicy(const contracts::ProjectMarkerScanRequest& request,
               const contracts::CancellationCheck& is_cancelled,
               const contracts::ProjectMarkerDirectoryCallback& on_directory,
               const contracts::ProjectMarkerCallback& on_marker)
      : request_(request), lowered_(request), is_cancelled_(is_cancelled),
        on_directory_(on_directory), on_marker_(on_marker) {}

  // An empty check means the walk is never cancelled.
  bool cancelled() const { return is_cancelled_ && is_cancelled_(); }
  static ProjectMarkerScanError cancelled_error() {
    return {ProjectMarkerScanErrorKind::Cancelled, {}};
  }

  // A directory's listing begins.
  void directory_opened() { noted_ = totals_; }
  // A directory was listed to its end.
  void directory_listed(const std::filesystem::path& directory) const {
    // Reports the entries counted since the last directory_opened. Because each listing ends
    // before the next one opens, these are the directory's direct entries: 3 files and 2
    // subdirectories give (3, 2), whether or not those subdirectories are entered.
    if (on_directory_) {
      on_directory_({directory, floored_difference(totals_.files, noted_.files),
                     floored_difference(totals_.directories, noted_.directories)});
    }
  }

  // Ends the walk for the scan root; any other directory only costs its subtree.
  std::optional<ProjectMarkerScanError> enumeration_failed(const std::filesystem::path& directory,
                                                           bool is_root, const IoError& error) {
    // Either the flag or a path equal to the request root makes the failure fatal, so the root is
    // caught even when the driver does not mark it.
    if (is_root || support::paths_equal(directory, request_.root)) {
      return ProjectMarkerScanError{ProjectMarkerScanErrorKind::ScanRootUnavailable,
                                    "unable to enumerate project scan root: " +
                                        io_error_text(error)};
    }
    // Logged and swallowed, so the walk carries on with the directories still pending.
    log_skipped_directory(error);
    return std::nullopt;
  }

  // A subdirectory, counted: answers whether the walk enters it.
  bool directory(std::uint64_t depth, std::string_view name) {
    comparison_name(name, name_);
    // Counted before the entry test, so hidden, skipped and too-deep directories still count.
    totals_.directories = saturating_add(totals_.directories, 1);
    // The depth is the parent's: the root's children arrive with depth 0, so a max_depth of 0
    // enters nothing below the root and 1 enters only its children.
    return depth < request_.max_depth && !name_.starts_with('.') &&
           !lowered_.skipped.contains(name_);
  }

  // Any other entry that is not a reparse point: counted, and reported when a marker.
  std::optional<ProjectMarkerScanError> file(std::string_view name,
                                             const std::filesystem::path& path) {
    comparison_name(name, name_);
    // Every non-directory entry that reaches here is counted, marker or not.
    totals_.files = saturating_add(totals_.files, 1);
    if (!lowered_.is_marker(name_)) return std::nullopt;
    // Without a marker callback, markers are matched but not added to candidates.
    if (!on_marker_) return std::nullopt;
    auto accepted = on_marker_(path);
    if (!accepted)
      return ProjectMarkerScanError{ProjectMarkerScanErrorKind::MarkerRejected, accepted.error()};
    totals_.candidates = saturating_add(totals_.candidates, 1);
    return std::nullopt;
  }

  contracts::ProjectMarkerScanSummary summary() const {
    return contracts::ProjectMarkerScanSummary{std::string(kStrategy), totals_.candidates,
                                               totals_.files, totals_.directories};
  }

private:
  const contracts::ProjectMarkerScanRequest& request_;
  LoweredRequest lowered_;
  const contracts::CancellationCheck& is_cancelled_;
  const contracts::ProjectMarkerDirectoryCallback& on_directory_;
  const contracts::ProjectMarkerCallback& on_marker_;
  Totals totals_;
  // Snapshot of totals_ taken when a listing opens; directory_listed subtracts it.
  Totals noted_;
  // Scratch buffer for the comparison form of the current entry's name.
  std::string name_;
};

// One directory waiting to be listed; identity is the one its parent's listing reported, passed on
// to the enumerator's first call.
struct Pending {
  std::filesystem::path path;
  std::uint64_t depth = 0;
  bool is_root = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
};

// The walk over an enumerator that may refuse the large fetch: a stack of
// pending directories, the last one queued visited first.
class EnumeratorWalk {
public:
  EnumeratorWalk(MarkerDirectoryEnumerator& enumerator, MarkerPolicy& policy,
                 const std::filesystem::path& root)
      : enumerator_(enumerator), policy_(policy) {
    // The root starts at depth 0, marked as root, with no identity.
    stack_.push_back({root, 0, true, std::nullopt});
  }

  contracts::ProjectMarkerScanOutcome run() {
    while (!stack_.empty()) {
      // Taking the back makes the stack last in, first out: if the root lists a then b, b is
      // walked before a.
      Pending current = std::move(stack_.back());
      stack_.pop_back();
      if (policy_.cancelled()) return MarkerPolicy::cancelled_error();
      if (std::optional<ProjectMarkerScanError> stop = walk_directory(current)) return *stop;
    }
    return policy_.summary();
  }

private:
  // A refusal of the large fetch turns it off for the rest of the walk and retries the same
  // directory once without it; any other error is returned as it is.
  std::expected<std::optional<MarkerEntry>, IoError> open(const Pending& directory) {
    auto entry = enumerator_.first(directory.path, directory.identity, large_fetch_);
    if (!entry && large_fetch_ && refuses_large_fetch(entry.error())) {
      large_fetch_ = false;
      entry = enumerator_.first(directory.path, directory.identity, false);
    }
    return entry;
  }

  // Closes the enumerator before the policy decides whether the failure ends the walk.
  std::optional<ProjectMarkerScanError> failed(const Pending& directory, const IoError& error) {
    enumerator_.close();
    return policy_.enumeration_failed(directory.path, directory.is_root, error);
  }

  std::optional<ProjectMarkerScanError> walk_directory(const Pending& directory) {
    // Snapshot first, so this directory's counts leave out everything counted before it.
    policy_.directory_opened();
    auto entry = open(directory);
    if (!entry) return failed(directory, entry.error());
    while (entry->has_value()) {
      if (policy_.cancelled()) {
        enumerator_.close();
        return MarkerPolicy::cancelled_error();
      }
      if (std::optional<ProjectMarkerScanError> stop = examine(directory, **entry)) {
        enumerator_.close();
        return stop;
      }
      if (policy_.cancelled()) {
        enumerator_.close();
        return MarkerPolicy::cancelled_error();
      }
      entry = enumerator_.next();
      // A failed read leaves the directory unreported, but subdirectories already pushed are still
      // walked.
      if (!entry) return failed(directory, entry.error());
    }
    // Reached only when the listing ends, so a directory is reported exactly once per complete
    // listing.
    policy_.directory_listed(directory.path);
    enumerator_.close();
    return std::nullopt;
  }

  std::optional<ProjectMarkerScanError> examine(const Pending& directory,
                                                const MarkerEntry& entry) {
    // The self and parent entries and reparse points are neither counted, matched nor entered.
    if (entry.name == "." || entry.name == ".." || entry.reparse_point) return std::nullopt;
    if (entry.directory) {
      if (policy_.directory(directory.depth, entry.name)) {
        // The child is one level deeper and carries the identity from this listing.
        stack_.push_back(
            {directory.path / std::string(entry.name), directory.depth + 1, false, entry.identity});
      }
      return std::nullopt;
    }
    return policy_.file(entry.name, directory.path / std::string(entry.name));
  }

  MarkerDirectoryEnumerator& enumerator_;
  MarkerPolicy& policy_;
  std::vector<Pending> stack_;
  bool large_fetch_ = true;
};

// One event of the host walk for the marker policy; a failure ends the walk.
std::optional<ProjectMarkerScanError>
on_walk_event(const contracts::WalkEvent& event, contracts::TreeWalk& walk, MarkerPolicy& policy) {
  switch (event.kind) {
  case contracts::WalkEventKind::Enter:
    // Enter takes the snapshot only when not cancelled.
    if (policy.cancelled()) return MarkerPolicy::cancelled_error();
    policy.directory_opened();
    return std::nullopt;
  case contracts::WalkEventKind::FolderFailed:
    if (policy.cancelled()) return MarkerPolicy::cancelled_error();
    return policy.enumeration_failed(std::filesystem::path(event.folder), event.is_root(),
                                     event.error);
  case contracts::WalkEventKind::ReadFailed:
    return policy.enumeration_failed(std::filesystem::path(event.folder), event.is_root(),
                                     event.error);
  case contracts::WalkEventKind::Leave: return std::nullopt;
  case contracts::WalkEventKind::Entry: break;
  }
  if (policy.cancelled()) return MarkerPolicy::cancelled_error();
  std::optional<ProjectMarkerScanError> stop;
  switch (event.entry_class) {
  case contracts::WalkEntryClass::Directory:
    // The policy has already counted the directory; skip only keeps the walk from entering it.
    if (!policy.directory(event.depth, event.name)) walk.skip();
    break;
  case contracts::WalkEntryClass::File:
  // Special entries are counted and matched like files.
  case contracts::WalkEntryClass::Special:
    stop = policy.file(event.name, std::filesystem::path(event.path));
    break;
  // Links and mount points are the reparse points of this host; an entry that
  // vanished or cannot be looked at is left out like one that was never there.
  case contracts::WalkEntryClass::Link:
  case contracts::WalkEntryClass::MountPoint:
  case contracts::WalkEntryClass::ProtectedLocation:
  case contracts::WalkEntryClass::Unreadable: break;
  }
  // An error from the policy takes priority; cancellation is checked only when there is none.
  if (!stop && policy.cancelled()) return MarkerPolicy::cancelled_error();
  return stop;
}

// The failures with which a volume refuses the large fetch: the counterparts of
// invalid function, not supported and invalid parameter.
bool refuses_large_fetch(const IoError& error) {
  // Any other code, 0 included, leaves the large fetch on.
  return error.code == ENOSYS || error.code == EOPNOTSUPP || error.code == EINVAL;
}
} // namespace

contracts::ProjectMarkerScanOutcome
scan_project_markers_with(MarkerDirectoryEnumerator& enumerator,
                          const contracts::ProjectMarkerScanRequest& request,
                          const contracts::CancellationCheck& is_cancelled,
                          const contracts::ProjectMarkerDirectoryCallback& on_directory,
                          const contracts::ProjectMarkerCallback& on_marker) {
  // The policy and the walk live on this frame, so their references to the arguments stay valid
  // for the whole walk.
  MarkerPolicy policy(request, is_cancelled, on_directory, on_marker);
  EnumeratorWalk walk(enumerator, policy, request.root);
  return walk.run();
}

// The host walk: the tree walk looking at names only (the listing's types, a
// status only for subdirectories and untyped entries); the large fetch has no
// counterpart here, so nothing refuses it.
contracts::ProjectMarkerScanOutcome
scan_project_markers(const contracts::ProjectMarkerScanRequest& request,
                     const contracts::CancellationCheck& is_cancelled,
                     const contracts::ProjectMarkerDirectoryCallback& on_directory,
                     const contracts::ProjectMarkerCallback& on_marker) {
  MarkerPolicy policy(request, is_cancelled, on_directory, on_marker);
  // Entries are not examined, and the last listed subdirectory is visited first, matching the
  // stack order of EnumeratorWalk.
  contracts::TreeWalk walk(contracts::TreeWalkOptions{
      .root = request.root, .examine_files = false, .last_listed_first = true});
  // The directory being listed, reported once its listing ends without failing.
  std::optional<std::string> listing;
  while (const contracts::WalkEvent* event = walk.next()) {
    // Entry and ReadFailed events belong to the listing in progress; any other event means it has
    // ended.
    const bool same_listing = event->kind == contracts::WalkEventKind::Entry ||
                              event->kind == contracts::WalkEventKind::ReadFailed;
    // Reported before the event is handled, so the report comes before the next Enter resets the
    // snapshot.
    if (listing && !same_listing) {
      policy.directory_listed(std::filesystem::path(*listing));
      listing.reset();
    }
    // A directory whose read failed is dropped without being reported.
    if (event->kind == contracts::WalkEventKind::ReadFailed) listing.reset();
    if (auto stop = on_walk_event(*event, walk, policy)) return *stop;
    // Recorded only after the Enter has been handled without stopping the walk.
    if (event->kind == contracts::WalkEventKind::Enter) listing.emplace(event->folder);
  }
  // The last listing has no following event, so it is reported here.
  if (listing) policy.directory_listed(std::filesystem::path(*listing));
  return policy.summary();
}

} // namespace quillvane_platform::linux_host::project_markers
