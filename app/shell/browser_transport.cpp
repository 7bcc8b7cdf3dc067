#include "app/shell/browser_transport.hpp"

#include "app/shell/asset_server.hpp"
#include "app/shell/http_request.hpp"
#include "app/shell/ipc_router.hpp"
#include "app/shell/native_dialogs.hpp"
#include "core/shared/operation.hpp"
#include "platform/support/logging.hpp"

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fmt/format.h>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <semaphore.h>
#include <signal.h>
#include <thread>

namespace quillvane_lib::shell::browser_transport {
namespace {

using asio::ip::tcp;
using quillvane_platform::logging::LogLine;
using namespace std::chrono_literals;

const quillvane_platform::logging::Logger& transport_log() {
  static const quillvane_platform::logging::Logger kLog("quillvane_lib::shell::browser_transport");
  return kLog;
}

// A request's head must arrive within this time of its first awaited byte,
// and its body within the next; a kept-alive connection may idle longer
// between requests. Nobody holds a connection open by sending slowly.
constexpr auto kHeadTimeout = 10s;
constexpr auto kBodyTimeout = 30s;
constexpr auto kIdleTimeout = 60s;
// Open connections; beyond, the oldest one still waiting for a head gives way.
constexpr std::size_t kMaxConnections = 256;
// Open event streams (one per page of the front end).
constexpr std::size_t kMaxEventStreams = 16;
// Events waiting for a stream whose reader has stopped reading.
constexpr std::size_t kMaxQueuedEventBytes = 16 * 1024 * 1024;
// Interval of the ": ping" comment line sent on each event stream.
constexpr auto kEventPing = 15s;
// After a refusal the rest of the request is read and dropped for a moment,
// so that closing does not reset the connection before the answer is read.
constexpr auto kLingerTime = 1s;
// While lingering, at most this many bytes are read and dropped before the connection is closed
// early.
constexpr std::size_t kLingerBytes = 1024 * 1024;
// How long a stop waits for the commands still running after their cancel.
constexpr auto kShutdownGrace = std::chrono::milliseconds(5000);

// Gives 32 random bytes as 64 hex characters. Without randomness there is no token to hand out, so
// the process aborts.
std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  std::string out;
  for (unsigned char b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

// CRYPTO_memcmp takes the same time whichever bytes differ, so a compared token gives away nothing
// about how much of it matched. Lengths are compared first.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Texts for the statuses this file sends; any other status gets "Unknown".
std::string_view reason_phrase(int status) {
  switch (status) {
  case 200: return "OK";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 408: return "Request Timeout";
  case 413: return "Content Too Large";
  case 422: return "Unprocessable Content";
  case 431: return "Request Header Fields Too Large";
  case 501: return "Not Implemented";
  case 503: return "Service Unavailable";
  case 505: return "HTTP Version Not Supported";
  default: return "Unknown";
  }
}

// One answer: status, body and extra headers. `close` ends the connection after the answer is
// written, by way of lingering.
struct Response {
  int status = 200;
  std::string type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool close = false;
  bool head_only = false; // a HEAD request: the head of what GET would send
};

// Content-Length is passed in rather than taken from the body, so a HEAD answer states the length
// the GET body would have.
std::string response_head(const Response& response, std::size_t length, bool close) {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
  if (!response.type.empty()) head += fmt::format("Content-Type: {}\r\n", response.type);
  head += fmt::format("Content-Length: {}\r\n", length);
  for (const auto& [name, value] : response.headers)
    head += fmt::format("{}: {}\r\n", name, value);
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

class Connection;

// The served program's window: the desktop's answers, with the native picker
// shown on this machine's display when it has one.
class ServedWindow : public ipc_router::HeadlessWindow {
public:
  // Only the pair "dialog"/"open" is answered here, by the window-less picker; any other pair
  // returns nullopt.
  std::optional<std::expected<std::string, std::string>>
  host_command(std::string_view component, std::string_view command,
               const ipc::json::CommandArguments& args) override {
    if (component != "dialog" || command != "open") return std::nullopt;
    return native_dialogs::open_without_window(args);
  }
};

// One thread of its own owns the display connection and runs the dialog
// calls in turn, so that an open picker holds up no other call. It is never
// joined: a picker left open must not keep the program from ending, and
// every job keeps what it uses alive itself.
class DialogThread {
public:
  // The worker is started on the first post, under the same lock as the push, so one thread drains
  // the queue. It sleeps until there is a job or a stop and runs each job with the lock released.
  // An empty queue after a wake can only mean stopped, because the destructor clears the jobs.
  void post(std::function<void()> job) {
    std::lock_guard lock(queue_->mutex);
    queue_->jobs.push_back(std::move(job));
    queue_->ready.notify_one();
    if (started_) return;
    started_ = true;
    // The thread holds its own reference to the queue, so it can outlive the DialogThread that
    // started it.
    std::thread([queue = queue_] {
      for (;;) {
        std::unique_lock lock(queue->mutex);
        queue->ready.wait(lock, [&] { return queue->stopped || !queue->jobs.empty(); });
        if (queue->jobs.empty()) return;
        auto next = std::move(queue->jobs.front());
        queue->jobs.pop_front();
        lock.unlock();
        next();
      }
    }).detach();
  }
  // Queued jobs are dropped. A job already running finishes on its thread, which then finds the
  // queue empty and returns.
  ~DialogThread() {
    std::lock_guard lock(queue_->mutex);
    queue_->stopped = true;
    queue_->jobs.clear();
    queue_->ready.notify_one();
  }

private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    bool stopped = false;
  };
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  bool started_ = false; // guarded by the queue's mutex
};

} // namespace

// Everything one transport shares between its I/O thread, its connections and the command replies.
// It is owned through a unique_ptr, so its address stays fixed for the `this` and `&s` captures.
struct BrowserTransport::State {
  AppHandle app;
  // Each transport object makes its own token.
  std::string token = random_token();
  // Stays 0 until start(); then it holds the port actually bound, which the system picks when 0
  // was asked for.
  std::uint16_t port = 0;
  // Declared first, so that everything using it goes before it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Shared, so that a queued dialog job keeps the window alive on its own.
  std::shared_ptr<ServedWindow> window = std::make_shared<ServedWindow>();
  DialogThread dialogs;
  // Only the I/O thread touches these two.
  std::list<std::shared_ptr<Connection>> connections; // oldest first
  std::size_t event_streams = 0;
  // Set on the I/O thread during stop, so an accept that completes late neither admits its socket
  // nor re-arms.
  bool stopping = false;
  // 0 means no event sink is registered.
  int sink_id = 0;

