/*
 * Exercises the key-value store commands in two ways. One goes over HTTP to a served program whose
 * files sit in the app folder under XDG_CONFIG_HOME; the other calls KeyValueStores directly on a
 * temporary folder. load answers a numeric resource id, which get, set, delete, keys, has and save
 * then pass as rid; save writes the file. The tests cover a restart, two programs saving one file,
 * bad paths, over-deep values and files, files that are not regular, and a lock held elsewhere.
 */
#include "app/components/key_value_store.hpp"
#include "tests/app/served_program.hpp"
#include "tests/support/planted_files.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The served program with a client for the store commands.
class Served : public quillvane_test::ServedProgram {
public:
  // Calls "plugin:store|<command>"; answers the status and the body.
  std::pair<int, std::string> store(const std::string& command, const json& args) {
    // A new client per call. The pipe in the command name "plugin:store|<command>" is
    // percent-encoded as %7C in the URL.
    httplib::Client client("127.0.0.1", port);
    auto res = client.Post("/ipc/plugin:store%7C" + command,
                           httplib::Headers{{"Authorization", "Bearer " + token}}, args.dump(),
                           "application/json");
    // Status 0 marks "no response", which no HTTP status can be.
    if (!res) return {0, ""};
    return {res->status, res->body};
  }
};

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path config_folder() {
  // The folder the served program writes its store files into, as the checks on settings.json
  // below show.
  return fs::path(std::getenv("XDG_CONFIG_HOME")) / "app.quillvane.desktop";
}

TEST(KeyValueStore, ValuesSurviveARestartOfTheBackEnd) {
  const json record = {{"schemaVersion", 1}, {"theme", "dark"}, {"sizes", {1, 2.5, nullptr}}};
  {
    Served program;
    auto [status, rid] =
        program.store("load", {{"path", "settings.json"}, {"options", {{"autoSave", false}}}});
    ASSERT_EQ(status, 200) << rid;
    EXPECT_EQ(program.store("load", {{"path", "settings.json"}}).second, rid);
    const int handle = std::stoi(rid);
    EXPECT_EQ(program.store("get", {{"rid", handle}, {"key", "settings"}}).second, "[null,false]");
    EXPECT_EQ(program.store("set", {{"rid", handle}, {"key", "settings"}, {"value", record}}).first,
              200);
    EXPECT_EQ(program.store("set", {{"rid", handle}, {"key", "gone"}, {"value", 1}}).first, 200);
    // delete answers true only when the key existed, so the second delete answers false.
    EXPECT_EQ(program.store("delete", {{"rid", handle}, {"key", "gone"}}).second, "true");
    EXPECT_EQ(program.store("delete", {{"rid", handle}, {"key", "gone"}}).second, "false");
    EXPECT_EQ(program.store("save", {{"rid", handle}}).first, 200);
    // An unknown rid is refused with 422.
    EXPECT_EQ(program.store("get", {{"rid", 999}, {"key", "settings"}}).first, 422);
  }
  EXPECT_TRUE(fs::is_regular_file(config_folder() / "settings.json"));
  // The save leaves no settings.json.tmp behind.
  EXPECT_FALSE(fs::exists(config_folder() / "settings.json.tmp"));

  Served again;
  auto [status, rid] = again.store("load", {{"path", "settings.json"}});
  ASSERT_EQ(status, 200) << rid;
  auto answer =
      json::parse(again.store("get", {{"rid", std::stoi(rid)}, {"key", "settings"}}).second);
  // The record comes back whole, 2.5 and null included, and keys shows that "gone" stayed deleted.
  EXPECT_EQ(answer, json::array({record, true}));
  EXPECT_EQ(again.store("keys", {{"rid", std::stoi(rid)}}).second, R"(["settings"])");
}

