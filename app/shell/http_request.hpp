#pragma once
// The head of one HTTP/1.1 request as the browser transport reads it: the
// request line and the header fields, parsed strictly and within fixed caps,
// before any byte of a body is read. Whatever is not plainly well formed is
// refused with the status to answer: a header value holding NUL or a control
// byte, a repeated Host, Authorization or Content-Length, a folded line, a
// transfer coding (bodies come with a Content-Length only).
//
// Threading: pure functions.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillvane_lib::shell::http_request {

// The request line and the header fields together, with the blank line.
inline constexpr std::size_t kMaxHeadBytes = 32 * 1024;
inline constexpr std::size_t kMaxHeaderCount = 64;
// Far above the largest real argument object (thousands of paths in one
// deletion request) and far below what could strain memory.
inline constexpr std::size_t kMaxBodyBytes = 32 * 1024 * 1024;

struct RequestHead {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::string query; // as sent, without the "?"
  // Names in lower case, in the order sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // As announced; the caller holds it against kMaxBodyBytes once it knows
  // who is asking.
  std::size_t content_length = 0;
  bool keep_alive = true;

  // The value of the first field named `lowercase_name`.
  std::optional<std::string_view> header(std::string_view lowercase_name) const;
};

struct Refusal {
  int status = 400;
  std::string reason; // for the log, never shown to the caller
};

// Where the head ends (just past the blank line) in what has arrived, or none
// while it is incomplete.
std::optional<std::size_t> head_end(std::string_view received);

// Parses a complete head (up to and including the blank line).
std::expected<RequestHead, Refusal> parse_request_head(std::string_view head);

// The decoded value of the first `name=` parameter of a query; none when
// absent or broken.
std::optional<std::string> query_parameter(std::string_view query, std::string_view name);

} // namespace quillvane_lib::shell::http_request
