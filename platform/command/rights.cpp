/*
 * Decides whose rights an outside program gets from the owner and mode of its canonical path and
 * of every folder above it. examine resolves and inspects the path, rights_for_program_as applies
 * the rule to that result, and drop_to turns a uid into the rights read from the account database;
 * a refusal is logged by its word.
 */
#include "platform/command/rights.hpp"

#include "platform/linux/known_directories.hpp"
#include "platform/support/logging.hpp"

#include <cstdlib>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillvane_platform::command {

namespace {
// Declared ahead because drop_to uses it above its definition.
std::optional<RunAs> account_rights(uid_t uid);
} // namespace

namespace fs = std::filesystem;

namespace {

const logging::Logger& log() {
  static const logging::Logger kLogger("quillvane_platform::command::rights");
  return kLogger;
}

std::optional<fs::path> canonical_of(const fs::path& path) {
  // Relative paths give none, as does a path that cannot be resolved; examine reports either as
  // Unreadable.
  if (!path.is_absolute()) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

// Another user may replace what the folder holds: group or other write, unless
// the sticky bit keeps others from renaming or removing entries they do not own.
bool open_to_others(const struct stat& st) {
  // Example: /tmp at mode 1777 is sticky, so false; a file or folder at 0775 gives true.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
  return !S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) == 0;
}

bool inside(const fs::path& path, const fs::path& folder) {
  // /p relative to /p is ".", so the folder itself counts as inside; /q relative to /p is "../q",
  // which is outside.
  const auto relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

bool inside_wine_prefix(const fs::path& canonical) {
  const auto prefix = linux_host::wine_prefix();
  if (!prefix) return false;
  // The prefix is resolved too, so both sides are canonical before the lexical test.
  const auto resolved = canonical_of(*prefix);
  return resolved && inside(canonical, *resolved);
}

struct Examined {
  fs::path canonical;
  uid_t owner = 0;
  bool trusted = false;
};

std::expected<Examined, RightsRefusal> examine(const fs::path& program) {
  const auto canonical = canonical_of(program);
  if (!canonical) return std::unexpected(RightsRefusal::Unreadable);
  struct stat file {};
  if (::lstat(canonical->c_str(), &file) != 0) return std::unexpected(RightsRefusal::Unreadable);
  Examined examined{*canonical, file.st_uid, file.st_uid == 0 && !open_to_others(file)};
  // Climbs only while trusted holds: for /usr/bin/tool it checks /usr/bin, /usr and /, and reads
  // no folder above the first one that fails.
  for (fs::path folder = canonical->parent_path(); examined.trusted;
       folder = folder.parent_path()) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(RightsRefusal::Unreadable);
    examined.trusted = st.st_uid == 0 && !open_to_others(st);
    // The root's parent is the root itself, so the climb ends here.
    if (folder == folder.root_path()) break;
  }
  return examined;
}

ProgramRights drop_to(uid_t uid) {
  auto rights = account_rights(uid);
  // An owner without an account entry is refused rather than run.
  if (!rights) return std::unexpected(RightsRefusal::OwnerWithoutAccount);
  return std::optional<RunAs>{std::move(*rights)};
}

std::string_view rights_refusal_word(RightsRefusal refusal) {
  switch (refusal) {
  case RightsRefusal::Unreadable: return "unreadable";
  case RightsRefusal::RootProgramExposed: return "rootProgramExposed";
  case RightsRefusal::OwnerWithoutAccount: return "ownerWithoutAccount";
  case RightsRefusal::OwnerMismatch: return "ownerMismatch";
  case RightsRefusal::InsideWinePrefix: return "insideWinePrefix";
  }
  return "unreadable";
}
} // namespace

bool trusted_by_root(const fs::path& path) {
  const auto examined = examine(path);
  return examined && examined->trusted;
}

namespace {
// The rights of an account: its uid, primary group and supplementary groups;
// none when the uid has no account.
std::optional<RunAs> account_rights(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  RunAs rights{uid, entry.pw_gid, {}};
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // On failure getgrouplist sets count to the number needed; a second failure leaves only the
  // primary gid.
  if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<std::size_t>(count));
  rights.groups = std::move(groups);
  return rights;
}
} // namespace

ProgramRights rights_for_program(const fs::path& program) {
  return rights_for_program_as(program, 0);
}

ProgramRights rights_for_program_as(const fs::path& program, uid_t user) {
  const auto examined = examine(program);
  if (!examined) return std::unexpected(examined.error());
  // Checked before the root test, so this refusal holds even without root.
  if (inside_wine_prefix(examined->canonical)) {
    return std::unexpected(RightsRefusal::InsideWinePrefix);
  }
  if (::geteuid() != 0) return std::optional<RunAs>{};
  if (user != 0) {
    // A required user may run a file that the trusted flag accepts, or one that user owns.
    if (!examined->trusted && examined->owner != user) {
      return std::unexpected(RightsRefusal::OwnerMismatch);
    }
    return drop_to(user);
  }
  if (examined->trusted) return std::optional<RunAs>{};
  // Dropping to a root owner would still be root, so an exposed root program is refused.
  if (examined->owner == 0) return std::unexpected(RightsRefusal::RootProgramExposed);
  return drop_to(examined->owner);
}

void log_rights_refusal(std::string_view command_id, RightsRefusal refusal) {
  log().warn(logging::LogLine("outside_program_refused")
                 .field("command_id", command_id)
                 .field("reason", rights_refusal_word(refusal)));
}

} // namespace quillvane_platform::command
