/*
 * Checks the program's HTTP transport from outside and from inside. Most tests start the real
 * program with --serve through ServedProgram and reach it with httplib, or with RawConnection, a
 * bare loopback socket for heads a normal client would not send. These check the token, Origin and
 * Host rules, the size and header limits, slow clients and the cap on event streams. Other tests
 * build the transport or a test app in process to check server-sent events and the cancel
 * commands, and check the asset server against a fixture asset table for its fallback page, nonce
 * and policy.
 */
#include "app/shell/asset_server.hpp"
#include "app/shell/browser_transport.hpp"
#include "core/shared/operation.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/app/served_program.hpp"
#include "tests/app/test_app.hpp"
#include "tests/support/sandbox.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using namespace quillvane_lib;

using quillvane_test::ServedProgram;

// Builds the bearer header and adds Origin only when one is given, so tests can tell a request
// with no Origin from one with a foreign Origin.
httplib::Headers auth(const std::string& token, std::string origin = "") {
  httplib::Headers headers{{"Authorization", "Bearer " + token}};
  if (!origin.empty()) headers.emplace("Origin", origin);
  return headers;
}

TEST(BrowserTransport, ServesCommandsAssetsAndRefusesStrangers) {
  ServedProgram program;
  httplib::Client client("127.0.0.1", program.port);
  // The program's own origin, which is accepted together with the token.
  const std::string own = "http://127.0.0.1:" + std::to_string(program.port);

  auto cancel =
      client.Post("/ipc/cancel_analysis", auth(program.token, own), "{}", "application/json");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 200);
  EXPECT_EQ(cancel->body, "null");

  // Command names are matched exactly: a change in case gives 404, with the message as a JSON
  // string.
  auto unknown = client.Post("/ipc/cancel_Analysis", auth(program.token), "{}", "application/json");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "\"Command cancel_Analysis not found\"");

  // %7C is the encoded '|' of a plugin command, and the error text below shows it decoded.
  auto version =
      client.Post("/ipc/plugin:app%7Cversion", auth(program.token), "{}", "application/json");
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(version->body, "\"1.0.3\"");
  auto refused =
      client.Post("/ipc/plugin:window%7Cmaximize", auth(program.token), "{}", "application/json");
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "\"Command plugin:window|maximize not allowed by ACL\"");
  auto tel = client.Post("/ipc/plugin:opener%7Copen_url", auth(program.token),
                         R"({"url":"tel:123"})", "application/json");
  EXPECT_EQ(tel->status, 422);
  EXPECT_EQ(tel->body, "\"Not allowed to open url tel:123\"");

  // No token or a made-up one gives 401, a foreign Origin gives 403, a foreign Host gives 401 even
  // for the page, and the event stream without a token gives 401.
  auto no_token = client.Post("/ipc/cancel_analysis", "{}", "application/json");
  EXPECT_EQ(no_token->status, 401);
  auto wrong_token =
      client.Post("/ipc/cancel_analysis", auth(std::string(64, '0')), "{}", "application/json");
  EXPECT_EQ(wrong_token->status, 401);
  auto foreign = client.Post("/ipc/cancel_analysis", auth(program.token, "http://evil.example"),
                             "{}", "application/json");
  EXPECT_EQ(foreign->status, 403);
  auto bad_host = client.Get("/", httplib::Headers{{"Host", "evil.example"}});
  EXPECT_EQ(bad_host->status, 401);
  auto events = client.Get("/events");
  EXPECT_EQ(events->status, 401);

  // A path with no asset of its own still serves the page, with a nonce in its
  // Content-Security-Policy.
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

