#pragma once
// The window-state document ".window-state.json" in the application's config
// folder: one object per window label with its size, position and flags, read
// when a window is restored and written when the program ends.
//
// Reading is lenient: a missing file is no state; a damaged file or entry is
// logged and ignored, never fatal. Writing replaces the file atomically and
// only when the target is a regular file (or absent).
//
// Threading: the functions that take a Window run on the main thread, like
// every window operation; the file functions may run anywhere.
#include "app/shell/main_window.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_lib::components::window_state {

inline constexpr std::string_view kStateFileName = ".window-state.json";

// Which parts of the state are taken from a window and applied to it.
enum StateFlags : std::uint32_t {
  kSize = 1,
  kPosition = 2,
  kMaximized = 4,
  kVisible = 8,
  kDecorations = 16,
  kFullscreen = 32,
};
// What this program tracks: size, position and the maximized state (7).
inline constexpr std::uint32_t kProgramFlags = kSize | kPosition | kMaximized;

struct WindowState {
  std::uint32_t width = 0; // physical pixels
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  // The position before the window was last maximized.
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const WindowState&) const = default;
};

using StateMap = std::map<std::string, WindowState, std::less<>>;

std::filesystem::path state_file(const std::filesystem::path& config_folder);

// The saved states; empty when the file is missing or damaged (logged).
StateMap read_state_file(const std::filesystem::path& file);
// Writes the document atomically; creates the folder when missing.
std::expected<void, std::string> write_state_file(const std::filesystem::path& file,
                                                  const StateMap& states);

// Applies the saved state of `window` (by its label) with `flags`. No saved
// state changes nothing. An error is the first window operation that failed.
std::expected<void, std::string> restore_window_state(const std::filesystem::path& config_folder,
                                                      shell::main_window::Window& window,
                                                      std::uint32_t flags = kProgramFlags);

// Records the state of each window into the file, keeping the entries of
// other labels. A window whose state cannot be read keeps its old entry
// (logged).
std::expected<void, std::string>
save_window_states(const std::filesystem::path& config_folder,
                   const std::vector<shell::main_window::Window*>& windows,
                   std::uint32_t flags = kProgramFlags);

// The shell's window-state component: restores each window as it is created,
// except those on the skip list ("main" is restored by the setup hook, which
// also repairs its size), and records every window, skipped ones included,
// when the program ends. Problems are logged; none stops the program.
class WindowStateComponent {
public:
  explicit WindowStateComponent(std::filesystem::path config_folder,
                                std::uint32_t flags = kProgramFlags,
                                std::vector<std::string> skip_on_create = {"main"});

  void window_created(shell::main_window::Window& window) const;
  void program_exiting(const std::vector<shell::main_window::Window*>& windows) const;

  std::uint32_t flags() const { return flags_; }

private:
  std::filesystem::path config_folder_;
  std::uint32_t flags_;
  std::vector<std::string> skip_on_create_;
};

} // namespace quillvane_lib::components::window_state