TEST(KeyValueStore, TwoProgramsOnOneConfigFolderKeepEachOthersKeys) {
  fs::create_directories(config_folder());
  quillvane_test::write_file(config_folder() / "shared.json",
                             R"({"old": 0, "dropped": 0, "untouched": 0})");
  Served a;
  Served b;
  // Both load before either saves: each holds the file as it was.
  const int ra = std::stoi(a.store("load", {{"path", "shared.json"}}).second);
  const int rb = std::stoi(b.store("load", {{"path", "shared.json"}}).second);
  ASSERT_EQ(a.store("set", {{"rid", ra}, {"key", "fromA"}, {"value", 1}}).first, 200);
  ASSERT_EQ(a.store("set", {{"rid", ra}, {"key", "old"}, {"value", "A"}}).first, 200);
  ASSERT_EQ(a.store("save", {{"rid", ra}}).first, 200);
  ASSERT_EQ(b.store("set", {{"rid", rb}, {"key", "fromB"}, {"value", 2}}).first, 200);
  ASSERT_EQ(b.store("delete", {{"rid", rb}, {"key", "dropped"}}).first, 200);
  ASSERT_EQ(b.store("save", {{"rid", rb}}).first, 200);
  // The file holds A's new "old", B's removal of "dropped" and both new keys. B's save merged with
  // what A had written rather than replacing it with B's stale copy.
  const json expected = {{"old", "A"}, {"untouched", 0}, {"fromA", 1}, {"fromB", 2}};
  EXPECT_EQ(json::parse(read_text(config_folder() / "shared.json")), expected);
  // After its save, B sees A's keys; A's next save keeps B's deletion.
  EXPECT_EQ(b.store("get", {{"rid", rb}, {"key", "fromA"}}).second, "[1,true]");
  ASSERT_EQ(a.store("set", {{"rid", ra}, {"key", "again"}, {"value", 3}}).first, 200);
  ASSERT_EQ(a.store("save", {{"rid", ra}}).first, 200);
  json after = expected;
  after["again"] = 3;
  // A's second save adds "again" and does not bring back "dropped", which A still held from its
  // first load.
  EXPECT_EQ(json::parse(read_text(config_folder() / "shared.json")), after);
}

TEST(KeyValueStore, RefusesBadFilesAndPathsWithoutHarm) {
  fs::create_directories(config_folder());
  quillvane_test::write_file(config_folder() / "installation.json", "{\"installId\": ");
  fs::create_directories(config_folder() / "folder.json");

  Served program;
  // The cases are truncated JSON, a directory, a relative escape, an absolute path and an empty
  // path; each is refused with 422.
  for (const char* path :
       {"installation.json", "folder.json", "../escape.json", "/tmp/x.json", ""}) {
    auto [status, body] = program.store("load", {{"path", path}});
    EXPECT_EQ(status, 422) << path << " " << body;
  }
  // The corrupt file is left as it was, and the back end still answers.
  EXPECT_EQ(read_text(config_folder() / "installation.json"), "{\"installId\": ");
  // Refusing the escaping path created nothing one level up.
  EXPECT_FALSE(fs::exists(config_folder().parent_path() / "escape.json"));
  auto [status, rid] = program.store("load", {{"path", "other.json"}});
  EXPECT_EQ(status, 200) << rid;
}

} // namespace

namespace {

using quillvane_lib::components::key_value_store::KeyValueStores;
using quillvane_lib::ipc::json::CommandArguments;

// `depth` nested arrays around a zero.
std::string nested_text(std::size_t depth) {
  // Depth 2, for example, gives [[0]].
  return std::string(depth, '[') + "0" + std::string(depth, ']');
}

std::expected<std::string, std::string> run(KeyValueStores& stores, const std::string& command,
                                            json args) {
  // Moved, never copied: a copy of a very deep tree would itself recurse.
  auto result = stores.run(command, CommandArguments(std::move(args)));
  // An empty result means the command is not a store command. Otherwise the command's own success
  // or error text passes through unchanged.
  if (!result) return std::unexpected(std::string("not a store command"));
  return *result;
}

TEST(KeyValueStore, DeepValuesAndOversizedFilesAreRefusedAndTheStoreStaysUsable) {
  const fs::path folder = quillvane_test::make_temp_dir("stores");
  KeyValueStores stores(folder);
  auto rid = run(stores, "load", {{"path", "settings.json"}});
  ASSERT_TRUE(rid.has_value()) << rid.error();
  const int handle = std::stoi(*rid);

  // 256 levels are a value; 100,000 would overflow the stack when written.
  auto set = [&](const std::string& key, std::size_t depth) {
    return run(stores, "set",
               json::parse(fmt::format(R"({{"rid":{},"key":"{}","value":{}}})", handle, key,
                                       nested_text(depth))));
  };
  auto deepest = set("ok", 256);
  EXPECT_TRUE(deepest.has_value()) << deepest.error();
  auto too_deep = set("deep", 100000);
  ASSERT_FALSE(too_deep.has_value());
  // The message names the key and the 256-level limit.
  EXPECT_EQ(too_deep.error(), "the value of `deep` nests deeper than 256 levels");
  ASSERT_TRUE(run(stores, "save", {{"rid", handle}}).has_value());
  // The refused value left no key behind, even after a save.
  EXPECT_EQ(run(stores, "has", {{"rid", handle}, {"key", "deep"}}).value_or(""), "false");

  // Files that a crash loop would otherwise read at every start.
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } files[] = {
      {"deep.json", "{\"a\":" + nested_text(100000) + "}",
       "the store file nests values too deeply"},
      {"huge.json", R"({"a":")" + std::string(17 * 1024 * 1024, 'x') + "\"}",
       "the store file is too large"},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    quillvane_test::write_file(folder / file.name, file.text);
    auto loaded = run(stores, "load", {{"path", file.name}});
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), file.error);
  }
  // A sparse file claiming a terabyte is refused by its size, unread.
  {
    quillvane_test::write_file(folder / "sparse.json", "");
    // The size is set to 1 TiB without writing the data, so the file is sparse.
    fs::resize_file(folder / "sparse.json", 1ull << 40);
    auto loaded = run(stores, "load", {{"path", "sparse.json"}});
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "the store file is too large");
  }
  // The program's own hidden files in the folder are no store.
  for (const char* name : {".window-state.json", ".settings.json.tmp", "."}) {
    auto loaded = run(stores, "load", {{"path", name}});
    ASSERT_FALSE(loaded.has_value()) << name;
    EXPECT_EQ(loaded.error(), std::string("invalid store path ") + name);
  }
  EXPECT_FALSE(fs::exists(folder / ".window-state.json"));
}

