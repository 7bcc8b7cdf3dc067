#pragma once
// Whose rights an outside program runs with. One rule for every program this
// process starts (tools on PATH, Wine, uninstallers, icon tools):
//
// - Without root, a program runs with this process's own rights.
// - As root, a program runs with root's rights only when it and every folder
//   above it (its canonical path) are owned by root and writable by no one
//   else: no group or other write bit, except a folder with the sticky bit
//   (such as /tmp), where nobody else may rename or remove root's entries.
// - Otherwise it runs as the owner of its file, with uid, gid and the owner's
//   supplementary groups dropped in the child; a program that must run as a
//   given user (a program of the user's Wine prefix runs as the prefix's
//   owner) runs as that user when the file is trusted or that user owns it.
// - Anything else is refused: a root-owned program below a folder that
//   another user may change, a file whose owner has no account, a program
//   owned by someone other than the user it must run as, and every file
//   inside the Wine prefix, which is never executed natively.
//
// Threading: stateless; any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quillvane_platform::command {

// The rights a program is started with, in place of this process's.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups; // supplementary groups
  friend bool operator==(const RunAs&, const RunAs&) = default;
};

enum class RightsRefusal : std::uint8_t {
  Unreadable = 0,         // the program or a folder above it cannot be examined
  RootProgramExposed = 1, // owned by root below a folder that someone else may change
  OwnerWithoutAccount = 2,
  OwnerMismatch = 3, // neither trusted nor owned by the user it must run as
  InsideWinePrefix = 4,
};

// None: the program runs with this process's rights.
using ProgramRights = std::expected<std::optional<RunAs>, RightsRefusal>;

// The rule for a program run as whoever the rule picks.
ProgramRights rights_for_program(const std::filesystem::path& program);

// The rule for a program that must run as `user` (the Wine prefix's owner).
// `user` 0 is the same as rights_for_program.
ProgramRights rights_for_program_as(const std::filesystem::path& program, uid_t user);

// True when root may run the file with its own rights: the file and every
// folder above its canonical path belong to root and no one else may change them.
bool trusted_by_root(const std::filesystem::path& path);

// Logs one refusal line ("outside_program_refused") for `command_id`.
void log_rights_refusal(std::string_view command_id, RightsRefusal refusal);

} // namespace quillvane_platform::command
