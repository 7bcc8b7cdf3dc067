/*
 * Collects the files that may be duplicates across all scan roots. For each root it first consumes
 * the platform's layout candidate stream; when that reports unsupported or a failure, it falls
 * back to a plain tree walk. Both fill one map from size to files. Files below the minimum size,
 * files below folders whose names start with a full stop, protected names and excluded names are
 * left out, and all but the first group are counted as skipped. Then only sizes held by two or
 * more files are kept. Each group is sorted by path, members whose device and inode match an
 * earlier kept member are dropped as aliases, and a group left with fewer than two members is
 * removed. The candidates therefore come out grouped by ascending size, and cancellation ends
 * collection with the cancelled error.
 */
#include "core/storage/duplicates/candidates.hpp"

#include "core/storage/duplicates/digests.hpp"
#include "core/storage/duplicates/roots.hpp"
#include "platform/contracts/layout_candidates.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/contracts/protected_entry_check.hpp"
#include "platform/contracts/tree_walk.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"
#include "platform/support/unique_fd.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace quillvane_core::storage::duplicates {
namespace {

namespace contracts = quillvane_platform::contracts;
namespace support = quillvane_platform::support;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::saturating_add;
using shared::OperationStage;
using SizeGroups = std::unordered_map<std::uint64_t, std::vector<DuplicateCandidate>>;

// A single logger built on first use and shared by every caller in this file.
const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::storage::duplicates::service");
  return kLogger;
}

// A size group up to this many files finds its aliases by comparing
// identities in turn rather than through a set.
constexpr std::size_t kSmallSizeGroup = 16;

// Mixes the index by a multiply and an xor with the volume before the standard hash. It is used
// only for groups larger than kSmallSizeGroup.
struct IdentityHash {
  std::size_t operator()(const FileIdentity& id) const noexcept {
    return std::hash<std::uint64_t>()(id.index * 0x9E3779B97F4A7C15ULL ^ id.volume);
  }
};

// Byte-wise, case-insensitive comparison through std::tolower on unsigned chars. Strings of
// different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// These overloads let make_candidate and the visitor's keep read size and identity alike from a
// stat result, a walk entry status or a platform candidate status.
std::uint64_t size_of(const struct stat& info) {
  return static_cast<std::uint64_t>(info.st_size);
}
std::uint64_t size_of(const contracts::EntryStatus& status) {
  return status.size;
}
std::uint64_t size_of(const contracts::CandidateFileStatus& status) {
  return status.size;
}
FileIdentity identity_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}
FileIdentity identity_of(const contracts::EntryStatus& status) {
  return {status.device, status.inode};
}
FileIdentity identity_of(const contracts::CandidateFileStatus& status) {
  return {status.device, status.inode};
}

// What the streamed files of one folder share: whether a folder named with a
// leading full stop lies on the way to them, and the protected-location check
// of their names. The files of a folder come one after the other, so each
// folder's path is looked at once.
class StreamedFolder {
public:
  explicit StreamedFolder(const std::filesystem::path& root) : root_(root) {}
  // The file's folder becomes the current one; answers the file's name.
  std::string_view enter(const std::filesystem::path& file) {
    // The folder is everything before the last slash, "/" for a file directly under the filesystem
    // root, and empty for a bare name. For example, "/data/a/x.txt" gives folder "/data/a" and
    // name "x.txt".
    const std::string_view text = file.native();
    const auto slash = text.rfind('/');
    const std::string_view folder = slash == std::string_view::npos
                                        ? std::string_view()
                                        : text.substr(0, slash == 0 ? 1 : slash);
    // A new protection check and a new dot-ancestor search are made only when the folder differs
    // from the previous file's, so consecutive files of one folder reuse both.
    if (!check_ || check_->folder() != folder) {
      check_.emplace(folder, root_, contracts::ProtectionLevel::Strict);
      below_dot_ = find_dot_ancestor(root_, file).has_value();
    }
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
  }
  bool below_dot_folder() const { return below_dot_; }
  // enter must come first, since check_ stays empty until then.
  bool is_protected(std::string_view name) const { return check_->is_protected(name); }

private:
  // A reference: the StreamedFolder must not outlive the path it was built from.
  const std::filesystem::path& root_;
  std::optional<contracts::ProtectedEntryCheck> check_;
  bool below_dot_ = false;
};

