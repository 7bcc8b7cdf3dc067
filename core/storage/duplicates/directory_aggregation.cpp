/*
 * Finds folders whose whole content is duplicated elsewhere and turns each set of them into one
 * group, taking their files out of the file groups. Every ancestor of a group member, up to the
 * deepest root holding it, gets a fingerprint summed from its member files. Only folders sharing a
 * fingerprint are walked, and a walk accepts a folder only if every entry below it is an indexed
 * regular file of the same size or a subfolder that passes too. A folder's digest hashes the
 * sorted signatures of its entries, and verify_directory_unchanged repeats the walk by rereading
 * every file.
 */
#include "core/storage/duplicates/directory_aggregation.hpp"

#include "core/storage/duplicates/digests.hpp"
#include "platform/contracts/tree_walk.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"
#include "platform/support/unique_fd.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace quillvane_core::storage::duplicates {
namespace {

namespace support = quillvane_platform::support;
namespace contracts = quillvane_platform::contracts;
using support::Blake3Hasher;
using support::saturating_add;

// Hashed first into every folder digest, keeping folder digests apart from other BLAKE3 digests of
// the same signature bytes.
constexpr std::string_view kDomain = "quillvane-duplicate-directory-v1";

void append_u64_le(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

struct ListedEntry {
  std::string name;
  contracts::WalkEntryClass entry_class = contracts::WalkEntryClass::File;
  std::uint64_t size = 0;
};

// The entries of a folder with their metadata (links not followed), read in
// full before anything below it is opened. An error text when the folder,
// an entry or its metadata cannot be read.
std::expected<std::vector<ListedEntry>, std::string>
list_folder(const std::filesystem::path& folder) {
  std::vector<ListedEntry> entries;
  // Only this folder's own entries are wanted; walk descends into subfolders itself, one listing
  // per folder.
  contracts::TreeWalk walk(contracts::TreeWalkOptions{.root = folder, .max_depth = 0});
  while (const contracts::WalkEvent* event = walk.next()) {
    if (event->kind == contracts::WalkEventKind::FolderFailed ||
        event->kind == contracts::WalkEventKind::ReadFailed) {
      return std::unexpected(os_error_text(event->error.code));
    }
    if (event->kind != contracts::WalkEventKind::Entry) continue;
    // An entry whose metadata can not be read fails the whole listing instead of being skipped, so
    // a folder with such an entry is never treated as complete.
    if (event->entry_class == contracts::WalkEntryClass::Unreadable) {
      return std::unexpected(os_error_text(event->error.code));
    }
    entries.push_back(
        ListedEntry{std::string(event->name), event->entry_class, event->status.size});
  }
  return entries;
}

// No candidate facts are checked here: the digest is of whatever the path holds now, returned as
// hexadecimal text.
std::expected<std::string, std::string> hash_file_contents(const std::filesystem::path& path,
                                                           const shared::CancellationToken& token) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  support::UniqueFd file(fd);
  std::vector<std::uint8_t> buffer(kFullReadBytes);
  Blake3Hasher hasher;
  for (;;) {
    if (token.is_cancelled()) return std::unexpected(std::string(shared::kOperationCancelled));
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (got == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(got));
  }
  return support::digest_hex(hasher.finalize());
}

// The common walk. `verify` reads every file again and reports system errors
// as failures; otherwise files are looked up in the index and any error only
// makes the folder unsupported.
WalkOutcome walk(const std::filesystem::path& folder, const MemberFileIndex* index,
                 const shared::CancellationToken& token, std::size_t depth) {
  const bool verify = index == nullptr;
  // A tree deeper than kDirectoryDepthLimit levels is unsupported in both modes, so it is never
  // aggregated.
  if (depth > kDirectoryDepthLimit) return WalkUnsupported{};
  if (token.is_cancelled()) return WalkFailed{std::string(shared::kOperationCancelled)};
  auto listed = list_folder(folder);
  if (!listed) {
    // When verifying, a listing error is a failure carrying the system's text; during discovery it
    // only leaves this folder out.
    if (verify) return WalkFailed{std::move(listed.error())};
    return WalkUnsupported{};
  }
  const auto& entries = *listed;
  std::vector<std::string> signatures;
  std::uint64_t bytes = 0, files = 0;
  for (const auto& entry : entries) {
    const auto path = folder / entry.name;
    // A mount point anywhere below makes the folder unsupported, so no group spans two file
    // systems.
    if (entry.entry_class == contracts::WalkEntryClass::MountPoint) return WalkUnsupported{};
    if (entry.entry_class == contracts::WalkEntryClass::Directory) {
      auto inner = walk(path, index, token, depth + 1);
      // A failed or unsupported subfolder ends this walk with the same result, so one unusable
      // entry deep in the tree disqualifies every ancestor.
      if (!std::holds_alternative<DirectoryContentSummary>(inner)) return inner;
      const auto& summary = std::get<DirectoryContentSummary>(inner);
      signatures.push_back(folder_signature(summary));
      files = saturating_add(files, summary.file_count);
      bytes = saturating_add(bytes, summary.bytes);
      continue;
    }
    // Links and special files.
    if (entry.entry_class != contracts::WalkEntryClass::File) return WalkUnsupported{};
    const auto size = entry.size;
    std::string hash;
    if (verify) {
      auto hashed = hash_file_contents(path, token);
      if (!hashed) return WalkFailed{std::move(hashed.error())};
      hash = std::move(*hashed);
    } else {
      // During discovery only duplicate-group members count. A file missing from the index, looked
      // up by its native path text, or whose size differs from the recorded one makes the folder
      // unsupported.
      const auto found = index->find(path.native());
      if (found == index->end() || found->second.size != size) return WalkUnsupported{};
      hash = found->second.hash;
    }
    signatures.push_back(file_signature(size, hash));
    files = saturating_add(files, 1);
    bytes = saturating_add(bytes, size);
  }
  // files counts the whole subtree, so a folder with no files anywhere below is no candidate.
  // Through the check above, an empty subfolder also makes its parent unsupported.
  if (files == 0) return WalkUnsupported{};
  return directory_content_digest(std::move(signatures), bytes, files);
}

// A cheap summary built before any walk: the member files' total size and count, plus the wrapping
// sum and the XOR of each file's two contribution lanes. Folders of identical member files get
// equal fingerprints, so only folders sharing one are walked; the defaulted ordering lets it key a
// std::map.
struct Fingerprint {
  std::uint64_t bytes = 0, file_count = 0;
  std::array<std::uint64_t, 2> sum{}, xr{};
  auto operator<=>(const Fingerprint&) const = default;
};

// The lanes are the first 16 bytes of the BLAKE3 of the hash text, each 8 read little-endian.
// Bytes 01 02 00 00 00 00 00 00 give 0x0201 (513).
std::array<std::uint64_t, 2> contribution(const std::string& hash_text) {
  const auto digest = support::blake3(hash_text);
  std::array<std::uint64_t, 2> lanes{};
  for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
    std::uint64_t value = 0;
    for (std::size_t i = 8; i-- > 0;)
      value = (value << 8) | digest[lane * 8 + i];
    lanes[lane] = value;
  }
  return lanes;
}