  // Cleared when the transport stops, so that a command answering later
  // reaches nothing of it.
  struct Alive {
    std::mutex mutex;
    bool gone = false;
  };
  std::shared_ptr<Alive> alive = std::make_shared<Alive>();

  // running_calls counts commands that have started and not yet replied; call_ended wakes
  // wait_for_calls.
  std::mutex calls_mutex;
  std::condition_variable calls_done;
  std::size_t running_calls = 0;

  bool host_ok(const http_request::RequestHead& head) const {
    const auto host = head.header("host");
    return host && (*host == fmt::format("127.0.0.1:{}", port) ||
                    *host == fmt::format("localhost:{}", port));
  }
  // A request without an Origin passes. One that has it must be this server's own http origin at
  // this port.
  bool origin_ok(const http_request::RequestHead& head) const {
    const auto origin = head.header("origin");
    return !origin || *origin == fmt::format("http://127.0.0.1:{}", port) ||
           *origin == fmt::format("http://localhost:{}", port);
  }
  // The header form is "Bearer <token>"; the "token" query parameter counts only when allow_query
  // is set.
  bool token_ok(const http_request::RequestHead& head, bool allow_query) const {
    const auto auth = head.header("authorization");
    if (auth && auth->starts_with("Bearer ") && same_text(auth->substr(7), token)) return true;
    if (!allow_query) return false;
    const auto given = http_request::query_parameter(head.query, "token");
    return given && same_text(*given, token);
  }