// root_position records which root, by index, the file came from. modified_at_ms is derived from
// the same write stamp that last_write holds.
template <class Status>
DuplicateCandidate make_candidate(std::filesystem::path path, const Status& info,
                                  std::uint64_t root_position) {
  DuplicateCandidate candidate;
  candidate.path = std::move(path);
  candidate.size = size_of(info);
  candidate.last_write = write_stamp_of(info);
  candidate.modified_at_ms = stamp_modified_ms(*candidate.last_write);
  candidate.root_position = root_position;
  // The listing's metadata already names the file (device, inode), so the
  // identity pass needs no open of its own; every digest checks the opened
  // file against this identity before it reads.
  candidate.identity = identity_of(info);
  return candidate;
}

// A name counts only when it is non-empty, starts with '.' and is valid UTF-8. Both the walk and
// the native stream use this rule to hide dot folders.
bool is_dot_name(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  return !name.empty() && name.front() == '.' && support::is_valid_utf8(name);
}

// Per-root settings for the walk and the native stream. Its references point at objects owned by
// collect_duplicate_candidates, and the context lives only for one turn of the root loop.
struct RootContext {
  const std::filesystem::path& root;
  std::uint64_t root_position;
  bool broad;
  std::uint64_t minimum;
  const shared::OperationGuard& guard;
  DuplicateProgressReporter& reporter;
};

// The walk of one root; false when cancelled.
bool walk_candidate_directory(const RootContext& context, SizeGroups& groups,
                              std::uint64_t& scanned, std::uint64_t& skipped) {
  const auto& token = context.guard.token();
  const auto skip = [&] { skipped = saturating_add(skipped, 1); };
  contracts::TreeWalk walk(contracts::TreeWalkOptions{
      .root = context.root, .protection = contracts::ProtectionLevel::Strict});
  while (const contracts::WalkEvent* event = walk.next()) {
    if (token.is_cancelled()) return false;
    // A folder that cannot be listed, or a failed read, counts as one skipped item, and the walk
    // goes on.
    if (event->kind == contracts::WalkEventKind::FolderFailed ||
        event->kind == contracts::WalkEventKind::ReadFailed) {
      skip();
      continue;
    }
    if (event->kind != contracts::WalkEventKind::Entry) continue;
    std::filesystem::path path(event->path);
    switch (event->entry_class) {
    case contracts::WalkEntryClass::Directory:
      // A dot-named folder is passed to walk.skip() and counted once as skipped.
      if (is_dot_name(path)) {
        walk.skip();
        skip();
      }
      break;
    case contracts::WalkEntryClass::File: {
      const std::uint64_t size = event->status.size;
      // Every file is counted and reported as scanned, including those then dropped for size or
      // exclusion. A file below the minimum is not counted as skipped.
      scanned = saturating_add(scanned, 1);
      context.reporter.count_file_and_report(OperationStage::Analyzing, path, size);
      if (size < context.minimum) break;
      if (is_excluded_candidate(context.broad, path)) {
        skip();
        break;
      }
      auto candidate = make_candidate(std::move(path), event->status, context.root_position);
      groups[candidate.size].push_back(std::move(candidate));
      break;
    }
    default: // protected, unreadable, mount points, links, FIFOs, sockets, devices
      skip();
      break;
    }
  }
  return true;
}

