/*
 * Keeps each window's size, position and maximized state in a JSON document in the config folder,
 * keyed by window label, and moves states between that file and live windows. Reading reads at
 * most 1 MiB, parses without exceptions and drops damaged entries one at a time. Writing
 * serializes the whole map compactly and hands it to an atomic replace. Restoring rereads the file
 * and applies one label's entry. Saving rereads the file, overlays each live window's captured
 * state on its old entry and writes every label back, so labels with no open window keep their
 * entries.
 */
#include "app/components/window_state.hpp"

#include "app/ipc/json.hpp"
#include "platform/support/atomic_file.hpp"
#include "platform/support/json_writer.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/record_mapping.hpp"
#include "platform/support/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

// Every key is optional: an absent one keeps the default-built value.
template <>
struct quillvane_platform::support::RecordMapping<
    quillvane_lib::components::window_state::WindowState> {
  using State = quillvane_lib::components::window_state::WindowState;
  // Each key names one WindowState member and is the name stored in the file; renaming a key makes
  // entries saved earlier fall back to the default for that member.
  static constexpr std::string_view kName = "WindowState";
  template <class Io> static void map(Io& io) {
    io.optional("width", &State::width);
    io.optional("height", &State::height);
    io.optional("x", &State::x);
    io.optional("y", &State::y);
    io.optional("prev_x", &State::prev_x);
    io.optional("prev_y", &State::prev_y);
    io.optional("maximized", &State::maximized);
    io.optional("visible", &State::visible);
    io.optional("decorated", &State::decorated);
    io.optional("fullscreen", &State::fullscreen);
  }
};

namespace quillvane_lib::components::window_state {

namespace {
// Declared here so that the default argument appears once; the definition further down must not
// repeat it.
std::expected<WindowState, std::string> capture_state(shell::main_window::Window& window,
                                                      const WindowState& previous,
                                                      std::uint32_t flags = kProgramFlags);

using quillvane_platform::logging::LogLine;

// A function-local static, so the logger is built on first use and C++ makes that first
// construction thread-safe.
const quillvane_platform::logging::Logger& state_log() {
  static const quillvane_platform::logging::Logger kLog("quillvane_lib::components::window_state");
  return kLog;
}

// Far above any real document; a larger file is not ours.
constexpr std::size_t kMaxFileBytes = 1 << 20;

void log_ignored(const std::filesystem::path& file, std::string_view reason) {
  state_log().warn(LogLine("window_state_file_ignored").path("path", file).field("reason", reason));
}

// Every failure returns nullopt, so the caller treats it as an empty map. Only a missing file
// stays silent; the other kinds are logged with a reason.
std::optional<std::string> read_small_file(const std::filesystem::path& file) {
  namespace atomic_file = quillvane_platform::support::atomic_file;
  auto text = atomic_file::read_document(file, kMaxFileBytes);
  if (text) return std::move(*text);
  switch (text.error().kind) {
  case atomic_file::ReadError::Missing: break;
  case atomic_file::ReadError::NotRegular: log_ignored(file, "not_a_regular_file"); break;
  case atomic_file::ReadError::TooLarge: log_ignored(file, "too_large"); break;
  case atomic_file::ReadError::Io: log_ignored(file, "unreadable"); break;
  }
  return std::nullopt;
}

// Unknown keys pass: a later version may add its own.
const ipc::json::RecordReader<WindowState>& entry_reader() {
  // Built once on first call and reused for every entry of every read.
  static const auto kReader = ipc::json::build_mapped_reader<WindowState>(false);
  return kReader;
}

// A non-object entry such as "main": 5 is rejected here before the record reader sees it, and the
// caller then logs and skips that label.
std::optional<WindowState> read_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto state = entry_reader()(entry);
  if (!state) return std::nullopt;
  return *state;
}

} // namespace

// For example, config_folder "/cfg" gives "/cfg/.window-state.json".
std::filesystem::path state_file(const std::filesystem::path& config_folder) {
  return config_folder / std::string(kStateFileName);
}

StateMap read_state_file(const std::filesystem::path& file) {
  StateMap states;
  const auto text = read_small_file(file);
  if (!text) return states;
  // With no callback and exceptions turned off, nlohmann returns a discarded value for malformed
  // text instead of throwing, which the check below catches.
  const nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    log_ignored(file, "not_a_json_object");
    return states;
  }
  for (const auto& [label, entry] : document.items()) {
    auto state = read_entry(entry);
    if (!state) {
      // One damaged entry costs only that window its state.
      state_log().warn(LogLine("window_state_entry_ignored").field("label", label));
      continue;
    }
    states.emplace(label, *state);
  }
  return states;
}

namespace {
// The document text, labels in order.
std::string state_document(const StateMap& states) {
  using quillvane_platform::support::InvalidUtf8;
  using quillvane_platform::support::JsonLayout;
  // Compact, as the file has always been written.
  quillvane_platform::support::JsonWriter writer(JsonLayout::Compact, InvalidUtf8::Replace);
  // StateMap is a std::map, so labels come out sorted and two saves of the same map produce
  // identical text.
  writer.begin_object();
  for (const auto& [label, state] : states) {
    writer.key(label);
    quillvane_platform::support::write_record(writer, state);
  }
  writer.end_object();
  return writer.take();
}
} // namespace

