#include "app/shell/browser_transport.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "app/shell/asset_server.hpp"
#include "app/shell/ipc_router.hpp"
#include "platform/support/logging.hpp"

namespace quillvane_lib::shell::browser_transport {
namespace {

// One event stream's queue of formatted events.
struct Subscriber {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> events;
  bool closed = false;
};

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Sends a body as it is. The server library would otherwise compress every
// text body for a client that accepts it, at its slowest Brotli setting: over
// a second for the entry script, on loopback where compression gains nothing.
// A body given by a sized provider is never compressed.
void send_as_is(httplib::Response& res, std::string body, const std::string& type) {
  if (body.empty()) {
    res.set_content(std::move(body), type);
    return;
  }
  auto shared = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(shared->size(), type,
                           [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(shared->data() + offset, length);
                           });
}

}  // namespace

struct BrowserTransport::State {
  AppHandle app;
  std::string token = random_token();
  std::uint16_t port = 0;
  httplib::Server server;
  std::thread thread;
  ipc_router::HeadlessWindow window;
  std::mutex subscribers_mutex;
  std::list<std::shared_ptr<Subscriber>> subscribers;
  int sink_id = 0;

  bool host_ok(const httplib::Request& req) const {
    const std::string host = req.get_header_value("Host");
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }
  bool origin_ok(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;
    const std::string origin = req.get_header_value("Origin");
    return origin == fmt::format("http://127.0.0.1:{}", port) ||
           origin == fmt::format("http://localhost:{}", port);
  }
  bool token_ok(const httplib::Request& req, bool allow_query) const {
    const std::string auth = req.get_header_value("Authorization");
    if (auth.starts_with("Bearer ") && same_text(auth.substr(7), token)) return true;
    return allow_query && req.has_param("token") && same_text(req.get_param_value("token"), token);
  }
};

BrowserTransport::BrowserTransport(AppHandle app) : state_(std::make_unique<State>()) {
  state_->app = std::move(app);
}

BrowserTransport::~BrowserTransport() { stop(); }

const std::string& BrowserTransport::token() const { return state_->token; }

std::string BrowserTransport::url() const {
  return fmt::format("http://127.0.0.1:{}/#token={}", state_->port, state_->token);
}

std::expected<std::uint16_t, std::string> BrowserTransport::start(std::uint16_t port) {
  State& s = *state_;
  s.server.new_task_queue = [] { return new httplib::ThreadPool(32); };

  // Every request: the Host must name this server and a foreign Origin is refused.
  s.server.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
    if (!s.host_ok(req)) {
      res.status = 401;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!s.origin_ok(req)) {
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.server.Post(R"(/ipc/(.+))", [&s](const httplib::Request& req, httplib::Response& res) {
    if (!s.token_ok(req, false)) {
      res.status = 401;
      return;
    }
    ipc::json::CommandArguments args;
    const std::string type = req.get_header_value("Content-Type");
    if (type.starts_with("application/json")) {
      if (!req.body.empty()) {
        auto parsed = ipc::json::CommandArguments::parse(req.body);
        if (!parsed) {
          res.status = 400;
          res.set_content(ipc::json::string_text(parsed.error()), "application/json");
          return;
        }
        args = std::move(*parsed);
      }
    } else if (!req.body.empty()) {
      args = ipc::json::CommandArguments::bytes();
    }
    struct Wait {
      std::mutex mutex;
      std::condition_variable cv;
      std::optional<std::pair<ipc_router::Outcome, std::string>> answer;
    };
    auto wait = std::make_shared<Wait>();
    ipc_router::route_call(s.app, s.window, req.matches[1], std::move(args), "main",
                           permissions::ExecutionContext::Local,
                           [wait](ipc_router::Outcome outcome, std::string json) {
                             std::lock_guard lock(wait->mutex);
                             wait->answer.emplace(outcome, std::move(json));
                             wait->cv.notify_all();
                           });
    std::unique_lock lock(wait->mutex);
    wait->cv.wait(lock, [&] { return wait->answer.has_value(); });
    switch (wait->answer->first) {
      case ipc_router::Outcome::Success: res.status = 200; break;
      case ipc_router::Outcome::Failure: res.status = 422; break;
      case ipc_router::Outcome::NotFound: res.status = 404; break;
      case ipc_router::Outcome::NotAllowed: res.status = 403; break;
    }
    send_as_is(res, std::move(wait->answer->second), "application/json");
  });

  s.server.Get("/events", [&s](const httplib::Request& req, httplib::Response& res) {
    if (!s.token_ok(req, true)) {
      res.status = 401;
      return;
    }
    auto subscriber = std::make_shared<Subscriber>();
    {
      std::lock_guard lock(s.subscribers_mutex);
      s.subscribers.push_back(subscriber);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [subscriber](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(subscriber->mutex);
          subscriber->cv.wait_for(lock, std::chrono::seconds(15),
                                  [&] { return !subscriber->events.empty() || subscriber->closed; });
          if (subscriber->closed) return false;
          if (subscriber->events.empty()) {
            // A comment keeps the stream alive and finds a closed peer.
            return sink.write(": ping\n\n", 9);
          }
          while (!subscriber->events.empty()) {
            std::string event = std::move(subscriber->events.front());
            subscriber->events.pop_front();
            if (!sink.write(event.data(), event.size())) return false;
          }
          return true;
        },
        [&s, subscriber](bool) {
          std::lock_guard lock(s.subscribers_mutex);
          s.subscribers.remove(subscriber);
        });
  });

  s.server.Get(R"(/.*)", [&s](const httplib::Request& req, httplib::Response& res) {
    auto served = asset_server::serve(s.app->configuration(), req.path);
    if (!served) {
      res.status = 404;
      return;
    }
    if (served->content_security_policy) {
      res.set_header("Content-Security-Policy", *served->content_security_policy);
    }
    send_as_is(res, std::move(served->body), served->mime_type);
  });

  s.sink_id = s.app->add_event_sink(
      [&s](std::string_view name, const std::string& payload) -> std::expected<void, std::string> {
        const std::string event = fmt::format("event: {}\ndata: {}\n\n", name, payload);
        std::lock_guard lock(s.subscribers_mutex);
        for (const auto& subscriber : s.subscribers) {
          std::lock_guard inner(subscriber->mutex);
          subscriber->events.push_back(event);
          subscriber->cv.notify_all();
        }
        return {};
      });

  int bound = port == 0 ? s.server.bind_to_any_port("127.0.0.1") : (s.server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", port));
  s.port = static_cast<std::uint16_t>(bound);
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  return s.port;
}

void BrowserTransport::stop() {
  if (!state_) return;
  State& s = *state_;
  if (s.sink_id) s.app->remove_event_sink(s.sink_id), s.sink_id = 0;
  {
    std::lock_guard lock(s.subscribers_mutex);
    for (const auto& subscriber : s.subscribers) {
      std::lock_guard inner(subscriber->mutex);
      subscriber->closed = true;
      subscriber->cv.notify_all();
    }
  }
  s.server.stop();
  if (s.thread.joinable()) s.thread.join();
}

int serve_main(const AppHandle& app, std::uint16_t port) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  BrowserTransport transport(app);
  auto started = transport.start(port);
  if (!started) {
    std::fprintf(stderr, "QuillVane failed to start %s\n", started.error().c_str());
    return 101;
  }
  std::printf("QUILLVANE_SERVE_URL=%s\n", transport.url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  transport.stop();
  return 0;
}

}  // namespace quillvane_lib::shell::browser_transport
