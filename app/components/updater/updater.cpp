/*
 * Carries out the updater's three commands, check, download and install, over one shared resource
 * table. check asks each configured endpoint in turn and stores the first offer as an
 * UpdateResource, whose rid goes back to the front end. download fetches that offer's URL into an
 * unlinked file in the cache's updates folder, sends progress events, verifies the minisign
 * signature and stores the file as a PackageResource tied to its update. install verifies the same
 * bytes again, writes them under a fixed name and opens them with the desktop. run_command puts
 * each command on the runtime's blocking pool; the application going away, or the update's rid
 * being closed, stops a running transfer.
 */
#include "app/components/updater/updater.hpp"

#include "app/components/minisign.hpp"
#include "app/components/updater/manifest.hpp"
#include "app/components/updater/transport.hpp"
#include "app/shell/desktop_opener.hpp"
#include "platform/error.hpp"
#include "platform/support/atomic_file.hpp"
#include "platform/support/fd_io.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/unique_fd.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <span>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillvane_lib::components::updater {
namespace {

using ipc::json::CommandArguments;
using ipc::json::JsonWriter;
using ipc::json::Value;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::UniqueFd;
using resource_table::Resource;
using resource_table::ResourceId;

// A function-local static, so the logger is built on first use and then shared by every command
// thread.
const quillvane_platform::logging::Logger& updater_log() {
  static const quillvane_platform::logging::Logger kLog("quillvane_lib::components::updater");
  return kLog;
}

// Used when a check call gives no timeout or a timeout of 0: 30 seconds.
constexpr std::uint64_t kDefaultCheckTimeoutMs = 30'000;
// Ten minutes for a whole package transfer; it is also the fallback for an absent or zero timeout.
constexpr std::uint64_t kDefaultDownloadTimeoutMs = 600'000;
// The minimum gap between two Progress events; bytes received in between are summed into the next
// event.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// ---------------------------------------------------------------------------
// Resources

struct UpdateResource : Resource {
  // Copied from the settings at check time, so the handle reports the version the offer was
  // compared against.
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string url;
  // The minisign signature from the manifest, checked against settings.pubkey after download and
  // again at install.
  std::string signature;
  // Atomic because on_close runs when the front end closes the rid, while a download on the
  // blocking pool reads the flag through its stop check.
  std::atomic<bool> closed{false};
  void on_close() override { closed = true; }
};

// A downloaded, verified package: a nameless file that disappears with its
// descriptor, so nothing of it stays behind once the handle is released.
struct PackageResource : Resource {
  // The descriptor of the unlinked download file; the package bytes exist only as long as this
  // descriptor is open.
  UniqueFd fd;
  // The number of bytes written, which is also the length mapped for verification.
  std::uint64_t size = 0;
  // Identifies the offer this package came from; install compares it by pointer with the update
  // rid it is given.
  std::shared_ptr<const UpdateResource> update;
};

// A read-only view of a whole file.
class Mapping {
public:
  // Maps the first size bytes of fd, where size is the byte count the download wrote rather than a
  // value read from the file.
  static std::expected<Mapping, std::string> of(int fd, std::uint64_t size) {
    Mapping m;
    // mmap refuses a zero length, so an empty file gets an empty mapping whose bytes() is an empty
    // span.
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
  // Moving leaves the source with a null pointer, so only one destructor unmaps.
  Mapping(Mapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  // Assignment is deleted, so a Mapping is only built or moved into place, never replaced.
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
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
  // Wraps a reason in the argument-error text format of the json helpers, naming the command and
  // the key.
  return ipc::json::argument_error_text(command,
                                        ipc::json::ArgumentError{std::string(key), reason});
}

// Header token characters are ASCII letters and digits plus the listed punctuation; anything else,
// including space and colon, fails.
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
  // A bytes payload carries no keys, so headers cannot be read from it.
  if (args.is_bytes()) {
    return std::unexpected(argument_text(command, "headers",
                                         "command " + std::string(command) +
                                             " expected a value for key headers but the IPC call "
                                             "used a bytes payload"));
  }
  const Value* value = args.find("headers");
  // No headers key and an explicit null both mean no extra headers.
  if (value == nullptr || value->is_null()) return headers;
  if (!value->is_array()) {
    return std::unexpected(
        argument_text(command, "headers", ipc::json::invalid_type(*value, "a sequence")));
  }
  for (const auto& pair : *value) {
    // Each element must be exactly a two-element array of strings; one bad element fails the whole
    // list, e.g. [["X-A","1"],["X-B"]] fails on the second.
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
    // The length 3 makes the NUL part of the searched set; a plain string literal would end before
    // it.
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
  auto timeout = ipc::json::read_optional(args, command, "timeout", ipc::json::read_u64);
  if (!timeout) return std::unexpected(ipc::json::argument_error_text(command, timeout.error()));
  // Absent or 0 falls back, e.g. check with timeout 0 runs with 30000 ms; no upper bound is
  // applied here.
  if (!*timeout || **timeout == 0) return fallback;
  return **timeout;
}

// ---------------------------------------------------------------------------
// Files

std::expected<std::filesystem::path, std::string> updates_folder(const UpdaterSettings& settings) {
  // An empty cache folder would place the updates folder relative to the working directory, so it
  // is refused.
  if (settings.cache_folder.empty()) {
    return std::unexpected(std::string("the application has no cache folder"));
  }
  const std::filesystem::path folder = settings.cache_folder / "updates";
  std::error_code ec;
  // Errors from create_directories are ignored; the lstat below decides whether the folder is
  // usable.
  std::filesystem::create_directories(folder, ec);
  struct stat info {};
  // lstat does not follow links, so a symbolic link at this path fails S_ISDIR and is refused like
  // a missing folder.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::unexpected(std::string("the update folder cannot be created"));
  }
  ::chmod(folder.c_str(), 0700);
  return folder;
}

// A private, nameless file in the update folder.
std::expected<UniqueFd, std::string> anonymous_file(const std::filesystem::path& folder) {
  // mkostemp replaces the six X characters in place with a unique suffix, so pattern holds the
  // real name afterwards, which the unlink below needs.
  std::string pattern = (folder / ".download-XXXXXX").string();
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) {
    return std::unexpected("failed to create the download file: " +
                           quillvane_platform::io_error_text(errno));
  }
  ::unlink(pattern.c_str());
  // Once the name is removed, the open descriptor is the only way to the file, and its space is
  // freed when the descriptor closes.
  return fd;
}

std::string user_agent(const UpdaterSettings& settings) {
  return "QuillVane/" + settings.current_version;
}

// The JSON object that check returns for an offer; rid is the handle the front end later passes to
// download and install.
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

// data is inserted as raw JSON text, not quoted: event_json("Progress", R"({"chunkLength":512})")
// gives {"event":"Progress","data":{"chunkLength":512}}, and without data the member is left out.
std::string event_json(std::string_view event, std::optional<std::string> data) {
  std::string out = R"({"event":)" + ipc::json::string_text(event);
  if (data) out += R"(,"data":)" + *data;
  return out + "}";
}

} // namespace