// The platform's candidate stream for one root, into the scan's groups only
// when it completes.
contracts::VolumeLayoutOutcome collect_native_candidates(const RootContext& context,
                                                         SizeGroups& groups, std::uint64_t& scanned,
                                                         std::uint64_t& skipped) {
  // Candidates and skips go into local copies first. A stream that fails part way then leaves the
  // scan's groups and counters untouched, and the fallback walk starts from nothing.
  SizeGroups local;
  std::uint64_t local_skipped = 0;
  const auto token = context.guard.token();
  contracts::VolumeLayoutRequest request;
  request.root = context.root;
  request.is_cancelled = token.as_check();
  // Dot-named folders are hidden from the platform's listing as well.
  request.exclude = [](const std::filesystem::path& folder) { return is_dot_name(folder); };
  request.progress = [&](const std::filesystem::path& path, std::uint64_t files,
                         std::uint64_t bytes) {
    context.reporter.add_scanned_and_report(path, files, bytes);
  };
  request.minimum_candidate_size = context.minimum;
  request.protection = contracts::ProtectionLevel::Strict;
  StreamedFolder folder(context.root);
  auto visitor =
      [&](std::filesystem::path path,
          const contracts::CandidateFileStatus* status) -> std::expected<void, std::string> {
    const std::string_view name = folder.enter(path);
    // The walker already counted each folder it hid (dot folders among them)
    // as one skipped item; files streamed from below such a folder are dropped.
    if (folder.below_dot_folder()) return {};
    // An error returned here stops the stream. On a ConsumerFailure outcome the caller checks the
    // guard and returns cancelled instead of falling back.
    if (token.is_cancelled()) return std::unexpected(std::string(shared::kOperationCancelled));
    const auto drop = [&] {
      local_skipped = saturating_add(local_skipped, 1);
      return std::expected<void, std::string>();
    };
    // Protected names are dropped and counted as skipped.
    if (folder.is_protected(name)) return drop();
    const auto keep = [&](const auto& info) -> std::expected<void, std::string> {
      // A file below the minimum is neither kept nor counted; an excluded name is counted as
      // skipped.
      if (size_of(info) < context.minimum) return {};
      if (is_excluded_candidate(context.broad, path)) return drop();
      auto candidate = make_candidate(std::move(path), info, context.root_position);
      local[candidate.size].push_back(std::move(candidate));
      return {};
    };
    // The walk's listing read the file (a regular file) already; only a
    // candidate without that status is read here.
    if (status) return keep(*status);
    struct stat info {};
    // lstat does not follow links, so a symbolic link, or anything that is not a regular file, is
    // dropped and counted.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return drop();
    return keep(info);
  };
  // What it cannot read is skipped, as the walk of the root does.
  auto outcome = contracts::analyze_volume_layout_candidates(
      request, contracts::LayoutCandidateOptions{.skip_unreadable_folders = true}, visitor);
  // Any other outcome discards local, so nothing from a failed stream reaches groups.
  if (outcome.kind != contracts::LayoutOutcomeKind::Completed) return outcome;
  for (auto& [size, members] : local) {
    auto& into = groups[size];
    if (into.empty()) {
      into = std::move(members); // the first root's groups move whole
      continue;
    }
    into.insert(into.end(), std::make_move_iterator(members.begin()),
                std::make_move_iterator(members.end()));
  }
  // The scanned count comes from the stream's summary. Skipped adds the stream's own skips to
  // those the visitor dropped.
  scanned = saturating_add(scanned, outcome.summary->files);
  skipped = saturating_add(saturating_add(skipped, outcome.summary->skipped), local_skipped);
  return outcome;
}

// With a failure text the line is a warning carrying an error digest; without one it is
// informational.
void log_fallback(std::uint64_t operation_id, const std::filesystem::path& root,
                  std::string_view reason, const std::string* error) {
  LogLine line("duplicate_candidate_enumeration_fallback");
  line.field("operation_id", operation_id)
      .field("platform", "windows")
      .path("root", root)
      .field("reason", reason);
  if (error) {
    line.error_digest("error_digest", *error);
    log().warn(line);
  } else {
    log().info(line);
  }
}

// Opens without following links and with O_NONBLOCK, so opening a FIFO does not wait. The identity
// comes from fstat of the opened file, and any failure gives nullopt.
std::optional<FileIdentity> read_candidate_identity(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  support::UniqueFd file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
}

} // namespace