  void accept();
  void admit(std::shared_ptr<Connection> connection);
  void broadcast(const std::shared_ptr<const std::string>& event);
  void call_started() {
    std::lock_guard lock(calls_mutex);
    ++running_calls;
  }
  void call_ended() {
    std::lock_guard lock(calls_mutex);
    --running_calls;
    calls_done.notify_all();
  }
};

namespace {

using State = BrowserTransport::State;

// One accepted socket. It is kept alive by the State's list and by each pending handler that
// captured shared_from_this, and it lives until all of them let go. Requests on one connection are
// handled one after another, and bytes past one request stay in received_ for the next.
class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(State& state, tcp::socket socket)
      : state_(state), socket_(std::move(socket)), timer_(state.io) {}

  void start() { await_head(kHeadTimeout); }

  // Still waiting for a request: it has proven nothing yet.
  bool waiting_for_head() const { return phase_ == Phase::Head; }
  bool is_event_stream() const { return phase_ == Phase::Events; }

  // A second call does nothing. Closing gives back an event-stream slot, cancels the timer and
  // leaves the list; handlers still holding the connection see Closed and return.
  void close() {
    if (phase_ == Phase::Closed) return;
    if (phase_ == Phase::Events) --state_.event_streams;
    phase_ = Phase::Closed;
    std::error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    state_.connections.remove(shared_from_this());
  }

  // Counts the bytes not yet written; once they pass 16 MiB the stream is closed instead of
  // buffering more. A write is started only when the queue was empty, since otherwise a write
  // chain is already running.
  void push_event(const std::shared_ptr<const std::string>& event) {
    if (phase_ != Phase::Events) return;
    queued_bytes_ += event->size();
    if (queued_bytes_ > kMaxQueuedEventBytes) {
      transport_log().warn(LogLine("event_stream_closed reason=reader_stalled"));
      close();
      return;
    }
    outgoing_.push_back(event);
    if (outgoing_.size() == 1) write_next_event();
  }

private:
  enum class Phase { Head, Body, Running, Writing, Lingering, Events, Closed };

  // Setting a new expiry cancels the earlier wait, whose handler gets an error and does nothing;
  // only a real expiry reaches timed_out.
  void arm(std::chrono::steady_clock::duration after) {
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this()](std::error_code error) {
      if (!error) self->timed_out();
    });
  }

  // A running command and an event stream have no deadline: the first ends with its answer, the
  // second with the peer.
  void timed_out() {
    if (phase_ == Phase::Head || phase_ == Phase::Body || phase_ == Phase::Writing ||
        phase_ == Phase::Lingering) {
      close();
    }
  }

