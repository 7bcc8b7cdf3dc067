/*
 * Performs one blocking HTTPS GET with libcurl and reports through callbacks in a Transfer. curl
 * calls write_body for each body chunk. The first chunk, or the end of a bodiless transfer, runs
 * respond once with the status and the announced length. transfer_progress polls the stop
 * callback. Any callback can abort the transfer, and https_get then returns the recorded
 * abort_reason instead of curl's error.
 */
#include "app/components/updater/transport.hpp"

#include <algorithm>
#include <cctype>
#include <curl/curl.h>
#include <limits>
#include <memory>
#include <mutex>

namespace quillvane_lib::components::updater {
namespace {

constexpr long kMaxRedirects = 5;

// curl_global_init must run before any easy handle is created. call_once makes it run once even
// when several threads start transfers.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl reports -1 when the response gave no length, which becomes an empty optional.
std::optional<std::uint64_t> announced_length(CURL* curl) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

// Runs the response callback once: from the first body chunk, or after the transfer when there was
// no body. Returning false aborts the transfer.
bool respond(Transfer& t) {
  if (t.responded) return true;
  t.responded = true;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  return !t.on_response || t.on_response(status, announced_length(t.curl));
}

// Returning any count other than `length` makes curl stop with a write error.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!respond(t)) return 0;
  if (t.on_data && !t.on_data({data, length})) return 0;
  return length;
}

// A nonzero return aborts the transfer. A reason set earlier is kept.
int transfer_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.stop && t.stop()) {
    if (t.abort_reason.empty()) t.abort_reason = "cancelled";
    return 1;
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  for (char& c : scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

std::expected<long, std::string> https_get(Transfer& t) {
  if (!is_https(t.url)) return std::unexpected(std::string("only https addresses are allowed"));
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("the HTTP client failed to start"));
  t.curl = curl.get();

  std::unique_ptr<curl_slist, SlistDeleter> list;
  // On success curl_slist_append returns a list that already contains the old one, so the old
  // pointer is released rather than freed. On failure the list is left as it was and that header
  // is not sent.
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  if (!t.accept.empty()) append("Accept: " + t.accept);
  if (t.headers != nullptr) {
    for (const auto& [name, value] : *t.headers) {
      // "Name;" is how an empty value is sent; "Name:" would remove the header.
      append(value.empty() ? name + ";" : name + ": " + value);
    }
  }

  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, t.url.c_str());
  // Both the first request and any of up to kMaxRedirects redirects are limited to https.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Keeps curl from using signals, such as for timeouts, which is needed when it runs off the main
  // thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      c, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::min<std::uint64_t>(t.timeout_ms, std::numeric_limits<long>::max())));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (t.trusted_ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, t.trusted_ca_file->c_str());
    // Clearing CAPATH leaves the given file as the only source of trusted certificates.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, t.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &transfer_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // curl fills this buffer only on failure; if it stays empty, the message comes from
  // curl_easy_strerror.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    if (!t.abort_reason.empty()) return std::unexpected(t.abort_reason);
    return std::unexpected(std::string(error[0] != '\0' ? error : curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Covers responses with no body, where write_body never ran and the response callback has not
  // yet seen the status.
  if (!respond(t)) {
    return std::unexpected(t.abort_reason.empty() ? std::string("stopped") : t.abort_reason);
  }
  return status;
}

} // namespace quillvane_lib::components::updater
