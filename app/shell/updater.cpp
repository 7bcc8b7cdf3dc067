/*
 * Checks the configured HTTPS endpoints for a JSON manifest that offers a newer semantic version
 * for this target and architecture, downloads that package into a nameless file in the cache
 * folder while sending progress events, and verifies its minisign signature. On install it checks
 * the mapped bytes again, writes them atomically to a fixed file and hands that file to the
 * desktop opener. check puts an UpdateResource in the shared resource table and answers its id.
 * download takes that id and adds a PackageResource tied to it. install needs both ids, so the
 * calls must come in that order; run_command runs each on a blocking worker that stops once the
 * application is gone.
 */
#include "app/shell/updater.hpp"

#include "app/shell/atomic_file.hpp"
#include "app/shell/desktop_opener.hpp"
#include "app/shell/minisign.hpp"
#include "platform/error.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/unique_fd.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <span>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillvane_lib::shell::updater {
namespace {

using ipc::json::CommandArguments;
using ipc::json::JsonWriter;
using ipc::json::Value;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::UniqueFd;
using resource_table::Resource;
using resource_table::ResourceId;

// Built at the first call as a function-local static, then shared by every log line of the
// updater.
const quillvane_platform::logging::Logger& updater_log() {
  static const quillvane_platform::logging::Logger log("quillvane_lib::shell::updater");
  return log;
}

// Used by read_timeout when the caller gives no timeout or gives 0: 30 seconds for the manifest
// and 10 minutes for the package.
constexpr std::uint64_t kDefaultCheckTimeoutMs = 30'000;
constexpr std::uint64_t kDefaultDownloadTimeoutMs = 600'000;
// Passed to curl as the redirect limit. The progress interval below limits Progress events to one
// per 100 ms, apart from the forced last one.
constexpr long kMaxRedirects = 5;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

using Header = std::pair<std::string, std::string>;

// ---------------------------------------------------------------------------
// Resources

struct UpdateResource : Resource {
  // The offer found by check, kept in the resource table under the id check answers. closed is set
  // when the front end closes the handle; download polls it through its stop predicate, so closing
  // the handle aborts a running transfer. It is atomic so the close and the worker's poll need no
  // lock.
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string url;
  std::string signature;
  std::atomic<bool> closed{false};
  void on_close() override { closed = true; }
};

// A downloaded, verified package: a nameless file that disappears with its
// descriptor, so nothing of it stays behind once the handle is released.
struct PackageResource : Resource {
  // fd owns the unlinked package file, size is the number of bytes received, and update is the
  // exact update object the package was fetched for; install compares it by pointer.
  UniqueFd fd;
  std::uint64_t size = 0;
  std::shared_ptr<const UpdateResource> update;
};

// A read-only view of a whole file.
class Mapping {
public:
  // A size of zero gives an empty mapping without calling mmap, because mmap refuses a zero
  // length. bytes() is then an empty span.
  static std::expected<Mapping, std::string> of(int fd, std::uint64_t size) {
    Mapping m;
    if (size == 0) return m;
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
      return std::unexpected("failed to read the update package: " +
                             quillvane_platform::io_error_text(errno));
    }
    m.data_ = data;
    m.size_ = size;
    return m;
  }
  Mapping() = default;
  // The moved-from mapping is left empty, so only one destructor unmaps the region. Assignment is
  // deleted, and moves happen only by construction, as when the value is returned inside
  // std::expected.
  Mapping(Mapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  // The span stays valid only while this Mapping lives.
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(data_), static_cast<std::size_t>(size_)};
  }

private:
  void* data_ = nullptr;
  std::uint64_t size_ = 0;
};

// ---------------------------------------------------------------------------
// Arguments

std::string argument_text(std::string_view command, std::string_view key, std::string reason) {
  // Wraps the key and the reason into the shared argument-error text, so these errors read like
  // those of other commands.
  return ipc::json::argument_error_text(command,
                                        ipc::json::ArgumentError{std::string(key), reason});
}

