#pragma once
// The browser transport: the embedded front end and the command dispatcher
// over HTTP on 127.0.0.1 only, behind a random token, for headless machines
// and end-to-end tests. It answers what the desktop shell answers.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "app/application.hpp"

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

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// `quillvane --serve [--port P]`: prints QUILLVANE_SERVE_URL=… and serves
// until SIGINT or SIGTERM; the exit status.
int serve_main(const AppHandle& app, std::uint16_t port);

}  // namespace quillvane_lib::shell::browser_transport