// ---------------------------------------------------------------------------

std::string machine_arch() {
#if defined(__x86_64__)
  // Chosen at compile time from the compiler's predefined macros; a build for any other processor
  // answers "unknown".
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

// Copies the built-in configuration; target keeps its default of linux and trusted_ca_file stays
// unset.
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

std::filesystem::path package_file(const UpdaterSettings& settings) {
  // The same updates folder that updates_folder creates; each install overwrites this one name.
  return settings.cache_folder / "updates" / "quillvane-update";
}

std::string substitute_endpoint(std::string_view endpoint, const UpdaterSettings& settings) {
  // Percent-encodes every byte except ASCII letters, digits and -._~, e.g. "1.0 rc" becomes
  // "1.0%20rc".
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
    // The next search starts after the inserted value, so replaced text is never scanned again,
    // and every occurrence is replaced, e.g. "{{arch}}/{{arch}}" with arch x86_64 gives
    // "x86_64/x86_64".
    for (std::size_t at = out.find(placeholder); at != std::string::npos;
         at = out.find(placeholder, at + value.size())) {
      out.replace(at, placeholder.size(), value);
    }
  }
  return out;
}

Updater::Updater(UpdaterSettings settings, std::shared_ptr<resource_table::ResourceTable> resources)
    : settings_(std::move(settings)), resources_(std::move(resources)) {}

