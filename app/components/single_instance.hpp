#pragma once
// One running instance per user. The first start takes an advisory lock on
// "<identifier>-sim" in the runtime folder and listens on the Unix socket
// "<identifier>-siw" beside it. A later start finds the lock taken, connects,
// sends its working directory and arguments in one message, waits for the
// running instance to confirm, and then ends (exit status 0 for the caller).
//
// Message: "QVSI", a big-endian u32 payload length, then the payload: a u32
// count of texts followed by each text as a u32 length and its bytes; the
// first text is the working directory, the rest are the arguments. The whole
// message is at most kMaxMessageBytes; anything else is refused. The answer
// is the single byte 'A'.
//
// Only peers of the same user are served (SO_PEERCRED on both sides). Neither
// the lock nor the socket path is followed when it is a symbolic link: a
// planted link at the socket path is removed and replaced, one at the lock
// path fails the claim.
//
// Threading: the running instance accepts on a thread of its own and hands
// each request to `post`, which the desktop shell makes run the callback on
// its main thread; without `post` the callback runs on the listening thread.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace quillvane_lib::components::single_instance {

inline constexpr std::size_t kMaxMessageBytes = 1 << 20;
inline constexpr std::size_t kMaxTexts = 4096;

struct Handover {
  std::string working_directory;
  std::vector<std::string> arguments;
  bool operator==(const Handover&) const = default;
};

std::string encode_handover(const Handover& handover);
// The handover of one whole message, or none when it is malformed.
std::optional<Handover> decode_handover(std::string_view message);

using Callback =
    std::function<void(std::vector<std::string> arguments, std::string working_directory)>;
using PostToMain = std::function<void(std::function<void()> task)>;

// The claim of the running instance: holds the lock and serves the socket
// until released or destroyed.
class InstanceGuard {
public:
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Stops listening, removes the socket and drops the lock; a new start may
  // claim after this returns (used before the program re-executes itself).
  // Safe to call more than once.
  void release();

  struct State;
  explicit InstanceGuard(std::unique_ptr<State> state);

private:
  std::unique_ptr<State> state_;
};

struct HandedOver {};
using Claim = std::variant<std::unique_ptr<InstanceGuard>, HandedOver>;

struct Options {
  std::filesystem::path runtime_folder; // created (0700) when missing
  std::string identifier;
  Handover handover; // what a second start sends
  Callback callback; // what the running instance does with one
  PostToMain post;
  // How long a second start waits for a running instance that holds the
  // lock but does not listen yet.
  std::chrono::milliseconds connect_wait{5000};
};

std::string lock_name(std::string_view identifier);   // "<identifier>-sim"
std::string socket_name(std::string_view identifier); // "<identifier>-siw"

// The guard when this process is the running instance; HandedOver when a
// running instance took the request; an error when neither could be done.
std::expected<Claim, std::string> claim(Options options);

} // namespace quillvane_lib::components::single_instance
