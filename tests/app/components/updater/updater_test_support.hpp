/*
 * Test fixtures for the updater: base64 helpers over libsodium, a SigningKey that makes an Ed25519
 * pair and builds minisign-style public-key and signature files, and an HttpsServer. At
 * construction the server makes a self-signed P-256 certificate, writes it as PEM, binds an
 * ephemeral loopback port and starts an accept thread. The accept thread starts one thread per
 * connection. Each of those reads the request head, parses the target and headers, records the
 * request under `mutex_` and writes the handler's response, optionally in paced pieces.
 * Destruction sets `stop_`, joins the accept thread and then every connection thread, and only
 * then frees the OpenSSL objects.
 */
#pragma once
// What the updater tests run against: a loopback HTTPS server with a
// certificate made for the test run, and a minisign key pair made the same
// way. Nothing secret is stored with the sources.
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quillvane_test {

// sodium_base64_encoded_len counts a trailing NUL, so the buffer is one longer than the text; 3
// bytes give a length of 5, trimmed to 4 characters.
inline std::string base64(const void* data, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1); // the terminating NUL
  return out;
}
inline std::string base64(const std::string& text) {
  return base64(text.data(), text.size());
}

// A minisign key pair made for one test.
class SigningKey {
public:
  // sodium_init must succeed before any key is made; the 8-byte key id is random, so two keys in
  // one test carry different ids.
  SigningKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_.data(), secret_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }
  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

  // Base64 of the two-line public-key file, as the updater's settings hold it.
  std::string public_key_base64() const {
    // The key blob is the tag "Ed", the 8-byte id and the 32-byte public key, 42 bytes in all; it
    // is base64 inside the file text, and the whole file is base64 again.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    raw.append(reinterpret_cast<const char*>(public_.data()), public_.size());
    return base64("untrusted comment: minisign public key\n" + base64(raw) + "\n");
  }

  struct Options {
    bool prehashed = true;
    // Set this to put an id on the signature that differs from the one in public_key_base64(), so
    // a key-mismatch case can be built.
    std::optional<std::array<std::uint8_t, 8>> key_id; // another id on the signature
    std::string trusted_comment = "timestamp:1765000000\tfile:quillvane-update";
    // The trusted comment shown differs from the one signed.
    bool tamper_trusted_comment = false;
  };
  // Base64 of the four-line signature file, as a manifest carries it.
  std::string sign(const std::string& data, const Options& options) const {
    std::array<std::uint8_t, 64> signature{};
    if (options.prehashed) {
      std::array<std::uint8_t, 64> digest{};
      crypto_generichash(digest.data(), digest.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                         0);
      crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret_.data());
    } else {
      crypto_sign_detached(signature.data(), nullptr,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           secret_.data());
    }
    std::string raw = options.prehashed ? "ED" : "Ed";
    const auto& id = options.key_id ? *options.key_id : key_id_;
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(signature.data()), signature.size());
    // The global signature covers the 64 signature bytes followed by the trusted comment, which
    // binds that comment to this signature.
    std::string global_input(reinterpret_cast<const char*>(signature.data()), signature.size());
    global_input += options.trusted_comment;
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), secret_.data());
    // Tampering changes only the comment text written out, while `global` still covers the
    // original, so the two no longer match.
    const std::string shown = options.tamper_trusted_comment ? options.trusted_comment + " (edited)"
                                                             : options.trusted_comment;
    // Four lines: untrusted comment, base64 of tag, id and signature (74 bytes), trusted comment,
    // base64 of the global signature; the whole text is base64 again.
    return base64("untrusted comment: signature from minisign secret key\n" + base64(raw) +
                  "\ntrusted comment: " + shown + "\n" + base64(global.data(), global.size()) +
                  "\n");
  }
  std::string sign(const std::string& data) const { return sign(data, Options{}); }

private:
  std::array<std::uint8_t, 32> public_{};
  std::array<std::uint8_t, 64> secret_{};
  std::array<std::uint8_t, 8> key_id_{};
};

struct HttpRequest {
  std::string target;                         // path and query
  // parse() lower-cases names, and a repeated header keeps only its last value.
  std::map<std::string, std::string> headers; // names in lower case
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // With false, no Content-Length is sent; since every response carries Connection: close, the
  // body then ends when the connection closes.
  bool send_length = true;
  // 0 sends the whole body in one write.
  std::size_t chunk = 0;              // write the body in pieces of this size …
  std::chrono::milliseconds pause{0}; // … with this pause between them
};

