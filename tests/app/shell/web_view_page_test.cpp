// The pure parts of the desktop shell: the script texts sent into the page,
// the messages read from it, the shortcut guard and the picker's options.
#include "app/shell/native_dialogs.hpp"
#include "app/shell/web_view.hpp"
#include "app/shell/web_view_guard.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillvane_lib::shell;
using quillvane_lib::ipc::json::CommandArguments;
using quillvane_lib::ipc::json::Value;

// Each script is guarded by `window.__QUILLVANE_IPC__&&`, so it does nothing when the page has no
// IPC object. A valid JSON payload is inserted verbatim as an expression.
TEST(DesktopPageScripts, SettleAndEmitCarryJsonAsOneExpression) {
  EXPECT_EQ(web_view::settle_script(7, true, R"({"a":[1,2]})"),
            "window.__QUILLVANE_IPC__&&window.__QUILLVANE_IPC__.settle(7,true,{\"a\":[1,2]});");
  // An empty payload is sent as the literal null.
  EXPECT_EQ(web_view::settle_script(8, false, ""),
            "window.__QUILLVANE_IPC__&&window.__QUILLVANE_IPC__.settle(8,false,null);");
  // A payload that is not JSON can never become code: it travels as a string.
  EXPECT_EQ(web_view::settle_script(9, false, "x);alert(1"),
            "window.__QUILLVANE_IPC__&&window.__QUILLVANE_IPC__.settle(9,false,\"x);alert(1\");");
  // Line and paragraph separators are escaped inside strings.
  EXPECT_EQ(web_view::emit_script("scan-progress", "\"a\xE2\x80\xA8"
                                                   "b\xE2\x80\xA9\""),
            "window.__QUILLVANE_IPC__&&window.__QUILLVANE_IPC__.emit(\"scan-progress\","
            "\"a\\u2028b\\u2029\");");
  // The event name is always written as a quoted string with its inner quote escaped, while the
  // payload "1" stays a bare number.
  EXPECT_EQ(web_view::emit_script("a\"b", "1"),
            "window.__QUILLVANE_IPC__&&window.__QUILLVANE_IPC__.emit(\"a\\\"b\",1);");
}

TEST(DesktopPageScripts, MarkerObjectEscapesTheVersion) {
  // The version holds a single quote, a double quote and U+2028; the expected text has it as a
  // double-quoted string with the double quote and the separator escaped and the single quote left
  // alone.
  const std::string scripts = web_view::page_scripts("6.1'\"\xE2\x80\xA8");
  EXPECT_NE(scripts.find("os:Object.freeze({platform:'linux',version:\"6.1'\\\"\\u2028\"})"),
            std::string::npos)
      << scripts.substr(0, 200);
}

TEST(DesktopPageMessages, InvokeAndItsFaults) {
  auto invoke =
      web_view::parse_page_message(R"({"kind":"invoke","id":3,"cmd":"list_disks","args":{"a":1}})");
  ASSERT_TRUE(std::holds_alternative<web_view::InvokeMessage>(invoke));
  const auto& call = std::get<web_view::InvokeMessage>(invoke);
  // The numeric id comes back as an unsigned value, and args are compared as parsed JSON, not as
  // text.
  EXPECT_EQ(call.id, 3u);
  EXPECT_EQ(call.cmd, "list_disks");
  EXPECT_EQ(call.args, Value::parse(R"({"a":1})"));

  auto no_args = web_view::parse_page_message(R"({"kind":"invoke","id":4,"cmd":"x"})");
  ASSERT_TRUE(std::holds_alternative<web_view::InvokeMessage>(no_args));
  // Missing args default to an object, so commands can read fields without a presence check.
  EXPECT_TRUE(std::get<web_view::InvokeMessage>(no_args).args.is_object());

  // The answerable cases have the invoke kind and a whole non-negative id but lack cmd or have
  // non-object args. Every other text (missing, negative or fractional id, a non-object, non-JSON,
  // an unknown kind) must fall to UnknownMessage.
  struct Case {
    const char* text;
    bool answerable; // a BadInvoke that still settles its id
  };
  for (const Case& c :
       {Case{R"({"kind":"invoke","id":5,"args":{}})", true},
        Case{R"({"kind":"invoke","id":5,"cmd":"x","args":[1]})", true},
        Case{R"({"kind":"invoke","cmd":"x"})", false},
        Case{R"({"kind":"invoke","id":-1,"cmd":"x"})", false},
        Case{R"({"kind":"invoke","id":1.5,"cmd":"x"})", false}, Case{R"([1,2])", false},
        Case{"not json", false}, Case{R"({"kind":"other"})", false}}) {
    auto parsed = web_view::parse_page_message(c.text);
    // Together with the next check, each text has to land in exactly one of the two variants.
    EXPECT_EQ(std::holds_alternative<web_view::BadInvoke>(parsed), c.answerable) << c.text;
    EXPECT_EQ(std::holds_alternative<web_view::UnknownMessage>(parsed), !c.answerable) << c.text;
  }
}

TEST(DesktopPageMessages, DialogsAndLinks) {
  auto confirm = web_view::parse_page_message(R"({"kind":"confirm","id":2,"message":"Go?"})");
  ASSERT_TRUE(std::holds_alternative<web_view::ConfirmMessage>(confirm));
  EXPECT_EQ(std::get<web_view::ConfirmMessage>(confirm).message, "Go?");
  auto open = web_view::parse_page_message(R"({"kind":"open","url":"https://example.org/"})");
  ASSERT_TRUE(std::holds_alternative<web_view::OpenMessage>(open));

  for (const char* url : {"https://example.org", "HTTP://x", "mailto:a@b.c", "tel:+100"}) {
    EXPECT_TRUE(web_view::handed_to_desktop(url)) << url;
  }
  // Rejected: local files, scripts, the app's own scheme, relative and empty text, other schemes,
  // and a bare "https" with no colon.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "quillvane://localhost/",
                          "/relative", "", "ftp://x", "https"}) {
    EXPECT_FALSE(web_view::handed_to_desktop(url)) << url;
  }
}