CommandResult Updater::check(const CommandArguments& args, const StopRequested& stop) {
  // The arguments are checked before any endpoint is contacted, so a bad header fails the call at
  // once.
  auto headers = read_headers(args, "check");
  if (!headers) return std::unexpected(headers.error());
  auto timeout = read_timeout(args, "check", kDefaultCheckTimeoutMs);
  if (!timeout) return std::unexpected(timeout.error());
  if (settings_.endpoints.empty()) {
    return std::unexpected(std::string("no update endpoint is configured"));
  }

  // When no endpoint succeeds, only the last endpoint's failure is returned; the earlier ones
  // reach only the log.
  std::string last_error;
  for (std::size_t index = 0; index < settings_.endpoints.size(); ++index) {
    const std::string& endpoint = settings_.endpoints[index];
    // Logs the endpoint by its index, not its address, and keeps the reason as the error returned
    // if no later endpoint succeeds.
    auto fail = [&](std::string reason) {
      last_error = "update check at " + endpoint + " failed: " + reason;
      updater_log().warn(LogLine("update_endpoint_failed")
                             .field("endpoint", index)
                             .error_digest("error_digest", reason));
    };
    // The configured address is checked before substitution.
    if (!is_https(endpoint)) {
      fail("the endpoint is not an https address");
      continue;
    }
    std::string body;
    Transfer t;
    t.url = substitute_endpoint(endpoint, settings_);
    // Points at the local headers vector, which outlives the https_get call below.
    t.headers = &*headers;
    t.accept = "application/json";
    t.timeout_ms = *timeout;
    t.trusted_ca_file = settings_.trusted_ca_file;
    t.user_agent = user_agent(settings_);
    t.stop = stop;
    // 200 carries a manifest; 204 means no update, so its empty body is accepted too.
    t.on_response = [&t](long status, std::optional<std::uint64_t>) {
      if (status == 200 || status == 204) return true;
      t.abort_reason = "the endpoint answered HTTP status " + std::to_string(status);
      return false;
    };
    t.on_data = [&](std::span<const char> piece) {
      // Stops as soon as the body would pass the limit, e.g. with 1 MiB, a piece bringing the
      // total to 1048577 bytes aborts.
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
      // After a failed transfer, a stop request ends the loop instead of trying the next endpoint,
      // and last_error carries that failure.
      if (stop && stop()) break;
      continue;
    }
    if (*status == 204) return std::string("null");
    // The manifest is read for the platform key target-arch, e.g. linux-x86_64.
    auto offer =
        read_manifest(body, settings_.current_version, settings_.target + "-" + settings_.arch);
    if (!offer) {
      fail(offer.error());
      // A manifest that cannot be read counts as a failure of this endpoint, and the next one is
      // tried.
      continue;
    }
    // A readable manifest that offers nothing newer answers null without trying further endpoints.
    if (!*offer) return std::string("null");
    auto update = std::make_shared<UpdateResource>();
    update->current_version = settings_.current_version;
    update->version = (*offer)->version;
    update->date = std::move((*offer)->date);
    update->body = std::move((*offer)->body);
    update->url = std::move((*offer)->url);
    update->signature = std::move((*offer)->signature);
    // The table keeps the offer until the front end closes this rid; download and install look it
    // up by this rid.
    const ResourceId rid = resources_->add(update);
    updater_log().info(LogLine("update_offered").field("version", update->version));
    return handle_json(rid, *update);
  }
  return std::unexpected(last_error);
}

