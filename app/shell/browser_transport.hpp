#pragma once
// The browser transport: the embedded front end and the command dispatcher
// over HTTP on 127.0.0.1 only, behind a random token, for headless machines
// and end-to-end tests. It answers what the desktop shell answers.
//
// Who asks is decided from a request's head before its body is read (Host,
// Origin, token); heads, bodies and the time to send them are capped, and
// connections are served asynchronously on one I/O thread, so that slow or
// anonymous connections never hold up a caller with the token. Commands run
// on the application's runtime; their answers come back to the I/O thread.
#include "app/application.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace quillvane_lib::shell::browser_transport {

class BrowserTransport {
public:
  explicit BrowserTransport(AppHandle app);
  ~BrowserTransport();

  // Binds 127.0.0.1:<port> (0: any free port) and serves on threads of its own.
  std::expected<std::uint16_t, std::string> start(std::uint16_t port);
  void stop();
  // http://127.0.0.1:<port>/#token=<token>
  std::string url() const;
  const std::string& token() const;
  // Waits until no command call is running, at most `limit`; whether none is.
  bool wait_for_calls(std::chrono::milliseconds limit);

  struct State;

private:
  std::unique_ptr<State> state_;
};

// `quillvane --serve [--port P]`: prints QUILLVANE_SERVE_URL=… and serves
// until SIGINT or SIGTERM. Then every cancellable operation is cancelled, the
// running commands get a few seconds to end, and the process exits 0 (101
// when it could not start).
int serve_main(const AppHandle& app, std::uint16_t port);

// Takes SIGINT and SIGTERM for the served program: blocked in the calling
// thread (and so in every thread it starts) and handled in any thread that a
// library started earlier with them open, so that a stop request always
// reaches `serve_main` instead of ending the process. Call before any thread
// of the program's own starts.
void claim_stop_signals();

} // namespace quillvane_lib::shell::browser_transport