  // Reads into the one chunk buffer and passes the count to `next`. An error or the end of the
  // stream closes the connection, and a completion after close is ignored.
  void read_more(void (Connection::*next)(std::size_t)) {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this(),
                                                   next](std::error_code error, std::size_t n) {
      if (self->phase_ == Phase::Closed) return;
      if (error) {
        self->close();
        return;
      }
      ((*self).*next)(n);
    });
  }

  // Bytes left over from an earlier request are parsed before any new read.
  void await_head(std::chrono::steady_clock::duration limit) {
    phase_ = Phase::Head;
    arm(limit);
    if (!received_.empty()) {
      on_head_bytes(0);
      return;
    }
    read_more(&Connection::on_head_bytes);
  }

  // Called with 0 when nothing new was read, to look again at what is already buffered.
  void on_head_bytes(std::size_t n) {
    const bool first_bytes = received_.empty() && n > 0;
    received_.append(chunk_.data(), n);
    if (first_bytes && idle_) {
      // The idle wait of a kept-alive connection ends; the head has its own time.
      idle_ = false;
      arm(kHeadTimeout);
    }
    const auto end = http_request::head_end(received_);
    if (!end) {
      // Without a head end the buffer may grow past kMaxHeadBytes only once before 431 is sent.
      if (received_.size() > http_request::kMaxHeadBytes) {
        refuse(431);
        return;
      }
      read_more(&Connection::on_head_bytes);
      return;
    }
    auto head = http_request::parse_request_head(std::string_view(received_).substr(0, *end));
    // Only the head is removed; what follows is this request's body or the next request.
    received_.erase(0, *end);
    if (!head) {
      refuse(head.error().status);
      return;
    }
    head_ = std::move(*head);
    route();
  }

  // Who may ask is decided from the head alone; a body is read only for a
  // caller that holds the token.
  void route() {
    // Host is checked before Origin and both before the token, so a wrong Host gets 401 even with
    // a good token.
    if (!state_.host_ok(head_)) return refuse(401);
    if (!state_.origin_ok(head_)) return refuse(403);
    const std::string& method = head_.method;
    // A command is POST /ipc/<name> with a non-empty name. The token must come in the header, and
    // a declared length above kMaxBodyBytes is refused before any body byte is read.
    if (method == "POST" && head_.path.starts_with("/ipc/") && head_.path.size() > 5) {
      if (!state_.token_ok(head_, false)) return refuse(401);
      if (head_.content_length > http_request::kMaxBodyBytes) return refuse(413);
      phase_ = Phase::Body;
      arm(kBodyTimeout);
      on_body_bytes(0);
      return;
    }
    // Every other request must be GET or HEAD and carry no body.
    if (method != "GET" && method != "HEAD") return refuse(405);
    if (head_.content_length > 0) return refuse(400);
    if (head_.path == "/events") {
      if (method != "GET") return refuse(405);
      if (!state_.token_ok(head_, true)) return refuse(401);
      open_event_stream();
      return;
    }
    serve_asset(method == "HEAD");
  }

  // Bytes past content_length stay buffered for the next request.
  void on_body_bytes(std::size_t n) {
    received_.append(chunk_.data(), n);
    if (received_.size() < head_.content_length) {
      read_more(&Connection::on_body_bytes);
      return;
    }
    std::string body = received_.substr(0, head_.content_length);
    received_.erase(0, head_.content_length);
    call(std::move(body));
  }

  // A JSON content type with an empty body keeps the default arguments. Any other content type
  // with a body gets CommandArguments::bytes().
  void call(std::string body) {
    ipc::json::CommandArguments args;
    const std::string_view type = head_.header("content-type").value_or("");
    if (type.starts_with("application/json")) {
      if (!body.empty()) {
        auto parsed = ipc::json::CommandArguments::parse(body);
        if (!parsed) {
          send(Response{400, "application/json", ipc::json::string_text(parsed.error())});
          return;
        }
        args = std::move(*parsed);
      }
    } else if (!body.empty()) {
      args = ipc::json::CommandArguments::bytes();
    }
    phase_ = Phase::Running;
    // The timer is cancelled, so a command may run as long as it needs.
    timer_.cancel();
    state_.call_started();
    // The answer may come on any thread, after this connection or the
    // whole transport is gone.
    std::weak_ptr<Connection> weak = shared_from_this();
    auto* state = &state_;
    // The alive lock is held while posting, so stop() cannot mark the transport gone and stop io
    // in between. Once it is gone, the reply is dropped and call_ended is not called.
    ipc_router::Reply reply = [weak, state, alive = state_.alive](ipc_router::Outcome outcome,
                                                                  std::string json) {
      std::lock_guard lock(alive->mutex);
      if (alive->gone) return;
      auto* io = &state->io;
      asio::post(*io, [weak, outcome, json = std::move(json)]() mutable {
        if (auto self = weak.lock()) self->answer(outcome, std::move(json));
      });
      state->call_ended();
    };
    std::string name = head_.path.substr(5);
    // Dialog calls go to the dialog thread, so an open picker holds up no other call; every other
    // call is routed straight from this I/O thread.
    if (!name.starts_with("plugin:dialog|")) {
      ipc_router::route_call(state_.app, *state_.window, std::move(name), std::move(args), "main",
                             permissions::ExecutionContext::Local, std::move(reply));
      return;
    }
    state_.dialogs.post([app = state_.app, window = state_.window, name = std::move(name),
                         args = std::move(args), reply = std::move(reply)]() mutable {
      ipc_router::route_call(app, *window, std::move(name), std::move(args), "main",
                             permissions::ExecutionContext::Local, std::move(reply));
    });
  }

  // An answer that arrives after the connection has closed is dropped. Outcomes map to statuses:
  // Failure gives 422, NotFound 404, NotAllowed 403.
  void answer(ipc_router::Outcome outcome, std::string json) {
    if (phase_ != Phase::Running) return;
    int status = 200;
    switch (outcome) {
    case ipc_router::Outcome::Success: status = 200; break;
    case ipc_router::Outcome::Failure: status = 422; break;
    case ipc_router::Outcome::NotFound: status = 404; break;
    case ipc_router::Outcome::NotAllowed: status = 403; break;
    }
    send(Response{status, "application/json", std::move(json)});
  }

  void serve_asset(bool head_only) {
    auto served = asset_server::serve(state_.app->configuration(), head_.path);
    if (!served) {
      Response missing{404};
      missing.head_only = head_only;
      send(std::move(missing));
      return;
    }
    Response response{200, served->mime_type, std::move(served->body)};
    if (served->content_security_policy) {
      response.headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
    }
    response.head_only = head_only;
    send(std::move(response));
  }

  // A refusal always closes, since the rest of the request was not read; the close goes through
  // lingering.
  void refuse(int status) {
    Response response{status};
    response.close = true;
    send(std::move(response));
  }

  // The connection stays open only when the request asked for keep-alive and the answer does not
  // close. After a full write a new head is awaited, with kIdleTimeout when nothing is buffered
  // and kHeadTimeout when pipelined bytes are already waiting.
  void send(Response response) {
    const bool close_after = response.close || !head_.keep_alive;
    auto bytes =
        std::make_shared<std::string>(response_head(response, response.body.size(), close_after));
    if (!response.head_only) bytes->append(response.body);
    phase_ = Phase::Writing;
    arm(kBodyTimeout);
    asio::async_write(
        socket_, asio::buffer(*bytes),
        [self = shared_from_this(), bytes, close_after](std::error_code error, std::size_t) {
          if (self->phase_ == Phase::Closed) return;
          if (error) return self->close();
          if (close_after) return self->linger();
          self->idle_ = self->received_.empty();
          self->head_ = {};
          self->await_head(self->idle_ ? kIdleTimeout : kHeadTimeout);
        });
  }

  // Only the send side is shut, so the peer can still read the whole answer. Incoming bytes are
  // read and dropped until the peer closes, the timer fires, or more than kLingerBytes arrive.
  void linger() {
    phase_ = Phase::Lingering;
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    received_.clear();
    arm(kLingerTime);
    read_more(&Connection::on_linger_bytes);
  }

  void on_linger_bytes(std::size_t n) {
    lingered_ += n;
    if (lingered_ > kLingerBytes) return close();
    read_more(&Connection::on_linger_bytes);
  }

  void open_event_stream() {
    // At 16 open streams a new one gets 503.
    if (state_.event_streams >= kMaxEventStreams) return refuse(503);
    ++state_.event_streams;
    phase_ = Phase::Events;
    timer_.cancel();
    // The stream's own head goes through the event queue like any event. It is not counted in
    // queued_bytes_, which is why that subtraction is clamped at zero. It sends no length and says
    // Connection: close, so the body runs until the socket closes.
    outgoing_.push_back(std::make_shared<const std::string>(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: close\r\n\r\n"));
    write_next_event();
    ping_later();
    // A reader sends nothing more; its end (or anything it sends) ends the stream.
    socket_.async_read_some(
        asio::buffer(chunk_),
        [self = shared_from_this()](std::error_code, std::size_t) { self->close(); });
  }

  // Uses the connection's timer, which the stream no longer needs for a deadline. close cancels
  // the wait, which ends the chain.
  void ping_later() {
    timer_.expires_after(kEventPing);
    timer_.async_wait([self = shared_from_this()](std::error_code error) {
      if (error || self->phase_ != Phase::Events) return;
      self->push_event(std::make_shared<const std::string>(": ping\n\n"));
      self->ping_later();
    });
  }

  // Writes one event at a time from the front of the queue, so events never interleave on the
  // socket.
  void write_next_event() {
    if (outgoing_.empty() || phase_ != Phase::Events) return;
    auto event = outgoing_.front();
    asio::async_write(socket_, asio::buffer(*event),
                      [self = shared_from_this(), event](std::error_code error, std::size_t) {
                        if (self->phase_ != Phase::Events) return;
                        if (error) return self->close();
                        self->queued_bytes_ -= std::min(self->queued_bytes_, event->size());
                        self->outgoing_.pop_front();
                        self->write_next_event();
                      });
  }

private:
  State& state_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::array<char, 16 * 1024> chunk_{};
  std::string received_;
  http_request::RequestHead head_;
  Phase phase_ = Phase::Head;
  bool idle_ = false;
  std::size_t lingered_ = 0;
  std::deque<std::shared_ptr<const std::string>> outgoing_;
  std::size_t queued_bytes_ = 0;
};

} // namespace