// parentPath falls back to the folder's own display path when it has no filename or no parent. The
// modification time is set only when lstat succeeds, and modifiedAtMs only for non-negative
// seconds. Example: 12 s and 345678901 ns give 12345.
DuplicateFileEntry directory_group_entry(const std::filesystem::path& folder, std::uint64_t bytes) {
  DuplicateFileEntry entry;
  entry.name =
      folder.has_filename() ? support::lossy_utf8(folder.filename().native()) : std::string();
  entry.path = support::display_path(folder);
  entry.parentPath = folder.has_filename() && folder.has_parent_path()
                         ? support::display_path(folder.parent_path())
                         : entry.path;
  entry.bytes = bytes;
  entry.nativePath = folder.native();
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0) {
    entry.modifiedTime = {static_cast<std::int64_t>(info.st_mtim.tv_sec),
                          static_cast<std::uint32_t>(info.st_mtim.tv_nsec)};
    if (info.st_mtim.tv_sec >= 0) {
      entry.modifiedAtMs = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
                           static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
    }
  }
  return entry;
}

bool inside_any(const std::filesystem::path& path,
                const std::vector<std::filesystem::path>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const auto& kept) { return support::is_same_or_within(path, kept); });
}

// "directory:" and the digest's 64 hexadecimal digits.
std::string folder_hash_text(const DirectoryContentSummary& summary) {
  return "directory:" + support::digest_hex(summary.digest);
}