// Returns the first folder below root, on the way to path, whose name starts with '.' and is valid
// UTF-8. It returns nullopt when path is not under root component by component, or when no such
// folder lies before the file's own name. For example, root "/data" and path "/data/a/.cache/b/x"
// give "/data/a/.cache"; "/data/.x" gives nullopt, because the last component is never tested.
std::optional<std::filesystem::path> find_dot_ancestor(const std::filesystem::path& root,
                                                       const std::filesystem::path& path) {
  // Called for every file the platform streams: the components are walked in
  // place and a path is built only for a folder that is found.
  const std::string_view root_text = root.native(), path_text = path.native();
  const auto rooted = [](std::string_view text) { return !text.empty() && text.front() == '/'; };
  // A relative path is never under an absolute root, and the reverse also holds.
  if (rooted(root_text) != rooted(path_text)) return std::nullopt;
  PathComponentCursor root_parts(root_text), parts(path_text);
  // Every root component must match the path's, in order; a path shorter than the root fails.
  while (const auto root_part = root_parts.next()) {
    const auto part = parts.next();
    if (!part || *part != *root_part) return std::nullopt;
  }
  auto part = parts.next();
  while (part) {
    const auto following = parts.next();
    if (!following) break; // the file's own name
    if (part->front() == '.' && support::is_valid_utf8(*part)) {
      // The folder: the root, then the components up to this one.
      std::filesystem::path folder = root;
      // Rebuilds the folder by moving a second cursor past the root's components, then appending
      // components until the one at the found part's address. Comparing addresses rather than text
      // picks this exact component even when an earlier one has the same name.
      PathComponentCursor again(path_text);
      for (PathComponentCursor skip(root_text); skip.next();)
        again.next();
      for (auto step = again.next(); step; step = again.next()) {
        folder /= *step;
        if (step->data() == part->data()) break;
      }
      return folder;
    }
    part = following;
  }
  return std::nullopt;
}

// Excludes ".DS_Store" in any letter case for every root. For broad roots it also excludes names
// whose extension is jar, dll or bin in any case. A name that is not valid UTF-8 is never
// excluded.
bool is_excluded_candidate(bool broad, const std::filesystem::path& path) {
  // The final name as a view of the path's text: asked for every file listed.
  const std::string_view text = path.native();
  const auto slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (!support::is_valid_utf8(name)) return false;
  if (iequals(name, ".DS_Store")) return true;
  if (!broad) return false;
  const auto dot = name.rfind('.');
  // A leading dot is not an extension separator, so a file named ".bin" is kept.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  return iequals(extension, "jar") || iequals(extension, "dll") || iequals(extension, "bin");
}

