/*
 * Runs the real program with --serve as a child, reads its address line for the port and token,
 * and drives plugin:store over HTTP. load answers a numeric handle that get, set, delete, save and
 * keys take as rid. The first test writes through one run and reads back through a second; the
 * second test checks that unusable files and paths get 422 and leave the disk as it was. Served
 * starts the child in its constructor and expects a clean exit 0 after SIGTERM in its destructor.
 */
#include "app/shell/key_value_store.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/support/sandbox.hpp"
#include "tests/support/temp_tree.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The real program with --serve in the test's sandbox.
class Served {
 public:
  Served() {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and the child closes its copy of
    // the read end.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string exe = std::string(QUILLVANE_TEST_BINARY_DIR) + "/quillvane";
    std::vector<char*> argv{exe.data(), const_cast<char*>("--serve"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char c;
    while (::read(out[0], &c, 1) == 1) {
      text.push_back(c);
      // Reading stops at the first complete line carrying the marker; later output stays unread in
      // the pipe.
      if (text.ends_with("\n") && text.find("QUILLVANE_SERVE_URL=") != std::string::npos) break;
    }
    out_ = out[0];
    std::smatch m;
    // Captures the port and the 64-hex-digit token used for every later request.
    static const std::regex line(R"(QUILLVANE_SERVE_URL=http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})\n)");
    EXPECT_TRUE(std::regex_search(text, m, line)) << text;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", std::stoi(m[1]));
    token_ = m[2];
  }
  ~Served() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
    // Exit status 0 after SIGTERM is what the test requires of the program's shutdown.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // Calls "plugin:store|<command>"; answers the status and the body.
  std::pair<int, std::string> store(const std::string& command, const json& args) {
    // %7C is the URL encoding of '|', so the request path is /ipc/plugin:store|<command>.
    auto res = client_->Post("/ipc/plugin:store%7C" + command,
                             httplib::Headers{{"Authorization", "Bearer " + token_}}, args.dump(),
                             "application/json");
    // A status of 0 with an empty body means no HTTP answer came back at all.
    if (!res) return {0, ""};
    return {res->status, res->body};
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  std::unique_ptr<httplib::Client> client_;
  std::string token_;
};

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path config_folder() {
  return fs::path(std::getenv("XDG_CONFIG_HOME")) / "app.quillvane.desktop";
}

TEST(KeyValueStore, ValuesSurviveARestartOfTheBackEnd) {
  const json record = {{"schemaVersion", 1}, {"theme", "dark"}, {"sizes", {1, 2.5, nullptr}}};
  {
    Served program;
    // autoSave is off; the explicit save below comes before the checks that settings.json exists
    // and no settings.json.tmp is left.
    auto [status, rid] = program.store("load", {{"path", "settings.json"}, {"options", {{"autoSave", false}}}});
    ASSERT_EQ(status, 200) << rid;
    // Loading the same path a second time is expected to answer the same handle.
    EXPECT_EQ(program.store("load", {{"path", "settings.json"}}).second, rid);
    const int handle = std::stoi(rid);
    // get answers a pair of value and found flag, so a missing key gives [null,false].
    EXPECT_EQ(program.store("get", {{"rid", handle}, {"key", "settings"}}).second, "[null,false]");
    EXPECT_EQ(program.store("set", {{"rid", handle}, {"key", "settings"}, {"value", record}}).first, 200);
    EXPECT_EQ(program.store("set", {{"rid", handle}, {"key", "gone"}, {"value", 1}}).first, 200);
    EXPECT_EQ(program.store("delete", {{"rid", handle}, {"key", "gone"}}).second, "true");
    // The second delete finds nothing and answers false, not an error.
    EXPECT_EQ(program.store("delete", {{"rid", handle}, {"key", "gone"}}).second, "false");
    EXPECT_EQ(program.store("save", {{"rid", handle}}).first, 200);
    EXPECT_EQ(program.store("get", {{"rid", 999}, {"key", "settings"}}).first, 422);
  }
  EXPECT_TRUE(fs::is_regular_file(config_folder() / "settings.json"));
  EXPECT_FALSE(fs::exists(config_folder() / "settings.json.tmp"));

  Served again;
  auto [status, rid] = again.store("load", {{"path", "settings.json"}});
  ASSERT_EQ(status, 200) << rid;
  auto answer = json::parse(again.store("get", {{"rid", std::stoi(rid)}, {"key", "settings"}}).second);
  // After the restart the value comes back equal, including the nested array with its null, and
  // found is true.
  EXPECT_EQ(answer, json::array({record, true}));
  EXPECT_EQ(again.store("keys", {{"rid", std::stoi(rid)}}).second, R"(["settings"])");
}

TEST(KeyValueStore, RefusesBadFilesAndPathsWithoutHarm) {
  fs::create_directories(config_folder());
  quillvane_test::write_file(config_folder() / "installation.json", "{\"installId\": ");
  fs::create_directories(config_folder() / "folder.json");

  Served program;
  // The cases are, in order, malformed JSON, a directory with a .json name, a path leaving the
  // folder, an absolute path and an empty path.
  for (const char* path : {"installation.json", "folder.json", "../escape.json", "/tmp/x.json", ""}) {
    auto [status, body] = program.store("load", {{"path", path}});
    EXPECT_EQ(status, 422) << path << " " << body;
  }
  // The corrupt file is left as it was, and the back end still answers.
  EXPECT_EQ(read_text(config_folder() / "installation.json"), "{\"installId\": ");
  // The ../ path resolves to the config folder's parent; nothing may be created there.
  EXPECT_FALSE(fs::exists(config_folder().parent_path() / "escape.json"));
  auto [status, rid] = program.store("load", {{"path", "other.json"}});
  EXPECT_EQ(status, 200) << rid;
}

}  // namespace