// A raw connection to the served program, for requests no well-behaved
// client would send.
class RawConnection {
public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // Loops because send may take only part of the buffer; MSG_NOSIGNAL makes a closed peer give an
  // error instead of a SIGPIPE that would end the test process.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrives until the peer closes, `marker` has arrived, or `limit`
  // passes without a byte.
  std::string receive(std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                      std::string_view marker = {}) {
    std::string got;
    char buffer[4096];
    for (;;) {
      pollfd entry{fd_, POLLIN, 0};
      // The limit applies to each wait, so it is the longest silence allowed, not a total, and on
      // a quiet peer the bytes so far are returned.
      if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return got;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // A return of 0 from recv means the peer closed, and an error is treated the same way.
      if (n <= 0) {
        closed_ = true;
        return got;
      }
      got.append(buffer, static_cast<std::size_t>(n));
      if (!marker.empty() && got.find(marker) != std::string::npos) return got;
    }
  }
  // The status of the first answer that arrives, 0 for none.
  int status(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const std::string got = receive(limit, "\r\n\r\n");
    // Reads to the end of the head and takes the three digits after "HTTP/1.1 ", so "HTTP/1.1 413
    // ..." gives 413. A timeout, a close or any other start gives 0.
    if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
    return std::stoi(got.substr(9, 3));
  }
  bool closed() const { return closed_; }

private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// Builds a head with a Host field for the port, the extra fields and the blank line that ends it,
// with no body.
std::string head(int port, const std::string& request_line, const std::string& fields = "") {
  return request_line + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + fields + "\r\n";
}

TEST(BrowserTransport, StrangersAreRefusedFromTheHeadBeforeAnyBody) {
  ServedProgram program;
  const int port = program.port;
  const std::string bearer = "Authorization: Bearer " + program.token + "\r\n";
  // Each case sends only a head. A status read within 5 seconds shows that the program answered
  // from the head alone, because waiting for an announced 200 MB body would make status time out
  // and return 0.
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      // A 200 MB body announced without the token: refused at once, unread.
      {"no token",
       head(port, "POST /ipc/cancel_analysis HTTP/1.1", "Content-Length: 200000000\r\n"), 401},
      {"foreign origin",
       head(port, "POST /ipc/cancel_analysis HTTP/1.1",
            bearer + "Origin: http://evil.example\r\nContent-Length: 200000000\r\n"),
       403},
      {"foreign host",
       "POST /ipc/cancel_analysis HTTP/1.1\r\nHost: evil.example\r\n" + bearer +
           "Content-Length: 200000000\r\n\r\n",
       401},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 401},
      // With the token, a body far beyond any real argument.
      {"body too large",
       head(port, "POST /ipc/cancel_analysis HTTP/1.1", bearer + "Content-Length: 200000000\r\n"),
       413},
      {"chunked body",
       head(port, "POST /ipc/cancel_analysis HTTP/1.1", bearer + "Transfer-Encoding: chunked\r\n"),
       501},
      {"token then NUL and junk",
       head(port, "POST /ipc/cancel_analysis HTTP/1.1",
            "Authorization: Bearer " + program.token + std::string(1, '\0') + "junk\r\n"),
       400},
      {"two tokens", head(port, "POST /ipc/cancel_analysis HTTP/1.1", bearer + bearer), 400},
      {"header too large",
       head(port, "GET / HTTP/1.1", "X-Filler: " + std::string(40 * 1024, 'a') + "\r\n"), 431},
      {"too many headers",
       head(port, "GET / HTTP/1.1",
            [] {
              std::string many;
              for (int i = 0; i < 100; ++i)
                many += "X-Field-" + std::to_string(i) + ": 1\r\n";
              return many;
            }()),
       431},
  };
  // A fresh connection for each case, so an earlier refusal cannot affect the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port);
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(c.request));
    EXPECT_EQ(connection.status(), c.status);
  }
  // The token in the query is for the event stream only, and a token with
  // an encoded NUL and more after it is no token.
  RawConnection query(port);
  ASSERT_TRUE(query.send(head(port, "GET /events?token=" + program.token + "%00junk HTTP/1.1")));
  EXPECT_EQ(query.status(), 401);

  // A caller with the token is served as before.
  RawConnection good(port);
  ASSERT_TRUE(good.send(head(port, "POST /ipc/cancel_analysis HTTP/1.1",
                             bearer + "Content-Type: application/json\r\nContent-Length: 2\r\n") +
                        "{}"));
  // Reads until "null" arrives; ending with the blank line and then null shows that the body is
  // exactly null.
  const std::string answer = good.receive(std::chrono::milliseconds(2000), "null");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nnull")) << answer;
}

