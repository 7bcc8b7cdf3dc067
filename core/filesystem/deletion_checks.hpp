#pragma once
// Safety checks of the deletions that start from something the user picked in
// a result list: an entry of a folder analysis, or a file chosen among the
// large files or the duplicate copies. Each opens the item first (pinning its
// identity and refusing links), validates the path twice, refuses protected
// locations, and deletes through the permanent deletion.
//
// Threading: the caller's thread; no lock. Callers run these inside their
// permanent_delete operation, one item at a time.
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/permanent_delete.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillvane_core::filesystem {

// An entry as the analysis result showed it.
struct AnalysisEntryDeletionRequest {
  std::filesystem::path analysisRoot;
  std::filesystem::path entryPath;
  std::uint64_t expectedBytes = 0;
  std::uint64_t expectedFileCount = 0;
  bool expectedDirectory = false;
  // What the listing read: an item now at the path with another identity, or
  // a file of another size, is not the one the user saw.
  std::optional<FileIdentity> expectedIdentity;
};

struct AnalysisEntryDeletionResult {
  std::filesystem::path canonicalPath;
  std::filesystem::path entryPath;
  std::uint64_t releasedBytes = 0;
  std::uint64_t affectedItemCount = 0;
};

// A file with the size and modification time the user saw.
struct PermanentDeleteCandidate {
  std::string path;
  std::uint64_t expectedBytes = 0;
  std::optional<std::uint64_t> expectedModifiedAtMs;
  // The time as the program's own scan read it; when given it is compared
  // instead of the milliseconds, which do not exist before 1970.
  std::optional<ModifiedTime> expectedModifiedTime;
  // Known only from the program's own scan. When given, a file now at the
  // path with another identity, or whose status changed (a rewrite that puts
  // the old size and modification time back), is refused.
  std::optional<FileIdentity> expectedIdentity;
  std::optional<ModifiedTime> expectedChangedTime;
};

struct RequestedFileDeletionResult {
  std::filesystem::path canonicalPath;
  std::uint64_t releasedBytes = 0; // the size read when the file was opened
};

// How a request names an entry of a stored result. The result shows each path
// as text (`path`), a name that is not UTF-8 with U+FFFD, so several entries
// can show one text; each entry also keeps its own bytes (`nativePath`). A text
// names an entry only when that entry is the only one showing it and its bytes
// are the text: otherwise the request could mean another file than the one it
// reaches, and it is refused.
enum class EntryNaming : std::uint8_t { Unknown, Inexact };

inline constexpr std::string_view kInexactEntryName =
    "the selected name does not identify exactly one item; another item shows the same "
    "name or the name is not valid text";

// The entries of one result by the texts they answer to. The entries must
// outlive it, unchanged.
template <class Entry> class NamedEntries {
public:
  void add(const Entry& entry) {
    note(entry.path, entry);
    if (entry.nativePath != entry.path) note(entry.nativePath, entry);
  }
  std::expected<const Entry*, EntryNaming> find(std::string_view text) const {
    const auto found = by_text_.find(text);
    if (found == by_text_.end()) return std::unexpected(EntryNaming::Unknown);
    if (found->second.count != 1 || found->second.entry->nativePath != text)
      return std::unexpected(EntryNaming::Inexact);
    return found->second.entry;
  }

private:
  struct Slot {
    const Entry* entry = nullptr;
    std::size_t count = 0;
  };
  void note(std::string_view text, const Entry& entry) {
    Slot& slot = by_text_[text];
    slot.entry = &entry;
    ++slot.count;
  }
  std::unordered_map<std::string_view, Slot> by_text_;
};

template <class Entries> auto named_entries(const Entries& entries) {
  NamedEntries<typename Entries::value_type> names;
  for (const auto& entry : entries)
    names.add(entry);
  return names;
}

// Test seam: called after every check has passed, just before the deletion.
struct DeletionCheckHooks {
  std::function<void(const std::filesystem::path& path)> before_delete;
  PermanentDeleteHooks deletion;
};

// A direct child of the analysed folder, of the kind it was shown as, the item
// the listing read (identity, and size for a file), outside every protected
// location and not an ancestor of one.
PermanentDeleteResult<AnalysisEntryDeletionResult>
validate_analysis_entry_for_deletion(const AnalysisEntryDeletionRequest& request,
                                     const DeletionCheckHooks& hooks = {});

// A regular file whose size and modification time (and, when known, identity
// and status-change time) are still those listed.
PermanentDeleteResult<RequestedFileDeletionResult>
delete_requested_file_permanently(const PermanentDeleteCandidate& candidate,
                                  const DeletionCheckHooks& hooks = {});

} // namespace quillvane_core::filesystem
