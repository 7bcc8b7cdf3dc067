/*
 * Makes one process per user the running instance and lets each later start hand its command line
 * to it. claim opens the private folder and lock file, then tries a non-blocking flock. The winner
 * binds a Unix socket and starts a thread that runs serve in its InstanceGuard::State. A loser
 * connects through hand_over, sends one encoded message and waits for the one-byte
 * acknowledgement; it retries until connect_wait runs out while the holder is not yet listening.
 * The serving thread polls the listener, an eventfd used as a stop signal, and every connected
 * peer; release signals it, joins it, removes the socket and drops the lock.
 */
#include "app/components/single_instance.hpp"

#include "platform/error.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/private_folder.hpp"
#include "platform/support/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillvane_lib::components::single_instance {
namespace {

using quillvane_platform::logging::LogLine;
using Clock = std::chrono::steady_clock;

// Built on first use as a function-local static, so the logger exists before any thread logs
// through it.
const quillvane_platform::logging::Logger& instance_log() {
  static const quillvane_platform::logging::Logger kLog(
      "quillvane_lib::components::single_instance");
  return kLog;
}

// Every message starts with these four bytes; message_length and decode_handover both check them,
// and kAck is the single byte a running instance sends back.
constexpr char kMagic[4] = {'Q', 'V', 'S', 'I'};
constexpr char kAck = 'A';
// A peer that connects must finish its message within this time.
constexpr auto kPeerTimeout = std::chrono::milliseconds(2000);
// Peers served at the same time.
constexpr std::size_t kMaxPeers = 32;

using Fd = quillvane_platform::support::UniqueFd;
namespace private_folder = quillvane_platform::support::private_folder;

std::string os_text(std::string_view what, int error) {
  return std::string(what) + ": " + quillvane_platform::io_error_text(error);
}

// Big-endian: for example, 258 is written as the bytes 00 00 01 02.
void put_u32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>((value >> 24) & 0xff));
  out.push_back(static_cast<char>((value >> 16) & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
  out.push_back(static_cast<char>(value & 0xff));
}

// Reads a big-endian value and consumes those four bytes from `in`; with fewer than four bytes it
// returns false and leaves `in` unchanged.
bool get_u32(std::string_view& in, std::uint32_t& value) {
  if (in.size() < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i)
    value = (value << 8) | static_cast<unsigned char>(in[i]);
  in.remove_prefix(4);
  return true;
}

// The socket's address through the opened folder, so that the folder's path
// (which may be longer than sun_path) is never resolved again.
std::expected<sockaddr_un, std::string> socket_address(int folder, std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // For example, folder descriptor 7 and name "app-siw" give "/proc/self/fd/7/app-siw".
  const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + std::string(name);
  // Uses >= because sun_path must also hold the terminating NUL that the memcpy copies.
  if (path.size() >= sizeof address.sun_path) {
    return std::unexpected(std::string("the single-instance socket name is too long"));
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// SO_PEERCRED gives the credentials of the process at the other end of a connected Unix socket. A
// failed query counts as a stranger.
bool same_user_peer(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::geteuid();
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on every pass, so a poll interrupted by EINTR never extends the
    // deadline. Less than one millisecond left truncates to zero and counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int n = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Loops until exactly `size` bytes have arrived. End of stream or an error returns false; EAGAIN
// waits again within the same deadline.
bool read_exact(int fd, char* data, std::size_t size, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    if (!wait_ready(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, data + done, size - done, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A real length is never 0 (at least the 8-byte header) and never all ones (the cap check below),
// so these two values cannot be confused with one.
constexpr std::size_t kIncomplete = 0;
constexpr std::size_t kMalformed = static_cast<std::size_t>(-1);

// The whole message's length once its header is in, kIncomplete before,
// kMalformed for a header that is not ours or announces too much.
std::size_t message_length(std::string_view received) {
  if (received.size() < 4) {
    // A short prefix is compared with the same prefix of kMagic, so a wrong first byte is refused
    // at once. For example, "QV" is incomplete and "QX" is malformed.
    return received == std::string_view(kMagic, received.size()) ? kIncomplete : kMalformed;
  }
  if (received.substr(0, 4) != std::string_view(kMagic, 4)) return kMalformed;
  if (received.size() < 8) return kIncomplete;
  std::string_view rest = received.substr(4, 4);
  std::uint32_t length = 0;
  get_u32(rest, length);
  // The header counts only the payload. Bounding it by kMaxMessageBytes - 8 keeps the whole
  // message within the limit, and 8 + length cannot overflow.
  if (length > kMaxMessageBytes - 8) return kMalformed;
  return 8 + static_cast<std::size_t>(length);
}

// Turns the private folder's error texts into messages about the lock by exact comparison. Any
// other text falls through to the generic message.
std::expected<Fd, std::string> open_lock_file(int folder, const std::string& name) {
  auto opened = private_folder::open_lock_file(folder, name);
  if (opened) return std::move(*opened);
  if (opened.error() == "a symbolic link is in its place") {
    return std::unexpected(std::string("the single-instance lock is a symbolic link"));
  }
  if (opened.error() == "it is not a regular file") {
    return std::unexpected(std::string("the single-instance lock is not a regular file"));
  }
  return std::unexpected("failed to open the single-instance lock: " + opened.error());
}

enum class LockResult { Taken, Busy, Failed };

// LOCK_NB makes this return at once. EWOULDBLOCK means another open of the lock file holds it. The
// lock lasts as long as the descriptor stays open.
LockResult try_lock(int lock) {
  for (;;) {
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) return LockResult::Taken;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LockResult::Busy : LockResult::Failed;
  }
}

} // namespace

// One connected peer: what it has sent so far and when it must be done.
struct Peer {
  Fd socket;
  std::string received;
  // Set at accept to now plus kPeerTimeout. It bounds both the wait for the message and the write
  // of the acknowledgement.
  Clock::time_point deadline;
};

// Shared by the guard and its serving thread, which gets a raw pointer to it. The folder stays
// open for the unlinkat in release. socket_device and socket_inode identify the socket this
// instance bound. stop is an eventfd that wakes the poll. released makes release run only once.
struct InstanceGuard::State {
  Fd folder;
  Fd lock;
  Fd listener;
  Fd stop;
  std::string socket_name;
  dev_t socket_device = 0;
  ino_t socket_inode = 0;
  Callback callback;
  PostToMain post;
  std::thread thread;
  bool released = false;

  void serve();
  void accept_peer(std::vector<Peer>& peers);
  // Reads what the peer has sent; false once it is done with (answered or refused).
  bool read_from(Peer& peer);
  void hand_to_main(Handover handover);
};

// The task carries its own copy of the callback, so it does not depend on State still existing
// when post runs it. Without a callback the request is dropped, yet the peer still gets its
// acknowledgement. Without post, the callback runs on the serving thread and holds up every other
// peer until it returns.
void InstanceGuard::State::hand_to_main(Handover handover) {
  if (!callback) return;
  auto task = [callback = callback, handover = std::move(handover)]() mutable {
    callback(std::move(handover.arguments), std::move(handover.working_directory));
  };
  if (post) {
    post(std::move(task));
  } else {
    task();
  }
}

void InstanceGuard::State::accept_peer(std::vector<Peer>& peers) {
  // Accepted sockets are non-blocking so that read_from can drain them until EAGAIN without
  // stalling the loop. A failed accept is ignored, and the next poll reports the listener again.
  Fd socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!socket.valid()) return;
  // Returning here closes the refused connection through the Fd destructor.
  if (!same_user_peer(socket.get())) {
    instance_log().warn(LogLine("single_instance_peer_refused reason=other_user"));
    return;
  }
  // Peers that stay silent must not keep a real second start waiting: every
  // peer is served at once, and the oldest gives way when too many are open.
  if (peers.size() >= kMaxPeers) peers.erase(peers.begin());
  peers.push_back(Peer{std::move(socket), {}, Clock::now() + kPeerTimeout});
}

bool InstanceGuard::State::read_from(Peer& peer) {
  char buffer[64 * 1024];
  for (;;) {
    // The loop drains everything available now. A return of 0 means the peer closed before sending
    // a complete message, and the peer is refused.
    const ssize_t n = ::recv(peer.socket.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      instance_log().warn(LogLine("single_instance_message_refused reason=malformed"));
      return false;
    }
    peer.received.append(buffer, static_cast<std::size_t>(n));
    // Reading stops once more than the limit has arrived; the length checks below then refuse the
    // message.
    if (peer.received.size() > kMaxMessageBytes) break;
  }
  const std::size_t length = message_length(peer.received);
  // The peer is kept, waiting for more, while the header is unfinished or fewer bytes than
  // announced have arrived.
  if (length == kIncomplete || (length != kMalformed && peer.received.size() < length)) return true;
  // More bytes than the header announced also counts as malformed.
  auto handover = length == kMalformed || peer.received.size() != length
                      ? std::nullopt
                      : decode_handover(peer.received);
  if (!handover) {
    instance_log().warn(LogLine("single_instance_message_refused reason=malformed"));
    return false;
  }
  // The request is handed on before the acknowledgement is written, so a failed write only loses
  // the confirmation. Both outcomes return false and end the peer.
  hand_to_main(std::move(*handover));
  (void)write_all(peer.socket.get(), std::string_view(&kAck, 1), peer.deadline);
  return false;
}

// entries[0] is the listener, entries[1] is the stop eventfd, and entries[i + 2] is peers[i]. The
// poll timeout is the nearest peer deadline, clamped at 0 when one is overdue, and -1 (no timeout)
// when there are no peers.
void InstanceGuard::State::serve() {
  std::vector<Peer> peers;
  for (;;) {
    std::vector<pollfd> entries = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    auto wait = std::chrono::milliseconds(-1);
    const auto now = Clock::now();
    for (const Peer& peer : peers) {
      entries.push_back({peer.socket.get(), POLLIN, 0});
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(peer.deadline - now);
      if (wait.count() < 0 || left < wait) wait = std::max(left, std::chrono::milliseconds(0));
    }
    const int n = ::poll(entries.data(), entries.size(), static_cast<int>(wait.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      instance_log().warn(
          LogLine("single_instance_listen_failed").field("error", os_text("poll", errno)));
      return;
    }
    // Stop wins over any pending work. Returning destroys `peers`, which closes every connection.
    if ((entries[1].revents & POLLIN) != 0) return;
    std::vector<Peer> kept;
    // Peers that are done or out of time are simply not copied into `kept`, so their sockets close
    // when `peers` is replaced.
    for (std::size_t i = 0; i < peers.size(); ++i) {
      const bool ready = (entries[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if (ready && !read_from(peers[i])) continue;
      if (!ready && Clock::now() >= peers[i].deadline) {
        instance_log().warn(LogLine("single_instance_message_refused reason=timeout"));
        continue;
      }
      kept.push_back(std::move(peers[i]));
    }
    peers = std::move(kept);
    // Accepting only after the pass keeps peers[i] aligned with entries[i + 2]; accept_peer may
    // erase the oldest peer and shift the rest.
    if ((entries[0].revents & POLLIN) != 0) accept_peer(peers);
  }
}

InstanceGuard::InstanceGuard(std::unique_ptr<State> state) : state_(std::move(state)) {
  // The thread uses the State directly; the destructor calls release, which joins the thread
  // before state_ can go away.
  state_->thread = std::thread([state = state_.get()] { state->serve(); });
}

InstanceGuard::~InstanceGuard() {
  release();
}

// Steps run in this order: wake and join the thread, close the listener, remove the socket, and
// drop the lock last. By the time another start can take the lock, this instance no longer
// listens.
void InstanceGuard::release() {
  if (!state_ || state_->released) return;
  state_->released = true;
  // Adding 1 to the eventfd counter makes its poll entry readable, which ends serve.
  const std::uint64_t one = 1;
  (void)!::write(state_->stop.get(), &one, sizeof one);
  if (state_->thread.joinable()) {
    // When release is reached from the serving thread itself, for example inside a callback run
    // without post, that thread cannot join itself, so it is detached and stops at its next poll.
    if (state_->thread.get_id() == std::this_thread::get_id()) {
      state_->thread.detach();
    } else {
      state_->thread.join();
    }
  }
  state_->listener.reset();
  // Only our own socket is removed, never a file that replaced it.
  struct stat info {};
  // The socket is removed only when it is still a socket with the device and inode recorded right
  // after bind.
  if (::fstatat(state_->folder.get(), state_->socket_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) ==
          0 &&
      S_ISSOCK(info.st_mode) && info.st_dev == state_->socket_device &&
      info.st_ino == state_->socket_inode) {
    ::unlinkat(state_->folder.get(), state_->socket_name.c_str(), 0);
  }
  state_->lock.reset();
}

std::string lock_name(std::string_view identifier) {
  return std::string(identifier) + "-sim";
}
std::string socket_name(std::string_view identifier) {
  return std::string(identifier) + "-siw";
}

// The count includes the working directory, hence + 1. For example, directory "/h" and arguments
// {"a"} give a payload of 4 + (4 + 2) + (4 + 1) = 15 bytes and a message of 4 + 4 + 15 = 23 bytes.
std::string encode_handover(const Handover& handover) {
  std::string payload;
  put_u32(payload, static_cast<std::uint32_t>(handover.arguments.size() + 1));
  auto put_text = [&](const std::string& text) {
    put_u32(payload, static_cast<std::uint32_t>(text.size()));
    payload.append(text);
  };
  put_text(handover.working_directory);
  for (const auto& argument : handover.arguments)
    put_text(argument);
  std::string message(kMagic, 4);
  put_u32(message, static_cast<std::uint32_t>(payload.size()));
  message.append(payload);
  return message;
}

std::optional<Handover> decode_handover(std::string_view message) {
  if (message.size() > kMaxMessageBytes || message.size() < 8) return std::nullopt;
  if (message.substr(0, 4) != std::string_view(kMagic, 4)) return std::nullopt;
  message.remove_prefix(4);
  std::uint32_t length = 0;
  get_u32(message, length);
  // The announced length must match the rest exactly; a truncated message and trailing bytes are
  // both refused.
  if (length != message.size()) return std::nullopt;
  std::uint32_t count = 0;
  // A count of 0 is refused because the working directory is always present. The upper bound also
  // limits the reserve below.
  if (!get_u32(message, count) || count == 0 || count > kMaxTexts + 1) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t size = 0;
    // Each text's length is checked against what remains before it is sliced.
    if (!get_u32(message, size) || size > message.size()) return std::nullopt;
    texts.emplace_back(message.substr(0, size));
    message.remove_prefix(size);
  }
  if (!message.empty()) return std::nullopt;
  Handover handover;
  handover.working_directory = std::move(texts.front());
  handover.arguments.assign(std::make_move_iterator(texts.begin() + 1),
                            std::make_move_iterator(texts.end()));
  return handover;
}

namespace {

// Runs only while this process holds the lock, so it can replace whatever stale socket is at the
// path.
std::expected<std::unique_ptr<InstanceGuard>, std::string>
become_running_instance(Fd folder, Fd lock, const std::string& name, Options& options) {
  struct stat info {};
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    // We hold the lock, so a socket here is left over from a crashed
    // instance; a link planted here is removed, never followed.
    if (!S_ISSOCK(info.st_mode) && !S_ISLNK(info.st_mode)) {
      return std::unexpected(
          std::string("the single-instance socket path is taken by another file"));
    }
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
      return std::unexpected(os_text("failed to remove the stale single-instance socket", errno));
    }
  }
  auto address = socket_address(folder.get(), name);
  if (!address) return std::unexpected(address.error());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid())
    return std::unexpected(os_text("failed to create the single-instance socket", errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return std::unexpected(os_text("failed to bind the single-instance socket", errno));
  }
  // If listen fails, the socket file bind just created is removed so the path is free for the next
  // attempt.
  if (::listen(listener.get(), 16) != 0) {
    const int error = errno;
    ::unlinkat(folder.get(), name.c_str(), 0);
    return std::unexpected(os_text("failed to listen on the single-instance socket", error));
  }
  auto state = std::make_unique<InstanceGuard::State>();
  // Records the identity of the socket just bound; release compares against it before unlinking.
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    state->socket_device = info.st_dev;
    state->socket_inode = info.st_ino;
  }
  state->stop = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->stop.valid()) {
    ::unlinkat(folder.get(), name.c_str(), 0);
    return std::unexpected(os_text("failed to create the single-instance wake-up", errno));
  }
  // The folder and the lock move into State only after every step that can fail. On an earlier
  // return their Fd destructors close them, which drops the lock.
  state->folder = std::move(folder);
  state->lock = std::move(lock);
  state->listener = std::move(listener);
  state->socket_name = name;
  state->callback = std::move(options.callback);
  state->post = std::move(options.post);
  return std::make_unique<InstanceGuard>(std::move(state));
}

enum class HandOver { Done, NotListening, Failed };

HandOver hand_over(int folder, const std::string& name, const Handover& handover,
                   std::string& error) {
  struct stat info {};
  // fstatat with AT_SYMLINK_NOFOLLOW does not follow a link, so a link at the path fails the
  // socket check and counts as nobody listening.
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(info.st_mode)) {
    return HandOver::NotListening; // absent, or a planted link: not followed
  }
  auto address = socket_address(folder, name);
  if (!address) {
    error = address.error();
    return HandOver::Failed;
  }
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    error = os_text("failed to create a socket", errno);
    return HandOver::Failed;
  }
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    // ECONNREFUSED means nobody accepts on the socket file, ENOENT that the file went away, and
    // EAGAIN that the backlog is full. The caller retries on all three.
    if (errno == ECONNREFUSED || errno == ENOENT || errno == EAGAIN) return HandOver::NotListening;
    error = os_text("failed to reach the running instance", errno);
    return HandOver::Failed;
  }
  // Checks the other direction too: the listener must belong to the same user before the command
  // line is sent.
  if (!same_user_peer(socket.get())) {
    error = "the running instance belongs to another user";
    return HandOver::Failed;
  }
  // One deadline covers both sending the message and receiving the acknowledgement.
  const auto deadline = Clock::now() + kPeerTimeout;
  char ack = 0;
  if (!write_all(socket.get(), encode_handover(handover), deadline) ||
      !read_exact(socket.get(), &ack, 1, deadline) || ack != kAck) {
    error = "the running instance did not confirm the request";
    return HandOver::Failed;
  }
  return HandOver::Done;
}

} // namespace

