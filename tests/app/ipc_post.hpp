#pragma once
// One command call to a served program over HTTP with its token: the status
// and body, or status 0 and the reason when no answer came. A held call waits
// as long as the test holds it, so the read time-out is generous.
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <string>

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

} // namespace quillvane_test