// The header-name token characters of HTTP: letters and digits plus the punctuation listed below.
bool token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The front end's extra request headers: a list of [name, value] pairs. A
// name outside the header token characters, or a value with a line break or
// NUL, could add headers or split the request, so it is refused.
std::expected<std::vector<Header>, std::string> read_headers(const CommandArguments& args,
                                                             std::string_view command) {
  std::vector<Header> headers;
  // A bytes payload has no keys, so it is refused here instead of being read as "no headers".
  if (args.is_bytes()) {
    return std::unexpected(argument_text(command, "headers",
                                         "command " + std::string(command) +
                                             " expected a value for key headers but the IPC call "
                                             "used a bytes payload"));
  }
  const Value* value = args.find("headers");
  // A missing or null headers key gives an empty list.
  if (value == nullptr || value->is_null()) return headers;
  if (!value->is_array()) {
    return std::unexpected(
        argument_text(command, "headers", ipc::json::invalid_type(*value, "a sequence")));
  }
  // Each element must be a two-string array. For example, [["X-Key","abc"]] gives one header,
  // while [["X-Key"]] or [["X-Key",1]] is an error.
  for (const auto& pair : *value) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return std::unexpected(
          argument_text(command, "headers", "expected a list of name and value pairs"));
    }
    std::string name = pair[0].get<std::string>();
    std::string text = pair[1].get<std::string>();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return token_char(static_cast<unsigned char>(c));
        })) {
      return std::unexpected(std::string("an update request header has an invalid name"));
    }
    // The view is built with an explicit length of 3 so that NUL is part of the searched set; a
    // plain "\r\n\0" literal would end at the NUL.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::unexpected("the update request header " + name +
                             " has a line break or NUL in its value");
    }
    headers.emplace_back(std::move(name), std::move(text));
  }
  return headers;
}

std::expected<std::uint64_t, std::string>
read_timeout(const CommandArguments& args, std::string_view command, std::uint64_t fallback) {
  // A type error comes back as an argument error. Absence and 0 both select the fallback, so
  // {"timeout":0} on check gives 30000 ms.
  auto timeout = ipc::json::read_optional(args, command, "timeout", ipc::json::read_u64);
  if (!timeout) return std::unexpected(ipc::json::argument_error_text(command, timeout.error()));
  if (!*timeout || **timeout == 0) return fallback;
  return **timeout;
}

// ---------------------------------------------------------------------------
// HTTPS

void global_init() {
  // curl_global_init must not race with other curl use, so call_once runs it once, on the first
  // transfer of any worker thread.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  for (char& c : scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

// Per-request state handed to curl's callbacks as their user pointer; it lives on the caller's
// stack for the whole of https_get. headers and settings are borrowed, and settings must be set
// because https_get dereferences it. stop is polled from the progress callback.
struct Transfer {
  std::string url;
  const std::vector<Header>* headers = nullptr;
  std::string accept;
  std::uint64_t timeout_ms = 0;
  const UpdaterSettings* settings = nullptr;
  // Called once with the final status and the announced length before any
  // body byte; false stops the transfer.
  std::function<bool(long status, std::optional<std::uint64_t> length)> on_response;
  // Called with each piece of the body; false stops the transfer.
  std::function<bool(std::span<const char>)> on_data;
  std::function<bool()> stop;

  // Set by the callbacks when they stop the transfer.
  std::string abort_reason;
  // responded makes on_response run once. curl holds the handle only while https_get runs.
  bool responded = false;
  CURL* curl = nullptr;
};

// length stays -1 when the server sent no Content-Length, and that gives nullopt.
std::optional<std::uint64_t> announced_length(CURL* curl) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

// Runs at the first body piece, or after the transfer for a response with no body. It reads the
// status and the announced length at that moment. With no on_response set, every response is
// accepted.
bool respond(Transfer& t) {
  if (t.responded) return true;
  t.responded = true;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  return !t.on_response || t.on_response(status, announced_length(t.curl));
}

// Returning anything other than the piece's length makes curl abort with a write error. https_get
// then reports the abort_reason the callback set.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!respond(t)) return 0;
  if (t.on_data && !t.on_data({data, length})) return 0;
  return length;
}

