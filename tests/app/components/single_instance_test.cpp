/*
 * Tests the single-instance claim, which uses a Unix socket and a lock file in a runtime folder.
 * Competing starts are real processes: Child respawns this test binary filtered to
 * SingleInstanceChild.Run. It passes that child its settings through QV_SI_ environment variables
 * and reads the outcome from the exit status and stdout. The instance held by the test posts
 * received handovers through MainThread, so no callback runs until drain executes the queued
 * tasks. Further tests cover a stale socket, a late listener, planted symbolic links, a foreign
 * user, silent peers, folder permissions and the framing of handover messages.
 */
#include "app/components/single_instance.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace si = quillvane_lib::components::single_instance;

constexpr const char* kId = "app.quillvane.test";
// Joins the arguments into the single QV_SI_ARGS variable. The unit-separator byte lets arguments
// contain spaces, and lets empty ones sit between others.
constexpr char kSeparator = '\x1f';

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  // An empty text means no arguments. A lone empty argument cannot be told apart from none, so the
  // tests use empty strings only alongside other arguments.
  if (text.empty()) return parts;
  std::size_t start = 0;
  for (;;) {
    // Once no separator remains, end is npos and substr takes the rest of the text, which closes
    // the last part.
    const auto end = text.find(kSeparator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// The other process of these tests: this test binary started again with only
// this test selected. It claims the single instance with the folder, the
// arguments and the wait it is given, and reports by its exit status: 0
// handed over, 10 was the running instance (until its stdin closes), 20 failed.
TEST(SingleInstanceChild, Run) {
  const char* runtime = std::getenv("QV_SI_RUNTIME");
  // Without the variable this is an ordinary run of the suite, where this test has nothing to do.
  if (runtime == nullptr) GTEST_SKIP() << "the other process of the single-instance tests";
  if (env_or("QV_SI_MODE", "") == "foreign") {
    // Another user reaching the socket directly.
    (void)!::setgid(65534);
    (void)!::setuid(65534);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = fs::path(runtime) / si::socket_name(kId);
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Exit status 30 marks a failed connect, kept apart from 20, which means a request that got no
    // confirmation byte.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::_Exit(30);
    const std::string message = si::encode_handover({"/", {"foreign"}});
    (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    char ack = 0;
    // The running instance confirms with one byte. A connection closed without it reads 0 or
    // fails, which yields 20.
    std::_Exit(::read(fd, &ack, 1) == 1 ? 0 : 20);
  }
  char cwd[4096];
  si::Options options;
  options.runtime_folder = runtime;
  options.identifier = kId;
  options.handover.working_directory = ::getcwd(cwd, sizeof cwd);
  options.handover.arguments = split(env_or("QV_SI_ARGS", ""));
  // The wait defaults to five seconds. The impatient case lowers it to 300 ms so that it gives up
  // quickly.
  options.connect_wait = std::chrono::milliseconds(std::stoi(env_or("QV_SI_WAIT_MS", "5000")));
  options.callback = [](std::vector<std::string>, std::string) {};
  auto claimed = si::claim(std::move(options));
  if (!claimed) {
    std::printf("error: %s\n", claimed.error().c_str());
    std::fflush(stdout);
    std::_Exit(20);
  }
  // HandedOver means another instance took the arguments; any other value makes this process the
  // new running instance.
  if (std::holds_alternative<si::HandedOver>(*claimed)) std::_Exit(0);
  // The parent waits for this line before acting. The child then stays the running instance until
  // its stdin reaches end of file.
  std::printf("running\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  std::_Exit(10);
}

// A started child process of the test binary.
class Child {
public:
  // Spawns the child with stdin and stdout on pipes, the QV_SI_ settings in its environment and
  // its working directory changed to the given one, so the handover reports that directory.
  Child(const fs::path& runtime, const std::vector<std::string>& arguments,
        const fs::path& working_directory, int wait_ms = 5000, const char* mode = "") {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    std::string joined;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      if (i > 0) joined.push_back(kSeparator);
      joined += arguments[i];
    }
    std::vector<std::string> env_texts = {
        "QV_SI_RUNTIME=" + runtime.string(), "QV_SI_ARGS=" + joined,
        "QV_SI_WAIT_MS=" + std::to_string(wait_ms), std::string("QV_SI_MODE=") + mode};
    // Inherited QV_SI_ variables are dropped, so they cannot duplicate or override the ones set
    // above; everything else passes through.
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "QV_SI_", 6) != 0) env_texts.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto& text : env_texts)
      env.push_back(text.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Closing the parent's write end inside the child matters: otherwise the child's own copy
    // would keep its stdin from ever reaching end of file.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
    // The child is this same binary, found through /proc/self/exe.
    std::string exe = fs::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=SingleInstanceChild.Run";
    std::vector<char*> argv{exe.data(), filter.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent has closed its copies of the child's ends, so reads from stdout_ end once the
    // child exits.
    stdin_ = in[1];
    stdout_ = out[0];
  }
  // Kills a child that wait or kill_hard has not already reaped, because those two set pid_ to 0.
  // It then closes both pipe ends.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdin_);
    ::close(stdout_);
  }

  // Reads one line of the child's output (gtest's own lines skipped).
  std::string line_starting(std::string_view prefix) {
    // Reads one byte at a time, so nothing past the matched line is consumed. It returns an empty
    // string if the child closes stdout before a matching line arrives.
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      if (line.starts_with(prefix)) return line;
      line.clear();
    }
    return {};
  }
  int wait() {
    ::close(stdin_);
    // Closing stdin lets a child that became the running instance leave its read loop; a
    // handing-over child has already exited.
    stdin_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    // A death by signal is reported as 128 plus the signal, so it cannot be mistaken for the
    // child's own codes 0, 10, 20 or 30.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Reaped here, so the destructor will not signal a pid that may already belong to another
    // process.
    pid_ = 0;
  }

private:
  pid_t pid_ = 0;
  int stdin_ = -1, stdout_ = -1;
};