// Re-arms after each completion, so accepting goes on until stopping is set. When descriptors run
// out, closing a waiting connection frees one for the next try.
void BrowserTransport::State::accept() {
  acceptor.async_accept([this](std::error_code error, tcp::socket socket) {
    if (stopping) return;
    if (!error) {
      admit(std::make_shared<Connection>(*this, std::move(socket)));
    } else if (error == asio::error::no_descriptors) {
      // Out of descriptors: the oldest waiting connection makes room.
      for (const auto& connection : connections) {
        if (connection->waiting_for_head()) {
          connection->close();
          break;
        }
      }
    }
    accept();
  });
}

// At 256 connections the oldest one still waiting for a head is closed to make room. If every
// connection is past that stage, the new socket loses its last reference here and is closed.
void BrowserTransport::State::admit(std::shared_ptr<Connection> connection) {
  if (connections.size() >= kMaxConnections) {
    std::shared_ptr<Connection> oldest_waiting;
    for (const auto& open : connections) {
      if (open->waiting_for_head()) {
        oldest_waiting = open;
        break;
      }
    }
    if (!oldest_waiting) return; // every connection is busy: the new one is dropped
    oldest_waiting->close();
  }
  connections.push_back(connection);
  connection->start();
}

void BrowserTransport::State::broadcast(const std::shared_ptr<const std::string>& event) {
  // A copy: a stream may close (and leave the list) while it is given the event.
  const auto open = connections;
  for (const auto& connection : open) {
    if (connection->is_event_stream()) connection->push_event(event);
  }
}

