#pragma once
// Rules and matchers for the engine tests, built directly as the catalog
// would deliver them.
#include "core/cleanup/rules/declarative_catalog.hpp"
#include "support/sandbox.hpp"
#include "support/unprivileged.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace quillvane_core::cleanup::test {

using rules::CatalogRule;
using rules::EntryMatcher;
using MKind = rules::DeclarativeMatcherSource::Kind;

inline EntryMatcher m_all() {
  return EntryMatcher{};
}
inline EntryMatcher m_values(MKind kind, std::vector<std::string> values) {
  EntryMatcher m;
  m.kind = kind;
  m.values = std::move(values);
  return m;
}
inline EntryMatcher m_number(MKind kind, std::uint64_t n) {
  EntryMatcher m;
  m.kind = kind;
  m.days = m.bytes = m.depth = n;
  return m;
}
inline EntryMatcher m_group(MKind kind, std::vector<EntryMatcher> items) {
  EntryMatcher m;
  m.kind = kind;
  m.items = std::move(items);
  return m;
}
inline EntryMatcher m_not(EntryMatcher item) {
  EntryMatcher m;
  m.kind = MKind::Not;
  m.item = rules::Boxed<EntryMatcher>(std::move(item));
  return m;
}

inline CatalogRule make_rule(std::string id, CleanupRuleCategory category,
                             std::vector<std::filesystem::path> roots,
                             EntryMatcher matcher = m_all()) {
  CatalogRule rule;
  rule.id = std::move(id);
  rule.schema_version = 3;
  rule.rule_version = 1;
  rule.category = category;
  rule.roots = std::move(roots);
  rule.matcher = std::move(matcher);
  rule.lifecycle = rules::SourceLifecycle::Verified;
  rule.evidence = "evidence";
  rule.verified_at = "2026-01-01";
  rules::ApplicabilityProbe probe;
  rule.applicability.push_back(probe);
  return rule;
}

// Runs `work` so that `locked` (a folder below `tree`) cannot be read: as the
// user itself with the folder's permissions taken away, or, as root (who reads
// everything), as "nobody" in a child process, with the folders above made
// passable. The answer travels back by value. `mode` 0700 hides the folder
// from listing; 0744 lets it be listed while its entries cannot be looked at.
template <class T, class F>
T with_unreadable_folder(const std::filesystem::path& tree, const std::filesystem::path& locked,
                         F work, mode_t mode = 0700) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (::geteuid() != 0) {
    ::chmod(locked.c_str(), mode == 0700 ? 0 : 0444);
    T seen = work();
    ::chmod(locked.c_str(), 0700);
    return seen;
  }
  // Only search and read rights are added on the way up: "/tmp" and the
  // machine's other shared folders keep their modes.
  quillvane_test::make_reachable(tree);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
  }
  ::chmod(locked.c_str(), mode);
  // The child takes the operation lock and writes the history in the
  // application's folders.
  const std::filesystem::path app = quillvane_test::sandbox_root() / "app";
  std::filesystem::create_directories(app);
  quillvane_test::make_reachable(app);
  ::chmod(app.c_str(), 0777);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(app))
    ::chmod(entry.path().c_str(), 0777);
  int fds[2];
  if (::pipe(fds) != 0) return T{};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    T seen{};
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) seen = work();
    [[maybe_unused]] auto n = ::write(fds[1], &seen, sizeof seen);
    ::_exit(0);
  }
  ::close(fds[1]);
  T seen{};
  const auto n = ::read(fds[0], &seen, sizeof seen);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (n != static_cast<ssize_t>(sizeof seen)) return T{};
  return seen;
}

} // namespace quillvane_core::cleanup::test