// Requests of the running instance, posted as the desktop shell posts them
// to its main thread and run when the test drains them.
struct MainThread {
  // The mutex guards tasks only. Received is touched solely by callbacks that drain runs on the
  // test's thread.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::vector<si::Handover> received;

  // Called from the claim's side to queue work. It only enqueues, so a handover stays pending
  // until drain.
  si::PostToMain post() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(task));
      cv.notify_all();
    };
  }
  si::Callback callback() {
    return [this](std::vector<std::string> arguments, std::string directory) {
      received.push_back({std::move(directory), std::move(arguments)});
    };
  }
  // Unlocks while each task runs, so a task may post again without deadlock. Tasks posted
  // meanwhile still run before drain returns.
  void drain() {
    std::unique_lock lock(mutex);
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
};

fs::path runtime_folder() {
  return quillvane_test::sandbox_root() / "runtime" / kId;
}

// Claims the single instance in this process. It returns null after a failed expectation if the
// claim errored or handed over instead.
std::unique_ptr<si::InstanceGuard> claim_here(MainThread& main) {
  si::Options options;
  options.runtime_folder = runtime_folder();
  options.identifier = kId;
  options.callback = main.callback();
  options.post = main.post();
  auto claimed = si::claim(std::move(options));
  EXPECT_TRUE(claimed) << claimed.error();
  if (!claimed || !std::holds_alternative<std::unique_ptr<si::InstanceGuard>>(*claimed))
    return nullptr;
  return std::move(std::get<std::unique_ptr<si::InstanceGuard>>(*claimed));
}

TEST(SingleInstance, ASecondStartHandsOverItsArgumentsAndDirectory) {
  MainThread main;
  auto guard = claim_here(main);
  ASSERT_TRUE(guard);
  const fs::path directory = quillvane_test::make_temp_dir("work dir");
  // An empty argument, a space and non-ASCII text check that the framing keeps each argument
  // exactly as given.
  const std::vector<std::string> arguments = {"--open", "with space", "", "naïve"};
  {
    Child second(runtime_folder(), arguments, directory);
    EXPECT_EQ(second.wait(), 0);
  }
  {
    Child third(runtime_folder(), {}, directory);
    EXPECT_EQ(third.wait(), 0);
  }
  // Both children exited with 0, so they were confirmed while their callbacks were still queued.
  EXPECT_TRUE(main.received.empty()); // nothing runs before the main thread takes it
  main.drain();
  ASSERT_EQ(main.received.size(), 2u);
  EXPECT_EQ(main.received[0].arguments, arguments);
  // Compared with the canonical path, since the child reports the directory through getcwd.
  EXPECT_EQ(fs::path(main.received[0].working_directory), fs::canonical(directory));
  EXPECT_TRUE(main.received[1].arguments.empty());

  // Once released, the next start is the running instance itself.
  guard->release();
  // Release removes the socket file, so the next start finds nothing to connect to.
  EXPECT_FALSE(fs::exists(runtime_folder() / si::socket_name(kId)));
  Child next(runtime_folder(), {}, directory);
  EXPECT_EQ(next.line_starting("running"), "running");
  // Exit code 10 means the child became the running instance; it leaves once wait closes its
  // stdin.
  EXPECT_EQ(next.wait(), 10);
}