std::expected<void, std::string> write_state_file(const std::filesystem::path& file,
                                                  const StateMap& states) {
  std::error_code error;
  // This overload reports failure through `error` instead of throwing. It does not treat an
  // existing folder as an error.
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return std::unexpected("failed to create the config folder: " + error.message());
  return quillvane_platform::support::atomic_file::write_atomically(file, state_document(states),
                                                                    "window-state file");
}

namespace {
std::expected<void, std::string> apply_state(shell::main_window::Window& window,
                                             const WindowState& state, std::uint32_t flags) {
  // Every requested operation is still tried after one fails; only the first error is kept and
  // returned.
  std::optional<std::string> first_error;
  auto note = [&](const shell::main_window::WindowResult& result) {
    if (!result && !first_error) first_error = result.error();
  };
  // A zero width or height (the default for an entry that never recorded a size) leaves the
  // window's current size alone. The kVisible, kDecorations and kFullscreen bits are not acted on
  // here.
  if ((flags & kSize) != 0 && state.width > 0 && state.height > 0) {
    note(window.set_inner_size_physical({state.width, state.height}));
  }
  if ((flags & kPosition) != 0) note(window.set_outer_position({state.x, state.y}));
  // Maximizing runs last, after the stored size and position have been set.
  if ((flags & kMaximized) != 0 && state.maximized) note(window.maximize());
  if (first_error) return std::unexpected(*first_error);
  return {};
}
} // namespace

std::expected<void, std::string> restore_window_state(const std::filesystem::path& config_folder,
                                                      shell::main_window::Window& window,
                                                      std::uint32_t flags) {
  // The file is reread for every window created, so each window sees the latest saved state.
  const StateMap states = read_state_file(state_file(config_folder));
  const auto it = states.find(window.label());
  if (it == states.end()) return {};
  return apply_state(window, it->second, flags);
}

namespace {
// The state of `window` now. Parts outside `flags` keep the values of
// `previous`; while the window is maximized, its size and position stay
// those of `previous`, so that un-maximizing after a restart lands where the
// user left it.
std::expected<WindowState, std::string> capture_state(shell::main_window::Window& window,
                                                      const WindowState& previous,
                                                      std::uint32_t flags) {
  WindowState state = previous;
  // Read first because keep_geometry depends on it. Without kMaximized, `maximized` keeps the
  // value from `previous`.
  if ((flags & kMaximized) != 0) {
    auto maximized = window.is_maximized();
    if (!maximized) return std::unexpected(maximized.error());
    state.maximized = *maximized;
  }
  // A maximized window's size is the monitor's; keep the size the user chose.
  const bool keep_geometry = state.maximized && previous.width > 0 && previous.height > 0;
  // Example: previous 1280×800, window now maximized at 2560×1440, so keep_geometry is true and
  // 1280×800 with the old position is kept. If the entry is new (width 0), the maximized size is
  // recorded instead.
  if ((flags & kSize) != 0 && !keep_geometry) {
    auto size = window.inner_size();
    if (!size) return std::unexpected(size.error());
    state.width = size->width;
    state.height = size->height;
  }
  if ((flags & kPosition) != 0 && !keep_geometry) {
    auto position = window.outer_position();
    if (!position) return std::unexpected(position.error());
    state.x = position->x;
    state.y = position->y;
    state.prev_x = position->x;
    state.prev_y = position->y;
  }
  return state;
}
} // namespace

std::expected<void, std::string>
save_window_states(const std::filesystem::path& config_folder,
                   const std::vector<shell::main_window::Window*>& windows, std::uint32_t flags) {
  const auto file = state_file(config_folder);
  // Starting from the file's contents keeps the entries of labels that are not in `windows`.
  StateMap states = read_state_file(file);
  for (shell::main_window::Window* window : windows) {
    if (window == nullptr) continue;
    const std::string label = window->label();
    const auto it = states.find(label);
    // A label with no entry starts from a default-built WindowState.
    auto state = capture_state(*window, it == states.end() ? WindowState{} : it->second, flags);
    // `states` is left untouched here, so the window's old entry, if any, is written back
    // unchanged.
    if (!state) {
      state_log().warn(LogLine("window_state_capture_failed")
                           .field("label", label)
                           .field("error", state.error()));
      continue;
    }
    states.insert_or_assign(label, *state);
  }
  // The file is written even when every capture failed; it then holds the same entries it was read
  // with.
  auto written = write_state_file(file, states);
  if (!written) {
    state_log().warn(
        LogLine("window_state_save_failed").path("path", file).field("error", written.error()));
  }
  return written;
}

WindowStateComponent::WindowStateComponent(std::filesystem::path config_folder, std::uint32_t flags,
                                           std::vector<std::string> skip_on_create)
    : config_folder_(std::move(config_folder)), flags_(flags),
      skip_on_create_(std::move(skip_on_create)) {}

void WindowStateComponent::window_created(shell::main_window::Window& window) const {
  const std::string label = window.label();
  // An exact, case-sensitive match. A skipped window is still saved in program_exiting.
  for (const auto& skipped : skip_on_create_) {
    if (skipped == label) return;
  }
  if (auto restored = restore_window_state(config_folder_, window, flags_); !restored) {
    state_log().warn(LogLine("window_state_restore_failed")
                         .field("label", label)
                         .field("error", restored.error()));
  }
}

void WindowStateComponent::program_exiting(
    const std::vector<shell::main_window::Window*>& windows) const {
  // Failures are logged inside; the program ends either way.
  (void)save_window_states(config_folder_, windows, flags_);
}

} // namespace quillvane_lib::components::window_state