// An empty index means no member files exist, so no folder can qualify and nothing is listed.
WalkOutcome summarize_candidate_directory(const std::filesystem::path& folder,
                                          const MemberFileIndex& index,
                                          const shared::CancellationToken& token,
                                          std::size_t depth) {
  if (index.empty()) return WalkUnsupported{};
  return walk(folder, &index, token, depth);
}

WalkOutcome rehash_directory(const std::filesystem::path& folder,
                             const shared::CancellationToken& token, std::size_t depth) {
  return walk(folder, nullptr, token, depth);
}

} // namespace

// 'f', the size as 8 little-endian bytes, then the hash text. The tag keeps file signatures apart
// from folder signatures, and the file's name is not included.
std::string file_signature(std::uint64_t size, std::string_view hash_text) {
  std::string out;
  out.reserve(9 + hash_text.size());
  out.push_back('f');
  append_u64_le(out, size);
  out.append(hash_text);
  return out;
}

// 49 bytes: the tag 'd', 8 bytes of size, 8 of file count and the 32 raw digest bytes. A subfolder
// enters its parent through its summary, not through its files' signatures.
std::string folder_signature(const DirectoryContentSummary& summary) {
  std::string out;
  out.reserve(49);
  out.push_back('d');
  append_u64_le(out, summary.bytes);
  append_u64_le(out, summary.file_count);
  out.append(reinterpret_cast<const char*>(summary.digest.data()), summary.digest.size());
  return out;
}

DirectoryContentSummary directory_content_digest(std::vector<std::string> signatures,
                                                 std::uint64_t bytes, std::uint64_t file_count) {
  // Sorting makes the digest independent of listing order. Because no signature holds a name,
  // folders with the same contents under different file names hash alike.
  std::sort(signatures.begin(), signatures.end()); // unsigned bytes, prefix first
  Blake3Hasher hasher;
  hasher.update(kDomain);
  for (const auto& signature : signatures) {
    // Each signature is prefixed by its length, so two adjacent signatures can not be read as a
    // different split of the same bytes.
    hasher.update_u64_le(signature.size());
    hasher.update(signature);
  }
  return DirectoryContentSummary{hasher.finalize(), bytes, file_count};
}

std::expected<void, std::string>
verify_directory_unchanged(const std::filesystem::path& folder, std::string_view expected_hash,
                           std::uint64_t expected_bytes, std::uint64_t expected_file_count,
                           const shared::CancellationToken& token) {
  // Every file is read again from depth 0, so the check depends neither on the index nor on the
  // enumeration.
  auto outcome = rehash_directory(folder, token, 0);
  if (auto* failed = std::get_if<WalkFailed>(&outcome))
    return std::unexpected(std::move(failed->text));
  if (std::holds_alternative<WalkUnsupported>(outcome))
    return std::unexpected(std::string(kDirectoryUnsupported));
  const auto& summary = std::get<DirectoryContentSummary>(outcome);
  // The hash text, byte total and file count must all equal the reported values.
  if (folder_hash_text(summary) != expected_hash || summary.bytes != expected_bytes ||
      summary.file_count != expected_file_count) {
    return std::unexpected(std::string(kDirectoryChanged));
  }
  return {};
}

