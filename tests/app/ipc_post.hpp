#pragma once
// One command call to a served program over HTTP with its token: the status
// and body, or status 0 and the reason when no answer came. A held call waits
// as long as the test holds it, so the read time-out is generous.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillvane_test {

struct Answer {
  int status = 0;
  std::string body;
  nlohmann::json value() const { return nlohmann::json::parse(body); }
};

inline Answer post(int port, const std::string& token, const std::string& name,
                   const nlohmann::json& args) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  auto r = client.Post("/ipc/" + name, {{"Authorization", "Bearer " + token}}, args.dump(),
                       "application/json");
  if (!r) return {0, "no answer: " + httplib::to_string(r.error())};
  return {r->status, r->body};
}

// Collects a served program's event stream from construction (which returns
// once the stream is open) until every text in `wanted` shows. join() waits at
// most a few seconds for them, then closes the stream.
struct EventReader {
  EventReader(int port, const std::string& token, std::vector<std::string> wanted)
      : wanted_(std::move(wanted)) {
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    client_->set_read_timeout(60, 0);
    thread_ = std::thread([this, token] {
      client_->Get(
          "/events?token=" + token,
          [&](const httplib::Response&) {
            subscribed_ = true;
            subscribed_.notify_all();
            return true;
          },
          [&](const char* data, std::size_t size) {
            std::lock_guard lock(mutex_);
            collected_.append(data, size);
            return !all_seen_locked();
          });
      subscribed_ = true;
      subscribed_.notify_all();
    });
    subscribed_.wait(false);
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;
  ~EventReader() { join(); }

  // Everything received so far.
  std::string text() {
    std::lock_guard lock(mutex_);
    return collected_;
  }
  bool seen(const std::string& needle) { return text().find(needle) != std::string::npos; }
  void join() {
    for (int i = 0; i < 500 && !all_seen(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    client_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // The payloads of every event called `name`, in order.
  std::vector<nlohmann::json> payloads(const std::string& name) {
    std::vector<nlohmann::json> out;
    const std::string all = text();
    const std::string head = "event: " + name + "\ndata: ";
    for (auto at = all.find(head); at != std::string::npos; at = all.find(head, at + 1)) {
      const auto start = at + head.size();
      out.push_back(nlohmann::json::parse(all.substr(start, all.find('\n', start) - start)));
    }
    return out;
  }

private:
  bool all_seen() {
    std::lock_guard lock(mutex_);
    return all_seen_locked();
  }
  bool all_seen_locked() const {
    return std::ranges::all_of(
        wanted_, [&](const std::string& w) { return collected_.find(w) != std::string::npos; });
  }

  std::unique_ptr<httplib::Client> client_;
  std::vector<std::string> wanted_;
  std::atomic<bool> subscribed_{false};
  std::mutex mutex_;
  std::string collected_;
  std::thread thread_;
};

} // namespace quillvane_test