// curl calls this regularly during the transfer, even while no data arrives, so a stop request
// takes effect during a stalled download. A nonzero return aborts. "cancelled" is used only if no
// other reason was already recorded.
int transfer_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.stop && t.stop()) {
    if (t.abort_reason.empty()) t.abort_reason = "cancelled";
    return 1;
  }
  return 0;
}

// These let unique_ptr free the curl handle and the header list on every return path.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One HTTPS GET. Answers the final status; redirects are followed a few
// times and only to https addresses.
std::expected<long, std::string> https_get(Transfer& t) {
  // The address is checked before any curl work, so a non-https address never starts a transfer.
  if (!is_https(t.url)) return std::unexpected(std::string("only https addresses are allowed"));
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("the HTTP client failed to start"));
  t.curl = curl.get();

  std::unique_ptr<curl_slist, SlistDeleter> list;
  // curl_slist_append returns the list head (a new node for an empty list), or null on failure
  // with the list unchanged. Releasing before reset keeps the nodes alive when the same head comes
  // back. A header whose append fails is left out.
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

  // curl writes its failure text here; the buffer must outlive curl_easy_perform.
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, t.url.c_str());
  // Allowing only https for both the first request and every redirect keeps a redirect from
  // leaving https.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // NOSIGNAL keeps curl from using signals for its timeouts, which several worker threads could
  // not share.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // curl takes a long, so a larger 64-bit timeout is capped at the long maximum.
  curl_easy_setopt(
      c, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::min<std::uint64_t>(t.timeout_ms, std::numeric_limits<long>::max())));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A configured CA file replaces the default trust store, and the CA path is cleared so that only
  // this file is trusted.
  if (t.settings->trusted_ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, t.settings->trusted_ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  // curl keeps a pointer to the agent text, so the string must stay alive until perform returns.
  const std::string agent = "QuillVane/" + t.settings->current_version;
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &transfer_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  // On failure, a reason set by the callbacks (status, size limit, cancellation) takes precedence
  // over curl's own message.
  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    if (!t.abort_reason.empty()) return std::unexpected(t.abort_reason);
    return std::unexpected(std::string(error[0] != '\0' ? error : curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Covers responses with no body, such as 204, where write_body never ran, so on_response still
  // judges the status. For example, a check endpoint that answers 204 passes and https_get returns
  // 204.
  if (!respond(t)) {
    return std::unexpected(t.abort_reason.empty() ? std::string("stopped") : t.abort_reason);
  }
  return status;
}

// ---------------------------------------------------------------------------
// Manifest

struct Offer {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string url;
  std::string signature;
};

// A missing key and a non-string value both give nullopt, so a numeric "version" counts as absent.
std::optional<std::string> optional_text(const Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// None when the manifest offers nothing newer than the running version.
std::expected<std::optional<Offer>, std::string> read_manifest(std::string_view text,
                                                               const UpdaterSettings& settings) {
  // The third argument, false, makes bad JSON give a discarded value instead of throwing.
  const Value manifest = Value::parse(text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    return std::unexpected(std::string("the update manifest is not a JSON object"));
  }
  auto version_text = optional_text(manifest, "version");
  if (!version_text) return std::unexpected(std::string("the update manifest has no version"));
  auto offered = parse_version(*version_text);
  if (!offered) {
    return std::unexpected("the update manifest's version " + *version_text +
                           " is not a semantic version");
  }
  auto running = parse_version(settings.current_version);
  if (!running) {
    return std::unexpected("the running version " + settings.current_version +
                           " is not a semantic version");
  }
  // An equal or older offer is not an error and gives an empty optional. For example, with 1.2.0
  // running, a manifest with "1.2.0" offers nothing and "1.3.0-beta.1" is newer. The platform
  // checks come after this, so such a manifest needs no platforms entry.
  if (compare_versions(*offered, *running) <= 0) return std::optional<Offer>{};

  // The key joins target and arch with a dash; for example, target "linux" with arch "aarch64"
  // looks up "linux-aarch64".
  const std::string platform = settings.target + "-" + settings.arch;
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) {
    return std::unexpected(std::string("the update manifest has no platforms"));
  }
  auto entry = platforms->find(platform);
  if (entry == platforms->end() || !entry->is_object()) {
    return std::unexpected("the update manifest offers nothing for " + platform);
  }
  Offer offer;
  offer.version = *version_text;
  // A leading v is dropped from the stored version, so "v2.0.0" is offered as "2.0.0".
  if (offer.version.starts_with('v')) offer.version.erase(0, 1);
  offer.date = optional_text(manifest, "pub_date");
  offer.body = optional_text(manifest, "notes");
  auto url = optional_text(*entry, "url");
  auto signature = optional_text(*entry, "signature");
  if (!url || !signature || signature->empty()) {
    return std::unexpected("the update manifest's entry for " + platform +
                           " lacks its url or signature");
  }
  if (!is_https(*url)) {
    return std::unexpected("the update package address for " + platform + " is not https");
  }
  offer.url = std::move(*url);
  offer.signature = std::move(*signature);
  return std::optional<Offer>(std::move(offer));
}

// ---------------------------------------------------------------------------
// Files

std::expected<std::filesystem::path, std::string> updates_folder(const UpdaterSettings& settings) {
  // Created if missing. lstat refuses a symbolic link at that path instead of following it, and
  // the folder is then limited to its owner.
  if (settings.cache_folder.empty()) {
    return std::unexpected(std::string("the application has no cache folder"));
  }
  const std::filesystem::path folder = settings.cache_folder / "updates";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::unexpected(std::string("the update folder cannot be created"));
  }
  ::chmod(folder.c_str(), 0700);
  return folder;
}

// write may store fewer bytes than asked or be interrupted, so the loop continues until every byte
// is written, retrying on EINTR.
std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(quillvane_platform::io_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A private, nameless file in the update folder.
std::expected<UniqueFd, std::string> anonymous_file(const std::filesystem::path& folder) {
  // mkostemp fills in XXXXXX and creates the file exclusively, readable only by its owner.
  // Unlinking it at once leaves the file reachable only through the descriptor. O_CLOEXEC keeps
  // the descriptor out of child processes such as the desktop opener.
  std::string pattern = (folder / ".download-XXXXXX").string();
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) {
    return std::unexpected("failed to create the download file: " +
                           quillvane_platform::io_error_text(errno));
  }
  ::unlink(pattern.c_str());
  return fd;
}

// The answer of check: the resource id the front end passes to download and install, plus the
// running and offered versions.
std::string handle_json(ResourceId rid, const UpdateResource& update) {
  JsonWriter w;
  w.begin_object();
  w.member("rid", rid);
  w.member("currentVersion", update.current_version);
  w.member("version", update.version);
  w.member("date", update.date);
  w.member("body", update.body);
  w.end_object();
  return w.take();
}

// data must already be JSON text; it is spliced in as is. Event "Progress" with
// {"chunkLength":4096} gives {"event":"Progress","data":{"chunkLength":4096}}, and no data leaves
// out the key, as for Finished.
std::string event_json(std::string_view event, std::optional<std::string> data) {
  std::string out = R"({"event":)" + ipc::json::string_text(event);
  if (data) out += R"(,"data":)" + *data;
  return out + "}";
}

} // namespace