BrowserTransport::BrowserTransport(AppHandle app) : state_(std::make_unique<State>()) {
  state_->app = std::move(app);
}

BrowserTransport::~BrowserTransport() {
  stop();
}

const std::string& BrowserTransport::token() const {
  return state_->token;
}

// The token travels in the fragment, which browsers keep out of the requests they send.
std::string BrowserTransport::url() const {
  return fmt::format("http://127.0.0.1:{}/#token={}", state_->port, state_->token);
}

// Binds only the loopback address and reads back the real port. The event sink turns each app
// event into a server-sent event and posts it, so broadcast runs on the I/O thread, the only one
// that touches connections. The I/O thread starts last, after the first accept is queued.
std::expected<std::uint16_t, std::string> BrowserTransport::start(std::uint16_t port) {
  State& s = *state_;
  std::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  s.acceptor.open(endpoint.protocol(), error);
  if (!error) s.acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) s.acceptor.bind(endpoint, error);
  if (!error) s.acceptor.listen(asio::socket_base::max_listen_connections, error);
  // Every failure to open, bind or listen ends up in this one text.
  if (error) return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", port));
  s.port = s.acceptor.local_endpoint().port();

  s.sink_id = s.app->add_event_sink(
      [&s](std::string_view name, const std::string& payload) -> std::expected<void, std::string> {
        auto event = std::make_shared<const std::string>(
            fmt::format("event: {}\ndata: {}\n\n", name, payload));
        asio::post(s.io, [&s, event] { s.broadcast(event); });
        return {};
      });
  s.accept();
  s.thread = std::thread([&s] { s.io.run(); });
  return s.port;
}

