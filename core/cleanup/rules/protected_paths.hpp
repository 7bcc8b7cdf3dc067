#pragma once
// The ownership check that the rule execution runs on every rule root before it
// deletes anything: a root may not be the user's home folder, may not lie in
// protected user content below it, and must be a plain, UTF-8, normalised
// path. The name lists are those of protected_names (shared with the rule
// compiler). Components are compared without regard to ASCII case here, so a
// differently cased spelling of a protected folder is protected too.
//
// Threading: pure functions.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quillvane_core::cleanup::rules {

// "" for the root "/", then each name; fails for non-UTF-8 names and for "." or "..".
std::expected<std::vector<std::string>, std::string>
root_path_components(const std::filesystem::path& path);

std::expected<void, std::string> check_root_ownership(const std::filesystem::path& root,
                                                      const std::filesystem::path& home);

} // namespace quillvane_core::cleanup::rules