std::expected<DirectoryAggregation, std::string>
aggregate_identical_directories(const std::vector<std::filesystem::path>& roots,
                                std::vector<DuplicateFileGroup> file_groups,
                                const shared::CancellationToken& token) {
  DirectoryAggregation out;
  MemberFileIndex index;
  std::vector<std::string> member_order;
  for (const auto& group : file_groups) {
    for (const auto& entry : group.entries) {
      // A path listed in several groups keeps the last group's hash and size. member_order records
      // it only on first sight, giving folder discovery a stable order.
      auto [it, inserted] = index.insert_or_assign(entry.path, MemberFile{group.hash, entry.bytes});
      if (inserted) member_order.push_back(entry.path);
    }
  }
  // Candidate folders, in the order they were met.
  std::vector<std::filesystem::path> folders;
  std::unordered_map<std::string, Fingerprint> fingerprints;
  for (const auto& text : member_order) {
    const std::filesystem::path file(text);
    const MemberFile& member = index.at(text);
    const std::filesystem::path* deepest = nullptr;
    std::size_t depth = 0;
    // The deepest root containing the file bounds how far up its ancestors are charged. Among
    // roots of equal depth the later one wins through >=.
    for (const auto& root : roots) {
      if (!support::is_same_or_within(file, root)) continue;
      const auto d = path_component_count(root);
      if (!deepest || d >= depth) deepest = &root, depth = d;
    }
    if (!deepest) continue;
    const auto lanes = contribution(member.hash);
    std::filesystem::path folder = file.parent_path();
    // Only folders strictly inside the root are charged, at most kDirectoryDepthLimit per file, so
    // a root itself is never a candidate. Example: /r/a/b/f under root /r charges /r/a/b and /r/a,
    // then stops at /r.
    for (std::size_t taken = 0; taken < kDirectoryDepthLimit; ++taken) {
      if (!support::is_strictly_within(folder, *deepest)) break;
      auto [it, inserted] = fingerprints.try_emplace(folder.native());
      if (inserted) folders.push_back(folder);
      auto& print = it->second;
      print.bytes = saturating_add(print.bytes, member.size);
      print.file_count = saturating_add(print.file_count, 1);
      for (std::size_t lane = 0; lane < 2; ++lane) {
        // The sum wraps modulo 2^64 and both operations ignore order, so the fingerprint does not
        // depend on which file was seen first.
        print.sum[lane] += lanes[lane];
        print.xr[lane] ^= lanes[lane];
      }
      folder = folder.parent_path();
    }
  }
  out.directory_candidates = folders.size();
  // print_order keeps fingerprints in first-seen order, so results do not follow the map's key
  // order. std::map keys never move, so the pointers stay valid.
  std::map<Fingerprint, std::vector<std::filesystem::path>> by_print;
  std::vector<const Fingerprint*> print_order;
  for (const auto& folder : folders) {
    const auto& print = fingerprints.at(folder.native());
    auto [it, inserted] = by_print.try_emplace(print);
    if (inserted) print_order.push_back(&it->first);
    it->second.push_back(folder);
  }
  struct FolderGroup {
    DirectoryContentSummary summary;
    std::vector<std::filesystem::path> folders;
  };
  std::vector<FolderGroup> folder_groups;
  std::map<std::tuple<Digest, std::uint64_t, std::uint64_t>, std::size_t> group_of_summary;
  for (const auto* print : print_order) {
    const auto& members = by_print.at(*print);
    // A fingerprint held by a single folder has nothing to match, so that folder is never walked.
    if (members.size() < 2) continue;
    if (token.is_cancelled()) return std::unexpected(std::string(shared::kOperationCancelled));
    for (const auto& folder : members) {
      // In discovery mode walk fails only on cancellation, which aborts the whole aggregation; an
      // unsupported folder is simply left out.
      auto outcome = summarize_candidate_directory(folder, index, token, 0);
      if (auto* failed = std::get_if<WalkFailed>(&outcome))
        return std::unexpected(std::move(failed->text));
      if (std::holds_alternative<WalkUnsupported>(outcome)) continue;
      const auto& summary = std::get<DirectoryContentSummary>(outcome);
      // Unequal contents can share a fingerprint, so folders are regrouped by their real summary.
      // group_of_summary maps a summary to its position in folder_groups.
      auto [found, inserted] = group_of_summary.try_emplace(
          {summary.digest, summary.bytes, summary.file_count}, folder_groups.size());
      if (inserted) {
        folder_groups.push_back(FolderGroup{summary, {folder}});
      } else {
        folder_groups[found->second].folders.push_back(folder);
      }
    }
  }
  // A summary reached by only one folder has no duplicate.
  std::erase_if(folder_groups, [](const FolderGroup& g) { return g.folders.size() < 2; });
  const auto member_depth = [](const FolderGroup& g) {
    std::size_t best = std::numeric_limits<std::size_t>::max();
    for (const auto& f : g.folders)
      best = std::min(best, path_component_count(f));
    return best;
  };
  // Groups are ordered by bytes, then file count, both descending, then by the shallowest member
  // and then by path. Outer folders are therefore kept first, and their matching subfolders are
  // discarded below.
  std::stable_sort(folder_groups.begin(), folder_groups.end(),
                   [&](const FolderGroup& a, const FolderGroup& b) {
                     if (a.summary.bytes != b.summary.bytes)
                       return a.summary.bytes > b.summary.bytes;
                     if (a.summary.file_count != b.summary.file_count)
                       return a.summary.file_count > b.summary.file_count;
                     const auto da = member_depth(a), db = member_depth(b);
                     if (da != db) return da < db;
                     return compare_paths(a.folders.front(), b.folders.front()) < 0;
                   });
  std::vector<std::filesystem::path> kept;
  std::vector<DuplicateFileGroup> directory_groups;
  for (auto& group : folder_groups) {
    auto& list = group.folders;
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return compare_paths(a, b) < 0; });
    // Path order from the sort lets unique drop repeated paths.
    list.erase(std::unique(list.begin(), list.end(),
                           [](const auto& a, const auto& b) { return compare_paths(a, b) == 0; }),
               list.end());
    // A folder inside or containing one already kept is dropped. Example: after /r/x and /r/y are
    // kept, a later group of /r/x/sub and /r/y/sub loses both and is skipped.
    std::erase_if(list, [&](const std::filesystem::path& folder) {
      return inside_any(folder, kept) || std::any_of(kept.begin(), kept.end(), [&](const auto& k) {
               return support::is_same_or_within(k, folder);
             });
    });
    if (list.size() < 2) continue;
    // Each kept folder stands for file_count member files, so three folders of 4 files add 12.
    out.aggregated_file_entries = saturating_add(
        out.aggregated_file_entries, saturating_mul(list.size(), group.summary.file_count));
    kept.insert(kept.end(), list.begin(), list.end());
    DuplicateFileGroup built;
    built.hash = folder_hash_text(group.summary);
    // The id is the first 26 characters of the hash text: "directory:" followed by 16 hexadecimal
    // digits.
    built.id = built.hash.substr(0, 26);
    built.kind = DuplicateEntryKind::Directory;
    built.bytesPerFile = group.summary.bytes;
    built.fileCountPerEntry = group.summary.file_count;
    // One copy stays and the rest can be freed, so 3 folders of 10 MB reclaim 20 MB.
    built.reclaimableBytes = saturating_mul(group.summary.bytes, list.size() - 1);
    for (const auto& folder : list)
      built.entries.push_back(directory_group_entry(folder, group.summary.bytes));
    directory_groups.push_back(std::move(built));
  }
  for (auto& group : file_groups) {
    // Entries are matched by nativePath. A group left with fewer than two entries is dropped, and
    // reclaimableBytes is recomputed for those that remain.
    std::erase_if(group.entries, [&](const DuplicateFileEntry& entry) {
      return inside_any(entry.nativePath, kept);
    });
    if (group.entries.size() < 2) continue;
    group.reclaimableBytes = saturating_mul(group.bytesPerFile, group.entries.size() - 1);
    out.groups.push_back(std::move(group));
  }
  out.directory_groups = directory_groups.size();
  for (auto& group : directory_groups)
    out.groups.push_back(std::move(group));
  // File and folder groups are ordered together.
  sort_result_groups(out.groups);
  return out;
}

} // namespace quillvane_core::storage::duplicates
