#pragma once
// A real Wine prefix for a test. The build folder holds one prefix made with
// `wineboot --init` (tests/support/make_wine_prefix.sh, once per build, by the
// CTest fixture or by the first test that needs it). Each test gets a light
// copy of it at its sandbox's $WINEPREFIX: its own registry files and drive
// C:, with the template's Windows folder linked in so that Wine's own tools
// (reg, uninstaller) run. Keys are written with Wine's `reg add`; `flush`
// stops the prefix's server so that the registry files on disk are current.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_test {

class WinePrefix {
public:
  // None when Wine is not installed (the caller skips).
  static std::optional<WinePrefix> create();
  ~WinePrefix();
  WinePrefix(WinePrefix&&) noexcept;
  WinePrefix& operator=(WinePrefix&&) = delete;
  WinePrefix(const WinePrefix&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path drive_c() const { return path_ / "drive_c"; }

  // Runs `reg add <arguments...> /f`; true when it succeeded.
  bool reg_add(const std::vector<std::string>& arguments);
  // Runs Wine with the arguments and answers its standard output (none on failure).
  std::optional<std::string> run_wine(const std::vector<std::string>& arguments);
  // Stops the prefix's server; the registry files are then written. A later
  // Wine call starts a new one.
  void flush();
  // Starts a lasting server for the prefix, so that each Wine call is quick.
  void start_server();

private:
  explicit WinePrefix(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  bool active_ = true;
  bool server_running_ = false;
};

} // namespace quillvane_test
