#pragma once
// The protected-location check of a walk that asks it of every entry.
//
// Threading: a check belongs to one thread.
#include "platform/contracts/types.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace quillvane_platform::contracts {

// `classify_protected_path` of the entries of one folder, for walks that ask it
// of every entry: the folder's part is worked out once, so below the third
// component an entry costs a look at its own name alone.
class ProtectedEntryCheck {
public:
  ProtectedEntryCheck(std::string_view folder, std::filesystem::path reference_root,
                      ProtectionLevel level);
  // The verdict on `<folder>/<name>`.
  bool is_protected(std::string_view name) const;
  const std::string& folder() const { return folder_; }

private:
  std::string folder_;
  std::filesystem::path reference_root_;
  ProtectionLevel level_;
  bool deep_ = false; // three components or more: the folder decides for its entries
  bool folder_protected_ = false;
};

} // namespace quillvane_platform::contracts
