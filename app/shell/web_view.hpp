#pragma once
// The page of the desktop window: a web view that loads the embedded front end
// from the application's own URI scheme, carries the IPC calls of the page to
// the router and brings the answers and events back by script evaluation.
//
// Threading: everything here runs on the main thread. Answers and events may
// be produced on any thread; they are handed to the main thread first
// (`desktop_shell::post_to_main_thread`) and dropped when the view is gone by then.
#include "app/application.hpp"
#include "app/shell/ipc_router.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct _GtkWidget;

namespace quillvane_lib::shell::web_view {

inline constexpr std::string_view kScheme = "quillvane";
inline constexpr std::string_view kHost = "localhost";

// "quillvane://localhost/<page>"
std::string page_address(std::string_view page);
// True for an address of the application's own origin.
bool is_app_address(std::string_view address);

// Script texts that call into the page. The payload must be a JSON text; one
// that is not is sent as a JSON string instead, so that no text can become
// code. U+2028 and U+2029 are escaped in either case.
std::string settle_script(std::uint64_t id, bool ok, std::string_view payload);
std::string emit_script(std::string_view event, std::string_view payload);

// The document-start scripts: the shell's marker object and the page scripts
// of the dialogs and of the opener.
std::string page_scripts(std::string_view os_version);

// Messages that the page posts to the "quillvane" handler.
struct InvokeMessage {
  std::uint64_t id = 0;
  std::string cmd;
  ipc::json::Value args; // always an object
};
struct BadInvoke { // an invoke whose id can still be answered
  std::uint64_t id = 0;
  std::string reason;
};
struct AlertMessage {
  std::string message;
};
struct ConfirmMessage {
  std::uint64_t id = 0;
  std::string message;
};
struct OpenMessage {
  std::string url;
};
struct UnknownMessage {
  std::string reason;
};
using PageMessage = std::variant<InvokeMessage, BadInvoke, AlertMessage, ConfirmMessage,
                                 OpenMessage, UnknownMessage>;

PageMessage parse_page_message(std::string_view json_text);

// Schemes that a link click may hand to the desktop: http, https, mailto, tel.
bool handed_to_desktop(std::string_view url);

// Native answers to the page scripts' dialogs; set by the window.
struct DialogHost {
  std::function<void(const std::string& message)> alert;
  std::function<void(const std::string& message, std::function<void(bool)> answer)> confirm;
};

class WebView {
public:
  // Creates the view (not yet in a window) and registers the scheme, the
  // handler and the guards. `window` answers the window commands.
  WebView(AppHandle app, ipc_router::WindowHost& window, DialogHost dialogs);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  _GtkWidget* widget() const;
  void load(std::string_view page);

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace quillvane_lib::shell::web_view