TEST(DesktopPageAddresses, OnlyTheAppOriginIsOurs) {
  EXPECT_EQ(web_view::page_address("index.html"), "quillvane://localhost/index.html");
  // A leading slash is not doubled after the origin.
  EXPECT_EQ(web_view::page_address("/index.html"), "quillvane://localhost/index.html");
  // The host must be exactly localhost, followed by the end, a slash, a fragment or a query.
  for (const char* address : {"quillvane://localhost/index.html", "quillvane://localhost",
                              "quillvane://localhost/#x", "quillvane://localhost?x"}) {
    EXPECT_TRUE(web_view::is_app_address(address)) << address;
  }
  // A host that merely starts with localhost, another host or another scheme is not the app.
  for (const char* address : {"quillvane://localhost.evil/", "quillvane://other/",
                              "https://localhost/", "file:///index.html", "about:blank"}) {
    EXPECT_FALSE(web_view::is_app_address(address)) << address;
  }
}

TEST(DesktopGuard, KeyTable) {
  using web_view_guard::KeyPress;
  struct Case {
    KeyPress press;
    bool blocked;
  };
  // Flags after the key are positional; rows that set the fourth or fifth field expect no block
  // even for r with the first flag set and for f5, which are blocked otherwise.
  const Case cases[] = {
      {{"f3"}, true},
      {{"f", true}, true},
      {{"g", true}, true},
      {{"g", true, true}, true},
      {{"f7"}, true},
      {{"i", true, true}, true},
      {{"j", true}, true},
      {{"f5"}, true},
      {{"f5", true}, true},
      {{"f5", false, true}, true},
      {{"r", true}, true},
      {{"r", true, true}, true},
      {{"u", true}, true},
      {{"o", true}, true},
      {{"p", true}, true},
      {{"p", true, true}, true},
      // Editing and navigation stay with the page.
      {{"c", true}, false},
      {{"v", true}, false},
      {{"x", true}, false},
      {{"a", true}, false},
      {{"tab"}, false},
      {{"iso_left_tab", false, true}, false},
      {{"tab", false, true}, false},
      {{"r"}, false},
      {{"i", true}, false},
      {{"r", true, false, true}, false},
      {{"f5", false, false, false, true}, false},
  };
  for (const Case& c : cases) {
    // The failure message prints every modifier so a failing row can be identified.
    EXPECT_EQ(web_view_guard::blocked_shortcut(c.press), c.blocked)
        << c.press.key << " ctrl=" << c.press.ctrl << " shift=" << c.press.shift
        << " alt=" << c.press.alt << " meta=" << c.press.meta;
  }
}

TEST(DesktopDialogOptions, ReadsTheOptionsAndAnswers) {
  // Here the options sit under an "options" key; the flat form is read below.
  auto wrapped = native_dialogs::read_open_options(CommandArguments(Value::parse(
      R"({"options":{"directory":true,"multiple":true,"title":"Pick","defaultPath":"/tmp",
          "filters":[{"name":"Logs","extensions":["log","txt"]}]}})")));
  ASSERT_TRUE(wrapped) << wrapped.error();
  EXPECT_TRUE(wrapped->directory);
  EXPECT_TRUE(wrapped->multiple);
  EXPECT_EQ(wrapped->title, "Pick");
  EXPECT_EQ(wrapped->default_path, "/tmp");
  ASSERT_EQ(wrapped->filters.size(), 1u);
  EXPECT_EQ(wrapped->filters[0].extensions, (std::vector<std::string>{"log", "txt"}));

  auto flat =
      native_dialogs::read_open_options(CommandArguments(Value::parse(R"({"directory":true})")));
  ASSERT_TRUE(flat);
  EXPECT_TRUE(flat->directory);
  // Fields that are absent default to false.
  EXPECT_FALSE(flat->multiple);

  // Each bad input has a wrongly typed field, a filter without extensions, or a non-string
  // extension.
  for (const char* bad :
       {R"({"options":3})", R"({"directory":"yes"})", R"({"title":1})",
        R"({"filters":[{"name":"x"}]})", R"({"filters":[{"name":"x","extensions":[1]}]})"}) {
    const CommandArguments args(Value::parse(bad));
    const auto options = native_dialogs::read_open_options(args);
    ASSERT_FALSE(options) << bad;
    // The served picker refuses with the command table's own text.
    const auto served = native_dialogs::open_without_window(args);
    ASSERT_FALSE(served) << bad;
    // The served error is the reader's own error text with the command prefix in front.
    EXPECT_EQ(served.error(), "invalid args `options` for command `open`: " + options.error());
  }

  native_dialogs::OpenOptions single, many;
  many.multiple = true;
  // A single pick answers one JSON string with its quote escaped, a multiple pick an array.
  EXPECT_EQ(native_dialogs::open_answer(single, {"/a \"b\""}, false), R"("/a \"b\"")");
  EXPECT_EQ(native_dialogs::open_answer(many, {"/a", "/b"}, false), R"(["/a","/b"])");
  // With the third argument true the answer is null even though paths were given.
  EXPECT_EQ(native_dialogs::open_answer(many, {"/a"}, true), "null");
  // No paths also answers null.
  EXPECT_EQ(native_dialogs::open_answer(single, {}, false), "null");
}

} // namespace