CommandResult Updater::download(const CommandArguments& args, const EmitEvent& emit,
                                const StopRequested& stop) {
  // The update rid from an earlier check is required; headers, timeout and channel are optional.
  auto rid = ipc::json::read_required(args, "download", "rid", ipc::json::read_u32);
  if (!rid) return std::unexpected(ipc::json::argument_error_text("download", rid.error()));
  auto headers = read_headers(args, "download");
  if (!headers) return std::unexpected(headers.error());
  auto timeout = read_timeout(args, "download", kDefaultDownloadTimeoutMs);
  if (!timeout) return std::unexpected(timeout.error());
  auto channel = ipc::json::read_optional(args, "download", "channel", ipc::json::read_string);
  if (!channel) return std::unexpected(ipc::json::argument_error_text("download", channel.error()));

  auto update = resources_->get<UpdateResource>(*rid);
  // A rid the table does not resolve to an update ends the call before any file is created.
  if (!update) return std::unexpected("resource id " + std::to_string(*rid) + " is invalid");
  auto folder = updates_folder(settings_);
  if (!folder) return std::unexpected(folder.error());
  // The download file has no name from the start, so a failed or cancelled download leaves nothing
  // on disk once file is released.
  auto file = anonymous_file(*folder);
  if (!file) return std::unexpected(file.error());

  // Events go out only when an emitter is given and channel is a non-empty string; otherwise
  // progress is silently dropped.
  auto send = [&](std::string_view event, std::optional<std::string> data) {
    if (emit && *channel && !(*channel)->empty())
      emit(**channel, event_json(event, std::move(data)));
  };
  // received counts all bytes stored; unreported counts those not yet announced in a Progress
  // event.
  std::uint64_t received = 0;
  std::uint64_t unreported = 0;
  auto last_report = std::chrono::steady_clock::now();
  // Sends at most one Progress per interval unless forced; e.g. 16 KiB pieces arriving every 10 ms
  // give roughly one event of about 160 KiB every 100 ms.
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
  t.trusted_ca_file = settings_.trusted_ca_file;
  t.user_agent = user_agent(settings_);
  // Cancels when the update rid is closed or when the caller asks to stop.
  t.stop = [&] { return update->closed.load() || (stop && stop()); };
  // Only 200 is accepted; an announced length over the limit is refused before any byte is
  // written, and Started carries the length, or null when none was announced.
  t.on_response = [&](long status, std::optional<std::uint64_t> length) {
    if (status != 200) {
      t.abort_reason = "the update server answered HTTP status " + std::to_string(status);
      return false;
    }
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
    // Checked again for each piece because a server may announce no length or a wrong one.
    if (received + piece.size() > settings_.max_package_bytes) {
      t.abort_reason = "the update package is larger than " +
                       std::to_string(settings_.max_package_bytes) + " bytes";
      return false;
    }
    if (const int error = quillvane_platform::support::fd_io::write_all(
            file->get(), std::string_view(piece.data(), piece.size()));
        error != 0) {
      t.abort_reason =
          "failed to store the update package: " + quillvane_platform::io_error_text(error);
      return false;
    }
    received += piece.size();
    unreported += piece.size();
    // Not forced, so small pieces are batched by the interval.
    report(false);
    return true;
  };
  auto status = https_get(t);
  if (!status) {
    // A closed rid is reported as a cancellation, whatever error the transport gave.
    const std::string reason = update->closed ? std::string("the update download was cancelled")
                                              : "the update download failed: " + status.error();
    updater_log().warn(LogLine("update_download_failed").error_digest("error_digest", reason));
    return std::unexpected(reason);
  }
  // Forced so that the bytes since the last Progress are announced before Finished.
  report(true);
  send("Finished", std::nullopt);

  // Verification reads the file through the mapping, so the bytes checked are those on disk,
  // limited to the received count.
  auto mapping = Mapping::of(file->get(), received);
  if (!mapping) return std::unexpected(mapping.error());
  if (auto verified =
          minisign::verify_package(settings_.pubkey, update->signature, mapping->bytes());
      !verified) {
    updater_log().warn(
        LogLine("update_signature_refused").error_digest("error_digest", verified.error()));
    return std::unexpected("the update package was refused: " + verified.error());
  }
  // Checked again because the rid may have been closed during verification; the verified file is
  // then dropped with its descriptor.
  if (update->closed) return std::unexpected(std::string("the update download was cancelled"));

  auto package = std::make_shared<PackageResource>();
  package->fd = std::move(*file);
  package->size = received;
  package->update = update;
  // The answer is this new rid as a bare number, which install takes as bytesRid.
  const ResourceId bytes_rid = resources_->add(package);
  updater_log().info(
      LogLine("update_downloaded").field("version", update->version).field("bytes", received));
  return std::to_string(bytes_rid);
}

