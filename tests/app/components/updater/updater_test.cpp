/*
 * Tests the updater against a local HTTPS test server whose routes each test sets, with a fresh
 * minisign key signing each offered package. Plain tests cover version precedence, endpoint
 * placeholders, signature parsing and the built-in settings. The fixture tests cover checks and
 * downloads, install, and refusal of insecure addresses, bad headers and bad signatures. They also
 * cover cancelling a download by closing its handle or by shutting the application down. A check
 * registers an update handle in the shared resource table. Download takes that handle, reports
 * progress through events and answers with a second handle, which install takes with the first.
 */
#include "app/components/minisign.hpp"
#include "app/components/updater/updater.hpp"
#include "app/configuration.hpp"
#include "app/shell/ipc_router.hpp"
#include "tests/app/components/updater/updater_test_support.hpp"
#include "tests/app/test_app.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

using namespace quillvane_lib;
using namespace quillvane_lib::components;
using namespace quillvane_lib::shell;
using ipc::json::CommandArguments;
using ipc::json::Value;
using quillvane_test::HttpRequest;
using quillvane_test::HttpResponse;
using quillvane_test::HttpsServer;
using quillvane_test::SigningKey;

// The manifest's platform key for this machine: "linux-" followed by its architecture.
const std::string kPlatform = "linux-" + updater::machine_arch();
// Endpoint with the three placeholders the updater fills in before each check.
const std::string kEndpoint =
    "/updates?target={{target}}&arch={{arch}}&current_version={{current_version}}";

CommandArguments args(const std::string& json) {
  return CommandArguments::parse(json).value();
}

std::string manifest(const std::string& version, const std::string& url,
                     const std::string& signature, const std::string& platform = kPlatform) {
  // A manifest offering one platform entry; its notes and pub_date come back as body and date in
  // the check's answer.
  Value m = {{"version", version},
             {"notes", "Faster scans"},
             {"pub_date", "2026-12-01T10:00:00Z"},
             {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}};
  return m.dump();
}