// ---------------------------------------------------------------------------

std::string machine_arch() {
#if defined(__x86_64__)
  // Chosen at compile time from the build's architecture. It fills the {{arch}} placeholder and
  // the manifest's platform key.
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// Fields not copied here, such as target and the byte limits, keep the values UpdaterSettings
// gives them.
UpdaterSettings settings_from(const configuration::BuiltInConfiguration& config,
                              const ApplicationFolders& folders) {
  UpdaterSettings settings;
  settings.endpoints = config.updater.endpoints;
  settings.pubkey = config.updater.pubkey;
  settings.install_mode = config.updater.install_mode;
  settings.current_version = config.version;
  settings.arch = machine_arch();
  settings.cache_folder = folders.cache;
  return settings;
}

// A fixed name, so each install overwrites the previous package.
std::filesystem::path package_file(const UpdaterSettings& settings) {
  return settings.cache_folder / "updates" / "quillvane-update";
}

// Trace: "v1.2.3-beta.1+build5" loses the v, then the "+build5" metadata; core "1.2.3" gives 1, 2
// and 3, and "beta.1" gives the identifiers beta and 1. A trailing dash, as in "1.2.3-", is
// refused.
std::optional<SemanticVersion> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    text = text.substr(0, plus);
  }
  std::string_view core = text;
  std::string_view pre;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    // Allowing at most 18 digits keeps value * 10 + digit within uint64. A leading zero, as in
    // "01", is refused.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  };
  SemanticVersion out;
  std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto value = number(core.substr(0, dot));
    if (!value) return std::nullopt;
    *parts[i] = *value;
    core = i < 2 ? core.substr(dot + 1) : std::string_view{};
  }
  // Pre-release identifiers are separated by dots, and each must be non-empty and made of letters,
  // digits or hyphens; "beta..1" and "beta." are refused.
  while (!pre.empty()) {
    const std::size_t dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
        })) {
      return std::nullopt;
    }
    out.pre_release.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    if (pre.empty()) return std::nullopt;
  }
  return out;
}

