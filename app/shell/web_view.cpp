/*
 * Hosts the desktop window's page in a WebKit web view. A custom URI scheme serves the front-end
 * assets, and navigations outside that origin and new-window requests are refused. Document-start
 * scripts mark the shell, replace alert and confirm, and reroute some link clicks. Each message
 * the page posts to the "quillvane" handler is parsed into a PageMessage and dispatched by
 * State::on_message to the IPC router, the dialog host or the desktop opener. Answers and
 * application events return as script text, posted to the main thread and then evaluated. WebView
 * owns a shared State; GLib callbacks hold shared or weak copies, so answers that arrive after the
 * view is gone do nothing.
 */
#include "app/shell/web_view.hpp"

#include "app/shell/asset_server.hpp"
#include "app/shell/desktop_opener.hpp"
#include "app/shell/desktop_shell.hpp"
#include "app/shell/web_view_guard.hpp"
#include "platform/support/logging.hpp"

#include <fmt/format.h>
#include <libsoup/soup.h>
#include <utility>
#include <webkit2/webkit2.h>

namespace quillvane_lib::shell::web_view {
namespace {

using ipc::json::string_text;
using ipc::json::Value;
using quillvane_platform::logging::LogLine;

// Function-local static: built once on the first call, which is thread-safe since C++11, and
// shared by every log line in this file.
const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger("quillvane_lib::shell");
  return kLogger;
}

// JSON allows U+2028 and U+2029 raw inside strings; older script grammars end a
// line there. Escaping them keeps the text one expression under either.
std::string escape_line_separators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Matches the three-byte UTF-8 forms of U+2028 (E2 80 A8) and U+2029 (E2 80 A9); the i + 2 <
    // size test makes sure all three bytes exist before they are read.
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // The loop's ++i skips the lead byte and this skips the other two. Any other byte, including
      // a truncated E2 80 at the end, is copied unchanged.
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// An empty payload becomes null. Text that Value::accept rejects, such as abc, is wrapped by
// string_text as a string value, so it stays data. Valid JSON such as {"a":1} is kept as is.
std::string safe_json(std::string_view payload) {
  if (payload.empty()) return "null";
  if (!Value::accept(payload.begin(), payload.end()))
    return escape_line_separators(string_text(payload));
  return escape_line_separators(payload);
}

// Only an unsigned integer counts. A missing id, a string, a negative or a fractional number gives
// nullopt, and callers then treat the message as unanswerable.
std::optional<std::uint64_t> message_id(const Value& message) {
  const auto it = message.find("id");
  if (it == message.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// A missing or non-string member gives an empty string, so an alert without text or an open
// without url still parses.
std::string text_member(const Value& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::string page_address(std::string_view page) {
  while (!page.empty() && page.front() == '/')
    page.remove_prefix(1);
  return fmt::format("{}://{}/{}", kScheme, kHost, page);
}

bool is_app_address(std::string_view address) {
  const std::string origin = fmt::format("{}://{}", kScheme, kHost);
  if (!address.starts_with(origin)) return false;
  const std::string_view rest = address.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// The window.__QUILLVANE_IPC__&& guard makes evaluation a no-op instead of a throw if the page has
// not defined that object.
std::string settle_script(std::uint64_t id, bool ok, std::string_view payload) {
  return fmt::format("window.__QUILLVANE_IPC__&&window.__QUILLVANE_IPC__.settle({},{},{});", id,
                     ok ? "true" : "false", safe_json(payload));
}

// The event name always goes through string_text, so a name containing quotes or parentheses stays
// a string argument.
std::string emit_script(std::string_view event, std::string_view payload) {
  return fmt::format("window.__QUILLVANE_IPC__&&window.__QUILLVANE_IPC__.emit({},{});",
                     escape_line_separators(string_text(event)), safe_json(payload));
}

// In the page script, confirm ids start at 1 and rise with each call. answer() resolves a pending
// promise once and deletes it, ignores unknown or repeated ids, and treats any value but true as
// false. The click listener runs in the capture phase, so it sees clicks before page handlers can
// stop them.
std::string page_scripts(std::string_view os_version) {
  // The marker is a non-writable, non-configurable window property whose object and os member are
  // frozen, so page code cannot replace or change it; the OS version is embedded as a JSON string.
  std::string marker =
      fmt::format("Object.defineProperty(window,'__QUILLVANE__',{{value:Object.freeze({{shell:true,"
                  "os:Object.freeze({{platform:'linux',version:{}}})}}),configurable:false,"
                  "writable:false}});\n",
                  escape_line_separators(string_text(os_version)));
  // Dialogs: alert shows the native message dialog; confirm asks natively and
  // returns a promise of the answer.
  // Opener: a primary click without Meta or Alt on a link that opens a new
  // window (target "_blank", or Ctrl or Shift held) to a web, mail or phone
  // address goes to the desktop's handler instead of the web view.
  static constexpr std::string_view kScripts = R"JS((() => {
  const post = (message) => {
    try { window.webkit.messageHandlers.quillvane.postMessage(message) } catch (_) {}
  }
  let nextDialog = 1
  const pending = new Map()
  Object.defineProperty(window, '__QUILLVANE_DIALOGS__', {
    value: Object.freeze({
      answer(id, value) {
        const resolve = pending.get(id)
        if (!resolve) return
        pending.delete(id)
        resolve(value === true)
      },
    }),
  })
  window.alert = function (message) {
    post({ kind: 'alert', message: message === undefined ? '' : String(message) })
  }
  window.confirm = function (message) {
    return new Promise((resolve) => {
      const id = nextDialog++
      pending.set(id, resolve)
      post({ kind: 'confirm', id, message: message === undefined ? '' : String(message) })
    })
  }
  const schemes = ['http:', 'https:', 'mailto:', 'tel:']
  document.addEventListener('click', (event) => {
    if (event.button !== 0 || event.metaKey || event.altKey) return
    const start = event.target instanceof Element ? event.target : null
    const link = start ? start.closest('a[href]') : null
    if (!link) return
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return
    let url
    try { url = new URL(link.getAttribute('href'), document.baseURI) } catch (_) { return }
    if (!schemes.includes(url.protocol)) return
    event.preventDefault()
    post({ kind: 'open', url: url.href })
  }, true)
})();
)JS";
  // The marker comes first, so it is defined before the dialog and opener code runs.
  return marker + std::string(kScripts);
}

PageMessage parse_page_message(std::string_view json_text) {
  // With exceptions off, malformed text yields a discarded value instead of throwing, and an empty
  // string ends up here as well.
  Value message = Value::parse(json_text.begin(), json_text.end(), nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    return UnknownMessage{"the message is not a JSON object"};
  }
  const std::string kind = text_member(message, "kind");
  if (kind == "invoke") {
    const auto id = message_id(message);
    // Without a usable id there is nothing to settle, so the failure is only logged. Once an id is
    // known, later problems become BadInvoke, so the page's pending call is rejected rather than
    // left waiting.
    if (!id) return UnknownMessage{"the invoke message has no id"};
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
      return BadInvoke{*id, "the IPC call names no command"};
    }
    const auto args = message.find("args");
    // An absent or null args becomes an empty object, which keeps InvokeMessage::args an object;
    // an array such as [1] or a number is refused.
    if (args != message.end() && !args->is_object() && !args->is_null()) {
      return BadInvoke{*id, "the IPC call's arguments are not an object"};
    }
    return InvokeMessage{*id, cmd->get<std::string>(),
                         args == message.end() || args->is_null() ? Value::object() : *args};
  }
  // Alert takes no id because it expects no answer.
  if (kind == "alert") return AlertMessage{text_member(message, "message")};
  if (kind == "confirm") {
    const auto id = message_id(message);
    if (!id) return UnknownMessage{"the confirm message has no id"};
    return ConfirmMessage{*id, text_member(message, "message")};
  }
  if (kind == "open") return OpenMessage{text_member(message, "url")};
  return UnknownMessage{"unknown message kind"};
}

bool handed_to_desktop(std::string_view url) {
  std::string scheme;
  for (char c : url) {
    if (c == ':') {
      return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return false;
}

// Shared by WebView and the GLib callbacks. The scheme handler and message handler hold shared_ptr
// copies, and the scheme handler's copy is released only with the web context. The destroy
// handler, event sink and async answers hold weak_ptr copies.
struct WebView::State {
  AppHandle app;
  ipc_router::WindowHost* window = nullptr;
  DialogHost dialogs;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr; // null once the view is destroyed
  // The id from add_event_sink; 0 means no sink is registered, and the destructor then skips
  // removal.
  int sink_id = 0;

  // Fire-and-forget: with no callback, results and script errors are not reported. A null view,
  // after destruction, makes this a no-op.
  void evaluate(const std::string& script) {
    if (view == nullptr) return;
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // self is the shared_ptr that owns this State; it is passed in so that asynchronous answers can
  // capture a weak_ptr to it.
  void on_message(const std::string& text, const std::shared_ptr<State>& self);
};

namespace {

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  // data is the heap shared_ptr<State> handed over at registration.
  const auto& state = *static_cast<std::shared_ptr<WebView::State>*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (uri == nullptr || !is_app_address(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                        "only the application's own origin is served");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // A null path is served as an empty path rather than refused.
  auto served = asset_server::serve(state->app->configuration(), path == nullptr ? "" : path);
  if (!served) {
    log().error(LogLine("asset_request_failed").field("request", path == nullptr ? "" : path));
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves to a heap string owned by the GBytes, whose free function deletes it when the
  // last reference drops. This lets the stream outlive this function.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
  if (served->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                served->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Releases only this function's references. WebKit keeps its own references to whatever it still
  // reads.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  // New-window actions are always ignored. Returning TRUE marks a decision as handled; response
  // decisions and app-origin navigations fall through to the default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // Links to the web never navigate the view. Clicks caught by the page script go to the desktop
    // instead, and others are refused here.
    if (uri == nullptr || !is_app_address(uri)) {
      log().warn(LogLine("navigation_refused"));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE; // the default: go on
}

// Returning null from create declines every request for a new view, for example from window.open.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

void message_received(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& self = *static_cast<std::shared_ptr<WebView::State>*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The posted JS value is serialized back to JSON with no indent. A null result becomes an empty
  // string, which parse_page_message reports as not a JSON object.
  char* json = jsc_value_to_json(value, 0);
  const std::string text = json == nullptr ? std::string() : std::string(json);
  g_free(json);
  self->on_message(text, self);
}

// Once the toolkit destroys the view (its window closed) nothing more may be
// evaluated in it.
void view_destroyed(GtkWidget*, gpointer data) {
  // data is a weak_ptr, so a destroy after State is gone does nothing. exchange clears view first,
  // so evaluate and load stop before the reference from g_object_ref_sink is dropped.
  if (auto state = static_cast<std::weak_ptr<WebView::State>*>(data)->lock()) {
    if (WebKitWebView* view = std::exchange(state->view, nullptr)) g_object_unref(view);
  }
}

void web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  log().error(LogLine("web_process_terminated")
                  .field("reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "other"));
  // Reloads after a crash or any other termination except one requested through the API, which
  // stays final.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
}

} // namespace

void WebView::State::on_message(const std::string& text, const std::shared_ptr<State>& self) {
  // Messages that arrive after the view is destroyed, or after the destructor cleared window, are
  // dropped.
  if (view == nullptr || window == nullptr) return;
  PageMessage message = parse_page_message(text);
  if (auto* invoke = std::get_if<InvokeMessage>(&message)) {
    const std::uint64_t id = invoke->id;
    std::weak_ptr<State> weak = self;
    // route_call may answer on any thread. The callback only builds the script and posts it to the
    // main thread, where the weak_ptr decides whether the view still exists.
    ipc_router::route_call(
        app, *window, std::move(invoke->cmd), ipc::json::CommandArguments(std::move(invoke->args)),
        "main", permissions::ExecutionContext::Local,
        [weak, id](ipc_router::Outcome outcome, std::string json) {
          const bool ok = outcome == ipc_router::Outcome::Success;
          // The script is built before posting, so only a string crosses threads.
          desktop_shell::post_to_main_thread([weak, script = settle_script(id, ok, json)] {
            if (auto state = weak.lock()) state->evaluate(script);
          });
        });
    return;
  }
  if (auto* bad = std::get_if<BadInvoke>(&message)) {
    // Rejects the page's call with the reason as a string, for example settle(7,false,"the IPC
    // call names no command").
    evaluate(settle_script(bad->id, false, string_text(bad->reason)));
    return;
  }
  if (auto* alert = std::get_if<AlertMessage>(&message)) {
    // Without an alert handler, the alert is dropped silently.
    if (dialogs.alert) dialogs.alert(alert->message);
    return;
  }
  if (auto* confirm = std::get_if<ConfirmMessage>(&message)) {
    const std::uint64_t id = confirm->id;
    std::weak_ptr<State> weak = self;
    // The dialog may call answer later. The weak_ptr turns an answer that arrives after the view
    // is gone into a no-op.
    auto answer = [weak, id](bool yes) {
      if (auto state = weak.lock()) {
        state->evaluate(
            fmt::format("window.__QUILLVANE_DIALOGS__&&window.__QUILLVANE_DIALOGS__.answer({},{});",
                        id, yes ? "true" : "false"));
      }
    };
    if (dialogs.confirm) {
      dialogs.confirm(confirm->message, answer);
    } else {
      // With no confirm handler, the promise resolves false at once, so page code awaiting it is
      // not left waiting.
      answer(false);
    }
    return;
  }
  if (auto* open = std::get_if<OpenMessage>(&message)) {
    // The scheme is checked natively as well, since the message need not come from the click
    // script.
    if (!handed_to_desktop(open->url)) {
      log().warn(LogLine("link_open_refused"));
      return;
    }
    // On the main thread, with nobody waiting for an answer: not held up by
    // a launcher that stays in the foreground.
    if (auto opened = open_with_desktop(open->url, std::chrono::milliseconds(0)); !opened) {
      log().warn(LogLine("link_open_failed").error_digest("error_digest", opened.error()));
    }
    return;
  }
  // Every other alternative returned above, so only UnknownMessage remains and std::get cannot
  // throw.
  log().warn(
      LogLine("ipc_message_ignored").field("reason", std::get<UnknownMessage>(message).reason));
}

// The scheme, user script and message handler are set up on the context and content manager before
// the view is created from them, so the first load already has them.
WebView::WebView(AppHandle app, ipc_router::WindowHost& window, DialogHost dialogs)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.app = std::move(app);
  s.window = &window;
  s.dialogs = std::move(dialogs);

  // The page's storage lives in the application's folders, not in a folder
  // named after the executable.
  const auto& folders = s.app->folders();
  const std::string data_dir = (folders.local_data / "webview").string();
  const std::string cache_dir = (folders.cache / "webview").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  // The context takes its own reference to the data manager, so this one is dropped.
  s.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(s.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_sandbox_enabled(s.context, TRUE);
  const std::string scheme(kScheme);
  // The handler gets a heap shared_ptr copy, and the destroy notify deletes it when the context
  // drops the handler.
  webkit_web_context_register_uri_scheme(
      s.context, scheme.c_str(), &serve_scheme, new std::shared_ptr<State>(state_),
      [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  // Secure and CORS-enabled registration lets pages from the custom scheme use secure-context
  // features and fetch from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  s.content = webkit_user_content_manager_new();
  std::string release;
  if (gchar* contents = nullptr;
      g_file_get_contents("/proc/sys/kernel/osrelease", &contents, nullptr, nullptr)) {
    release = g_strstrip(contents);
    g_free(contents);
  }
  // Top frame only, at document start: the marker, dialogs and opener exist before any page script
  // runs, and frames inside the page do not get them.
  WebKitUserScript* script =
      webkit_user_script_new(page_scripts(release).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(s.content, script);
  webkit_user_script_unref(script);
  // A second shared_ptr copy, held by the signal closure and deleted by its destroy notify.
  auto* holder = new std::shared_ptr<State>(state_);
  g_signal_connect_data(
      s.content, "script-message-received::quillvane", G_CALLBACK(message_received), holder,
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<State>*>(data); },
      GConnectFlags(0));
  // This name must match window.webkit.messageHandlers.quillvane in the page script and the
  // ::quillvane signal detail above.
  webkit_user_content_manager_register_script_message_handler(s.content, "quillvane");

  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context,
                                        "user-content-manager", s.content, nullptr));
  // The new view starts with a floating reference; sinking it gives State a real reference, which
  // either view_destroyed or the destructor releases.
  g_object_ref_sink(s.view);
  web_view_guard::install(s.view);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(s.view, "create", G_CALLBACK(refuse_new_view), nullptr);
  g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(web_process_gone), nullptr);
  // A weak_ptr, so that this closure does not keep State alive.
  g_signal_connect_data(
      s.view, "destroy", G_CALLBACK(view_destroyed), new std::weak_ptr<State>(state_),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<State>*>(data); },
      GConnectFlags(0));

  // Events for this page: handed to the main thread, then evaluated.
  std::weak_ptr<State> weak = state_;
  // The sink may be called on any thread. It reports success at once, and the script is evaluated
  // later only if State still lives.
  s.sink_id =
      s.app->add_event_sink([weak](std::string_view name,
                                   const std::string& payload) -> std::expected<void, std::string> {
        desktop_shell::post_to_main_thread([weak, script = emit_script(name, payload)] {
          if (auto state = weak.lock()) state->evaluate(script);
        });
        return {};
      });
}

// Event delivery stops first, then page messages. The destroy handler is disconnected before the
// view reference is dropped, so view_destroyed cannot run during teardown, and exchange makes the
// release happen only once. window is cleared because State may outlive this object through the
// scheme handler's copy.
WebView::~WebView() {
  State& s = *state_;
  if (s.sink_id != 0) s.app->remove_event_sink(s.sink_id);
  if (s.content != nullptr) {
    webkit_user_content_manager_unregister_script_message_handler(s.content, "quillvane");
    g_signal_handlers_disconnect_matched(s.content, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(&message_received), nullptr);
  }
  if (WebKitWebView* view = std::exchange(s.view, nullptr)) {
    g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(&view_destroyed), nullptr);
    g_object_unref(view);
  }
  if (s.content != nullptr) g_object_unref(s.content);
  // The context stays for the life of the process (a scheme cannot be
  // registered twice); its handler only serves assets.
  s.window = nullptr;
}

// Null once the toolkit has destroyed the view.
_GtkWidget* WebView::widget() const {
  return state_->view == nullptr ? nullptr : GTK_WIDGET(state_->view);
}

// Does nothing after the view is destroyed. The page becomes an app-origin address, which
// decide_policy lets through.
void WebView::load(std::string_view page) {
  if (state_->view == nullptr) return;
  const std::string address = page_address(page);
  webkit_web_view_load_uri(state_->view, address.c_str());
}

} // namespace quillvane_lib::shell::web_view