TEST(KeyValueStore, WhatIsNotARegularFileIsRefusedWithoutWaitingAndSetAsideBySave) {
  const fs::path folder = quillvane_test::make_temp_dir("stores");
  const fs::path elsewhere = folder / "elsewhere";
  quillvane_test::write_file(elsewhere, R"({"theirs": 1})");
  KeyValueStores stores(folder);
  auto rid = run(stores, "load", {{"path", "settings.json"}});
  ASSERT_TRUE(rid.has_value()) << rid.error();
  const int handle = std::stoi(*rid);
  ASSERT_TRUE(run(stores, "set", {{"rid", handle}, {"key", "ours"}, {"value", 2}}));
  // Each planted kind is loaded under run_bounded. A load that blocked on such a file would exceed
  // the bound and fail the case instead of hanging the test.
  for (const auto& planted : quillvane_test::planted_non_regular_files(elsewhere)) {
    SCOPED_TRACE(planted.name);
    const fs::path file = folder / (std::string(planted.name) + ".json");
    ASSERT_TRUE(planted.plant(file));
    ASSERT_EQ(quillvane_test::run_bounded([&] {
                auto loaded = run(stores, "load", {{"path", file.filename().string()}});
                return !loaded && loaded.error() == "the store file is not a regular file" ? 0 : 1;
              }),
              0);
    // The open store's own file replaced by it: the save sets it aside.
    fs::remove(folder / "settings.json");
    // The planted item replaces the open store's own file. The save then writes a regular file
    // with just "ours" and moves the item to settings.json.quarantine. elsewhere stays unchanged,
    // so nothing was written through it.
    ASSERT_TRUE(planted.plant(folder / "settings.json"));
    auto saved = run(stores, "save", {{"rid", handle}});
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(json::parse(read_text(folder / "settings.json")), json({{"ours", 2}}));
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder / "settings.json.quarantine")));
    EXPECT_EQ(read_text(elsewhere), R"({"theirs": 1})");
    // The quarantine is cleared so the next planted kind starts clean.
    fs::remove_all(folder / "settings.json.quarantine");
  }
}

TEST(KeyValueStore, ASaveWaitsForTheOtherProgramsLockButNotForever) {
  const fs::path folder = quillvane_test::make_temp_dir("stores");
  KeyValueStores stores(folder);
  const int handle = std::stoi(*run(stores, "load", {{"path", "settings.json"}}));
  ASSERT_TRUE(run(stores, "set", {{"rid", handle}, {"key", "k"}, {"value", 1}}));
  // Another program holds the store's lock and never lets go.
  const int fd = ::open((folder / ".settings.json.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // A zeroed flock with l_len 0 locks the whole file from offset 0.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
  // The save gives up with an error instead of waiting forever, and settings.json is never
  // written.
  auto refused = run(stores, "save", {{"rid", handle}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the store file is locked by another program");
  EXPECT_FALSE(fs::exists(folder / "settings.json"));
  ::close(fd);
  // Closing the descriptor released the lock, so the retried save succeeds.
  ASSERT_TRUE(run(stores, "save", {{"rid", handle}}));
  EXPECT_EQ(json::parse(read_text(folder / "settings.json")), json({{"k", 1}}));
}

} // namespace
