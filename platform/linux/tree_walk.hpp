#pragma once
// The Linux form of the tree walk (platform/contracts/tree_walk.hpp): the
// listing of one folder with the walk's rules, which the single-threaded walk
// and the parallel fast path both use, so the link, mount-point, special-file
// and protected-location rules are applied by this code alone.
//
// A folder is opened with openat(O_DIRECTORY | O_NOFOLLOW) relative to the
// previous hop when its path is longer than one system call takes, and checked
// against the identity it was listed with. Entries come from getdents64 and are
// examined with statx relative to the open folder, without following links.
//
// Threading: a listing belongs to one thread; any number may run at once.
#include "platform/contracts/protected_entry_check.hpp"
#include "platform/contracts/tree_walk.hpp"
#include "platform/error.hpp"
#include "platform/linux/directory_reader.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillvane_platform::linux_host::tree_walk {

using contracts::EntryStatus;
using contracts::WalkEntryClass;

// Which protected locations a listing reports (see `TreeWalkOptions`).
struct ListingRules {
  contracts::ProtectionLevel protection = contracts::ProtectionLevel::Off;
  std::filesystem::path reference_root;
  bool protect_every_entry = true;
  // Entries typed by the listing as other than folders are not examined.
  bool examine_files = true;
};

// One entry of a listed folder with the walk's verdict on it.
struct ListedEntry {
  std::string_view name; // valid until the next call on the listing
  WalkEntryClass entry_class = WalkEntryClass::File;
  EntryStatus status; // unless protected or unreadable
  IoError error;      // an unreadable entry
};

// Paths at least this long are opened in hops, each relative to the previous
// one, so no depth is out of reach of the system's path limit.
inline constexpr std::size_t kHop = 3000;

// "<parent>/<name>", without doubling the separator after "/".
std::string child_path(std::string_view parent, std::string_view name);

class FolderListing {
public:
  explicit FolderListing(ListingRules rules = {});

  // Opens a folder (never following a link in its last component); with an
  // expected identity anything else fails with ESTALE. Answers the folder's own
  // status. Closes the previous folder first.
  std::expected<EntryStatus, IoError> open(const std::string& path, const EntryStatus* expected);
  void close();

  // The next entry, none at the end; an error when the listing breaks off.
  std::expected<std::optional<ListedEntry>, IoError> next();
  // The path of the entry last answered by `next`.
  const std::string& entry_path() const { return entry_path_; }

  // Bytes that getdents64 has returned over the listing's life.
  std::uint64_t returned_bytes() const { return reader_.returned_bytes(); }
  int fd() const { return reader_.fd(); }

private:
  bool is_protected(std::string_view name) const;

  directory_reader::DirectoryReader reader_;
  ListingRules rules_;
  EntryStatus self_;
  std::size_t folder_length_ = 0;
  std::string entry_path_;
  // The protected-location check of the open folder's entries.
  std::optional<contracts::ProtectedEntryCheck> protection_;
};

} // namespace quillvane_platform::linux_host::tree_walk
