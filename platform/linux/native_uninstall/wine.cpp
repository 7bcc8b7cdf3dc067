/*
 * Finds Wine and its server, works out whose rights and which environment a prefix program runs
 * with, and waits for the prefix's Wine server to end. prefix_session ties these together: it
 * needs a Wine program and an existing prefix folder, then logged_in_user_session reads the
 * prefix's owner when this process is root and builds the environment for that user.
 * wait_for_wine_server runs "wineserver -w" with the same rights and environment, asking the
 * caller's test at intervals while it waits. is_wine_background_process picks out the prefix's
 * service processes by the program name in /proc/<pid>/cmdline.
 */
#include "platform/linux/native_uninstall/wine.hpp"

#include "platform/linux/inventory/package_locations.hpp"
#include "platform/linux/known_directories.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/fd_io.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// environ is walked directly, so kept variables are copied verbatim, name and value.
extern char** environ;

namespace quillvane_platform::linux_host::native_uninstall {

namespace fs = std::filesystem;
using contracts::failure;
using contracts::NativeUninstallFailureKind;

namespace {

// Kept from this process's environment; XDG_* variables are kept as well.
constexpr std::array<std::string_view, 12> kKeptVariables{
    "PATH",     "HOME",   "USER",    "LOGNAME",         "LANG",       "LC_ALL",
    "LC_CTYPE", "TMPDIR", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "WINEDLLOVERRIDES"};
// Not handed to another user: they name this process's own private places.
constexpr std::array<std::string_view, 5> kPrivateVariables{"HOME", "USER", "LOGNAME", "TMPDIR",
                                                            "XAUTHORITY"};

// stat follows links, so a link to an executable regular file counts; access tests with this
// process's real IDs.
bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Example: "LANG=C.UTF-8" gives "LANG"; an entry without '=' is its own name.
std::string_view name_of(std::string_view entry) {
  const auto equals = entry.find('=');
  return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

struct Account {
  std::string name;
  std::string home;
  gid_t gid = 0;
};

// Uses a fixed 16 KiB buffer; when the entry does not fit, or there is no entry for uid, no
// account is returned.
std::optional<Account> account_of(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return Account{entry.pw_name, entry.pw_dir, entry.pw_gid};
}

// Starts with the owner's uid, the folder's group and no supplementary groups; a readable account
// replaces the group with its primary group and adds its supplementary groups.
RunAs rights_of(uid_t uid, gid_t folder_gid) {
  RunAs run_as{uid, folder_gid, {}};
  const auto account = account_of(uid);
  if (!account) return run_as;
  run_as.gid = account->gid;
  // With 32 slots too few, getgrouplist returns -1 and sets count to the size it needs; the second
  // call uses that size, and if that also fails count becomes 0, leaving no supplementary groups.
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(account->name.c_str(), account->gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(account->name.c_str(), account->gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<std::size_t>(count));
  run_as.groups = std::move(groups);
  return run_as;
}

contracts::NativeResult<std::optional<RunAs>> rights_for_prefix(const fs::path& prefix) {
  // Not root: there are no rights to drop, so the program runs as this process.
  if (::geteuid() != 0) return std::optional<RunAs>{};
  struct stat st {};
  // The errno from stat becomes the failure code; a prefix that is not a folder gives ENOTDIR.
  if (::stat(prefix.c_str(), &st) != 0) {
    return std::unexpected(
        failure(NativeUninstallFailureKind::NativeFailure, static_cast<std::uint32_t>(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(failure(NativeUninstallFailureKind::NativeFailure, ENOTDIR));
  }
  // A root-owned prefix runs as root too, so no rights are dropped.
  if (st.st_uid == 0) return std::optional<RunAs>{};
  return std::optional<RunAs>{rights_of(st.st_uid, st.st_gid)};
}

// Names as they follow c:\windows\system32\, compared after ASCII lower-casing.
constexpr std::array<std::string_view, 6> kWineServices{
    "services.exe", "winedevice.exe", "plugplay.exe", "svchost.exe", "rpcss.exe", "explorer.exe"};

std::string program_name_of(pid_t pid) {
  // cmdline holds NUL-separated arguments and only the first is kept; an unreadable or vanished
  // process gives an empty name, which matches neither test below.
  const auto cmdline = support::fd_io::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline) return {};
  return cmdline->substr(0, cmdline->find('\0'));
}

} // namespace

bool is_wine_background_process(pid_t pid) {
  const std::string program = support::ascii_lower(program_name_of(pid));
  // Either separator counts. Example: "/usr/lib/wine/wineserver64" gives "wineserver64", which
  // starts with "wineserver" and counts.
  const auto slash = program.find_last_of("\\/");
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(program)
                                    : std::string_view(program).substr(slash + 1);
  if (name.starts_with("wineserver")) return true;
  constexpr std::string_view kSystemFolder = R"(c:\windows\system32\)";
  // A service counts only with the full system32 prefix and the exact name after it:
  // "c:\windows\system32\services.exe" matches, "c:\windows\system32\sub\services.exe" does not.
  if (!program.starts_with(kSystemFolder)) return false;
  return std::ranges::find(kWineServices, program.substr(kSystemFolder.size())) !=
         kWineServices.end();
}

std::optional<fs::path> wine_program() {
  // PATH is searched first, wine before wine64; the fixed locations are fallbacks tested for an
  // executable regular file.
  for (const char* name : {"wine", "wine64"}) {
    if (auto found = inventory::find_program_on_path(name)) return found;
  }
  for (const char* candidate : {"/usr/lib/wine/wine64", "/usr/lib/wine/wine"}) {
    if (is_executable_file(candidate)) return fs::path(candidate);
  }
  return std::nullopt;
}

std::optional<fs::path> wineserver_program(const fs::path& wine) {
  std::error_code error;
  // Links are followed first, so a wine on PATH that links into Wine's own folder finds the
  // wineserver there; a failed resolve uses the given path's folder.
  const auto resolved = fs::canonical(wine, error);
  const auto sibling = (error ? wine : resolved).parent_path() / "wineserver";
  if (is_executable_file(sibling)) return sibling;
  return inventory::find_program_on_path("wineserver");
}

std::vector<std::string> prefix_environment(const fs::path& prefix,
                                            const std::optional<RunAs>& run_as) {
  std::vector<std::string> environment;
  // Read only when rights are dropped; it supplies HOME, USER and LOGNAME of the user the program
  // runs as.
  const std::optional<Account> account =
      run_as ? account_of(run_as->uid) : std::optional<Account>{};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto name = name_of(text);
    // XDG_* variables pass only when no rights are dropped; with rights dropped the private names
    // are skipped as well, and the owner's values are appended below if the account was readable.
    const bool kept = std::ranges::find(kKeptVariables, name) != kKeptVariables.end() ||
                      (name.starts_with("XDG_") && !run_as);
    if (!kept) continue;
    if (run_as && std::ranges::find(kPrivateVariables, name) != kPrivateVariables.end()) continue;
    environment.emplace_back(text);
  }
  if (account) {
    environment.push_back("HOME=" + account->home);
    environment.push_back("USER=" + account->name);
    environment.push_back("LOGNAME=" + account->name);
  }
  // WINEPREFIX and WINEDEBUG are not in the kept list, so they are set only here.
  environment.push_back("WINEPREFIX=" + prefix.string());
  environment.emplace_back("WINEDEBUG=-all");
  return environment;
}

contracts::NativeResult<UserSession> logged_in_user_session() {
  const auto prefix = wine_prefix();
  // No prefix path at all reports ENOENT.
  if (!prefix) return std::unexpected(failure(NativeUninstallFailureKind::NativeFailure, ENOENT));
  auto rights = rights_for_prefix(*prefix);
  if (!rights) return std::unexpected(rights.error());
  UserSession session;
  // An empty optional from rights_for_prefix means this process keeps its own rights.
  session.rights_dropped = rights->has_value();
  session.run_as = *rights;
  session.environment = prefix_environment(*prefix, session.run_as);
  return session;
}

contracts::NativeResult<PrefixSession> prefix_session() {
  // Order: no Wine is Unsupported before the prefix is looked at; a missing prefix folder is
  // ENOENT before the owner is read.
  auto wine = wine_program();
  if (!wine) return std::unexpected(failure(NativeUninstallFailureKind::Unsupported));
  const auto prefix = wine_prefix();
  std::error_code error;
  if (!prefix || !fs::is_directory(*prefix, error)) {
    return std::unexpected(failure(NativeUninstallFailureKind::NativeFailure, ENOENT));
  }
  auto user = logged_in_user_session();
  if (!user) return std::unexpected(user.error());
  return PrefixSession{*prefix, std::move(*wine), std::move(*user)};
}

bool wait_for_wine_server(const PrefixSession& session, std::chrono::milliseconds bound,
                          const std::function<bool()>& settled) {
  const auto server = wineserver_program(session.wine);
  // Without a wineserver there is nothing to wait for: the answer is the caller's test asked once,
  // or false with no test.
  if (!server) return settled && settled();
  auto last_check = std::chrono::steady_clock::now();
  // Asks the caller's test at most once per 500 ms of steady-clock time; last_check starts before
  // the launch, so the first real ask comes at least half a second in.
  const auto check = [&] {
    if (!settled) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check < std::chrono::milliseconds(500)) return false;
    last_check = now;
    return settled();
  };
  // "wineserver -w" runs until the server ends; it gets the session's rights and environment so it
  // reaches that user's server.
  const auto result = run_and_wait_for_tree(
      {{server->string(), "-w"}, session.user.environment, session.user.run_as}, check, bound);
  // Ended: the server exited within bound.
  if (result.end == TreeWaitEnd::Ended) return true;
  if (result.holder > 0) {
    // Only a waiter of our own: the server itself is not its child.
    ::kill(-result.holder, SIGKILL);
    while (::waitpid(result.holder, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // Cancelled is the caller's test holding true; any other end, such as the bound running out,
  // answers false.
  return result.end == TreeWaitEnd::Cancelled;
}

} // namespace quillvane_platform::linux_host::native_uninstall
