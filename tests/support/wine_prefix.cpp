/*
 * Gives each test its own Wine prefix by copying a small part of a template prefix that is built
 * once, linking the rest in, and drives Wine and its server as child processes. create builds the
 * template if needed, fills the folder named by $WINEPREFIX and starts a lasting server. run_wine
 * and reg_add run commands against it, restarting the server if flush stopped it. flush kills the
 * server and waits for it to exit; the destructor calls it for the object that still owns the
 * prefix.
 */
#include "tests/support/wine_prefix.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace quillvane_test {

namespace fs = std::filesystem;

namespace {

fs::path template_folder() {
  return fs::path(QUILLVANE_TEST_BINARY_DIR) / "tests" / "wine-prefix";
}

std::optional<fs::path> wine_program() {
  // The first executable candidate is used; it must be an absolute path because run passes it to
  // execv, which does not search PATH.
  for (const char* candidate : {"/usr/bin/wine64", "/usr/bin/wine", "/usr/lib/wine/wine64"}) {
    if (::access(candidate, X_OK) == 0) return fs::path(candidate);
  }
  return std::nullopt;
}

fs::path wineserver_program(const fs::path& wine) {
  std::error_code error;
  // Resolving the link finds wineserver beside the real binary; if resolution fails, the given
  // path's folder is used, and /usr/bin/wineserver is the last resort.
  const auto resolved = fs::canonical(wine, error);
  const auto sibling = (error ? wine : resolved).parent_path() / "wineserver";
  return ::access(sibling.c_str(), X_OK) == 0 ? sibling : fs::path("/usr/bin/wineserver");
}

// Runs a program with the prefix's environment; answers its exit status and output.
// A server that Wine starts on its own would inherit the output pipe and hold
// it open for as long as it lingers; the prefix's server is therefore started
// beforehand without the pipe (`capture` false).
std::optional<std::string> run(const fs::path& prefix, const std::vector<std::string>& argv,
                               int* status_out, bool capture = true) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(capture ? pipe_fds[1] : null_fd, 1);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 2);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::setenv("WINEPREFIX", prefix.c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d", 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // args[0] must be the program's full path; the strings live in the child's copy of argv until
    // execv replaces the process.
    std::vector<char*> args;
    for (const auto& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  // Reads until end of file, which comes only after every holder of the write end has closed it;
  // EINTR retries, and any other error keeps what was already read.
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Retries on EINTR so the child is reaped and status holds its real exit state.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (status_out != nullptr) *status_out = status;
  return output;
}

bool ensure_template() {
  // The marker file decides; without it, the script runs with its output discarded, and the marker
  // is checked again, so an exit of 0 without the marker still fails.
  if (fs::exists(template_folder() / ".quillvane-ready")) return true;
  const std::string script =
      std::string(QUILLVANE_SOURCE_DIR) + "/tests/support/make_wine_prefix.sh";
  const std::string command =
      "'" + script + "' '" + template_folder().string() + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 && fs::exists(template_folder() / ".quillvane-ready");
}

} // namespace

std::optional<WinePrefix> WinePrefix::create() {
  if (!wine_program() || !ensure_template()) return std::nullopt;
  const char* variable = std::getenv("WINEPREFIX");
  // Without WINEPREFIX there is nowhere to put the copy, so this answers none, the same as when
  // Wine is missing.
  if (variable == nullptr) return std::nullopt;
  const fs::path prefix(variable);
  const fs::path source = template_folder();
  fs::create_directories(prefix / "dosdevices");
  for (const char* file : {"system.reg", "user.reg", "userdef.reg", ".update-timestamp"}) {
    fs::copy_file(source / file, prefix / file, fs::copy_options::overwrite_existing);
  }
  fs::create_directories(prefix / "drive_c" / "ProgramData");
  fs::create_directories(prefix / "drive_c" / "Program Files");
  fs::create_directories(prefix / "drive_c" / "Program Files (x86)");
  // The users folder is copied (it is small), the Windows folder linked.
  fs::copy(source / "drive_c" / "users", prefix / "drive_c" / "users",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // Windows is a symlink into the template, so writes through it change the template that every
  // test shares.
  fs::create_directory_symlink(source / "drive_c" / "windows", prefix / "drive_c" / "windows");
  fs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
  fs::create_directory_symlink("/", prefix / "dosdevices" / "z:");
  WinePrefix made(prefix);
  made.start_server();
  return made;
}

// Only the moved-to object keeps active_, so a single destructor flushes the server.
WinePrefix::WinePrefix(WinePrefix&& other) noexcept
    : path_(std::move(other.path_)), active_(other.active_) {
  other.active_ = false;
}

WinePrefix::~WinePrefix() {
  if (active_) flush();
}

std::optional<std::string> WinePrefix::run_wine(const std::vector<std::string>& arguments) {
  const auto wine = wine_program();
  if (!wine) return std::nullopt;
  if (!server_running_) start_server();
  std::vector<std::string> argv{wine->string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  int status = 0;
  auto output = run(path_, argv, &status);
  // A failed pipe or fork, a signal, or a nonzero exit all give none; e.g. reg exiting with 1
  // gives none even if it printed output.
  if (!output || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

bool WinePrefix::reg_add(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"reg", "add"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.emplace_back("/f");
  // `reg add /f` is idempotent; on a loaded machine Wine now and then fails to
  // reach the prefix's server in time, which says nothing about the code under test.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (run_wine(argv)) return true;
  }
  return false;
}

void WinePrefix::start_server() {
  const auto wine = wine_program();
  if (!wine) return;
  int status = 0;
  // "-p" keeps the server running; capture is false, so its standard output goes to /dev/null and
  // never holds the pipe that later run calls read to end of file.
  run(path_, {wineserver_program(*wine).string(), "-p"}, &status, false);
  server_running_ = true;
}

void WinePrefix::flush() {
  const auto wine = wine_program();
  if (!wine) return;
  int status = 0;
  // "-k" kills the server, and "-w" then waits until it is gone, so the registry files are written
  // before flush returns.
  run(path_, {wineserver_program(*wine).string(), "-k"}, &status);
  run(path_, {wineserver_program(*wine).string(), "-w"}, &status);
  server_running_ = false;
}

} // namespace quillvane_test