CommandResult Updater::install(const CommandArguments& args) {
  // Both rids are needed: the update for its signature and the package for its bytes.
  auto rid = ipc::json::read_required(args, "install", "rid", ipc::json::read_u32);
  if (!rid) return std::unexpected(ipc::json::argument_error_text("install", rid.error()));
  auto bytes_rid = ipc::json::read_required(args, "install", "bytesRid", ipc::json::read_u32);
  if (!bytes_rid)
    return std::unexpected(ipc::json::argument_error_text("install", bytes_rid.error()));
  auto update = resources_->get<UpdateResource>(*rid);
  if (!update) return std::unexpected("resource id " + std::to_string(*rid) + " is invalid");
  auto package = resources_->get<PackageResource>(*bytes_rid);
  if (!package) return std::unexpected("resource id " + std::to_string(*bytes_rid) + " is invalid");
  // A pointer comparison: the package must come from this very UpdateResource, not from one with
  // equal contents.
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
  // Creates the folder again in case it was removed after the download.
  auto folder = updates_folder(settings_);
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path target = package_file(settings_);
  const auto bytes = mapping->bytes();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // write_atomically stores the mapped, just-verified bytes under the fixed name.
  if (auto written = quillvane_platform::support::atomic_file::write_atomically(
          target, text, "update package file");
      !written) {
    return std::unexpected(written.error());
  }
  // The system opener gets the path; once it accepts, the command answers null.
  if (auto opened = shell::open_with_desktop(target.string()); !opened) {
    return std::unexpected("the update package could not be handed to the system: " +
                           opened.error());
  }
  updater_log().info(LogLine("update_handed_over")
                         .field("version", update->version)
                         .field("install_mode", settings_.install_mode)
                         .path("package", target));
  return std::string("null");
}

void manage_updater(Application& app) {
  // One table is shared by the updater and close_resource, and both find it later as managed
  // state.
  auto table = std::make_shared<resource_table::ResourceTable>();
  app.manage(table);
  app.manage(std::make_shared<Updater>(settings_from(app.configuration(), app.folders()), table));
}

bool run_command(const AppHandle& app, std::string_view command, CommandArguments args,
                 std::function<void(CommandResult)> done) {
  // Any other command is left to the caller, and done is not called.
  if (command != "check" && command != "download" && command != "install") return false;
  auto updater = app->state<Updater>();
  if (!updater) {
    // In this case done runs on the calling thread, before run_command returns.
    done(std::unexpected(std::string("the updater is not available")));
    return true;
  }
  // The task keeps only a weak reference, so a pending command does not keep the application
  // alive.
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
      // Events are dropped once the application is gone, and emit_event's result is ignored.
      const EmitEvent emit = [weak](std::string_view name, const std::string& payload) {
        if (auto app = weak.lock()) (void)app->emit_event(name, payload);
      };
      result = updater->download(args, emit, stop);
    } else {
      result = updater->install(args);
    }
    // done is called on the blocking pool's thread, not on the caller's.
    done(std::move(result));
  });
  return true;
}

CommandResult close_resource(const AppHandle& app, const CommandArguments& args) {
  auto table = app->state<resource_table::ResourceTable>();
  if (!table) {
    // Without a managed table, the same close command runs against an empty table, so the caller
    // gets that command's ordinary answer.
    resource_table::ResourceTable empty;
    return resource_table::close_command(empty, args);
  }
  return resource_table::close_command(*table, args);
}

} // namespace quillvane_lib::components::updater