shared::CoreResult<CandidateCollection>
collect_duplicate_candidates(const std::vector<std::filesystem::path>& roots,
                             std::uint64_t minimum_bytes, const shared::OperationGuard& guard,
                             DuplicateProgressReporter& reporter) {
  // A minimum of 0 is raised to 1, so empty files never become candidates.
  const std::uint64_t minimum = std::max<std::uint64_t>(minimum_bytes, 1);
  CandidateCollection out;
  SizeGroups groups;
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t position = 0; position < roots.size(); ++position) {
    const auto& root = roots[position];
    const RootContext context{root,    position, is_broad_duplicate_root(root),
                              minimum, guard,    reporter};
    // The reporter's totals are remembered before the native attempt and restored before the
    // fallback walk. Files the failed native pass reported are therefore not counted twice.
    const auto remembered = reporter.scanned_totals();
    auto outcome = collect_native_candidates(context, groups, out.scanned, out.skipped);
    switch (outcome.kind) {
    case contracts::LayoutOutcomeKind::Completed:
      // Holds the strategy of the last root whose native stream completed.
      out.candidate_strategy = outcome.summary->strategy;
      log().info(LogLine("duplicate_candidate_enumeration_native")
                     .field("operation_id", guard.id())
                     .field("platform", "windows")
                     .path("root", root)
                     .field("strategy", outcome.summary->strategy)
                     .field("files", outcome.summary->files)
                     .field("candidates", outcome.summary->candidates)
                     .field("directories", outcome.summary->directories)
                     .field("pages", outcome.summary->pages));
      continue;
    case contracts::LayoutOutcomeKind::Cancelled:
      return std::unexpected(shared::CoreError::cancelled());
    case contracts::LayoutOutcomeKind::Unsupported:
      log_fallback(guard.id(), root, "unsupported", nullptr);
      break;
    case contracts::LayoutOutcomeKind::FastPathFailure:
      log_fallback(guard.id(), root, "native_failed", &outcome.error);
      break;
    case contracts::LayoutOutcomeKind::ConsumerFailure:
      if (guard.token().is_cancelled()) return std::unexpected(shared::CoreError::cancelled());
      log_fallback(guard.id(), root, "consumer_failed", &outcome.error);
      break;
    }
    reporter.set_scanned_totals(remembered.first, remembered.second);
    // The walk adds to the same groups and counters as the native stream would have.
    if (!walk_candidate_directory(context, groups, out.scanned, out.skipped)) {
      return std::unexpected(shared::CoreError::cancelled());
    }
  }
  // The enumeration time covers the native streams and the walks, and ends before grouping and
  // identity checks.
  out.enumeration_end = std::chrono::steady_clock::now();
  out.enumeration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(out.enumeration_end - started).count());
  // A size with one file cannot hold a duplicate, so it is dropped without any identity check.
  // size_candidates counts the members before alias filtering.
  std::vector<std::pair<std::uint64_t, std::vector<DuplicateCandidate>>> shared_sizes;
  for (auto& [size, members] : groups) {
    if (members.size() < 2) continue;
    out.size_candidates = saturating_add(out.size_candidates, members.size());
    shared_sizes.emplace_back(size, std::move(members));
  }
  groups.clear();
  std::sort(shared_sizes.begin(), shared_sizes.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // size_candidates is an upper bound on the kept count, so the candidates vector never grows past
  // this reservation.
  out.candidates.reserve(static_cast<std::size_t>(out.size_candidates));
  for (auto& [size, members] : shared_sizes) {
    if (guard.token().is_cancelled()) return std::unexpected(shared::CoreError::cancelled());
    // Sorting by path fixes which of several aliases is kept: the first in compare_paths order.
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return compare_paths(a.path, b.path) < 0; });
    // The group's kept members go straight to the end of the candidates; most
    // groups hold a few files, whose identities are compared one by one.
    const std::size_t first = out.candidates.size();
    // Groups of more than 16 members use a hash set. Smaller ones scan the members already kept
    // for this group only, so a group of 3 makes at most 3 comparisons.
    const bool large = members.size() > kSmallSizeGroup;
    std::unordered_set<FileIdentity, IdentityHash> seen;
    const auto already_kept = [&](const FileIdentity& identity) {
      if (large) return !seen.insert(identity).second;
      return std::any_of(
          out.candidates.begin() + static_cast<std::ptrdiff_t>(first), out.candidates.end(),
          [&](const DuplicateCandidate& kept) { return *kept.identity == identity; });
    };
    std::uint64_t aliases = 0, unavailable = 0;
    for (auto& member : members) {
      if (guard.token().is_cancelled()) return std::unexpected(shared::CoreError::cancelled());
      reporter.report(OperationStage::ValidatingFiles, member.path, false, 0, 0);
      // A member without an identity gets one by opening the file. If that also fails, the member
      // is counted both as unavailable and as skipped.
      if (!member.identity) member.identity = read_candidate_identity(member.path);
      if (!member.identity) {
        ++unavailable;
        continue;
      }
      if (already_kept(*member.identity)) {
        ++aliases;
        continue;
      }
      out.candidates.push_back(std::move(member));
    }
    out.aliases_filtered = saturating_add(out.aliases_filtered, aliases);
    out.identity_unavailable = saturating_add(out.identity_unavailable, unavailable);
    out.skipped = saturating_add(out.skipped, unavailable);
    // A group with fewer than two kept members is cut from the end of the vector. For example, two
    // hard links to one file leave one member, and the group disappears.
    if (out.candidates.size() - first < 2)
      out.candidates.erase(out.candidates.begin() + static_cast<std::ptrdiff_t>(first),
                           out.candidates.end());
  }
  return out;
}

} // namespace quillvane_core::storage::duplicates