std::expected<Claim, std::string> claim(Options options) {
  auto folder = private_folder::open_private_folder(options.runtime_folder);
  if (!folder) {
    // Errors that already name the runtime folder are passed on unchanged.
    if (folder.error().starts_with("the runtime folder")) return std::unexpected(folder.error());
    return std::unexpected("failed to open the runtime folder: " + folder.error());
  }
  const std::string lock_file = lock_name(options.identifier);
  const std::string socket_file = socket_name(options.identifier);
  auto lock = open_lock_file(folder->get(), lock_file);
  if (!lock) return std::unexpected(lock.error());
  // The size is checked before locking, so an oversized command line fails the same way whether or
  // not an instance is running.
  if (encode_handover(options.handover).size() > kMaxMessageBytes) {
    return std::unexpected(std::string("the command line is too long to hand over"));
  }
  const auto deadline = Clock::now() + options.connect_wait;
  for (;;) {
    // Busy falls through to a handover attempt. Taken and Failed leave the loop, and Taken takes
    // the folder and lock with it.
    switch (try_lock(lock->get())) {
    case LockResult::Taken: {
      auto guard =
          become_running_instance(std::move(*folder), std::move(*lock), socket_file, options);
      if (!guard) return std::unexpected(guard.error());
      return Claim(std::move(*guard));
    }
    case LockResult::Failed:
      // errno still holds the flock error, because try_lock returns right after the failed call.
      return std::unexpected(os_text("failed to lock the single-instance lock", errno));
    case LockResult::Busy: break;
    }
    std::string error;
    switch (hand_over(folder->get(), socket_file, options.handover, error)) {
    case HandOver::Done: return Claim(HandedOver{});
    case HandOver::Failed: return std::unexpected(error);
    case HandOver::NotListening: break;
    }
    // The running instance holds the lock but does not listen yet (it is
    // starting), or it is ending and about to drop the lock.
    if (Clock::now() >= deadline) {
      return std::unexpected(std::string("the running instance does not answer"));
    }
    // With the default 5000 ms connect_wait, this allows about 200 attempts.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

} // namespace quillvane_lib::components::single_instance
