// The rights rule on real files with real owners: which user a program runs
// as while this process is root, and what is refused.
#include "platform/command/rights.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_tree.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace qc = quillvane_platform::command;
namespace fs = std::filesystem;
using quillvane_test::kUnprivilegedId;

constexpr uid_t kOtherUser = 1; // "daemon": an account that is not the unprivileged one
constexpr uid_t kNoAccount = 4'000'000'000u; // no account has it

fs::path program_owned_by(const fs::path& folder, const char* name, uid_t owner) {
  auto path = folder / name;
  quillvane_test::write_file(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
  EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
  return path;
}

TEST(RightsRule, WhoAProgramRunsAsWhileRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule only drops rights while this process is root";
  const auto folder = quillvane_test::make_temp_dir("rights");
  const auto roots = program_owned_by(folder, "roots", 0);
  const auto users = program_owned_by(folder, "users", kUnprivilegedId);
  const auto others = program_owned_by(folder, "others", kOtherUser);
  const auto orphan = program_owned_by(folder, "orphan", kNoAccount);

  EXPECT_TRUE(qc::trusted_by_root("/bin/sh"));
  EXPECT_TRUE(qc::trusted_by_root(roots));
  const auto as_root = qc::rights_for_program(roots);
  ASSERT_TRUE(as_root);
  EXPECT_FALSE(as_root->has_value()) << "root's own closed file keeps root's rights";

  const auto as_user = qc::rights_for_program(users);
  ASSERT_TRUE(as_user && *as_user);
  EXPECT_EQ((*as_user)->uid, kUnprivilegedId);
  EXPECT_NE((*as_user)->gid, 0u);
  EXPECT_EQ(std::ranges::count((*as_user)->groups, 0u), 0) << "root's group stays behind";

  EXPECT_EQ(qc::rights_for_program(orphan).error(), qc::RightsRefusal::OwnerWithoutAccount);

  // A program that must run as a given user: that user's own file, or root's.
  struct Case {
    fs::path program;
    bool runs;
  };
  for (const auto& c : {Case{users, true}, Case{roots, true}, Case{others, false}}) {
    const auto rights = qc::rights_for_program_as(c.program, kUnprivilegedId);
    if (c.runs) {
      ASSERT_TRUE(rights && *rights) << c.program;
      EXPECT_EQ((*rights)->uid, kUnprivilegedId);
    } else {
      ASSERT_FALSE(rights) << c.program;
      EXPECT_EQ(rights.error(), qc::RightsRefusal::OwnerMismatch);
    }
  }

  // Root's file below a folder its group may change, or a link into such a
  // folder: refused.
  ::chmod(folder.c_str(), 0770);
  EXPECT_FALSE(qc::trusted_by_root(roots));
  EXPECT_EQ(qc::rights_for_program(roots).error(), qc::RightsRefusal::RootProgramExposed);
  const auto closed = quillvane_test::make_temp_dir("closed");
  fs::create_symlink(roots, closed / "link");
  EXPECT_EQ(qc::rights_for_program(closed / "link").error(), qc::RightsRefusal::RootProgramExposed);
  EXPECT_EQ(qc::rights_for_program(closed / "missing").error(), qc::RightsRefusal::Unreadable);
}

} // namespace
