/*
 * Parses the head of one HTTP/1.x request strictly. parse_request_head checks the size and the
 * terminator, then splits the head into CRLF lines. It hands the first line to read_request_line
 * and each later one to read_field. read_framing then derives the body length and connection
 * persistence from the collected fields, and the path is percent-decoded while the query is kept
 * raw. Every check returns a Refusal carrying the status to answer, and the first failure ends the
 * parse. head_end finds where a head stops in the bytes received, and query_parameter reads one
 * decoded value out of a raw query.
 */
#include "app/shell/http_request.hpp"

#include <algorithm>
#include <charconv>

namespace quillvane_lib::shell::http_request {
namespace {

std::unexpected<Refusal> refuse(int status, std::string reason) {
  return std::unexpected(Refusal{status, std::move(reason)});
}

// Setting bit 0x20 folds an ASCII capital onto its lower-case letter, so one range test covers
// both cases: 'A' (0x41) becomes 'a' (0x61), while '[' (0x5B) becomes '{' (0x7B) and stays outside
// the range.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// ASCII-only lower-casing; every byte outside A to Z, including those of 0x80 and above, passes
// unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}

// Only space and tab count as blanks here, the optional whitespace that may surround a header
// value.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Accepts either case of the hex letters; -1 marks a byte that is not a hex digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Header fields that decide who is asking or how much follows: a second
// copy could make two readers of the request disagree.
bool must_be_single(std::string_view name) {
  return name == "host" || name == "authorization" || name == "content-length" ||
         name == "origin" || name == "content-type";
}

// Splits "METHOD target HTTP/1.x".
std::expected<void, Refusal> read_request_line(std::string_view line, RequestHead& head,
                                               std::string& target, bool& http10) {
  // The method ends at the first space and the version starts after the last one, so everything
  // between is the target: "GET /a b HTTP/1.1" yields target "/a b", which the control-byte test
  // below refuses because of its space.
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return refuse(400, "request line");
  const std::string_view method = line.substr(0, first);
  target = std::string(line.substr(first + 1, last - first - 1));
  const std::string_view version = line.substr(last + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(),
                                     [](unsigned char c) { return is_token_char(c); })) {
    return refuse(400, "method");
  }
  // The version is checked before the target, so an unknown version answers 505 even when the
  // target is also bad; only the exact texts HTTP/1.0 and HTTP/1.1 pass.
  if (version == "HTTP/1.0") {
    http10 = true;
  } else if (version != "HTTP/1.1") {
    return refuse(505, "version");
  }
  // Only targets starting with '/' are accepted: absolute URLs, "*" and any target holding a
  // space, a control byte or DEL are refused.
  if (target.empty() || target.front() != '/' ||
      std::any_of(target.begin(), target.end(),
                  [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return refuse(400, "target");
  }
  head.method = std::string(method);
  return {};
}

std::expected<void, Refusal> read_field(std::string_view line, RequestHead& head) {
  // The caller rejects empty lines before calling this, so front() always has a byte to read.
  if (line.front() == ' ' || line.front() == '\t') return refuse(400, "folded header line");
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return refuse(400, "header line");
  const std::string_view name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return is_token_char(c); })) {
    return refuse(400, "header name");
  }
  const std::string_view value = trim_blanks(line.substr(colon + 1));
  // NUL, CR, LF and the other control bytes have no place in a value; a
  // token followed by NUL and more must not pass as the token.
  if (std::any_of(value.begin(), value.end(),
                  [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; })) {
    return refuse(400, "control byte in a header value");
  }
  std::string lowered = lower(name);
  // head.header sees only the fields stored so far, so the second copy of a single-valued name is
  // the one refused; other names may repeat and are kept in the order sent.
  if (must_be_single(lowered) && head.header(lowered)) return refuse(400, "repeated " + lowered);
  head.headers.emplace_back(std::move(lowered), std::string(value));
  return {};
}

