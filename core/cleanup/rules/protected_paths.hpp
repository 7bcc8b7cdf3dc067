#pragma once
// The ownership check that the rule execution runs on every rule root before it
// deletes anything: a root may not be the user's home folder nor a folder above
// it, may not lie in protected user content below it, and must be a plain,
// UTF-8, normalised path. The name lists are those of protected_names (shared with the rule
// compiler). Components are compared without regard to ASCII case here, so a
// differently cased spelling of a protected folder is protected too.
//
// Threading: the ownership functions are pure; `check_rule_root` reads the
// environment and the disk.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quillvane_core::cleanup::rules {

std::expected<void, std::string> check_root_ownership(const std::filesystem::path& root,
                                                      const std::filesystem::path& home);

struct CatalogRule;

// The folders several users write into (/tmp, /var/tmp and the rules' temporary
// folder), each as given and as resolved: a file there that is not ours is
// never removed by an execution. With `rules_only`, the rules' temporary
// folder alone: the one a scan looks at owners in (/tmp and /var/tmp are never
// rule roots; the guard refuses them).
std::vector<std::filesystem::path> shared_temporary_folders(bool rules_only = false);
// The root (resolved) is one of those folders or lies inside one.
bool is_in_shared_temporary_folder(const std::filesystem::path& canonical_root);

// Every check a declarative rule root passes, shared by the catalog load (which
// withholds a refused root from the scan and the execution) and the execution
// (which asks again just before it deletes below the root): the cleanup-root
// guard and the rule-root checks of `validate_cleanup_root` (with the one
// exception of the Downloads folder for a rule that removes week-old partial
// downloads entry by entry), then the ownership check against the home as given
// and as resolved. `canonical` is the root resolved through links, or none when
// the root does not exist (then only the guard judges it, as written).
std::expected<void, std::string> check_rule_root(const CatalogRule& rule,
                                                 const std::filesystem::path& root,
                                                 const std::filesystem::path* canonical);

} // namespace quillvane_core::cleanup::rules