TEST(SingleInstance, AStartAfterACrashTakesOverTheStaleSocket) {
  const fs::path directory = quillvane_test::make_temp_dir();
  {
    Child crashed(runtime_folder(), {}, directory);
    ASSERT_EQ(crashed.line_starting("running"), "running");
    // SIGKILL gives the child no chance to remove its socket, which is what the check below relies
    // on.
    crashed.kill_hard();
  }
  struct stat info {};
  ASSERT_EQ(::lstat((runtime_folder() / si::socket_name(kId)).c_str(), &info), 0);
  ASSERT_TRUE(S_ISSOCK(info.st_mode)); // left behind

  MainThread main;
  // The claim must see that nobody listens on the leftover socket and take it over, not hand over
  // to it.
  auto guard = claim_here(main);
  ASSERT_TRUE(guard);
  Child second(runtime_folder(), {"again"}, directory);
  EXPECT_EQ(second.wait(), 0);
  main.drain();
  ASSERT_EQ(main.received.size(), 1u);
  EXPECT_EQ(main.received[0].arguments, std::vector<std::string>{"again"});
}

TEST(SingleInstance, ASecondStartWaitsForAnInstanceThatDoesNotListenYet) {
  const fs::path folder = runtime_folder();
  fs::create_directories(folder);
  // Holding the lock with no socket makes this process look like an instance that is still
  // starting up.
  const int lock = ::open((folder / si::lock_name(kId)).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const fs::path directory = quillvane_test::make_temp_dir();

  {
    // Nobody ever listens: the start gives up with an error.
    Child impatient(runtime_folder(), {}, directory, 300);
    // With a 300 ms wait the child prints its error and exits with 20.
    EXPECT_EQ(impatient.line_starting("error"), "error: the running instance does not answer");
    EXPECT_EQ(impatient.wait(), 20);
  }

  Child second(runtime_folder(), {"late"}, directory);
  // Gives the child time to start waiting before the socket exists.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The running instance starts listening only now.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = folder / si::socket_name(kId);
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  std::string message(8, '\0');
  ASSERT_EQ(::recv(peer, message.data(), 8, MSG_WAITALL), 8);
  // Bytes 4 to 7 of the 8-byte header hold, in big-endian order, the length of what follows, and
  // exactly that many bytes are read next.
  const std::uint32_t length = (static_cast<unsigned char>(message[4]) << 24) |
                               (static_cast<unsigned char>(message[5]) << 16) |
                               (static_cast<unsigned char>(message[6]) << 8) |
                               static_cast<unsigned char>(message[7]);
  message.resize(8 + length);
  ASSERT_EQ(::recv(peer, message.data() + 8, length, MSG_WAITALL), static_cast<ssize_t>(length));
  auto handover = si::decode_handover(message);
  ASSERT_TRUE(handover);
  EXPECT_EQ(handover->arguments, std::vector<std::string>{"late"});
  // One byte back is the confirmation the child waits for; without it the child would time out and
  // exit with 20.
  ASSERT_EQ(::write(peer, "A", 1), 1);
  EXPECT_EQ(second.wait(), 0);
  ::close(peer);
  ::close(listener);
  ::close(lock);
}

TEST(SingleInstance, PlantedLinksAreNeverFollowed) {
  const fs::path folder = runtime_folder();
  fs::create_directories(folder);
  const fs::path outside = quillvane_test::make_temp_dir("outside");
  quillvane_test::write_file(outside / "victim", "keep");

  // At the socket path: removed and replaced by our socket.
  fs::create_symlink(outside / "victim", folder / si::socket_name(kId));
  {
    MainThread main;
    // The claim must replace the planted link with its own socket and write nothing through it.
    auto guard = claim_here(main);
    ASSERT_TRUE(guard);
    struct stat info {};
    ASSERT_EQ(::lstat((folder / si::socket_name(kId)).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
  }
  std::ifstream victim(outside / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");

  // At the lock path: the claim fails and creates nothing through it.
  fs::remove(folder / si::lock_name(kId));
  // The link's target does not exist, so creating the lock through the link would make a file
  // outside the folder.
  fs::create_symlink(outside / "lock-target", folder / si::lock_name(kId));
  si::Options options;
  options.runtime_folder = folder;
  options.identifier = kId;
  auto claimed = si::claim(std::move(options));
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), "the single-instance lock is a symbolic link");
  EXPECT_FALSE(fs::exists(outside / "lock-target"));
}

TEST(SingleInstance, AnotherUsersRequestIsRefused) {
  // Only root can start a child that switches to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  MainThread main;
  auto guard = claim_here(main);
  ASSERT_TRUE(guard);
  // Let the other user reach the socket, so that only the peer check stands.
  for (fs::path p = runtime_folder(); p != quillvane_test::sandbox_root().parent_path();
       p = p.parent_path()) {
    ::chmod(p.c_str(), 0711);
  }
  ::chmod((runtime_folder() / si::socket_name(kId)).c_str(), 0777);
  // Captures log events, because the refusal can only be seen in the log.
  quillvane_test::LogCapture capture;
  Child foreign(runtime_folder(), {}, quillvane_test::make_temp_dir(), 5000, "foreign");
  // The child connects, but the instance answers without the confirmation byte, so the child's
  // read fails.
  EXPECT_EQ(foreign.wait(), 20); // no confirmation
  main.drain();
  EXPECT_TRUE(main.received.empty());
  EXPECT_EQ(capture.events("single_instance_peer_refused").size(), 1u);
}

TEST(SingleInstance, SilentPeersDoNotKeepASecondStartWaiting) {
  MainThread main;
  auto guard = claim_here(main);
  ASSERT_TRUE(guard);
  // Ten connections of the same user that never send a byte.
  std::vector<int> silent;
  const std::string path = runtime_folder() / si::socket_name(kId);
  // Each connect completes on the listener without the peer ever sending anything.
  for (int i = 0; i < 10; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    silent.push_back(fd);
  }
  // A second start waits for its confirmation 2 s; served one after another,
  // the silent peers would have held it for 20 s.
  {
    Child second(runtime_folder(), {"real"}, quillvane_test::make_temp_dir());
    // Exit code 0 shows that the real request was confirmed while all ten silent peers were still
    // connected.
    EXPECT_EQ(second.wait(), 0);
  }
  main.drain();
  ASSERT_EQ(main.received.size(), 1u);
  EXPECT_EQ(main.received[0].arguments, std::vector<std::string>{"real"});
  for (int fd : silent)
    ::close(fd);
}

TEST(SingleInstance, ARuntimeFolderOthersCanWriteIsRefused) {
  const fs::path folder = runtime_folder();
  fs::create_directories(folder);
  si::Options options;
  options.runtime_folder = folder;
  options.identifier = kId;
  ::chmod(folder.c_str(), 0777);
  // A folder of mode 0777 is refused before any lock file is created in it.
  auto refused = si::claim(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the runtime folder is writable by other users");
  EXPECT_FALSE(fs::exists(folder / si::lock_name(kId)));

  // Only readable by others: the user's own folder is narrowed to 0700.
  ::chmod(folder.c_str(), 0755);
  {
    // The claim's result goes out of scope at the end of the block, releasing it before the folder
    // mode is checked.
    auto claimed = si::claim(options);
    ASSERT_TRUE(claimed) << claimed.error();
  }
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // Only root can change the folder's owner, so the foreign-owner case runs only then.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    auto foreign = si::claim(options);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "the runtime folder belongs to another user");
  }
}

TEST(SingleInstance, MessagesAreDecodedOnlyWhole) {
  const si::Handover sample{"/home/u", {"a", "", "b c"}};
  // A well-formed message must decode back to the same handover.
  const std::string good = si::encode_handover(sample);
  ASSERT_EQ(si::decode_handover(good), sample);

  // Writes length into header bytes 4 to 7 in big-endian order, the same layout the late-listener
  // test reads.
  auto with_length = [&](std::string message, std::uint32_t length) {
    message[4] = static_cast<char>(length >> 24);
    message[5] = static_cast<char>(length >> 16);
    message[6] = static_cast<char>(length >> 8);
    message[7] = static_cast<char>(length);
    return message;
  };
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string text_overrun = good;
  text_overrun[15] = '\x7f'; // the first text's length reaches past the end
  // Each message must be refused whole. For "trailing byte", good has N bytes; the message has N+1
  // and its length field says N−7. That is exactly the count after the 8-byte header, so only the
  // extra byte after the texts breaks it. In "no texts" the field says 4 and four zero bytes
  // follow. "too large" is the magic plus kMaxMessageBytes bytes, four past the limit.
  const std::pair<const char*, std::string> malformed[] = {
      {"empty", ""},
      {"bad magic", bad_magic},
      {"truncated", good.substr(0, good.size() - 1)},
      {"trailing byte", with_length(good + "x", static_cast<std::uint32_t>(good.size() - 7))},
      {"length disagrees", with_length(good, 3)},
      {"no texts", with_length(std::string("QVSI") + std::string(8, '\0'), 4)},
      {"text overruns", text_overrun},
      {"too large", std::string("QVSI") + std::string(si::kMaxMessageBytes, '\0')},
  };
  for (const auto& [name, message] : malformed) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(si::decode_handover(message));
  }
}

} // namespace