std::expected<void, Refusal> read_framing(RequestHead& head, bool http10) {
  // Any Transfer-Encoding is refused whatever its value, so a body is only ever framed by
  // Content-Length.
  if (head.header("transfer-encoding")) return refuse(501, "transfer coding");
  if (auto length = head.header("content-length")) {
    std::size_t value = 0;
    const auto* end = length->data() + length->size();
    auto [at, error] = std::from_chars(length->data(), end, value);
    // A value too large for size_t answers 413; an empty value, a sign or other non-digit, or
    // trailing bytes as in "12abc" answer 400. Blanks around the value were already trimmed when
    // the field was read.
    if (length->empty() || error == std::errc::result_out_of_range) {
      return refuse(error == std::errc::result_out_of_range ? 413 : 400, "content length");
    }
    if (error != std::errc() || at != end) return refuse(400, "content length");
    head.content_length = value;
  }
  const std::string connection = lower(head.header("connection").value_or(""));
  // HTTP/1.0 keeps the connection only when Connection mentions keep-alive, and HTTP/1.1 keeps it
  // unless Connection mentions close; both tests look for the word anywhere in the lower-cased
  // value.
  head.keep_alive = http10 ? connection.find("keep-alive") != std::string::npos
                           : connection.find("close") == std::string::npos;
  return {};
}

} // namespace

// Linear search in sending order; the argument must already be lower case, as the stored names
// are.
std::optional<std::string_view> RequestHead::header(std::string_view lowercase_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lowercase_name) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::size_t> head_end(std::string_view received) {
  // Returns the offset just past the blank line: a 14-byte request line followed by CRLF CRLF
  // matches at 14 and gives 18, the whole input.
  const auto at = received.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

namespace {
// %XX decoding; none for a broken escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs two bytes after the percent sign, so a trailing "%4" fails the whole decode,
    // as do "%G1" and "%00".
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char byte = static_cast<char>(high * 16 + low);
    if (byte == '\0') return std::nullopt;
    out.push_back(byte);
    i += 2;
  }
  return out;
}
} // namespace

std::optional<std::string> query_parameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto equals = pair.find('=');
    // A pair without '=' is compared on its whole text and yields an empty value, so "flag" in
    // "a=1&flag" reads as present but empty.
    if (pair.substr(0, equals) == name) {
      if (equals == std::string_view::npos) return std::string();
      std::string value(pair.substr(equals + 1));
      // Plus becomes space before decoding, so an encoded %2B still yields a literal plus:
      // "x+y%2B" reads as "x y+".
      std::replace(value.begin(), value.end(), '+', ' ');
      // A broken escape in the matching pair returns none, the same as an absent name; later pairs
      // with the same name are not tried.
      return percent_decode(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::expected<RequestHead, Refusal> parse_request_head(std::string_view head) {
  if (head.size() > kMaxHeadBytes) return refuse(431, "head too large");
  if (!head.ends_with("\r\n\r\n")) return refuse(400, "incomplete head");
  head.remove_suffix(2); // every line below ends with CRLF
  RequestHead request;
  std::string target;
  bool http10 = false;
  bool first = true;
  // For a request line, one Host field and the blank line, two lines remain after the final CRLF
  // is dropped; any empty line still met inside the loop is an extra blank line and is refused.
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    if (end == std::string_view::npos) return refuse(400, "bare line break");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    // A lone CR or LF inside a line is refused rather than taken as a break, so the head splits
    // into lines only at full CRLF pairs.
    if (line.find_first_of(std::string_view("\r\n", 2)) != std::string_view::npos) {
      return refuse(400, "bare line break");
    }
    if (first) {
      if (auto read = read_request_line(line, request, target, http10); !read) {
        return std::unexpected(read.error());
      }
      first = false;
      continue;
    }
    if (line.empty()) return refuse(400, "header line");
    // Checked before each field is added, so at most kMaxHeaderCount fields pass and the next one
    // answers 431.
    if (request.headers.size() >= kMaxHeaderCount) return refuse(431, "too many header fields");
    if (auto read = read_field(line, request); !read) return std::unexpected(read.error());
  }
  if (first) return refuse(400, "request line");
  // Framing runs only after every field has been read, so Content-Length and Connection are judged
  // on the complete set.
  if (auto framed = read_framing(request, http10); !framed) return std::unexpected(framed.error());
  const auto question = target.find('?');
  // Only the path is decoded; the query stays raw so query_parameter can split on '&' and '='
  // before decoding each value.
  auto path = percent_decode(std::string_view(target).substr(0, question));
  if (!path) return refuse(400, "path encoding");
  request.path = std::move(*path);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  return request;
}

} // namespace quillvane_lib::shell::http_request
