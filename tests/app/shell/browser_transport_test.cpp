#include "app/shell/browser_transport.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/shell/asset_server.hpp"
#include "core/shared/operation.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/app/test_app.hpp"
#include "tests/app/served_program.hpp"
#include "tests/support/sandbox.hpp"

extern char** environ;

namespace {

using namespace quillvane_lib;

using quillvane_test::ServedProgram;

httplib::Headers auth(const std::string& token, std::string origin = "") {
  httplib::Headers headers{{"Authorization", "Bearer " + token}};
  if (!origin.empty()) headers.emplace("Origin", origin);
  return headers;
}

TEST(BrowserTransport, ServesCommandsAssetsAndRefusesStrangers) {
  ServedProgram program;
  httplib::Client client("127.0.0.1", program.port);
  const std::string own = "http://127.0.0.1:" + std::to_string(program.port);

  auto cancel = client.Post("/ipc/cancel_analysis", auth(program.token, own), "{}", "application/json");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 200);
  EXPECT_EQ(cancel->body, "null");

  auto unknown = client.Post("/ipc/cancel_Analysis", auth(program.token), "{}", "application/json");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "\"Command cancel_Analysis not found\"");

  auto version = client.Post("/ipc/plugin:app%7Cversion", auth(program.token), "{}", "application/json");
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(version->body, "\"1.0.3\"");
  auto refused = client.Post("/ipc/plugin:window%7Cmaximize", auth(program.token), "{}", "application/json");
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "\"Command plugin:window|maximize not allowed by ACL\"");
  auto tel = client.Post("/ipc/plugin:opener%7Copen_url", auth(program.token),
                         R"({"url":"tel:123"})", "application/json");
  EXPECT_EQ(tel->status, 422);
  EXPECT_EQ(tel->body, "\"Not allowed to open url tel:123\"");

  auto no_token = client.Post("/ipc/cancel_analysis", "{}", "application/json");
  EXPECT_EQ(no_token->status, 401);
  auto wrong_token = client.Post("/ipc/cancel_analysis", auth(std::string(64, '0')), "{}", "application/json");
  EXPECT_EQ(wrong_token->status, 401);
  auto foreign = client.Post("/ipc/cancel_analysis", auth(program.token, "http://evil.example"), "{}",
                             "application/json");
  EXPECT_EQ(foreign->status, 403);
  auto bad_host = client.Get("/", httplib::Headers{{"Host", "evil.example"}});
  EXPECT_EQ(bad_host->status, 401);
  auto events = client.Get("/events");
  EXPECT_EQ(events->status, 401);

  auto page = client.Get("/settings");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>QuillVane</title>"), std::string::npos);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("'nonce-"), std::string::npos);

  // Bodies go out as they are even to a client that accepts compression:
  // compressing them on the fly took over a second for the entry script.
  client.set_decompress(false);
  const httplib::Headers compressing{{"Accept-Encoding", "br, gzip"}};
  auto plain_page = client.Get("/", compressing);
  ASSERT_TRUE(plain_page);
  EXPECT_EQ(plain_page->get_header_value("Content-Encoding"), "");
  EXPECT_NE(plain_page->body.find("<title>QuillVane</title>"), std::string::npos);
  auto headers = auth(program.token);
  headers.emplace("Accept-Encoding", "br, gzip");
  auto plain_answer = client.Post("/ipc/plugin:app%7Cversion", headers, "{}", "application/json");
  ASSERT_TRUE(plain_answer);
  EXPECT_EQ(plain_answer->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(plain_answer->body, "\"1.0.3\"");
}

TEST(BrowserTransport, DeliversEventsAsServerSentEvents) {
  auto app = quillvane_test::make_test_app();
  shell::browser_transport::BrowserTransport transport(app);
  const auto port = transport.start(0).value();
  httplib::Client client("127.0.0.1", port);
  std::string received;
  std::thread reader([&] {
    client.Get("/events?token=" + transport.token(), [&](const char* data, size_t size) {
      received.append(data, size);
      return received.find("\n\n") == std::string::npos || received.find("event:") == std::string::npos;
    });
  });
  // The stream is open once the transport counts a subscriber; emit until it arrives.
  while (true) {
    app->emit_event("analysis-progress", R"({"itemsScanned":3})");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!received.empty()) break;
  }
  reader.join();
  EXPECT_NE(received.find("event: analysis-progress\ndata: {\"itemsScanned\":3}\n\n"), std::string::npos);
  transport.stop();
}

TEST(CancelCommands, AnswerNullAtOnceAndCancelOnlyTheirKind) {
  using quillvane_core::shared::OperationKind;
  const auto root = quillvane_test::sandbox_root() / "app";
  ASSERT_TRUE(quillvane_core::shared::configure_storage_paths(
      quillvane_core::shared::storage_paths_from_roots(root, root).value()));
  auto app = quillvane_test::make_test_app();
  auto guard = quillvane_core::shared::begin_operation(OperationKind::Analysis);
  ASSERT_TRUE(guard);
  auto token = quillvane_core::shared::cancellation_token(*guard);
  EXPECT_EQ(quillvane_test::call_command(app, "cancel_large_files").json, "null");
  EXPECT_FALSE(token.is_cancelled());
  auto answer = quillvane_test::call_command(app, "cancel_analysis");
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(answer.json, "null");
  EXPECT_TRUE(token.is_cancelled());
}

TEST(AssetServer, FallbacksPolicyNonceAndBytes) {
  auto config = configuration::build_builtin_configuration(quillvane_test::fixture_asset_table());
  auto root = shell::asset_server::serve(config, "/");
  auto index = shell::asset_server::serve(config, "index.html");
  auto fallback = shell::asset_server::serve(config, "/history/page");
  ASSERT_TRUE(root && index && fallback);
  EXPECT_EQ(root->path, "/index.html");
  EXPECT_EQ(fallback->path, "/index.html");
  EXPECT_EQ(root->mime_type, "text/html");
  EXPECT_EQ(root->body.find("__QUILLVANE_STYLE_NONCE__"), std::string::npos);
  // A fresh nonce per page, in the body and in style-src.
  std::smatch a, b;
  const std::regex nonce("nonce=\"([0-9a-f]{32})\"");
  ASSERT_TRUE(std::regex_search(root->body, a, nonce));
  ASSERT_TRUE(std::regex_search(index->body, b, nonce));
  EXPECT_NE(a[1].str(), b[1].str());
  const std::string policy = *root->content_security_policy;
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline' 'nonce-" + a[1].str() + "'"), std::string::npos);
  ASSERT_EQ(config.assets.script_hashes.size(), 1u);
  EXPECT_NE(policy.find("script-src 'self' " + std::string(config.assets.script_hashes[0]) + ";"),
            std::string::npos);
  EXPECT_EQ(config.assets.script_hashes[0].size(), 53u);

  auto png = shell::asset_server::serve(config, "/quillvane.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->mime_type, "image/png");
  EXPECT_FALSE(png->content_security_policy);
  std::ifstream file(std::string(QUILLVANE_SOURCE_DIR) + "/tests/fixtures/dist/quillvane.png", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(png->body, bytes);
  EXPECT_EQ(shell::asset_server::serve(config, "/assets/index-Fx7aB2cd.js")->mime_type, "text/javascript");
  EXPECT_EQ(config.content_security_policy.size(), 258u);
  EXPECT_EQ(config.development_content_security_policy.size(), 278u);
}

}  // namespace