std::string package_bytes(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return data;
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Event {
  std::string name;
  Value payload;
};

class UpdaterTest : public ::testing::Test {
protected:
  UpdaterTest()
      : server(quillvane_test::sandbox_root(), [this](const HttpRequest& request) {
          std::lock_guard lock(events_mutex);
          const std::string path = request.target.substr(0, request.target.find('?'));
          auto it = routes.find(path);
          if (it == routes.end()) return HttpResponse{404, "missing"};
          return it->second;
        }) {
    // Settings point the updater at the test server and trust its certificate authority through
    // trusted_ca_file; the cache folder lives in the sandbox.
    updater_settings.endpoints = {server.url(kEndpoint)};
    updater_settings.pubkey = key.public_key_base64();
    updater_settings.install_mode = "passive";
    updater_settings.current_version = "1.0.3";
    updater_settings.arch = updater::machine_arch();
    updater_settings.cache_folder = quillvane_test::sandbox_root() / "cache";
    updater_settings.trusted_ca_file = server.ca_file();
  }

  void route(const std::string& path, HttpResponse response) {
    std::lock_guard lock(events_mutex);
    routes[path] = std::move(response);
  }
  // Serves `package` at /pkg with the manifest offering 1.0.4 and `signature`.
  void offer(const std::string& package, const std::string& signature,
             HttpResponse shape = HttpResponse{}) {
    // The shape carries the chunking, pause and length options for the response; only its body is
    // replaced by the package.
    shape.body = package;
    route("/pkg", shape);
    route("/updates", {200, manifest("1.0.4", server.url("/pkg"), signature)});
  }

  // Each call replaces the previous updater, so a test that changes updater_settings calls it
  // again afterwards.
  updater::Updater& make_updater() {
    updater_under_test = std::make_unique<updater::Updater>(updater_settings, resources);
    return *updater_under_test;
  }
  // Passed where check and download take a predicate; it always answers false.
  static bool never() { return false; }

  updater::CommandResult check(updater::Updater& u,
                               const std::string& json = "{\"timeout\":15000}") {
    return u.check(args(json), never);
  }
  updater::CommandResult download(updater::Updater& u, std::uint32_t rid) {
    return u.download(
        args(R"({"rid":)" + std::to_string(rid) +
             R"(,"headers":[["x-quillvane-locale","en-US"]],"timeout":300000,)"
             R"("channel":"updater-download-1-1"})"),
        [this](std::string_view name, const std::string& payload) {
          // Taken under events_mutex, because one test reads events() while download runs on
          // another thread.
          std::lock_guard lock(events_mutex);
          received_events.push_back({std::string(name), Value::parse(payload)});
        },
        never);
  }
  std::vector<Event> events() {
    std::lock_guard lock(events_mutex);
    return received_events;
  }
  std::vector<std::string> update_folder_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(updater_settings.cache_folder / "updates", ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  SigningKey key;
  std::mutex events_mutex;
  std::map<std::string, HttpResponse> routes;
  std::vector<Event> received_events;
  // Members are built in declaration order, so the mutex and routes used by the server's handler
  // exist before the server starts. They are also destroyed after it.
  HttpsServer server;
  updater::UpdaterSettings updater_settings;
  std::shared_ptr<resource_table::ResourceTable> resources =
      std::make_shared<resource_table::ResourceTable>();
  // Destroyed first, so the updater goes before the table it shares and before the server.
  std::unique_ptr<updater::Updater> updater_under_test;
};

TEST(UpdaterVersions, PrecedenceAndPlaceholders) {
  // Each case gives the sign of comparing a with b. A leading v is ignored and parts compare as
  // numbers (10 > 9). A pre-release ranks below its release. Numeric pre-release identifiers
  // compare as numbers (2 < 11) and rank below alphanumeric ones. Build metadata is ignored.
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1.0.4", "1.0.3", 1},        {"1.0.3", "1.0.3", 0},
      {"v1.0.3", "1.0.3", 0},       {"1.0.2", "1.0.3", -1},
      {"1.10.0", "1.9.9", 1},       {"2.0.0-rc.1", "1.9.9", 1},
      {"1.0.4-beta", "1.0.4", -1},  {"1.0.4-beta.2", "1.0.4-beta.11", -1},
      {"1.0.4-beta", "1.0.4-1", 1}, {"1.0.4+build.9", "1.0.4", 0},
  };
  for (const auto& c : cases) {
    auto a = updater::parse_version(c.a), b = updater::parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(updater::compare_versions(*a, *b), c.order) << c.a << " vs " << c.b;
  }
  // Refused: too few or too many parts, a non-numeric or zero-led part, and an empty pre-release
  // or empty identifier.
  for (const char* bad : {"", "1.0", "1.0.x", "01.0.0", "1.0.0-", "1.0.0-a..b", "1.0.0.0"}) {
    EXPECT_FALSE(updater::parse_version(bad)) << bad;
  }

  updater::UpdaterSettings settings;
  // The plus and the space must be percent-encoded in the query, and every occurrence of a
  // placeholder is replaced.
  settings.current_version = "1.0.3+local build";
  settings.arch = "x86_64";
  EXPECT_EQ(
      updater::substitute_endpoint(
          "https://u.example/{{target}}/{{arch}}?v={{current_version}}&again={{arch}}", settings),
      "https://u.example/linux/x86_64?v=1.0.3%2Blocal%20build&again=x86_64");
}

TEST(UpdaterMinisign, ReadsBothSignatureFormsAndRefusesMalformedFiles) {
  SigningKey key;
  const std::string data = "package bytes";
  // Both the prehashed and the plain signature form must verify against the same key.
  for (bool prehashed : {true, false}) {
    SigningKey::Options options;
    options.prehashed = prehashed;
    EXPECT_TRUE(
        minisign::verify_package(key.public_key_base64(), key.sign(data, options),
                                 {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}))
        << prehashed;
  }
  const std::string good = key.sign(data);
  // Each case breaks one layer in turn: the key's base64, the key file's shape, the signature's
  // base64, the signature file's lines, and an algorithm field the verifier does not know.
  struct Case {
    std::string pubkey, signature, error;
  } cases[] = {
      {"not base64!", good, "public key is not valid base64"},
      {quillvane_test::base64("just one line\n"), good, "not a minisign public-key file"},
      {key.public_key_base64(), "%%%", "signature is not valid base64"},
      {key.public_key_base64(), quillvane_test::base64("untrusted comment: x\nAAAA\n"),
       "not a minisign signature file"},
      {key.public_key_base64(),
       quillvane_test::base64(
           "untrusted comment: x\n" + quillvane_test::base64(std::string(74, 'Z')) +
           "\ntrusted comment: t\n" + quillvane_test::base64(std::string(64, 0)) + "\n"),
       "unknown algorithm"},
  };
  for (const auto& c : cases) {
    auto verified = minisign::verify_package(
        c.pubkey, c.signature, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    ASSERT_FALSE(verified) << c.error;
    // Only a fragment is matched, so the error text may carry more context around it.
    EXPECT_NE(verified.error().find(c.error), std::string::npos) << verified.error();
  }
}

TEST_F(UpdaterTest, CheckSendsTheFrontEndsHeadersToTheSubstitutedAddress) {
  offer("pkg", key.sign("pkg"));
  auto& u = make_updater();
  auto answer =
      check(u, R"({"headers":[["Accept-Language","zh-CN"],["x-quillvane-locale","zh-CN"],)"
               R"(["x-quillvane-install-id","1b4e28ba-2fa1-41d2-883f-0016d3cca427"]],)"
               R"("timeout":15000})");
  ASSERT_TRUE(answer) << answer.error();
  const Value handle = Value::parse(*answer);
  // The answer is a JSON handle: a positive rid naming the table entry, plus the fields of the
  // manifest.
  EXPECT_GT(handle["rid"].get<int>(), 0);
  EXPECT_EQ(handle["currentVersion"], "1.0.3");
  EXPECT_EQ(handle["version"], "1.0.4");
  EXPECT_EQ(handle["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(handle["body"], "Faster scans");
  // The check added exactly one entry to the shared table.
  EXPECT_EQ(resources->size(), 1u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/updates?target=linux&arch=" + updater::machine_arch() + "&current_version=1.0.3");
  // Header names are looked up in lower case as the server records them; their values arrive as
  // sent.
  EXPECT_EQ(requests[0].headers.at("accept-language"), "zh-CN");
  EXPECT_EQ(requests[0].headers.at("x-quillvane-locale"), "zh-CN");
  EXPECT_EQ(requests[0].headers.at("x-quillvane-install-id"),
            "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
}

TEST_F(UpdaterTest, CheckAnswersAnUpdateOnlyForANewerVersion) {
  const std::string pkg = server.url("/pkg");
  // Each case sets the manifest route's answer and names the expected outcome: an update handle,
  // null, or a fragment of the error.
  struct Case {
    const char* name;
    HttpResponse response;
    std::string expect; // "update", "null", or a part of the error
  } cases[] = {
      {"newer", {200, manifest("1.0.4", pkg, "sig")}, "update"},
      {"newer pre-release", {200, manifest("1.1.0-beta.1", pkg, "sig")}, "update"},
      {"equal", {200, manifest("1.0.3", pkg, "sig")}, "null"},
      {"equal with v", {200, manifest("v1.0.3", pkg, "sig")}, "null"},
      {"older", {200, manifest("1.0.2", pkg, "sig")}, "null"},
      {"no content", {204, ""}, "null"},
      {"redirected", {302, "", {{"Location", server.url("/moved")}}}, "update"},
      {"redirected to http", {302, "", {{"Location", "http://127.0.0.1:1/updates"}}}, "failed"},
      {"not json", {200, "{\"version\": "}, "not a JSON object"},
      {"no version", {200, R"({"platforms":{}})"}, "has no version"},
      {"bad version", {200, manifest("one", pkg, "sig")}, "not a semantic version"},
      {"other platform",
       {200, manifest("1.0.4", pkg, "sig", "windows-x86_64")},
       "offers nothing for " + kPlatform},
      {"http package", {200, manifest("1.0.4", "http://example.test/pkg", "sig")}, "is not https"},
      {"no signature", {200, manifest("1.0.4", pkg, "")}, "lacks its url or signature"},
      {"server error", {500, "oops"}, "HTTP status 500"},
  };
  // Target of the redirect case. Following an https redirect reaches a newer manifest, while a
  // redirect to plain http fails the check.
  route("/moved", {200, manifest("1.0.4", pkg, "sig")});
  auto& u = make_updater();
  for (const auto& c : cases) {
    // One updater serves every case, and the route is replaced in place between checks.
    route("/updates", c.response);
    auto answer = check(u);
    if (c.expect == "update") {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_TRUE(Value::parse(*answer).contains("rid")) << c.name;
    } else if (c.expect == "null") {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(*answer, "null") << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name << ": " << *answer;
      EXPECT_NE(answer.error().find(c.expect), std::string::npos)
          << c.name << ": " << answer.error();
    }
  }
}

TEST_F(UpdaterTest, RefusesInsecureAddressesAndHeadersThatSplitTheRequest) {
  offer("pkg", key.sign("pkg"));
  // A plain http endpoint is refused before any request is sent.
  updater_settings.endpoints = {"http://127.0.0.1:" + std::to_string(server.port()) + "/updates"};
  auto insecure = check(make_updater());
  ASSERT_FALSE(insecure);
  EXPECT_NE(insecure.error().find("not an https address"), std::string::npos) << insecure.error();

  updater_settings.endpoints = {server.url(kEndpoint)};
  auto& u = make_updater();
  // A value with CR or LF, a name with a space or line break, and a pair without a value must each
  // be refused.
  for (const char* headers :
       {R"([["x-quillvane-locale","en\r\nX-Injected: 1"]])",
        R"([["x-quillvane-locale","en\nX-Injected: 1"]])", R"([["Bad Name","en"]])",
        R"([["X-Injected: 1\r\nA","en"]])", R"([["only-a-name"]])"}) {
    auto answer = check(u, std::string(R"({"headers":)") + headers + "}");
    EXPECT_FALSE(answer) << headers;
  }
  // None of these checks reached the server, including the http one above.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdaterTest, UnreachableOrUntrustedHostsFailTheCheck) {
  // A port that nothing listens on, and the test server without its
  // certificate being trusted.
  int closed_port = 0;
  {
    HttpsServer gone(quillvane_test::make_temp_dir("gone"),
                     [](const HttpRequest&) { return HttpResponse{}; });
    // The server is destroyed at the end of the block, leaving its port with nothing listening on
    // it.
    closed_port = gone.port();
  }
  offer("pkg", key.sign("pkg"));
  updater_settings.endpoints = {"https://127.0.0.1:" + std::to_string(closed_port) + "/updates"};
  auto unreachable = check(make_updater());
  ASSERT_FALSE(unreachable);
  EXPECT_NE(unreachable.error().find("update check at https://127.0.0.1:"), std::string::npos)
      << unreachable.error();

  updater_settings.endpoints = {server.url(kEndpoint)};
  // Without the extra authority, the test server's certificate fails verification.
  updater_settings.trusted_ca_file.reset();
  auto untrusted = check(make_updater());
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
  // Failed checks leave no handle behind in the table.
  EXPECT_EQ(resources->size(), 0u);
}

TEST_F(UpdaterTest, DownloadReportsProgressAndInstallHandsTheVerifiedPackageOver) {
  const std::string package = package_bytes(300 * 1024);
  HttpResponse shape;
  // 16 KiB chunks with pauses between them make the download report several progress events.
  shape.chunk = 16 * 1024;
  shape.pause = std::chrono::milliseconds(15);
  offer(package, key.sign(package), shape);
  auto& u = make_updater();
  auto checked = check(u);
  ASSERT_TRUE(checked) << checked.error();
  const auto rid = Value::parse(*checked)["rid"].get<std::uint32_t>();

  auto downloaded = download(u, rid);
  ASSERT_TRUE(downloaded) << downloaded.error();
  const auto bytes_rid = Value::parse(*downloaded).get<std::uint32_t>();
  // The download answers with a new handle for the downloaded bytes, distinct from the update's
  // handle.
  EXPECT_NE(bytes_rid, rid);
  EXPECT_EQ(server.requests().back().headers.at("x-quillvane-locale"), "en-US");

  const auto seen = events();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().payload["event"], "Started");
  // The server sends the length here, so Started carries it; the cancel test sends none and gets
  // null instead.
  EXPECT_EQ(seen.front().payload["data"]["contentLength"], package.size());
  EXPECT_EQ(seen.back().payload, Value::parse(R"({"event":"Finished"})"));
  std::uint64_t sum = 0;
  // Every event between Started and Finished is progress on the given channel, and their chunk
  // lengths must add up to the package size.
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].name, "updater-download-1-1");
    EXPECT_EQ(seen[i].payload["event"], "Progress");
    sum += seen[i].payload["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum, package.size());
  // The download itself is a nameless file: nothing named is left yet.
  EXPECT_TRUE(update_folder_entries().empty());

  // The hand-over goes through the desktop opener; a stand-in `gio` on PATH
  // records what it was given.
  const auto bin = quillvane_test::make_temp_dir("bin");
  const auto record = quillvane_test::sandbox_root() / "gio-args";
  // The script writes to a .part file and renames it, so the test never reads a half-written
  // record.
  quillvane_test::write_file(bin / "gio", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() +
                                              ".part'\nmv '" + record.string() + ".part' '" +
                                              record.string() + "'\n");
  ::chmod((bin / "gio").c_str(), 0755);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto installed = u.install(args(R"({"rid":)" + std::to_string(rid) + R"(,"bytesRid":)" +
                                  std::to_string(bytes_rid) + "}"));
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, "null");

  const auto file = updater::package_file(updater_settings);
  // Install writes the package as the only entry of the cache's updates folder, with mode 0600.
  EXPECT_EQ(read_file(file), package);
  EXPECT_EQ(update_folder_entries(), std::vector<std::string>{"quillvane-update"});
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The opener may run after install returns, so the test polls for up to five seconds (500 × 10
  // ms).
  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The opener received "open" and the package path, one per line.
  EXPECT_EQ(read_file(record), "open\n" + file.string() + "\n");

  // Both handles are released by close; a released handle is gone.
  EXPECT_TRUE(resource_table::close_command(*resources,
                                            args(R"({"rid":)" + std::to_string(bytes_rid) + "}")));
  EXPECT_TRUE(
      resource_table::close_command(*resources, args(R"({"rid":)" + std::to_string(rid) + "}")));
  EXPECT_EQ(resources->size(), 0u);
  // Closing a handle that is already closed is an error that names the id.
  auto again =
      resource_table::close_command(*resources, args(R"({"rid":)" + std::to_string(rid) + "}"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "resource id " + std::to_string(rid) + " is invalid");
  // The update handle is gone, so a new download on it fails.
  EXPECT_FALSE(download(u, rid));
}

TEST_F(UpdaterTest, APackageThatFailsItsSignatureIsRefusedAndNothingIsKept) {
  const std::string package = package_bytes(40 * 1024);
  SigningKey other;
  // The other key is given this key's id, so verification gets past the key-id match and fails on
  // the signature itself.
  SigningKey::Options same_id;
  same_id.key_id = key.key_id();
  SigningKey::Options edited;
  edited.tamper_trusted_comment = true;
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    std::string error;
  } cases[] = {
      {"other key", package, other.sign(package), "not with the configured key"},
      {"other key, same id", package, other.sign(package, same_id), "does not match its signature"},
      {"tampered file", package + "!", key.sign(package), "does not match its signature"},
      {"edited trusted comment", package, key.sign(package, edited), "trusted comment"},
      {"garbage signature", package, "AAAA", "not a minisign signature file"},
  };
  auto& u = make_updater();
  for (const auto& c : cases) {
    // Every case reuses the one updater and replaces the offered package and signature.
    offer(c.served, c.signature);
    auto checked = check(u);
    ASSERT_TRUE(checked) << c.name << ": " << checked.error();
    const auto rid = Value::parse(*checked)["rid"].get<std::uint32_t>();
    auto downloaded = download(u, rid);
    ASSERT_FALSE(downloaded) << c.name;
    EXPECT_NE(downloaded.error().find("the update package was refused: "), std::string::npos)
        << c.name << ": " << downloaded.error();
    EXPECT_NE(downloaded.error().find(c.error), std::string::npos)
        << c.name << ": " << downloaded.error();
    // The failed download added no handle and left no file.
    EXPECT_EQ(resources->size(), 1u) << c.name; // only the checked update
    EXPECT_TRUE(update_folder_entries().empty()) << c.name;
    // Closing the checked handle keeps the count at one for the next case.
    ASSERT_TRUE(resources->close(rid));
  }
}

TEST_F(UpdaterTest, ClosingTheUpdateCancelsItsDownload) {
  // 4 MiB at 16 KiB per 20 ms pause is 256 chunks and over five seconds, which leaves time to
  // cancel midway.
  const std::string package = package_bytes(4 * 1024 * 1024);
  HttpResponse shape;
  shape.chunk = 16 * 1024;
  shape.pause = std::chrono::milliseconds(20);
  // Without a length, the Started event reports contentLength as null.
  shape.send_length = false;
  offer(package, key.sign(package), shape);
  auto& u = make_updater();
  auto checked = check(u);
  ASSERT_TRUE(checked);
  const auto rid = Value::parse(*checked)["rid"].get<std::uint32_t>();

  std::optional<updater::CommandResult> result;
  std::thread running([&] { result = download(u, rid); });
  // Waits up to ten seconds for Started and at least one progress event.
  for (int i = 0; i < 1000 && events().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(events().size(), 2u);
  EXPECT_EQ(events().front().payload,
            Value::parse(R"({"event":"Started","data":{"contentLength":null}})"));
  // Closing the update handle on this thread must stop the download running on the other thread.
  ASSERT_TRUE(resources->close(rid));
  running.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), "the update download was cancelled");
  // No handle remains, neither the update's nor a bytes handle, and no file was written.
  EXPECT_EQ(resources->size(), 0u);
  EXPECT_TRUE(update_folder_entries().empty());
}

// The route the front end takes: the shell's router, an application whose
// configuration names the local server, the answer arriving later from
// another thread.
TEST_F(UpdaterTest, TheRouterAnswersTheCheckOffTheCallingThread) {
  offer("pkg", key.sign("pkg"));
  // Builds an application from the built-in configuration with the given endpoints and this test's
  // key. It manages a resource table and an updater that trusts the test server.
  auto make_app = [&](std::vector<std::string> endpoints) {
    auto config = configuration::build_builtin_configuration(quillvane_test::fixture_asset_table());
    config.updater.endpoints = std::move(endpoints);
    config.updater.pubkey = key.public_key_base64();
    auto folders = resolve_application_folders(config.identifier).value();
    auto app = std::make_shared<Application>(std::move(config), folders);
    auto table = std::make_shared<resource_table::ResourceTable>();
    auto settings = updater::settings_from(app->configuration(), folders);
    settings.trusted_ca_file = server.ca_file();
    app->manage(table);
    app->manage(std::make_shared<updater::Updater>(settings, table));
    return app;
  };
  struct Answer {
    ipc_router::Outcome outcome;
    std::string json;
    std::thread::id thread;
  };
  // route_call answers through a callback that may run on another thread, so the answer comes back
  // through a shared slot and a condition variable. The shared pointers keep both alive for as
  // long as the callback holds them.
  auto call = [](const AppHandle& app, const std::string& name, const std::string& json) {
    ipc_router::HeadlessWindow window;
    auto slot = std::make_shared<std::pair<std::mutex, std::optional<Answer>>>();
    auto cv = std::make_shared<std::condition_variable>();
    ipc_router::route_call(
        app, window, name, args(json), "main", permissions::ExecutionContext::Local,
        [slot, cv](ipc_router::Outcome outcome, std::string text) {
          std::lock_guard lock(slot->first);
          slot->second = Answer{outcome, std::move(text), std::this_thread::get_id()};
          cv->notify_all();
        });
    std::unique_lock lock(slot->first);
    cv->wait(lock, [&] { return slot->second.has_value(); });
    return *slot->second;
  };

  const std::string headers = R"({"headers":[["Accept-Language","en-US"]],"timeout":15000})";
  auto app = make_app({server.url(kEndpoint)});
  const Answer found = call(app, "plugin:updater|check", headers);
  ASSERT_EQ(found.outcome, ipc_router::Outcome::Success) << found.json;
  // The answer was delivered on a thread other than the test's.
  EXPECT_NE(found.thread, std::this_thread::get_id());
  const Value handle = Value::parse(found.json);
  EXPECT_EQ(handle["currentVersion"], "1.0.3");
  EXPECT_EQ(handle["version"], "1.0.4");
  EXPECT_EQ(server.requests().back().target,
            "/updates?target=linux&arch=" + updater::machine_arch() + "&current_version=1.0.3");

  const Answer closed = call(app, "plugin:resources|close",
                             R"({"rid":)" + std::to_string(handle["rid"].get<int>()) + "}");
  EXPECT_EQ(closed.outcome, ipc_router::Outcome::Success);
  EXPECT_EQ(closed.json, "null");
  // download_and_install is answered with NotFound, not with a failure.
  EXPECT_EQ(call(app, "plugin:updater|download_and_install", "{}").outcome,
            ipc_router::Outcome::NotFound);

  // No update host reachable: the check fails with a text, which the front
  // end's silent check only logs.
  auto offline = make_app({"https://127.0.0.1:1/updates"});
  const Answer failed = call(offline, "plugin:updater|check", headers);
  ASSERT_EQ(failed.outcome, ipc_router::Outcome::Failure);
  // The failure text arrives as a JSON string, which is unwrapped before its prefix is checked.
  const Value text = Value::parse(failed.json);
  ASSERT_TRUE(text.is_string());
  EXPECT_TRUE(
      text.get<std::string>().starts_with("update check at https://127.0.0.1:1/updates failed: "))
      << text;
}

} // namespace

namespace {

TEST(UpdaterSettings, TheBuiltInConfigurationGivesAUsableUpdater) {
  auto config = configuration::build_builtin_configuration(quillvane_test::fixture_asset_table());
  const auto folders = resolve_application_folders(config.identifier).value();
  const auto settings = updater::settings_from(config, folders);
  // The built-in settings name no extra certificate authority.
  EXPECT_FALSE(settings.trusted_ca_file);
  EXPECT_EQ(settings.current_version, "1.0.3");
  EXPECT_EQ(settings.cache_folder, folders.cache);
  EXPECT_TRUE(minisign::parse_public_key(settings.pubkey)) << settings.pubkey;
  ASSERT_EQ(settings.endpoints.size(), 1u);
  // After substitution the address must be https with no placeholder left.
  const std::string url = updater::substitute_endpoint(settings.endpoints[0], settings);
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_EQ(url.find("{{"), std::string::npos) << url;
  for (const std::string& part : std::vector<std::string>{
           "target=linux", "arch=" + updater::machine_arch(), "current_version=1.0.3"}) {
    EXPECT_NE(url.find(part), std::string::npos) << url;
  }
}

TEST_F(UpdaterTest, ShuttingTheApplicationDownStopsARunningDownload) {
  const std::string package = package_bytes(4 * 1024 * 1024);
  HttpResponse shape;
  shape.chunk = 16 * 1024;
  shape.pause = std::chrono::milliseconds(20);
  offer(package, key.sign(package), shape);

  auto config = configuration::build_builtin_configuration(quillvane_test::fixture_asset_table());
  auto folders = resolve_application_folders(config.identifier).value();
  auto app = std::make_shared<Application>(std::move(config), folders);
  // The app manages the fixture's table, so a handle created by the fixture's updater is also
  // valid for the app's updater.
  app->manage(resources);
  app->manage(std::make_shared<updater::Updater>(updater_settings, resources));
  // Counts emissions from the app, so the test can tell when the download has started.
  std::atomic<int> events{0};
  app->add_event_sink(
      [&](std::string_view, const std::string&) -> std::expected<void, std::string> {
        ++events;
        return {};
      });
  // The check goes through a fixture updater that shares the same table, which is why its rid
  // works in the routed download.
  auto checked = make_updater().check(args("{}"), never);
  ASSERT_TRUE(checked);
  const auto rid = Value::parse(*checked)["rid"].get<std::uint32_t>();

  std::mutex mutex;
  std::optional<std::pair<ipc_router::Outcome, std::string>> answer;
  ipc_router::HeadlessWindow window;
  ipc_router::route_call(
      app, window, "plugin:updater|download",
      args(R"({"rid":)" + std::to_string(rid) + R"(,"channel":"updater-download-9-1"})"), "main",
      permissions::ExecutionContext::Local, [&](ipc_router::Outcome outcome, std::string json) {
        std::lock_guard lock(mutex);
        answer.emplace(outcome, std::move(json));
      });
  // Up to ten seconds for two events: Started and at least one progress event.
  for (int i = 0; i < 1000 && events < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(events.load(), 2);
  // The last handle goes: the runtime waits for its jobs, and the download
  // sees that nobody is left to answer.
  app.reset();
  // Normally answered by now; an emission in flight may have held the last
  // handle for a moment, so allow for a late answer.
  auto answered = [&] {
    std::lock_guard lock(mutex);
    return answer.has_value();
  };
  // Allows up to thirty seconds (3000 × 10 ms) for a late answer.
  for (int i = 0; i < 3000 && !answered(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mutex);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, ipc_router::Outcome::Failure);
  // The routed failure arrives as the JSON-string form of its text.
  EXPECT_EQ(answer->second, ipc::json::string_text("the update download failed: cancelled"));
}

} // namespace