// Returns -1, 0 or 1. Major, minor and patch decide first.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A pre-release list marked empty counts as true here, so 1.0.0 against 1.0.0-rc.1 gives 1,
    // and two releases give 0.
    return cmp(a.pre_release.empty(), b.pre_release.empty());
  }
  auto numeric = [](const std::string& id) {
    return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    const bool nx = numeric(x), ny = numeric(y);
    int c = 0;
    if (nx && ny) {
      // Digit-only identifiers compare by length first, then by text, so "9" ranks below "10".
      c = x.size() != y.size() ? cmp(x.size(), y.size()) : cmp(x.compare(y), 0);
    } else if (nx != ny) {
      c = nx ? -1 : 1; // numeric identifiers rank below alphanumeric ones
    } else {
      c = cmp(x.compare(y), 0);
    }
    if (c != 0) return c;
  }
  // When all shared identifiers are equal, the longer list ranks higher: 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  return cmp(a.pre_release.size(), b.pre_release.size());
}

std::string substitute_endpoint(std::string_view endpoint, const UpdaterSettings& settings) {
  // Every byte outside letters, digits and -._~ is percent-encoded, so a version "1.0.0+x" is
  // inserted as "1.0.0%2Bx".
  auto encode = [](std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  const std::pair<std::string_view, std::string> replacements[] = {
      {"{{current_version}}", encode(settings.current_version)},
      {"{{target}}", encode(settings.target)},
      {"{{arch}}", encode(settings.arch)},
  };
  std::string out(endpoint);
  for (const auto& [placeholder, value] : replacements) {
    for (std::size_t at = out.find(placeholder); at != std::string::npos;
         at = out.find(placeholder, at + value.size())) {
      out.replace(at, placeholder.size(), value);
    }
  }
  return out;
}

// The resource table is the one kept in the application state, so close_resource and the updater
// see the same ids.
Updater::Updater(UpdaterSettings settings, std::shared_ptr<resource_table::ResourceTable> resources)
    : settings_(std::move(settings)), resources_(std::move(resources)) {}

// Arguments are checked before any network use. Endpoints are tried in order: the first that gives
// a manifest decides, and a failure is logged before the next one is tried. The last failure is
// returned only when every endpoint failed.
CommandResult Updater::check(const CommandArguments& args, const StopRequested& stop) {
  auto headers = read_headers(args, "check");
  if (!headers) return std::unexpected(headers.error());
  auto timeout = read_timeout(args, "check", kDefaultCheckTimeoutMs);
  if (!timeout) return std::unexpected(timeout.error());
  if (settings_.endpoints.empty()) {
    return std::unexpected(std::string("no update endpoint is configured"));
  }

  std::string last_error;
  for (std::size_t index = 0; index < settings_.endpoints.size(); ++index) {
    const std::string& endpoint = settings_.endpoints[index];
    auto fail = [&](std::string reason) {
      last_error = "update check at " + endpoint + " failed: " + reason;
      updater_log().warn(LogLine("update_endpoint_failed")
                             .field("endpoint", index)
                             .error_digest("error_digest", reason));
    };
    // The raw endpoint is checked before its placeholders are filled in; https_get checks the
    // substituted address again.
    if (!is_https(endpoint)) {
      fail("the endpoint is not an https address");
      continue;
    }
    std::string body;
    Transfer t;
    t.url = substitute_endpoint(endpoint, settings_);
    t.headers = &*headers;
    t.accept = "application/json";
    t.timeout_ms = *timeout;
    t.settings = &settings_;
    t.stop = stop;
    t.on_response = [&t](long status, std::optional<std::uint64_t>) {
      // 204 means the endpoint has no update to offer; any other status other than 200 stops the
      // transfer with the status as its reason.
      if (status == 200 || status == 204) return true;
      t.abort_reason = "the endpoint answered HTTP status " + std::to_string(status);
      return false;
    };
    t.on_data = [&](std::span<const char> piece) {
      // Checked before appending. With a 1000-byte limit and 900 bytes already held, a 200-byte
      // piece aborts.
      if (body.size() + piece.size() > settings_.max_manifest_bytes) {
        t.abort_reason = "the update manifest is larger than " +
                         std::to_string(settings_.max_manifest_bytes) + " bytes";
        return false;
      }
      body.append(piece.data(), piece.size());
      return true;
    };
    auto status = https_get(t);
    if (!status) {
      fail(status.error());
      // After a stop, no further endpoint is tried and the last error is returned.
      if (stop && stop()) break;
      continue;
    }
    if (*status == 204) return std::string("null");
    auto offer = read_manifest(body, settings_);
    if (!offer) {
      fail(offer.error());
      continue;
    }
    // A readable manifest with nothing newer ends the check with null; later endpoints are not
    // asked.
    if (!*offer) return std::string("null");
    auto update = std::make_shared<UpdateResource>();
    update->current_version = settings_.current_version;
    update->version = (*offer)->version;
    update->date = std::move((*offer)->date);
    update->body = std::move((*offer)->body);
    update->url = std::move((*offer)->url);
    update->signature = std::move((*offer)->signature);
    // The id goes to the front end inside the handle JSON.
    const ResourceId rid = resources_->add(update);
    updater_log().info(LogLine("update_offered").field("version", update->version));
    return handle_json(rid, *update);
  }
  return std::unexpected(last_error);
}

CommandResult Updater::download(const CommandArguments& args, const EmitEvent& emit,
                                const StopRequested& stop) {
  auto rid = ipc::json::read_required(args, "download", "rid", ipc::json::read_u32);
  if (!rid) return std::unexpected(ipc::json::argument_error_text("download", rid.error()));
  auto headers = read_headers(args, "download");
  if (!headers) return std::unexpected(headers.error());
  auto timeout = read_timeout(args, "download", kDefaultDownloadTimeoutMs);
  if (!timeout) return std::unexpected(timeout.error());
  auto channel = ipc::json::read_optional(args, "download", "channel", ipc::json::read_string);
  if (!channel) return std::unexpected(ipc::json::argument_error_text("download", channel.error()));

  // The update must still be in the table. The nameless file is made before the transfer starts.
  auto update = resources_->get<UpdateResource>(*rid);
  if (!update) return std::unexpected("resource id " + std::to_string(*rid) + " is invalid");
  auto folder = updates_folder(settings_);
  if (!folder) return std::unexpected(folder.error());
  auto file = anonymous_file(*folder);
  if (!file) return std::unexpected(file.error());

  // Events go out only when there is an emitter and a non-empty channel; otherwise they are
  // dropped and the download still proceeds.
  auto send = [&](std::string_view event, std::optional<std::string> data) {
    if (emit && *channel && !(*channel)->empty())
      emit(**channel, event_json(event, std::move(data)));
  };
  std::uint64_t received = 0;
  std::uint64_t unreported = 0;
  auto last_report = std::chrono::steady_clock::now();
  // Bytes gather in unreported and go out at most once per 100 ms, or whenever force is set;
  // nothing is sent when no bytes are waiting. Pieces of 16 KiB every 10 ms give about one
  // Progress of 160 KiB per 100 ms.
  auto report = [&](bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (unreported == 0 || (!force && now - last_report < kProgressInterval)) return;
    send("Progress", R"({"chunkLength":)" + std::to_string(unreported) + "}");
    unreported = 0;
    last_report = now;
  };

  Transfer t;
  t.url = update->url;
  t.headers = &*headers;
  t.accept = "application/octet-stream";
  t.timeout_ms = *timeout;
  t.settings = &settings_;
  // Closing the handle and the application going away both stop the transfer.
  t.stop = [&] { return update->closed.load() || (stop && stop()); };
  t.on_response = [&](long status, std::optional<std::uint64_t> length) {
    if (status != 200) {
      t.abort_reason = "the update server answered HTTP status " + std::to_string(status);
      return false;
    }
    // An announced length over the limit is refused before any body arrives. The check in on_data
    // still covers a missing or wrong length.
    if (length && *length > settings_.max_package_bytes) {
      t.abort_reason = "the update package is larger than " +
                       std::to_string(settings_.max_package_bytes) + " bytes";
      return false;
    }
    send("Started", std::string(R"({"contentLength":)") +
                        (length ? std::to_string(*length) : std::string("null")) + "}");
    return true;
  };
  t.on_data = [&](std::span<const char> piece) {
    if (received + piece.size() > settings_.max_package_bytes) {
      t.abort_reason = "the update package is larger than " +
                       std::to_string(settings_.max_package_bytes) + " bytes";
      return false;
    }
    auto written = write_all(
        file->get(), std::span<const std::uint8_t>(
                         reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    if (!written) {
      t.abort_reason = "failed to store the update package: " + written.error();
      return false;
    }
    received += piece.size();
    unreported += piece.size();
    report(false);
    return true;
  };
  auto status = https_get(t);
  if (!status) {
    // Once the handle is closed, the failure reads as a cancellation, whatever curl reported.
    const std::string reason = update->closed ? std::string("the update download was cancelled")
                                              : "the update download failed: " + status.error();
    updater_log().warn(LogLine("update_download_failed").error_digest("error_digest", reason));
    return std::unexpected(reason);
  }
  report(true);
  send("Finished", std::nullopt);

  // Reads back exactly the received bytes through the descriptor they were written to.
  auto mapping = Mapping::of(file->get(), received);
  if (!mapping) return std::unexpected(mapping.error());
  if (auto verified =
          minisign::verify_package(settings_.pubkey, update->signature, mapping->bytes());
      !verified) {
    updater_log().warn(
        LogLine("update_signature_refused").error_digest("error_digest", verified.error()));
    return std::unexpected("the update package was refused: " + verified.error());
  }
  // A handle closed during verification gets no package resource.
  if (update->closed) return std::unexpected(std::string("the update download was cancelled"));

  auto package = std::make_shared<PackageResource>();
  package->fd = std::move(*file);
  package->size = received;
  package->update = update;
  const ResourceId bytes_rid = resources_->add(package);
  updater_log().info(
      LogLine("update_downloaded").field("version", update->version).field("bytes", received));
  // The answer is the package id as a bare JSON number.
  return std::to_string(bytes_rid);
}

CommandResult Updater::install(const CommandArguments& args) {
  auto rid = ipc::json::read_required(args, "install", "rid", ipc::json::read_u32);
  if (!rid) return std::unexpected(ipc::json::argument_error_text("install", rid.error()));
  auto bytes_rid = ipc::json::read_required(args, "install", "bytesRid", ipc::json::read_u32);
  if (!bytes_rid)
    return std::unexpected(ipc::json::argument_error_text("install", bytes_rid.error()));
  auto update = resources_->get<UpdateResource>(*rid);
  if (!update) return std::unexpected("resource id " + std::to_string(*rid) + " is invalid");
  auto package = resources_->get<PackageResource>(*bytes_rid);
  if (!package) return std::unexpected("resource id " + std::to_string(*bytes_rid) + " is invalid");
  // Both handles must share one update object, so a package cannot be installed for a different
  // offer.
  if (package->update != update) {
    return std::unexpected(std::string("the downloaded package belongs to another update"));
  }

  // The bytes written are the bytes checked: verify the mapping itself.
  auto mapping = Mapping::of(package->fd.get(), package->size);
  if (!mapping) return std::unexpected(mapping.error());
  if (auto verified =
          minisign::verify_package(settings_.pubkey, update->signature, mapping->bytes());
      !verified) {
    return std::unexpected("the update package was refused: " + verified.error());
  }
  auto folder = updates_folder(settings_);
  if (!folder) return std::unexpected(folder.error());
  // The folder is prepared again in case it was removed since the download.
  const std::filesystem::path target = package_file(settings_);
  const auto bytes = mapping->bytes();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Written atomically, so the target never holds a partly written package.
  if (auto written = atomic_file::write_atomically(target, text, "update package file"); !written) {
    return std::unexpected(written.error());
  }
  // The system's handler for the file takes over from here; install_mode is only logged here.
  if (auto opened = open_with_desktop(target.string()); !opened) {
    return std::unexpected("the update package could not be handed to the system: " +
                           opened.error());
  }
  updater_log().info(LogLine("update_handed_over")
                         .field("version", update->version)
                         .field("install_mode", settings_.install_mode)
                         .path("package", target));
  return std::string("null");
}

// One table serves both the application state and the Updater, so ids made by the updater can be
// closed through close_resource.
void manage_updater(Application& app) {
  auto table = std::make_shared<resource_table::ResourceTable>();
  app.manage(table);
  app.manage(std::make_shared<Updater>(settings_from(app.configuration(), app.folders()), table));
}

bool run_command(const AppHandle& app, std::string_view command, CommandArguments args,
                 std::function<void(CommandResult)> done) {
  // false lets the caller route other commands elsewhere. true means done is called, either at
  // once or from the worker.
  if (command != "check" && command != "download" && command != "install") return false;
  auto updater = app->state<Updater>();
  if (!updater) {
    done(std::unexpected(std::string("the updater is not available")));
    return true;
  }
  // A weak pointer keeps the worker from holding the application alive.
  std::weak_ptr<Application> weak = app;
  app->runtime().spawn_blocking([updater, weak, command = std::string(command),
                                 args = std::move(args), done = std::move(done)]() mutable {
    // The application going away stops the transfer, so that its shutdown
    // never waits for a slow server.
    const StopRequested stop = [weak] { return weak.expired(); };
    CommandResult result;
    if (command == "check") {
      result = updater->check(args, stop);
    } else if (command == "download") {
      // Each event locks the application afresh; once it is gone, events are dropped.
      const EmitEvent emit = [weak](std::string_view name, const std::string& payload) {
        if (auto app = weak.lock()) (void)app->emit_event(name, payload);
      };
      result = updater->download(args, emit, stop);
    } else {
      result = updater->install(args);
    }
    done(std::move(result));
  });
  return true;
}

CommandResult close_resource(const AppHandle& app, const CommandArguments& args) {
  auto table = app->state<resource_table::ResourceTable>();
  // Without a table, the close runs against an empty one, so the answer is whatever close_command
  // gives for an id it does not hold.
  if (!table) {
    resource_table::ResourceTable empty;
    return resource_table::close_command(empty, args);
  }
  return resource_table::close_command(*table, args);
}

} // namespace quillvane_lib::shell::updater
