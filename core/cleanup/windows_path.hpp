#pragma once
// The Windows path grammar as pure text functions: how the rule engine's
// component comparison reads a Windows path (a drive, a share, the verbatim
// and device prefixes, both slashes). The engine itself runs on POSIX paths;
// these serve Windows path text that arrives from Windows data and keep the
// grammar's normalised form in one place.
//
// Threading: pure functions.
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_core::cleanup::windows_path {

enum class ComponentKind { Prefix, RootDir, CurDir, ParentDir, Normal };

struct Component {
  ComponentKind kind = ComponentKind::Normal;
  std::string text; // as written (the prefix whole, "\\" for the root)

  friend bool operator==(const Component&, const Component&) = default;
};

// Repeated separators count as one; "." is kept only at the very start of a
// relative path. In a verbatim path (\\?\...) only the backslash separates.
std::vector<Component> components(std::string_view path);
// Each component's normalised text: "/" becomes "\", ASCII letters lower case,
// "\\?\UNC\" becomes "\\" and another leading "\\?\" is dropped; the root is "".
std::vector<std::string> normalized_components(std::string_view path);
// The normalised texts joined with "/": "c:/" for C:\.
std::string path_key(std::string_view path);
bool paths_equal(std::string_view a, std::string_view b);
// A drive with a separator, a share, or a verbatim or device path.
bool is_absolute(std::string_view path);

} // namespace quillvane_core::cleanup::windows_path