// Order matters. The sink goes first, so no new events are posted. Then alive is marked gone, so
// later replies are dropped. Last, the closing is posted to the I/O thread that owns the
// connections, and join waits for it. A second call finds no sink and no joinable thread.
void BrowserTransport::stop() {
  if (!state_) return;
  State& s = *state_;
  if (s.sink_id) s.app->remove_event_sink(s.sink_id), s.sink_id = 0;
  {
    std::lock_guard lock(s.alive->mutex);
    s.alive->gone = true;
  }
  if (s.thread.joinable()) {
    asio::post(s.io, [&s] {
      s.stopping = true;
      std::error_code ignored;
      s.acceptor.close(ignored);
      const auto open = s.connections;
      for (const auto& connection : open)
        connection->close();
      s.io.stop();
    });
    s.thread.join();
  }
  s.io.stop();
}

// True once no command is running; false if `limit` passes first.
bool BrowserTransport::wait_for_calls(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock lock(s.calls_mutex);
  return s.calls_done.wait_for(lock, limit, [&] { return s.running_calls == 0; });
}

namespace {

// Written by the signal handler, read by the main thread once woken.
sem_t stop_requested;
volatile sig_atomic_t stop_signal = 0;

// Does only async-signal-safe work: it stores the number and posts the semaphore.
void on_stop_signal(int number) {
  stop_signal = number;
  ::sem_post(&stop_requested); // async-signal-safe
}

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

} // namespace

// Runs once per process. Blocking both signals on the calling thread means threads created
// afterwards inherit the block, so the handler runs only where serve_main unblocks them.
void claim_stop_signals() {
  static const bool kClaimed = [] {
    ::sem_init(&stop_requested, 0, 0);
    struct sigaction action {};
    action.sa_handler = &on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return true;
  }();
  (void)kClaimed;
}

// Returns 101 when listening fails. Otherwise it never returns, because the process ends through
// _Exit(0).
int serve_main(const AppHandle& app, std::uint16_t port) {
  claim_stop_signals();
  auto transport = std::make_unique<BrowserTransport>(app);
  auto started = transport->start(port);
  if (!started) {
    std::fprintf(stderr, "QuillVane failed to start %s\n", started.error().c_str());
    return 101;
  }
  // The URL goes to stdout as one line, flushed at once so that a reader of the pipe sees it.
  std::printf("QUILLVANE_SERVE_URL=%s\n", transport->url().c_str());
  std::fflush(stdout);
  // Open here only: the handler then runs on this thread, or on a thread
  // that a library started before the signals were blocked.
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  // sem_wait ends early with EINTR when a signal interrupts it, so the loop waits again until the
  // handler's post.
  while (::sem_wait(&stop_requested) != 0 && errno == EINTR) {
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int received = stop_signal;
  transport_log().info(LogLine("serve_stopping").field("signal", received));
  // Running work is asked to stop and given a bounded time to do so; what
  // is still running after it ends with the process.
  for (auto kind : {&quillvane_core::shared::cancel_cleanup_scan_operation,
                    &quillvane_core::shared::cancel_analysis_scan,
                    &quillvane_core::shared::cancel_large_file_scan,
                    &quillvane_core::shared::cancel_duplicate_scan,
                    &quillvane_core::shared::cancel_application_scan,
                    &quillvane_core::shared::cancel_applications,
                    &quillvane_core::shared::cancel_application_leftover_cleanup,
                    &quillvane_core::shared::cancel_cleanup}) {
    kind();
  }
  // Gives the cancelled commands up to kShutdownGrace to reply before the transport is stopped.
  const bool finished = transport->wait_for_calls(kShutdownGrace);
  if (!finished) transport_log().warn(LogLine("serve_stopped_with_running_commands"));
  transport->stop();
  quillvane_platform::logging::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit skips static destructors and atexit handlers, so threads still running, such as the
  // detached dialog thread, are not torn down under them. This is why the logs and stdio were
  // flushed just before.
  std::_Exit(0);
}

} // namespace quillvane_lib::shell::browser_transport
