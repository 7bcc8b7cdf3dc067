#include "app/components/key_value_store.hpp"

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

#include "tests/app/served_program.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/temp_tree.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The served program with a client for the store commands.
class Served : public quillvane_test::ServedProgram {
 public:
  // Calls "plugin:store|<command>"; answers the status and the body.
  std::pair<int, std::string> store(const std::string& command, const json& args) {
    httplib::Client client("127.0.0.1", port);
    auto res = client.Post("/ipc/plugin:store%7C" + command,
                           httplib::Headers{{"Authorization", "Bearer " + token}}, args.dump(),
                           "application/json");
    if (!res) return {0, ""};
    return {res->status, res->body};
  }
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
    auto [status, rid] = program.store("load", {{"path", "settings.json"}, {"options", {{"autoSave", false}}}});
    ASSERT_EQ(status, 200) << rid;
    EXPECT_EQ(program.store("load", {{"path", "settings.json"}}).second, rid);
    const int handle = std::stoi(rid);
    EXPECT_EQ(program.store("get", {{"rid", handle}, {"key", "settings"}}).second, "[null,false]");
    EXPECT_EQ(program.store("set", {{"rid", handle}, {"key", "settings"}, {"value", record}}).first, 200);
    EXPECT_EQ(program.store("set", {{"rid", handle}, {"key", "gone"}, {"value", 1}}).first, 200);
    EXPECT_EQ(program.store("delete", {{"rid", handle}, {"key", "gone"}}).second, "true");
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
  EXPECT_EQ(answer, json::array({record, true}));
  EXPECT_EQ(again.store("keys", {{"rid", std::stoi(rid)}}).second, R"(["settings"])");
}

TEST(KeyValueStore, RefusesBadFilesAndPathsWithoutHarm) {
  fs::create_directories(config_folder());
  quillvane_test::write_file(config_folder() / "installation.json", "{\"installId\": ");
  fs::create_directories(config_folder() / "folder.json");

  Served program;
  for (const char* path : {"installation.json", "folder.json", "../escape.json", "/tmp/x.json", ""}) {
    auto [status, body] = program.store("load", {{"path", path}});
    EXPECT_EQ(status, 422) << path << " " << body;
  }
  // The corrupt file is left as it was, and the back end still answers.
  EXPECT_EQ(read_text(config_folder() / "installation.json"), "{\"installId\": ");
  EXPECT_FALSE(fs::exists(config_folder().parent_path() / "escape.json"));
  auto [status, rid] = program.store("load", {{"path", "other.json"}});
  EXPECT_EQ(status, 200) << rid;
}

}  // namespace