TEST(BrowserTransport, AnUnknownCommandIsAnsweredInValidText) {
  ServedProgram program;
  httplib::Client client("127.0.0.1", program.port);
  // %FF is not valid UTF-8, and the answer replaces it with U+FFFD, encoded as EF BF BD, so the
  // message stays valid text.
  auto unknown = client.Post("/ipc/bad%FFname", auth(program.token), "{}", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "\"Command bad\xEF\xBF\xBDname not found\"");
}

TEST(BrowserTransport, SlowAndIdleStrangersNeverHoldUpACallerWithTheToken) {
  ServedProgram program;
  const int port = program.port;
  // 300 connections that send half a head and then nothing.
  std::vector<std::unique_ptr<RawConnection>> waiting;
  // Each connection sends a request line and part of the Host field but never ends the head.
  for (int i = 0; i < 300; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(waiting.back()->connected());
    waiting.back()->send("POST /ipc/cancel_analysis HTTP/1.1\r\nHost: 127.0.0.1");
  }
  httplib::Client client("127.0.0.1", program.port);
  client.set_read_timeout(5, 0);
  client.set_connection_timeout(5, 0);
  // Five calls with the token must each be answered within the 5-second timeouts while the 300
  // connections stay open.
  for (int i = 0; i < 5; ++i) {
    auto answer =
        client.Post("/ipc/cancel_analysis", auth(program.token), "{}", "application/json");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200);
  }
  // A head that never ends is given up on: the connection is closed.
  RawConnection slow(port);
  slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:");
  // Nothing is answered, and the connection is closed within 20 seconds of silence.
  EXPECT_EQ(slow.receive(std::chrono::milliseconds(20000)), "");
  EXPECT_TRUE(slow.closed());
}

