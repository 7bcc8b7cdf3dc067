#pragma once
// Drawing the application icons that the cache does not hold, once per call
// for all misses together, as 128×128 PNG images.
//
// Two routes. The system's script shell route writes every source into one
// JSON request document, lets the shell draw them, and reads the drawn icons
// back from one JSON answer document; this platform has no such shell, so its
// runner reports that the shell cannot be started and the route yields
// nothing. The native route then draws what the shell did not: PNG, JPEG and
// ICO files are decoded directly, and the first icon group inside an EXE or
// DLL is taken out with the resource tool of icoutils through the controlled
// runner; every image is stretched onto its background at 128×128.
//
// Threading: runs on the calling blocking worker; concurrent calls share nothing.
#include "platform/support/png.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_lib::services::application_icon {

using Bytes = quillvane_platform::support::Bytes;

inline constexpr std::uint32_t kApplicationIconSize = 128;
inline constexpr std::size_t kDrawnIconMaxBytes = 2'097'152;

struct IconExtractionRequest {
  std::string source;
  std::optional<std::string> background;
};

struct IconDecodeResult {
  std::string source;
  std::string data; // base64 of the PNG
};

// The compact request document: [{"source":…,"background":…|null},…]. Every
// non-ASCII character is written as a \u escape, so the text reaches a helper
// intact whatever its input encoding.
std::string write_icon_request_document(const std::vector<IconExtractionRequest>& requests);

// The answer document: one array of objects, each with the text members
// "source" and "data" exactly once (others ignored); anything else, a
// byte-order mark or text after the array included, is unreadable (none).
std::optional<std::vector<IconDecodeResult>> read_icon_answer_document(std::string_view text);

// Strict base64, 8 to 2,097,152 bytes, PNG signature; a later source replaces
// an earlier one.
std::map<std::string, Bytes> decode_icon_results(const std::vector<IconDecodeResult>& results);

// One run of a script shell: the request document on standard input; the exit
// code and standard output, or none when it cannot be started or waited for.
struct ShellRun {
  int exit_code = 0;
  std::string output;
};
using IconShellRunner = std::function<std::optional<ShellRun>(const std::string& request)>;

// The runner of this platform: there is no system script shell.
std::optional<ShellRun> run_system_icon_shell(const std::string& request);

std::map<std::string, Bytes>
extract_icons_with_shell(const std::vector<IconExtractionRequest>& requests,
                         const IconShellRunner& runner);

// The native route for one source; none when it has no drawable icon.
std::optional<Bytes> draw_icon_natively(const IconExtractionRequest& request);

// Both routes: the shell's icons, then the native drawing of every source the
// shell left out.
std::map<std::string, Bytes> extract_icons(const std::vector<IconExtractionRequest>& requests,
                                           const IconShellRunner& runner = run_system_icon_shell);

} // namespace quillvane_lib::services::application_icon
