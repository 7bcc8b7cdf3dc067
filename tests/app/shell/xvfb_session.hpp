#pragma once
// A private X server for one test, and the real program started on it in the
// test's sandbox. Xvfb picks a free display itself (-displayfd). Both are
// stopped when the objects go away; the program first with SIGTERM, as a
// user's session would, then with SIGKILL if it does not end.
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quillvane_test {

// Polls `condition` every 100 ms until it holds or the generous ceiling passes.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::seconds ceiling = std::chrono::seconds(90)) {
  const auto end = std::chrono::steady_clock::now() + ceiling;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args)
    out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// The environment of this process with `extra` ("NAME=value") put over it.
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra,
                                                 const std::vector<std::string>& removed = {}) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra)
      replaced |= x.substr(0, x.find('=')) == name;
    for (const auto& r : removed)
      replaced |= r == name;
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Runs a helper tool to its end and answers its standard output.
inline std::string run_tool(std::vector<std::string> args, const std::string& display) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto env = environment_with({"DISPLAY=" + display});
  auto envp = argv_of(env);
  auto argv = argv_of(args);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(out[0]);
  return text;
}

// Ids of the top-level windows whose role is `role`.
inline std::vector<std::string> windows_with_role(const std::string& display,
                                                  const std::string& role) {
  std::vector<std::string> out;
  const std::string tree = run_tool({"xwininfo", "-root", "-children"}, display);
  static const std::regex kChild(R"(^\s+(0x[0-9a-f]+) )");
  std::istringstream lines(tree);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, kChild)) continue;
    const std::string property = run_tool({"xprop", "-id", m[1], "WM_WINDOW_ROLE"}, display);
    if (property.find("= \"" + role + "\"") != std::string::npos) out.push_back(m[1]);
  }
  return out;
}

class XvfbServer {
public:
  XvfbServer() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> args{"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                  "-screen",   "0",          "1920x1080x24",
                                  "-nolisten", "tcp",        "-noreset"};
    auto argv = argv_of(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
      number.push_back(c);
    ::close(fds[0]);
    EXPECT_FALSE(number.empty()) << "Xvfb did not report a display";
    display_ = ":" + number;
  }
  ~XvfbServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& display() const { return display_; }

private:
  pid_t pid_ = 0;
  std::string display_;
};

// build/quillvane on a display, standard output and error into files of the sandbox.
class DesktopProgram {
public:
  DesktopProgram(const std::string& display, const std::filesystem::path& output_dir,
                 std::vector<std::string> removed_env = {}) {
    std::filesystem::create_directories(output_dir);
    stdout_path_ = output_dir / "stdout.txt";
    stderr_path_ = output_dir / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so that its helper processes can be ended with it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> extra;
    if (!display.empty()) extra.push_back("DISPLAY=" + display);
    auto env = environment_with(extra, removed_env);
    auto envp = argv_of(env);
    std::vector<std::string> args{std::string(QUILLVANE_TEST_BINARY_DIR) + "/quillvane"};
    auto argv = argv_of(args);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~DesktopProgram() {
    if (!exited()) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(30));
    }
    if (pid_ > 0) ::kill(-pid_, SIGKILL); // leftovers of its group
  }
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;

  bool exited() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }
  // The exit status once it ends within the ceiling; -1 for a signal or no end.
  int wait_exit(std::chrono::seconds ceiling = std::chrono::seconds(60)) {
    wait_until([this] { return exited(); }, ceiling);
    if (!status_ || !WIFEXITED(*status_)) return -1;
    return WEXITSTATUS(*status_);
  }
  int terminate() {
    if (!exited()) ::kill(pid_, SIGTERM);
    return wait_exit();
  }
  std::string standard_output() const { return read_text(stdout_path_); }
  std::string standard_error() const { return read_text(stderr_path_); }

private:
  pid_t pid_ = 0;
  std::optional<int> status_;
  std::filesystem::path stdout_path_, stderr_path_;
};

} // namespace quillvane_test