TEST(BrowserTransport, OpenEventStreamsAreLimited) {
  ServedProgram program;
  const int port = program.port;
  const std::string request =
      head(port, "GET /events HTTP/1.1", "Authorization: Bearer " + program.token + "\r\n");
  std::vector<std::unique_ptr<RawConnection>> streams;
  // Sixteen streams open one after another, and each gets a 200 event-stream head; the seventeenth
  // gets 503.
  for (int i = 0; i < 16; ++i) {
    streams.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(streams.back()->send(request));
    const std::string opened = streams.back()->receive(std::chrono::milliseconds(2000), "\r\n\r\n");
    ASSERT_TRUE(opened.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << opened;
    EXPECT_NE(opened.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  }
  RawConnection refused(port);
  ASSERT_TRUE(refused.send(request));
  EXPECT_EQ(refused.status(), 503);
  // A closed stream makes room for the next.
  streams.pop_back();
  std::string reopened;
  for (int attempt = 0; attempt < 50 && !reopened.starts_with("HTTP/1.1 200"); ++attempt) {
    RawConnection next(port);
    next.send(request);
    reopened = next.receive(std::chrono::milliseconds(200), "\r\n\r\n");
  }
  EXPECT_TRUE(reopened.starts_with("HTTP/1.1 200 OK\r\n")) << reopened;
}

TEST(BrowserTransport, ARuntimeFolderOthersCanWriteStopsTheStart) {
  namespace fs = std::filesystem;
  // The runtime folder is made writable by everyone before the program starts, which must make the
  // program refuse to serve.
  const fs::path runtime = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "app.quillvane.desktop";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0777);
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard error goes into the pipe, and the parent closes its own write end so that
  // read sees end of file once the child exits.
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::string exe = std::string(QUILLVANE_TEST_BINARY_DIR) + "/quillvane";
  std::vector<char*> argv{exe.data(), const_cast<char*>("--serve"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  std::string text;
  char buffer[512];
  // A program that started serving never closes its error output: given up after 10 s.
  for (;;) {
    pollfd entry{err[0], POLLIN, 0};
    // Ten seconds with no error output means the program is serving instead of stopping, so it is
    // killed and the checks below fail.
    if (::poll(&entry, 1, 10000) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The program must exit with code 101 and give this message for such a folder.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << status;
  EXPECT_NE(text.find("the runtime folder is writable by other users"), std::string::npos) << text;
}

TEST(BrowserTransport, DeliversEventsAsServerSentEvents) {
  auto app = quillvane_test::make_test_app();
  shell::browser_transport::BrowserTransport transport(app);
  // Port 0 lets the system choose a free port, and start returns the port it chose.
  const auto port = transport.start(0).value();
  httplib::Client client("127.0.0.1", port);
  std::string received;
  std::thread reader([&] {
    // The callback returns false, which stops the read, once a blank line and "event:" have both
    // arrived.
    client.Get("/events?token=" + transport.token(), [&](const char* data, size_t size) {
      received.append(data, size);
      return received.find("\n\n") == std::string::npos ||
             received.find("event:") == std::string::npos;
    });
  });
  // The stream is open once the transport counts a subscriber; emit until it arrives.
  while (true) {
    // Emits repeat every 20 ms and stop once any bytes have been read; the expected text is then
    // searched for as one whole event.
    app->emit_event("analysis-progress", R"({"itemsScanned":3})");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!received.empty()) break;
  }
  reader.join();
  EXPECT_NE(received.find("event: analysis-progress\ndata: {\"itemsScanned\":3}\n\n"),
            std::string::npos);
  transport.stop();
}

TEST(CancelCommands, AnswerNullAtOnceAndCancelOnlyTheirKind) {
  using quillvane_core::shared::OperationKind;
  // Storage paths point into the sandbox before the app is made.
  const auto root = quillvane_test::sandbox_root() / "app";
  ASSERT_TRUE(quillvane_core::shared::configure_storage_paths(
      quillvane_core::shared::storage_paths_from_roots(root, root).value()));
  auto app = quillvane_test::make_test_app();
  // Holds an Analysis operation so that its cancellation token can be watched: cancel_large_files
  // answers null and leaves it alone, while cancel_analysis cancels it.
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
  // The site root and an unknown route such as /history/page both come back as /index.html, with
  // the nonce placeholder replaced.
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
  // Two serves of the page must get different nonces of 32 hex digits, and the root's nonce must
  // appear in the policy's style-src.
  const std::regex nonce("nonce=\"([0-9a-f]{32})\"");
  ASSERT_TRUE(std::regex_search(root->body, a, nonce));
  ASSERT_TRUE(std::regex_search(index->body, b, nonce));
  EXPECT_NE(a[1].str(), b[1].str());
  const std::string policy = *root->content_security_policy;
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline' 'nonce-" + a[1].str() + "'"),
            std::string::npos);
  // The fixture has one script hash, and script-src must list it right after 'self'.
  ASSERT_EQ(config.assets.script_hashes.size(), 1u);
  EXPECT_NE(policy.find("script-src 'self' " + std::string(config.assets.script_hashes[0]) + ";"),
            std::string::npos);
  EXPECT_EQ(config.assets.script_hashes[0].size(), 53u);

  // A PNG is served byte for byte from the fixture file and carries no policy.
  auto png = shell::asset_server::serve(config, "/quillvane.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->mime_type, "image/png");
  EXPECT_FALSE(png->content_security_policy);
  std::ifstream file(std::string(QUILLVANE_SOURCE_DIR) + "/tests/fixtures/dist/quillvane.png",
                     std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(png->body, bytes);
  EXPECT_EQ(shell::asset_server::serve(config, "/assets/index-Fx7aB2cd.js")->mime_type,
            "text/javascript");
  // The exact lengths pin the text of both policies, so any change to either one fails here.
  EXPECT_EQ(config.content_security_policy.size(), 258u);
  EXPECT_EQ(config.development_content_security_policy.size(), 278u);
}

} // namespace