// HTTPS on 127.0.0.1 with a self-signed certificate for "localhost" and
// 127.0.0.1, written as PEM to `ca_file()` for the client to trust.
class HttpsServer {
public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  HttpsServer(std::filesystem::path folder, Handler handler) : handler_(std::move(handler)) {
    // A client that gives up mid-body must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    make_certificate(folder / "test-ca.pem");
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);

    // The address's port stays 0, so the kernel picks a free port; getsockname then reads it back
    // into port_.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The accept thread starts last, once listener_ and ctx_ are ready for it to use.
    thread_ = std::thread([this] { serve(); });
  }
  // Joining the accept thread first means nothing is added to connections_ while they are joined;
  // connection reads are bounded by the 5-second receive timeout.
  ~HttpsServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : connections_)
      t.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  int port() const { return port_; }
  // Uses the IP form, which the certificate's subjectAltName covers as well as "localhost".
  std::string url(const std::string& target) const {
    return "https://127.0.0.1:" + std::to_string(port_) + target;
  }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // Returns a copy under the lock, because connection threads may append at the same time.
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  void make_certificate(const std::filesystem::path& file) {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    // Version value 2 is X.509 v3, which the extensions below need; the certificate is valid from
    // one minute before now to one hour after.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // The issuer equals the subject, so the certificate is self-signed; with CA:TRUE the same PEM
    // works as the client's trust anchor.
    X509_set_issuer_name(cert_, name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      // X509_add_ext stores its own copy, so the local extension is freed after each pass.
      X509_add_ext(cert_, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert_, key_, EVP_sha256());
    ca_file_ = file;
    FILE* out = std::fopen(file.c_str(), "w");
    PEM_write_X509(out, cert_);
    std::fclose(out);
  }

  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // A 50 ms poll timeout lets the loop see stop_ soon after the destructor sets it.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // connections_ grows only here, on the accept thread, so it needs no lock.
      connections_.emplace_back([this, fd] { handle(fd); });
    }
  }

  void handle(int fd) {
    // The receive timeout stops a silent client from blocking SSL_read, and with it the
    // destructor's join, without end.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buffer[4096];
      // Reads until the blank line that ends the head, or until 64 KiB; any request body bytes
      // read along with it are ignored, and a head that never completes gets no response.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) respond(ssl, parse(head));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  // The target lies between the first and last space of the request line, so "GET /a?b=1 HTTP/1.1"
  // gives "/a?b=1". Header parsing stops at the empty line. A line without a colon becomes a name
  // with an empty value, and only leading spaces are trimmed from values.
  static HttpRequest parse(const std::string& head) {
    HttpRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const std::size_t a = first.find(' '), b = first.rfind(' ');
    request.target = first.substr(a + 1, b - a - 1);
    std::size_t at = line_end + 2;
    while ((line_end = head.find("\r\n", at)) != std::string::npos && line_end > at) {
      const std::string line = head.substr(at, line_end - at);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers[name] = value;
      at = line_end + 2;
    }
    return request;
  }

  void respond(SSL* ssl, const HttpRequest& request) {
    {
      std::lock_guard lock(mutex_);
      // The request is recorded before the handler runs, under the same mutex that requests()
      // takes.
      requests_.push_back(request);
    }
    const HttpResponse response = handler_(request);
    std::string head =
        "HTTP/1.1 " + std::to_string(response.status) + " Test\r\nConnection: close\r\n";
    for (const auto& [name, value] : response.headers)
      head += name + ": " + value + "\r\n";
    if (response.send_length)
      head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    head += "\r\n";
    // With SIGPIPE ignored, a client that has gone away makes SSL_write fail, and the response is
    // dropped here.
    if (SSL_write(ssl, head.data(), static_cast<int>(head.size())) <= 0) return;
    // A nonzero chunk splits the body; a 10-byte body with chunk 4 goes out as 4, 4 and 2 bytes,
    // with a pause after each piece, including the last.
    const std::size_t chunk =
        response.chunk ? response.chunk : std::max<std::size_t>(1, response.body.size());
    for (std::size_t at = 0; at < response.body.size(); at += chunk) {
      const std::size_t n = std::min(chunk, response.body.size() - at);
      if (SSL_write(ssl, response.body.data() + at, static_cast<int>(n)) <= 0) return;
      // Pauses are skipped once stop_ is set, so a slow response does not hold up the destructor.
      if (response.pause.count() > 0 && !stop_) std::this_thread::sleep_for(response.pause);
    }
  }

  Handler handler_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  std::filesystem::path ca_file_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_; // touched by the accept thread only, then joined
  // Guards requests_ only; it is mutable so the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

} // namespace quillvane_test
